// The page table's lookup on any path a page request names, over the table the program embeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "page_table.h"
#include "require.h"

using pellix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const pellix::PageTable table = pellix::embedded_pages();

  // The entry points into the table, so the table has to outlive it.
  const pellix::PageEntry* entry = pellix::resolve_page(table, path);
  require(entry != nullptr, "every path falls back to the index page");
  const std::string base(path);
  // For "/a" the keys allowed are "/a", "/a.html", "/a/index.html" and "/index.html".
  require(entry->key == base || entry->key == base + ".html" ||
              entry->key == base + "/index.html" || entry->key == "/index.html",
          "a page answers for its path, its .html, its folder's index or the index page");
  // Compares addresses, not contents: two entries under one key would fail here once the other one
  // is resolved.
  require(pellix::find_page(table, entry->key) == entry, "the key finds its own entry");

  const std::string type = pellix::content_type_header(path);
  // A line break would end the header early and let the rest pass for another one.
  require(!type.empty() && type.find_first_of("\r\n") == std::string::npos, "a type header");
  return 0;
}
