/*
 * Checks how text is broken into words and how the words of a query are marked in a snippet or a
 * title. The tests climb from single characters to the words of a text, then to the words of a
 * query, and last to the segments that QueryMarks cuts. Segments are flattened by a helper into
 * bracketed strings, so a case can state its whole result as a short list. Most cases give the
 * query's words by hand, while one takes them from query_words to cover both steps together. The
 * tests share no state and can run in any order.
 */
#include "search_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellix {
namespace {

// "[x]" is a marked segment, anything else plain: {"今天", "[天气]", "很好"}.
std::vector<std::string> shown(const Segments& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.hit ? "[" + s.text + "]" : s.text);
  return out;
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Tells whether a cut fell inside a character. In valid UTF-8 a byte of 0x80 or more belongs to a
// character of two to four bytes, so a length of 1 there means a stray or cut-off byte. The 会 used
// below has three bytes, and losing one of them would show up this way.
bool whole_characters(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = utf8_char_at(text, at);
    if (c.length == 1 && static_cast<unsigned char>(text[at]) >= 0x80) return false;
    at += c.length;
  }
  return true;
}

TEST(SearchText, KnowsTheCharactersWrittenApart) {
  for (const char32_t c :
       {U'天', U'气', U'あ', U'カ', U'ｶ', U'한', U'ᄀ', U'々', U'〇', U'𠀀', U'㐀', U'豈'}) {
    // The cast prints a failing character as its code point number.
    EXPECT_TRUE(written_apart(c)) << static_cast<unsigned>(c);
  }
  for (const char32_t c :
       {U'a', U'Z', U'7', U'é', U'Я', U'，', U'。', U'、', U'😀', U'…', U'«', U'・', U'⺀'}) {
    EXPECT_FALSE(written_apart(c)) << static_cast<unsigned>(c);
  }
}

struct WordCase {
  std::string text;
  std::vector<std::string> words;  // "a:word" ASCII, "c:字" written apart, "o:word" other
};

