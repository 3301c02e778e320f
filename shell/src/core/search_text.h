// Text for the archive's search: which characters the index keeps one by one, the user's words,
// and the marked excerpts shown for a hit. Portable: no SQLite here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {

// A run of text, marked when it is an occurrence of the query. The page draws a marked one as
// such; it is never markup.
struct TextSegment {
  std::string text;
  bool hit = false;
  bool operator==(const TextSegment&) const = default;
};
using Segments = std::vector<TextSegment>;

// One character of UTF-8 text and the bytes it takes (1 for a byte that starts no valid sequence,
// which is then its own character).
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 1;
};
Utf8Char utf8_char_at(std::string_view text, std::size_t at) noexcept;

// Chinese, Japanese and Korean text has no spaces between its words: the index keeps each of
// these characters (ideographs, kana, hangul) as a word of its own, and each two in a row as a
// pair, by which a query finds a run of them.
bool written_apart(char32_t code) noexcept;

// Characters that only ever stand between words: ASCII punctuation and spaces, general
// punctuation, CJK and fullwidth punctuation.
bool separates_words(char32_t code) noexcept;

inline bool ascii_alnum(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What the index reads in a text, word by word.
enum class WordKind {
  ascii,          // ASCII letters and digits
  written_apart,  // one character written apart
  other,          // a word with other characters too (accents, other scripts, symbols): Unicode's
                  // rules split and fold it
};

// Calls visit(kind, begin, end) for each word of a text, in order, with its bytes [begin, end);
// what separates words is skipped. Stops at the first nonzero answer and returns it, else 0.
template <typename Visit>
int for_each_word(std::string_view text, Visit&& visit) noexcept {
  std::size_t word = 0;  // where the current word began
  bool ascii = true;     // it holds ASCII letters and digits only
  const auto close_word = [&](std::size_t end) {
    const std::size_t begin = word;
    const bool plain = ascii;
    ascii = true;
    return end > begin ? visit(plain ? WordKind::ascii : WordKind::other, begin, end) : 0;
  };
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      if (!ascii_alnum(text[at])) {
        if (const int answer = close_word(at)) return answer;
        word = at + 1;
      }
      ++at;
      continue;
    }
    const Utf8Char c = utf8_char_at(text, at);
    const bool apart = written_apart(c.code);
    if (apart || separates_words(c.code)) {
      if (const int answer = close_word(at)) return answer;
      if (apart) {
        if (const int answer = visit(WordKind::written_apart, at, at + c.length)) return answer;
      }
      word = at + c.length;
    } else {
      ascii = false;
    }
    at += c.length;
  }
  return close_word(text.size());
}

// A word of the query ending in letters or digits matches as the start of a longer word when its
// last token has this many characters or more, as the user may still be typing it; a shorter
// one matches whole (a prefix of one or two letters gathers most of an English text's words).
inline constexpr std::size_t kShortestPrefix = 3;

// The query's words: its text split at white space, ASCII or ideographic.
std::vector<std::string> query_words(std::string_view query);

// Characters shown either side of a message's first hit.
inline constexpr std::size_t kSnippetContext = 30;

// The query's words as they are marked in a text, without the punctuation around them, which
// the index leaves out too: "weather," is marked where the text says "weather". Words match
// ASCII letters in either case; one that begins with a letter or digit only at the start of a
// word of the text, and one of fewer than kShortestPrefix ASCII letters or digits only as a whole
// word, as the index matches them.
class QueryMarks {
 public:
  explicit QueryMarks(const std::vector<std::string>& words);

  // An excerpt of a message: kSnippetContext characters either side of the first occurrence of
  // any word, with every occurrence inside marked, and "…" where the message goes on. The
  // message's start, unmarked, when no word occurs as written (the index also matches across
  // punctuation and without accents).
  Segments snippet(std::string_view text) const;

  // The whole of a short text (a title) with every occurrence marked.
  Segments marked(std::string_view text) const;

 private:
  std::vector<std::string> words_;
};

}  // namespace pellix
