/*
 * Fills the one record of build-time facts from literals, the embedded pages and the icon array,
 * and hands it out only once its start page is found among those pages.
 */
#include "config.h"

#include <stdexcept>
#include <string>

namespace pellix {

AppConfig build_config() {
  // The text views point at string literals and `window_icon` at a global array, so copies of the
  // record stay valid after this returns. Designated initializers must keep the order in which
  // config.h declares the fields.
  AppConfig config{
      .identity =
          {
              .product_name = "pellix-desktop",
              .version = "0.1.0",
              .identifier = "com.pellix.desktop",
              .author = "pellix",
              .description = "Pellix Agent 工具 — 桌面客户端",
          },
      .window =
          {
              .label = "main",
              .page = "/index.html",
              .title = "Pellix Agent 工具",
              .width = 1120,
              .height = 760,
              .min_width = 760,
              .min_height = 540,
              .centred = true,
              .resizable = true,
              .decorated = true,
              .visible = true,
              .focused = true,
              .maximized = false,
              .fullscreen = false,
          },
      .icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/512x512.png", "icons/icon.png"},
      .window_icon = kWindowIconRgba,
      .pages = embedded_pages(),
      .commands = {"http_json", "archive_start", "archive_save", "archive_load", "archive_list",
                   "archive_export", "archive_search"},
      .window_drag_and_maximize = true,
  };
  // A start page without an entry in the table, here "/index.html", throws before a caller gets
  // any record.
  if (!find_page(config.pages, config.window.page)) {
    throw std::runtime_error("the page table has no " + std::string(config.window.page));
  }
  return config;
}

}  // namespace pellix
