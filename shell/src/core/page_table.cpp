/*
 * Turns a request path into an entry of a page table, its original bytes and its Content-Type
 * value. resolve_page picks the entry by trying candidate keys through find_page, decompress_page
 * unpacks it, and content_type_header derives the header from a key's extension. Nothing is kept
 * between calls, and the pointers returned lead into the table's own storage.
 */
#include "page_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace pellix {

// Compares keys exactly, case included, one after another; of duplicate keys the first wins.
const PageEntry* find_page(PageTable table, std::string_view key) {
  const auto it = std::ranges::find(table, key, &PageEntry::key);
  return it == table.end() ? nullptr : &*it;
}

const PageEntry* resolve_page(PageTable table, std::string_view path) {
  const std::string base(path);
  for (const std::string& key : {base, base + ".html", base + "/index.html"}) {
    if (const PageEntry* entry = find_page(table, key)) return entry;
  }
  // An unknown path such as "/nope.js" ends here with the entry of "/index.html", so the type has
  // to come from the entry's key, not from the path asked for.
  return find_page(table, "/index.html");
}

std::optional<std::string> decompress_page(const PageEntry& entry) {
  std::string out(entry.size, '\0');
  std::size_t size = out.size();
  // A buffer of exactly the recorded size turns any mismatch between size and data into a failure.
  const auto result = BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(),
                                              &size, reinterpret_cast<std::uint8_t*>(out.data()));
  // Data that unpacks to fewer bytes still decodes successfully; only the size comparison catches
  // it.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.size) return std::nullopt;
  return out;
}

ContentType content_type(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, ContentType>, 22> kTypes{{
      {".html", {"text/html", true}},         {".htm", {"text/html", true}},
      {".js", {"text/javascript", true}},     {".mjs", {"text/javascript", true}},
      {".css", {"text/css", true}},           {".json", {"application/json", true}},
      {".md", {"text/markdown", true}},       {".txt", {"text/plain", true}},
      {".svg", {"image/svg+xml", true}},      {".png", {"image/png", false}},
      {".jpg", {"image/jpeg", false}},        {".jpeg", {"image/jpeg", false}},
      {".gif", {"image/gif", false}},         {".webp", {"image/webp", false}},
      {".ico", {"image/x-icon", false}},      {".woff", {"font/woff", false}},
      {".woff2", {"font/woff2", false}},      {".ttf", {"font/ttf", false}},
      {".wasm", {"application/wasm", false}}, {".mp3", {"audio/mpeg", false}},
      {".wav", {"audio/wav", false}},         {".mp4", {"video/mp4", false}},
  }};
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot starts no extension, so "/.html" falls through to the octet-stream default, as
  // does "/a.tar.gz", whose last suffix ".gz" is not listed.
  if (dot != std::string_view::npos && dot != 0) {
    std::string ext(name.substr(dot));
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    for (const auto& [suffix, type] : kTypes) {
      if (suffix == ext) return type;
    }
  }
  return {"application/octet-stream", false};
}

std::string content_type_header(std::string_view key) {
  const ContentType type = content_type(key);
  std::string header(type.mime);
  if (type.text) header += "; charset=utf-8";
  return header;
}

}  // namespace pellix
