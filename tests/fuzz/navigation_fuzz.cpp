// Where the page may go and what its downloads are called: the input is an address the page
// navigates to, or a file name it suggests for a download.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "navigation.h"
#include "require.h"

namespace fs = std::filesystem;
using pellix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto clicked = pellix::judge_navigation(input, true);
  const auto unasked = pellix::judge_navigation(input, false);
  require(unasked != pellix::Navigation::open_externally, "nothing opens without a click");
  require(clicked == unasked || unasked == pellix::Navigation::refuse, "a click only adds");
  if (unasked == pellix::Navigation::allow) {
    require(!pellix::is_service_path(input), "the reserved path is never shown");
  }

  // A download stays in the folder it is saved to, under a name of its own.
  const std::string name = pellix::download_file_name(input);
  require(!name.empty() && name.find_first_of("/\\") == std::string::npos, "one path segment");
  require(name.front() != '.', "never hidden, never a parent");
  const fs::path folder = "/downloads";
  int asked = 0;
  const fs::path path = pellix::unique_download_path(
      folder, name, [&asked](const fs::path&) { return ++asked <= 2; });
  require(path.parent_path() == folder, "saved in the folder");
  require(path.filename() != name || asked == 1, "a taken name is not reused");
  return 0;
}
