// The header rule on any header a page asks to send and any a service answers with.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "header_rule.h"
#include "require.h"

using pellix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string name = provider.ConsumeRandomLengthString();
  const std::string value = provider.ConsumeRemainingBytesAsString();
  const auto fault = pellix::header_fault(name, value);
  if (fault) {
    require(!fault->empty(), "a fault says why");
    return 0;
  }
  // What passes cannot end the header early or start another one.
  require(!name.empty(), "a name");
  require(std::all_of(name.begin(), name.end(),
                      [](unsigned char c) { return c > 0x20 && c < 0x7F && c != ':'; }),
          "the name is visible ASCII without a colon");
  require(value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
          "no line end or NUL in the value");
  return 0;
}
