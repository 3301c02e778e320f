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
// these characters (ideographs, kana, hangul) as a word of its own, and a query finds a run of
// them as a phrase of single characters.
bool written_apart(char32_t code) noexcept;

// Calls piece(text, offset) for each part of a word (UTF-8) as the index keeps it: every
// character written apart on its own, each run of other characters whole; offset is in bytes
// from the word's start. Stops at the first nonzero answer and returns it, else 0.
template <typename Piece>
int for_each_piece(std::string_view word, Piece&& piece) noexcept {
  std::size_t run = 0;  // start of the current run of other characters
  for (std::size_t at = 0; at < word.size();) {
    const Utf8Char c = utf8_char_at(word, at);
    if (written_apart(c.code)) {
      if (run < at) {
        if (const int answer = piece(word.substr(run, at - run), run)) return answer;
      }
      if (const int answer = piece(word.substr(at, c.length), at)) return answer;
      run = at + c.length;
    }
    at += c.length;
  }
  return run < word.size() ? piece(word.substr(run), run) : 0;
}

// The query's words: its text split at white space, ASCII or ideographic.
std::vector<std::string> query_words(std::string_view query);

// Characters shown either side of a message's first hit.
inline constexpr std::size_t kSnippetContext = 30;

// An excerpt of a message: kSnippetContext characters either side of the first occurrence of
// any of `words`, with every occurrence inside marked, and "…" where the message goes on. Words
// match ASCII letters in either case; one that begins with a letter or digit only at the start
// of a word of the text, as the index matches it. The message's start, unmarked, when no word
// occurs as written (the index also matches across punctuation and without accents).
Segments snippet(std::string_view text, const std::vector<std::string>& words);

// The whole of a short text (a title) with every occurrence of `words` marked.
Segments marked(std::string_view text, const std::vector<std::string>& words);

}  // namespace pellix