// ASCII words and characters written apart are read directly; a word with anything else in it
// goes whole to Unicode's rules; punctuation of every width only separates.
TEST(SearchText, ReadsAWordKindByPart) {
  const std::vector<WordCase> cases = {
      {"build天气", {"a:build", "c:天", "c:气"}},
      {"天气build", {"c:天", "c:气", "a:build"}},
      {"今天天气，很好。", {"c:今", "c:天", "c:天", "c:气", "c:很", "c:好"}},
      {"fetch_user_data(id)", {"a:fetch", "a:user", "a:data", "a:id"}},
      {"Café au lait", {"o:Café", "a:au", "a:lait"}},
      {"ok👍fine", {"o:ok👍fine"}},
      {"hello—world…!", {"a:hello", "a:world"}},
      {"東京タワー・スカイ", {"c:東", "c:京", "c:タ", "c:ワ", "c:ー", "c:ス", "c:カ", "c:イ"}},
      {"서울시 2026년", {"c:서", "c:울", "c:시", "a:2026", "c:년"}},
      {"Привет мир", {"o:Привет", "o:мир"}},
      {"「引号」【括号】（全角）", {"c:引", "c:号", "c:括", "c:号", "c:全", "c:角"}},
      {"  ,;'\"", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    // The callback gets byte offsets, end exclusive, which is why substr takes their difference.
    // Returning 0 asks for the next word.
    for_each_word(c.text, [&](WordKind kind_of, std::size_t begin, std::size_t end) {
      const char* kind = kind_of == WordKind::ascii   ? "a:"
                         : kind_of == WordKind::other ? "o:"
                                                      : "c:";
      words.push_back(kind + c.text.substr(begin, end - begin));
      return 0;
    });
    EXPECT_EQ(words, c.words) << c.text;
  }
  // A result other than 0 ends the walk and becomes the result of for_each_word. The text has
  // three words, "ab", "天" and "气"; the second call returns 9, so the count stays at 2.
  int calls = 0;
  EXPECT_EQ(for_each_word("ab 天气",
                          [&](WordKind, std::size_t, std::size_t) { return ++calls == 2 ? 9 : 0; }),
            9);
  EXPECT_EQ(calls, 2);
}

TEST(SearchText, SplitsTheQueryAtWhiteSpace) {
  // U+3000, the full-width space, separates words just as a blank, tab or line feed does, and runs
  // of them leave no empty words.
  EXPECT_EQ(query_words("  天气  weather\t北京\u3000上海\n"),
            (std::vector<std::string>{"天气", "weather", "北京", "上海"}));
  // Quotes and OR have no meaning as query syntax here: the quotes stay attached to their words.
  EXPECT_EQ(query_words("\"a OR b\""), (std::vector<std::string>{"\"a", "OR", "b\""}));
  EXPECT_TRUE(query_words("").empty());
  EXPECT_TRUE(query_words(" \t\u3000 ").empty());
}

struct SnippetCase {
  const char* name;
  std::string text;
  std::vector<std::string> words;
  std::vector<std::string> shown;
};

TEST(SearchText, CutsASnippetAroundTheFirstHitAndMarksEveryOccurrence) {
  // Forty is more than the thirty characters kept on each side of a hit, so these runs force a
  // cut. 会 takes three bytes and 😀 four, which shows that the window counts characters and not
  // bytes.
  const std::string forty = repeated("会", 40);
  const std::string thirty = repeated("会", 30);
  const std::string emoji = repeated("😀", 40);
  // Two results need counting. With 29 会 after the first hit, the window's thirtieth character is
  // the 天 of "天气预报", so that hit is kept whole and "…" stands alone after it. With no hit, "Café
  // au lait" has 12 characters and 48 more follow, so the unmarked start is 60 characters long.
  const std::vector<SnippetCase> cases = {
      {"a hit inside a short text", "今天天气很好", {"天气"}, {"今天", "[天气]", "很好"}},
      {"ASCII in either case, by prefix",
       "The Weather is fine",
       {"weath"},
       {"The ", "[Weath]", "er is fine"}},
      {"an English word only where a word starts",
       "prepare a report",
       {"rep"},
       {"prepare a ", "[rep]", "ort"}},
      {"one letter only as a word of its own",
       "a and b, b2 a",
       {"a"},
       {"[a]", " and b, b2 ", "[a]"}},
      {"two letters only as a word of their own",
       "go, got, Go!",
       {"go"},
       {"[go]", ", got, ", "[Go]", "!"}},
      {"an English word glued to Chinese",
       "请 build天气 模块",
       {"build"},
       {"请 ", "[build]", "天气 模块"}},
      {"Chinese glued to an English word",
       "请 build天气 模块",
       {"天气"},
       {"请 build", "[天气]", " 模块"}},
      {"two words side by side are one mark",
       "run build天气 now",
       {"天气", "build"},
       {"run ", "[build天气]", " now"}},
      {"every occurrence in the window",
       "天气好, 天气坏, 天",
       {"天气"},
       {"[天气]", "好, ", "[天气]", "坏, 天"}},
      {"cut thirty characters either side",
       forty + "天气" + forty,
       {"天气"},
       {"…" + thirty, "[天气]", thirty + "…"}},
      {"occurrences past the window unmarked",
       "天气" + forty + "天气",
       {"天气"},
       {"[天气]", thirty + "…"}},
      {"an occurrence across the window's end is shown whole",
       "天气" + repeated("会", 29) + "天气预报" + forty,
       {"天气预报", "天气"},
       {"[天气]", repeated("会", 29), "[天气预报]", "…"}},
      {"four-byte characters are cut whole",
       emoji + "hit" + emoji,
       {"hit"},
       {"…" + repeated("😀", 30), "[hit]", repeated("😀", 30) + "…"}},
      {"punctuation around a word is left out",
       "weather report",
       {"«weather,"},
       {"[weather]", " report"}},
      {"no literal occurrence: the start, unmarked",
       "Café au lait" + forty + forty,
       {"cafe"},
       {"Café au lait" + repeated("会", 48) + "…"}},
      {"only punctuation marks nothing", "a, b; c", {",;", "\""}, {"a, b; c"}},
      {"SQL in the words is only text",
       "x'); DROP TABLE messages;-- y",
       query_words("'); DROP TABLE messages;--"),
       {"x'); ", "[DROP]", " ", "[TABLE]", " ", "[messages]", ";-- y"}},
  };
  for (const auto& c : cases) {
    // Marks are built afresh for each case, so no words carry over from the one before.
    const Segments segments = QueryMarks(c.words).snippet(c.text);
    EXPECT_EQ(shown(segments), c.shown) << c.name;
    for (const auto& segment : segments) EXPECT_TRUE(whole_characters(segment.text)) << c.name;
  }
}

TEST(SearchText, MarksEveryOccurrenceInATitle) {
  // A title comes back whole, with no window and no "…". In "天气预报" only the first two characters
  // are marked, since the longer word was not asked for.
  EXPECT_EQ(shown(QueryMarks({"天气", "weather"}).marked("天气 and 天气预报 for Weather")),
            (std::vector<std::string>{"[天气]", " and ", "[天气]", "预报 for ", "[Weather]"}));
  EXPECT_EQ(shown(QueryMarks({"天气"}).marked("no hit")), (std::vector<std::string>{"no hit"}));
  // Empty text gives no segments at all, not one empty segment.
  EXPECT_TRUE(QueryMarks({"天气"}).marked("").empty());
}

}  // namespace
}  // namespace pellix
