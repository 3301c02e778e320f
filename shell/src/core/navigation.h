// Which addresses the window may show and where downloads go. Portable rules; the web view's
// handlers apply them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "page_origin.h"

namespace pellix {

// The address of a page of the shell's own table.
std::string own_page_uri(std::string_view path);

// True for pages served from the shell's own table (pellix://localhost/…); never the
// passthrough's reserved path.
bool is_own_page(std::string_view uri);

// http and https addresses, which belong in the system's browser.
bool is_external_web_address(std::string_view uri);

// mailto addresses, which belong in the system's mail program.
bool is_mail_address(std::string_view uri);

// The address a page asks the desktop to open for the user (a reply's link, after the user
// confirmed it): http, https or mailto, with no control character or blank in it; else nothing.
std::optional<std::string> address_to_open(std::string_view uri);

enum class Navigation { allow, open_externally, refuse };

// What the window does when a page tries to go to `uri`, in any frame or a new window. Only the
// shell's own pages (and the blank and blob documents they create) are shown; a web or mail
// address the user clicked opens in the system's program for it; everything else, the reserved
// path included, is refused.
Navigation judge_navigation(std::string_view uri, bool user_gesture);

// The file name to save a download under: the last path segment of the suggested name, or
// "download" when nothing usable is left.
std::string download_file_name(std::string_view suggested);

// A path in `dir` for `name` that `taken` does not claim: "notes.md", then "notes (1).md",
// "notes (2).md", …
std::filesystem::path unique_download_path(
    const std::filesystem::path& dir, std::string_view name,
    const std::function<bool(const std::filesystem::path&)>& taken);

}  // namespace pellix
