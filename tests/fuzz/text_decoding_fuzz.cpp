// Answer bodies to text: the input is a Content-Type value, a line end, then the body's bytes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "require.h"
#include "text_decoding.h"

using pellix::fuzz::require;

namespace {

// nlohmann's strict serializer refuses any byte sequence that is not UTF-8.
bool is_utf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  const std::string_view content_type = input.substr(0, end);
  const std::string bytes(end == std::string_view::npos ? std::string_view()
                                                        : input.substr(end + 1));

  const std::string charset = pellix::charset_of(content_type);
  require(charset.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
          "the charset is lower-case");

  const std::string text = pellix::decode_text(std::string(bytes), content_type);
  require(is_utf8(text), "decoded text is UTF-8");
  require(pellix::sanitize_utf8(std::string(text)) == text, "UTF-8 is kept as it is");

  const std::string sanitized = pellix::sanitize_utf8(std::string(bytes));
  require(is_utf8(sanitized), "sanitized text is UTF-8");
  require(is_utf8(bytes) == (sanitized == bytes), "only invalid input changes");
  return 0;
}
