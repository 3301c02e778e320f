/*
 * Checks the page files built into the program and the functions that serve them. One test
 * compares the embedded table with the page folder on disk, in both directions. The others use a
 * small Table compressed on the spot, so lookup order and damage handling do not depend on the
 * real pages. Content types are tested on keys alone, without any table.
 */
#include "page_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace pellix {
namespace {

namespace fs = std::filesystem;

// Keys are paths relative to the root with a leading slash and forward slashes, the form the
// embedded keys use. A missing folder gives an empty map instead of an exception.
std::map<std::string, std::string> files_on_disk(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::is_directory(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files["/" + fs::relative(entry.path(), root).generic_string()] = {
        std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  return files;
}

TEST(EmbeddedPages, HoldEveryPageFileByteForByte) {
  const auto disk = files_on_disk(PELLIX_UI_DIR);
  // Without this a wrong folder and an empty table would compare equal and the test would pass.
  ASSERT_TRUE(disk.contains("/index.html")) << "the page folder has no entry page";
  std::map<std::string, std::string> table;
  for (const PageEntry& entry : embedded_pages()) {
    const auto bytes = decompress_page(entry);
    ASSERT_TRUE(bytes) << entry.key;
    // The margin of 16 leaves room for tiny files, which compression can make slightly larger.
    EXPECT_LT(entry.compressed.size(), entry.size + 16) << entry.key;
    table[std::string(entry.key)] = *bytes;
  }
  // Equal counts plus every disk key being found below means the table holds no extra page either.
  EXPECT_EQ(table.size(), disk.size());
  for (const auto& [key, bytes] : disk) {
    ASSERT_TRUE(table.contains(key)) << key << " is not embedded";
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole files.
    EXPECT_TRUE(table[key] == bytes) << key << " differs from the file";
  }
}

// A table built here, compressed the way the build compresses.
class Table {
 public:
  // Compresses every file first and builds the entries afterwards. The entries point into the
  // stored bytes, so the Table must outlive the PageTable taken from it.
  explicit Table(std::map<std::string, std::string> files) {
    for (auto& [key, bytes] : files) {
      std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
      // Holds the buffer's capacity going in and the compressed length coming out, to which the
      // buffer is then cut.
      std::size_t size = packed.size();
      BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            &size, packed.data());
      packed.resize(size);
      keys_.push_back(key);
      packed_.push_back(std::move(packed));
      sizes_.push_back(bytes.size());
    }
    // A separate pass, because adding to keys_ can move its strings, and a short string's
    // characters move with it. Entries made earlier would then point at freed memory.
    for (std::size_t i = 0; i < keys_.size(); ++i)
      entries_.push_back({keys_[i], packed_[i], sizes_[i]});
  }
  PageTable pages() const { return entries_; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> packed_;
  std::vector<std::size_t> sizes_;
  std::vector<PageEntry> entries_;
};

// The keys are chosen so that the steps compete: "/about" exists bare and with ".html", and the
// bare key wins. "/docs.html" is not a file here but a folder, so it resolves to the index page
// inside it.
TEST(ResolvePage, FollowsTheFallbackOrder) {
  const Table table({{"/index.html", "root"},
                     {"/main.js", "main"},
                     {"/about", "bare about"},
                     {"/about.html", "about page"},
                     {"/guide.html", "guide"},
                     {"/docs/index.html", "docs"},
                     {"/docs.html/index.html", "nested"}});
  const struct {
    const char* path;
    const char* served;
  } cases[] = {
      {"/main.js", "/main.js"},       // exact
      {"/about", "/about"},           // exact wins over .html
      {"/guide", "/guide.html"},      // + ".html"
      {"/docs", "/docs/index.html"},  // + "/index.html"
      {"/docs.html", "/docs.html/index.html"},
      {"/missing.png", "/index.html"},  // last resort
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/MAIN.JS", "/index.html"},  // keys are exact, case included
  };
  for (const auto& c : cases) {
    const PageEntry* entry = resolve_page(table.pages(), c.path);
    // Stops the test before a null entry is dereferenced below.
    ASSERT_NE(entry, nullptr) << c.path;
    EXPECT_EQ(entry->key, c.served) << c.path;
  }
}

// The last resort needs "/index.html" at the root; an index page in a subfolder does not stand in
// for it, yet still answers for its own folder.
TEST(ResolvePage, NotFoundWithoutAnEntryPage) {
  const Table table({{"/main.js", "main"}, {"/sub/index.html", "sub"}});
  EXPECT_EQ(resolve_page(table.pages(), "/nothing"), nullptr);
  EXPECT_EQ(resolve_page(table.pages(), "/"), nullptr);
  EXPECT_EQ(resolve_page(PageTable{}, "/index.html"), nullptr);
  ASSERT_NE(resolve_page(table.pages(), "/sub"), nullptr);
}

TEST(DecompressPage, RefusesDamagedOrMislabelledData) {
  const Table table({{"/a.txt", std::string(5000, 'x') + "tail"}});
  const PageEntry good = table.pages()[0];
  // Proves the untouched entry decompresses, so each refusal below comes from the one field that
  // was changed.
  ASSERT_EQ(decompress_page(good), std::string(5000, 'x') + "tail");

  // The recorded size must match exactly: one byte too few or too many is refused although the
  // compressed data is intact.
  PageEntry short_size = good;
  short_size.size -= 1;
  PageEntry long_size = good;
  long_size.size += 1;
  PageEntry truncated = good;
  // Half of a valid stream, which begins correctly but ends early.
  truncated.compressed = good.compressed.first(good.compressed.size() / 2);
  const std::uint8_t garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  PageEntry noise = good;
  // The entry refers to the array without copying it, so garbage has to live as long as noise is
  // used.
  noise.compressed = garbage;
  for (const PageEntry& entry : {short_size, long_size, truncated, noise}) {
    EXPECT_FALSE(decompress_page(entry))
        << "size " << entry.size << ", " << entry.compressed.size() << " compressed bytes";
  }
}

// Only the last extension of the last segment counts, in any case: "/dir.js/file" has none, and
// "/archive.tar.gz" is looked up as gz. A name that merely starts with a dot has no extension, and
// unknown ones get the generic binary type. Text types carry a charset; images other than SVG and
// fonts do not.
TEST(ContentType, FollowsTheExtension) {
  const struct {
    const char* key;
    const char* header;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/main.js", "text/javascript; charset=utf-8"},
      {"/api.js", "text/javascript; charset=utf-8"},
      {"/lib/mod.mjs", "text/javascript; charset=utf-8"},
      {"/UI-REDESIGN.md", "text/markdown; charset=utf-8"},
      {"/style.CSS", "text/css; charset=utf-8"},
      {"/data.json", "application/json; charset=utf-8"},
      {"/logo.svg", "image/svg+xml; charset=utf-8"},
      {"/logo.png", "image/png"},
      {"/photo.JPEG", "image/jpeg"},
      {"/font.woff2", "font/woff2"},
      {"/noextension", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/.hidden", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_header(c.key), c.header) << c.key;
}

}  // namespace
}  // namespace pellix
