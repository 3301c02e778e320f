// How the passthrough reads a service's answer head: the input is what the service sends, handed
// over one line at a time as libcurl does, until a final head ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "header_rule.h"
#include "require.h"
#include "service_head.h"

using pellix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  pellix::ServiceHead head;
  bool ended = false;
  while (!input.empty() && !ended) {
    const std::size_t end = input.find('\n');
    const std::size_t length = end == std::string_view::npos ? input.size() : end + 1;
    ended = pellix::read_head_line(input.substr(0, length), head) && head.status >= 200;
    input.remove_prefix(length);
  }
  if (!ended) return 0;  // the transfer fails: the head never ended

  require(head.status >= 200 && head.status <= 999, "a final status of three digits");
  require(pellix::trimmed(head.reason) == head.reason, "the reason without blanks around it");
  for (const auto& [name, value] : head.headers) {
    require(!pellix::header_fault(name, value), "every header kept passes the header rule");
    require(pellix::trimmed(value) == value, "values without blanks around them");
  }
  return 0;
}
