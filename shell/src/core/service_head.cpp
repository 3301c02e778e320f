/*
 * Reads a response head line by line into a ServiceHead; read_head_line answers true at the blank
 * line that ends it.
 */
#include "service_head.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "header_rule.h"

namespace pellix {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool read_head_line(std::string_view line, ServiceHead& head) {
  if (line.starts_with("HTTP/")) {
    // A new status line drops what an earlier head left, so an interim response's headers do not
    // mix with the final one's.
    head = ServiceHead{};
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view rest = line.substr(space + 1);
      head.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
      // In "404 Not Found" the status takes the first three characters and the reason starts at
      // index 4.
      if (rest.size() > 4) head.reason = trimmed(rest.substr(4));
    }
    return false;
  }
  if (trimmed(line).empty()) return true;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') {
    return false;
  }
  std::string name(line.substr(0, colon));
  std::string value(trimmed(line.substr(colon + 1)));
  // A header that header_fault objects to is left out, and reading goes on.
  if (!header_fault(name, value)) head.headers.emplace_back(std::move(name), std::move(value));
  return false;
}

}  // namespace pellix
