/*
 * Judges one request header before it is sent, the name first and then the value, and returns the
 * first fault as text.
 */
#include "header_rule.h"

#include <algorithm>
#include <string_view>

namespace pellix {

namespace {

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> header_fault(const std::string& name, const std::string& value) {
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); })) {
    return "invalid HTTP header name \"" + name + "\"";
  }
  // Read as unsigned, so bytes from 0x80 up pass instead of comparing as negative; an empty value
  // passes too.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return "invalid HTTP header value for \"" + name + "\": control character";
    }
  }
  return std::nullopt;
}

}  // namespace pellix
