/*
 * Checks that startup work runs on a thread of its own and that the configuration it yields is
 * usable. The first two tests hand a builder to build_on_startup_thread and look at which
 * alternative of the returned variant comes back: AppConfig on success, StartupFailure when the
 * builder throws. The Config tests call build_config directly and check the entry page and the
 * window icon's pixels.
 */
#include "startup.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

#include "config.h"

namespace pellix {
namespace {

TEST(Startup, BuildsTheRecordOnANamedThreadWithAnEightMebibyteStack) {
  std::string name;
  std::size_t stack = 0;
  // Starts true so that the check below fails if the builder never runs.
  bool on_caller = true;
  const pthread_t caller = pthread_self();
  auto built = build_on_startup_thread([&] {
    // Linux limits a thread name to 16 bytes including the terminating NUL, so this holds any
    // name.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    on_caller = pthread_equal(caller, pthread_self());
    return build_config();
  });
  ASSERT_TRUE(std::holds_alternative<AppConfig>(built));
  EXPECT_FALSE(on_caller);
  EXPECT_EQ(name, kStartupThreadName);
  EXPECT_EQ(stack, 8u * 1024 * 1024);
}

TEST(Startup, AFailedBuildBecomesOneLineOfReason) {
  auto built = build_on_startup_thread(
      []() -> AppConfig { throw std::runtime_error("the page table has no /index.html"); });
  ASSERT_TRUE(std::holds_alternative<StartupFailure>(built));
  EXPECT_EQ(std::get<StartupFailure>(built).message,
            "building the configuration failed: the page table has no /index.html");
  EXPECT_EQ(app_start_failure("cannot open the display"),
            "Pellix Agent 工具启动失败: cannot open the display");
}

TEST(Config, EntryPageIsInTheTable) {
  const AppConfig config = build_config();
  ASSERT_NE(find_page(config.pages, config.window.page), nullptr);
  EXPECT_EQ(config.window.page, "/index.html");
}

// Decoded with a different decoder than the build's, so a channel or row-order slip shows.
TEST(Config, WindowIconIsTheDecodedThirtyTwoPixelImage) {
  const AppConfig config = build_config();
  // 32 * 32 pixels of 4 bytes each.
  ASSERT_EQ(config.window_icon.size(), 4096u);
  GError* error = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(PELLIX_ICON_DIR "/32x32.png", &error);
  ASSERT_NE(png, nullptr) << error->message;
  ASSERT_EQ(gdk_pixbuf_get_width(png), 32);
  ASSERT_EQ(gdk_pixbuf_get_height(png), 32);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
  const int stride = gdk_pixbuf_get_rowstride(png);
  const guchar* pixels = gdk_pixbuf_read_pixels(png);
  int differing = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32 * 4; ++x) {
      // The file's rows may be padded to stride bytes, while the icon's rows are packed at 32 * 4
      // = 128.
      differing += pixels[y * stride + x] != config.window_icon[y * 128 + x];
    }
  }
  g_object_unref(png);
  EXPECT_EQ(differing, 0);
  // The rounded tile leaves the corner clear; light gold top left, dark bottom right; white stem.
  const auto pixel = [&](int x, int y) { return &config.window_icon[(y * 32 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(6, 6)[3], 255);
  EXPECT_GT(pixel(6, 6)[0], pixel(25, 25)[0] + 30);
  // The AND of the three channels is 255 only when each of them is 255, that is, for pure white.
  EXPECT_EQ(pixel(11, 20)[0] & pixel(11, 20)[1] & pixel(11, 20)[2], 255);
}

}  // namespace
}  // namespace pellix
