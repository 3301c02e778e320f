/*
 * Sorts the addresses a page wants to visit and prepares names for downloads. judge_navigation
 * decides between staying inside, opening outside and refusing, while address_to_open separately
 * filters what may be handed on. download_file_name reduces a suggestion to a bare name, and
 * unique_download_path numbers it until it is free.
 */
#include "navigation.h"

#include <algorithm>

#include "ascii.h"

namespace pellix {

std::string own_page_uri(std::string_view path) {
  std::string uri(kPageOrigin);
  if (!path.starts_with('/')) uri += '/';
  uri += path;
  return uri;
}

bool is_own_page(std::string_view uri) {
  // The slash after the host keeps look-alikes such as pellix://localhost.example/ out.
  return uri.starts_with(std::string(kPageOrigin) + "/") && !is_service_path(uri);
}

bool is_external_web_address(std::string_view uri) {
  return ascii_istarts_with(uri, "http://") || ascii_istarts_with(uri, "https://");
}

bool is_mail_address(std::string_view uri) { return ascii_istarts_with(uri, "mailto:"); }

std::optional<std::string> address_to_open(std::string_view uri) {
  if (!is_external_web_address(uri) && !is_mail_address(uri)) return std::nullopt;
  // The bound includes the space, so "mailto:a b" gives nothing, while bytes from 0x80 up pass.
  const bool clean =
      std::none_of(uri.begin(), uri.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
  if (!clean) return std::nullopt;
  return std::string(uri);
}

Navigation judge_navigation(std::string_view uri, bool user_gesture) {
  if (is_own_page(uri) || uri == "about:blank" || uri == "about:srcdoc" ||
      uri.starts_with("blob:" + std::string(kPageOrigin) + "/")) {
    return Navigation::allow;
  }
  // Without a gesture, web and mail addresses fall through to refusal, so a script cannot open
  // them by itself.
  if ((is_external_web_address(uri) || is_mail_address(uri)) && user_gesture) {
    return Navigation::open_externally;
  }
  return Navigation::refuse;
}

std::string download_file_name(std::string_view suggested) {
  const std::size_t slash = suggested.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
  std::erase_if(name, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  // isspace needs a non-negative value, hence unsigned char. Leading dots go as well: ".notes"
  // becomes "notes", and ".." ends up as "download".
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!name.empty() && blank(name.back())) name.pop_back();
  while (!name.empty() && (blank(name.front()) || name.front() == '.')) name.erase(0, 1);
  return name.empty() ? "download" : name;
}

std::filesystem::path unique_download_path(
    const std::filesystem::path& dir, std::string_view name,
    const std::function<bool(const std::filesystem::path&)>& taken) {
  std::filesystem::path candidate = dir / std::string(name);
  const std::size_t dot = name.rfind('.');
  // A dot in first place starts the name, not an extension. "a.tar.gz" splits at the last dot, so
  // its first alternative is "a.tar (1).gz".
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view{};
  for (int n = 1; taken(candidate); ++n) {
    candidate = dir / (std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension));
  }
  return candidate;
}

}  // namespace pellix
