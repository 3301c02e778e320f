// Draws the application icons: the page's logo tile, a rounded square with a gold gradient
// (#c9a86a top left to #8a6d3b bottom right) and the product's initial "P" in white.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Channels run from 0 to 255 but stay fractional, so blending is rounded only once, when draw
// stores the bytes.
struct Rgb {
  double r, g, b;
};

constexpr Rgb kLight{0xc9, 0xa8, 0x6a};
constexpr Rgb kDark{0x8a, 0x6d, 0x3b};
constexpr double kCorner = 0.18;  // corner radius as a share of the side
constexpr int kSamples = 8;       // per axis, for smooth edges

// Clamping gives the nearest point of the inner square, and the tile is all that lies within
// kCorner of it. For example, (0.02, 0.5) is 0.16 from (0.18, 0.5) and inside, while (0.02, 0.02)
// is about 0.226 from (0.18, 0.18) and outside.
bool inside_tile(double x, double y) {
  const double cx = std::clamp(x, kCorner, 1 - kCorner);
  const double cy = std::clamp(y, kCorner, 1 - kCorner);
  return x >= 0 && x <= 1 && y >= 0 && y <= 1 && std::hypot(x - cx, y - cy) <= kCorner;
}

// The "P": a stem and a bowl with a counter, in unit coordinates of the tile.
bool inside_letter(double x, double y) {
  // y grows downwards, so top is the smaller value.
  constexpr double left = 0.31, stem = 0.14, top = 0.21, bottom = 0.79;
  constexpr double bowl_bottom = 0.61, bowl_x = 0.52, bowl_y = (top + bowl_bottom) / 2;
  // The outer radius is (0.61 - 0.21) / 2 = 0.2 and the inner one 0.085, around a centre at (0.52,
  // 0.41).
  constexpr double outer = (bowl_bottom - top) / 2, inner = outer - 0.115;
  const bool in_stem = x >= left && x <= left + stem && y >= top && y <= bottom;
  const bool in_bowl_outer =
      y >= top && y <= bowl_bottom &&
      ((x >= left && x <= bowl_x) || (x > bowl_x && std::hypot(x - bowl_x, y - bowl_y) <= outer));
  // Starts where the stem ends, at 0.45. The point (0.5, 0.41) falls in this hole, while (0.65,
  // 0.41), 0.13 from the centre, lies between the two radii and belongs to the letter.
  const bool in_counter = y >= bowl_y - inner && y <= bowl_y + inner &&
                          ((x >= left + stem && x <= bowl_x) ||
                           (x > bowl_x && std::hypot(x - bowl_x, y - bowl_y) <= inner));
  return in_stem || (in_bowl_outer && !in_counter);
}

// Returns rows from the top down, four bytes per pixel in RGBA order without padding, as write_png
// expects.
std::vector<std::uint8_t> draw(int size) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double tile = 0, letter = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples sit in the middle of their cells: at size 32 the first is at 0.5 / 8 / 32,
          // about 0.002.
          const double x = (px + (sx + 0.5) / kSamples) / size;
          const double y = (py + (sy + 0.5) / kSamples) / size;
          if (inside_tile(x, y)) {
            tile += 1;
            if (inside_letter(x, y)) letter += 1;
          }
        }
      }
      constexpr double n = kSamples * kSamples;
      // The gradient is taken once per pixel, at its centre, as the mean of x and y, so it runs
      // along the diagonal.
      const double t = std::clamp(((px + 0.5) / size + (py + 0.5) / size) / 2, 0.0, 1.0);
      const Rgb base{kLight.r + (kDark.r - kLight.r) * t, kLight.g + (kDark.g - kLight.g) * t,
                     kLight.b + (kDark.b - kLight.b) * t};
      // Measured against the tile's samples, not all 64, so that edge pixels keep their full
      // colour and only alpha carries the coverage. The check avoids dividing by zero outside the
      // tile.
      const double white = tile > 0 ? letter / tile : 0;
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(py) * size + px) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(base.r + (255 - base.r) * white));
      p[1] = static_cast<std::uint8_t>(std::lround(base.g + (255 - base.g) * white));
      p[2] = static_cast<std::uint8_t>(std::lround(base.b + (255 - base.b) * white));
      // A pixel with 32 of its 64 samples inside gets 127.5, rounded to 128.
      p[3] = static_cast<std::uint8_t>(std::lround(255 * tile / n));
    }
  }
  return pixels;
}

bool write_png(const std::filesystem::path& path, int size) {
  const std::vector<std::uint8_t> pixels = draw(size);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = size;
  image.height = size;
  image.format = PNG_FORMAT_RGBA;
  // The zero row stride tells libpng that the rows are tightly packed.
  const bool ok = png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr);
  if (!ok) std::cerr << "pellix_make_icons: " << path << ": " << image.message << '\n';
  png_image_free(&image);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pellix_make_icons ICON_DIR\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // An existing folder is fine; any other failure throws and ends the program.
  std::filesystem::create_directories(dir);
  bool ok = true;
  for (int size : {32, 128, 512}) {
    // The &= keeps going after a failed file, so the remaining icons are still written and the
    // exit status is 1.
    ok &= write_png(dir / (std::to_string(size) + "x" + std::to_string(size) + ".png"), size);
  }
  ok &= write_png(dir / "icon.png", 512);
  return ok ? 0 : 1;
}
