#include "host_rule.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <utility>

#include "ascii.h"

namespace pellix {

namespace {

struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// One part of a classic numeric host spelling: decimal, 0-prefixed octal or 0x-prefixed hex.
std::optional<std::uint64_t> parse_ipv4_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return std::nullopt;
  } else if (part.size() > 1 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = unsigned(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return value;
}

// libcurl reads the URL as C text, so a NUL would cut it short; no control character belongs in
// a URL at all.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

void UrlDeleter::operator()(Curl_URL* handle) const { curl_url_cleanup(handle); }

std::optional<std::uint32_t> numeric_ipv4(std::string_view host) {
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  while (true) {
    if (count == parts.size()) return std::nullopt;
    std::size_t dot = host.find('.');
    auto part = parse_ipv4_part(host.substr(0, dot));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  std::uint64_t address = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::nullopt;
    address |= parts[i] << (8 * (3 - i));
  }
  std::uint64_t last_limit = 0xFFFFFFFFull >> (8 * (count - 1));
  if (parts[count - 1] > last_limit) return std::nullopt;
  return std::uint32_t(address | parts[count - 1]);
}

bool address_allowed(std::uint32_t address) {
  std::uint32_t first = address >> 24;
  return first == 127 || first == 10 || first == 172 || (address >> 16) == ((192u << 8) | 168u);
}

// Parses the URL once with libcurl's own parser and judges the host that parser found; the same
// handle then drives the request, so the host judged is the host connected to. The host is
// rewritten to its canonical spelling, leaving nothing for a resolver to reinterpret.
std::optional<AllowedUrl> judge_url(const std::string& text) {
  if (has_control_character(text)) return std::nullopt;
  UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return std::nullopt;
  CurlString scheme(raw);
  if (!ascii_iequals(scheme.get(), "http")) return std::nullopt;
  raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return std::nullopt;
  CurlString host(raw);
  raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &raw, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlString port(raw);

  AllowedUrl target;
  std::string canonical;
  if (ascii_iequals(host.get(), "localhost")) {
    canonical = "localhost";
    target.is_localhost = true;
  } else if (auto address = numeric_ipv4(host.get()); address && address_allowed(*address)) {
    canonical = dotted(*address);
  } else {
    return std::nullopt;
  }
  if (curl_url_set(url.get(), CURLUPART_HOST, canonical.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  target.url = std::move(url);
  target.host = std::move(canonical);
  target.port = static_cast<std::uint16_t>(std::stoul(port.get()));
  return target;
}

}  // namespace pellix
