// The embedded page table: every file of the page folder, Brotli-compressed at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellix {

struct PageEntry {
  std::string_view key;  // "/" + the file's path within the page folder
  std::span<const std::uint8_t> compressed;
  std::size_t size;  // of the original file
};

using PageTable = std::span<const PageEntry>;

// The table built from ui/ (generated source).
PageTable embedded_pages();

const PageEntry* find_page(PageTable table, std::string_view key);

// Answers a request path: the path, then path + ".html", then path + "/index.html", then
// "/index.html"; null when none of them is in the table.
const PageEntry* resolve_page(PageTable table, std::string_view path);

// The original bytes of an entry; nothing when the stored data is damaged.
std::optional<std::string> decompress_page(const PageEntry& entry);

struct ContentType {
  std::string_view mime;
  bool text;  // served with charset=utf-8
};

ContentType content_type(std::string_view key);

// The full header value, e.g. "text/javascript; charset=utf-8".
std::string content_type_header(std::string_view key);

}  // namespace pellix
