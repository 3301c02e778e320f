// The configuration record: everything about the application that is fixed when it is built.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "page_table.h"

namespace pellix {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view author;
  std::string_view description;
};

struct WindowSettings {
  std::string_view label;
  std::string_view page;  // key in the page table
  std::string_view title;
  int width, height;          // initial inner size, logical pixels
  int min_width, min_height;  // no maximum
  bool centred;
  bool resizable;
  bool decorated;
  bool visible;
  bool focused;
  bool maximized;
  bool fullscreen;
};

inline constexpr int kWindowIconSize = 32;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSize * kWindowIconSize * 4;

// The 32×32 icon as RGBA, rows top to bottom (decoded from icons/32x32.png at build time).
extern const std::array<std::uint8_t, kWindowIconBytes> kWindowIconRgba;

struct AppConfig {
  Identity identity;
  WindowSettings window;
  std::vector<std::string_view> icon_files;  // relative to the shell's folder, for packaging
  std::span<const std::uint8_t> window_icon;
  PageTable pages;
  // The grant of the window `main` for the pages of its own table.
  std::vector<std::string_view> commands;
  bool window_drag_and_maximize;
};

AppConfig build_config();

}  // namespace pellix
