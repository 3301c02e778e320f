// Answer bytes to UTF-8 text: declared character sets, invalid sequences, the byte order mark.
#include "text_decoding.h"

#include <gtest/gtest.h>

#include <string>

namespace pellix {
namespace {

// The strings are std::string so that a case can carry NUL bytes, with its length given
// explicitly.
struct DecodeCase {
  const char* name;
  std::string content_type;
  std::string bytes;
  std::string text;
};

TEST(DecodeText, ReadsEachCase) {
  // Malformed UTF-8 gets one mark for a sequence cut short, as with E4 B8 before a quote, but one
  // per byte where the bytes can never form a character: C0 AF gives two, the surrogate ED A0 80
  // three. The UCS-4 unit 00 11 00 00 is 0x110000, one past the last code point, and yields four
  // marks, as F4 90 80 80 does.
  const DecodeCase cases[] = {
      {"ascii", "application/json", R"({"a":1})", R"({"a":1})"},
      {"utf8-no-charset", "", "中文 ✓ 😀", "中文 ✓ 😀"},
      {"utf8-declared", "text/plain; charset=UTF-8", "中文", "中文"},
      {"bom-dropped", "", "\xEF\xBB\xBF{}", "{}"},
      {"gbk", "text/plain; charset=GBK", "\xD6\xD0\xCE\xC4", "中文"},
      {"gb2312-quoted", "application/json;charset=\"gb2312\"", "\xC4\xE3\xBA\xC3", "你好"},
      {"latin1-mixed-case", "text/plain; Charset=ISO-8859-1", "caf\xE9", "café"},
      {"latin1-alias", "text/plain; charset=latin1", "\xE9", "é"},
      {"charset-not-first", "text/plain; format=flowed; charset=gbk", "\xD6\xD0", "中"},
      {"unknown-charset", "text/plain; charset=x-no-such", "ok\xFF", "ok\uFFFD"},
      {"invalid-lead", "",
       "a\xFF"
       "b",
       "a\uFFFDb"},
      {"truncated-at-end", "", "b\xC3", "b\uFFFD"},
      {"truncated-three-byte", "", "\xE4\xB8\"", "\uFFFD\""},
      {"overlong", "", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"surrogate", "", "\xED\xA0\x80x", "\uFFFD\uFFFD\uFFFDx"},
      {"past-u10ffff", "", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid-gbk-byte", "text/plain; charset=gbk", "\xD6\xD0\xFF", "中\uFFFD"},
      {"ucs4-past-u10ffff", "text/plain; charset=ucs-4", std::string("\0\x11\0\0\0\0\0A", 8),
       "\uFFFD\uFFFD\uFFFD\uFFFDA"},
      {"ucs4-far-past", "text/plain; charset=ucs-4", std::string("\x7F\xFF\xFF\xFF", 4),
       "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"charset-cut-by-nul", std::string("text/plain; charset=wchar_t\0x", 30), "ok", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(std::string(c.bytes), c.content_type), c.text) << c.name;
  }
}

// The result is lower-cased, without quotes or surrounding spaces, and empty when the parameter or
// its = is missing. In name=charset the word is a value and must not match.
TEST(CharsetOf, FindsTheParameterInAnyCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"application/json", ""},
      {"text/plain; charset=UTF-8", "utf-8"},
      {"text/plain;CHARSET = \"GBK\" ", "gbk"},
      {"text/plain; name=charset; charset=latin1", "latin1"},
      {"text/plain; charset", ""},
  };
  for (const auto& [content_type, charset] : cases) {
    EXPECT_EQ(charset_of(content_type), charset) << content_type;
  }
}

TEST(SanitizeUtf8, KeepsValidTextWithoutACopy) {
  // Long enough to live on the heap, where a move hands over the buffer; a short string stored
  // inside the object would change address anyway.
  std::string text(1 << 16, 'x');
  text += "中文";
  // Taken after the append, which may reallocate.
  const char* storage = text.data();
  const std::string kept = sanitize_utf8(std::move(text));
  EXPECT_EQ(kept.data(), storage);
  // The two Chinese characters take three bytes each.
  EXPECT_EQ(kept.size(), (1u << 16) + 6);
}

}  // namespace
}  // namespace pellix
