/*
 * Writes and reads page addresses that carry a service address: origin, reserved path, key, a
 * slash, then the encoded address as the last segment. service_path_prefix builds all but that
 * segment, service_key_matches compares the key, and service_address_of decodes the segment
 * without looking at the key, so checking the key takes a separate call.
 */
#include "service_address.h"

#include <algorithm>
#include <cstddef>

#include "access_key.h"
#include "page_origin.h"

namespace pellix {

namespace {

// Taken as unsigned, bytes from 0x80 up do not turn into negative values below 0x20, so UTF-8 text
// passes.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    // With the loop's own step this passes all three characters: "%2F" adds 2 * 16 + 15 = 47, a
    // slash.
    i += 2;
  }
  return out;
}

// The part of a page address after the reserved path: "{key}/{encoded address}".
std::optional<std::string_view> after_service_path(std::string_view page_uri) {
  if (!is_service_path(page_uri)) return std::nullopt;
  return page_uri.substr(kPageOrigin.size() + kServicePath.size());
}

}  // namespace

std::string service_path_prefix(std::string_view key) {
  return std::string(kPageOrigin) + std::string(kServicePath) + std::string(key) + "/";
}

bool service_key_matches(std::string_view page_uri, std::string_view key) {
  const auto rest = after_service_path(page_uri);
  if (!rest) return false;
  const std::size_t slash = rest->find('/');
  return slash != std::string_view::npos && same_key(rest->substr(0, slash), key);
}

std::optional<std::string> service_address_of(std::string_view page_uri) {
  const auto rest = after_service_path(page_uri);
  if (!rest) return std::nullopt;
  const std::size_t slash = rest->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view encoded = rest->substr(slash + 1);
  // Checked before decoding, while an escaped "%2F" can still be told from a raw slash.
  if (encoded.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  auto address = percent_decoded(encoded);
  // Only decoding turns "%0A" into a line feed, so this check comes after it.
  if (!address || has_control_character(*address)) return std::nullopt;
  return address;
}

}  // namespace pellix
