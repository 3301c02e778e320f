// The passthrough's address codec: the input is read as a page address on the page scheme, and
// as a service address the page encodes into one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "page_origin.h"
#include "require.h"
#include "service_address.h"

using pellix::fuzz::require;

namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// What the bridge script's encodeURIComponent makes of the address's UTF-8 bytes.
std::string encode_uri_component(std::string_view text) {
  static constexpr std::string_view kKept = "-_.!~*'()";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        kKept.find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto address = pellix::service_address_of(input);
  if (address) {
    require(pellix::is_service_path(input), "only the reserved path names a service");
    require(!has_control_character(*address), "no control character is sent on");
  }
  if (pellix::service_key_matches(input, kKey)) {
    require(input.starts_with(pellix::service_path_prefix(kKey)), "the key is the first segment");
  }

  // Every address the page encodes reads back as it was, under its key only.
  const std::string uri = pellix::service_path_prefix(kKey) + encode_uri_component(input);
  require(pellix::service_key_matches(uri, kKey), "the key matches");
  require(!pellix::service_key_matches(uri, "0123456789abcdef0123456789abcdeF"), "another key");
  const auto decoded = pellix::service_address_of(uri);
  if (has_control_character(input)) {
    require(!decoded, "an address with a control character is refused");
  } else {
    require(decoded == input, "the address reads back");
  }
  return 0;
}
