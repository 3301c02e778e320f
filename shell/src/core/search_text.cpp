#include "search_text.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

namespace pellix {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Sorted. Letters of scripts written without spaces between words, and the marks that stand
// for them.
constexpr std::array<Range, 18> kWrittenApart = {{
    {0x1100, 0x11FF},    // Hangul Jamo
    {0x3005, 0x3007},    // 々 〆 〇
    {0x3021, 0x3029},    // Hangzhou numerals
    {0x3031, 0x3035},    // kana repeat marks
    {0x3038, 0x303C},    // 〸 〹 〺 〻 〼
    {0x3041, 0x309F},    // Hiragana
    {0x30A1, 0x30FA},    // Katakana
    {0x30FC, 0x30FF},    // ー and the Katakana iteration marks
    {0x3105, 0x31FF},    // Bopomofo, Hangul compatibility jamo, Kanbun, small Katakana
    {0x3400, 0x4DBF},    // CJK Extension A
    {0x4E00, 0x9FFF},    // CJK Unified Ideographs
    {0xA960, 0xA97F},    // Hangul Jamo Extended-A
    {0xAC00, 0xD7FF},    // Hangul syllables, Jamo Extended-B
    {0xF900, 0xFAFF},    // CJK Compatibility Ideographs
    {0xFF66, 0xFFDC},    // halfwidth Katakana and Hangul
    {0x1B000, 0x1B16F},  // Kana Supplement and Extended-A, small kana
    {0x20000, 0x2FA1F},  // CJK Extensions B to F, Compatibility Supplement
    {0x30000, 0x323AF},  // CJK Extensions G and H
}};

// Sorted. Spaces, punctuation and symbols of no word: Latin-1's, general punctuation, CJK and
// Katakana punctuation, the fullwidth forms of ASCII punctuation.
constexpr std::array<Range, 17> kSeparators = {{
    {0x00A0, 0x00A9},
    {0x00AB, 0x00B1},
    {0x00B4, 0x00B4},
    {0x00B6, 0x00B8},
    {0x00BB, 0x00BB},
    {0x00BF, 0x00BF},
    {0x00D7, 0x00D7},
    {0x00F7, 0x00F7},
    {0x2000, 0x206F},
    {0x3000, 0x3004},
    {0x3008, 0x3020},
    {0x30A0, 0x30A0},
    {0x30FB, 0x30FB},
    {0xFF01, 0xFF0F},
    {0xFF1A, 0xFF20},
    {0xFF3B, 0xFF40},
    {0xFF5B, 0xFF65},
}};

template <std::size_t N>
bool within(const std::array<Range, N>& ranges, char32_t code) {
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), code,
                                   [](char32_t c, const Range& range) { return c < range.first; });
  return it != ranges.begin() && code <= std::prev(it)->last;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool space(char32_t code) {
  return code == ' ' || (code >= '\t' && code <= '\r') || code == 0x00A0 || code == 0x3000;
}

// The word without the punctuation around it, which the index leaves out too: the word
// "weather," is found where the text says "weather".
std::string_view trimmed(std::string_view word) {
  while (!word.empty()) {
    const Utf8Char c = utf8_char_at(word, 0);
    if (!separates_words(c.code)) break;
    word.remove_prefix(c.length);
  }
  while (!word.empty()) {
    std::size_t last = word.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(word[last]) & 0xC0) == 0x80) --last;
    const Utf8Char c = utf8_char_at(word, last);
    if (!separates_words(c.code)) break;
    word.remove_suffix(word.size() - last);
  }
  return word;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool has_ascii_letter(std::string_view word) {
  return std::any_of(word.begin(), word.end(),
                     [](char c) { return ascii_lower(c) != c || (c >= 'a' && c <= 'z'); });
}

std::size_t find_ignoring_ascii_case(std::string_view text, std::string_view word,
                                     std::size_t from) {
  for (std::size_t at = from; at + word.size() <= text.size(); ++at) {
    if (ascii_lower(text[at]) == ascii_lower(word.front()) &&
        same_ignoring_ascii_case(text.substr(at, word.size()), word)) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Where `word` next occurs in `text` from `from` on, as the index would match it: a word that
// begins with a letter or digit only where no letter or digit comes before it, and a short one
// of letters and digits only where none comes after it either.
std::size_t find_word(std::string_view text, std::string_view word, std::size_t from) {
  const bool fold = has_ascii_letter(word);
  const bool starts_a_word = ascii_alnum(word.front());
  const bool whole =
      word.size() < kShortestPrefix && std::all_of(word.begin(), word.end(), ascii_alnum);
  const auto alnum_at = [&](std::size_t at) { return at < text.size() && ascii_alnum(text[at]); };
  for (std::size_t at = from;; ++at) {
    at = fold ? find_ignoring_ascii_case(text, word, at) : text.find(word, at);
    if (at == std::string_view::npos) return at;
    if (starts_a_word && at > 0 && alnum_at(at - 1)) continue;
    if (whole && alnum_at(at + word.size())) continue;
    return at;
  }
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// Every occurrence beginning in [from, to), in order, overlapping ones joined.
std::vector<Span> occurrences(std::string_view text, const std::vector<std::string>& words,
                              std::size_t from, std::size_t to) {
  std::vector<Span> spans;
  for (const auto& word : words) {
    for (auto at = find_word(text, word, from); at != std::string_view::npos && at < to;
         at = find_word(text, word, at + 1)) {
      spans.push_back({at, at + word.size()});
    }
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> joined;
  for (const auto& span : spans) {
    if (!joined.empty() && span.begin <= joined.back().end) {
      joined.back().end = std::max(joined.back().end, span.end);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

// The first occurrence of any word: the earliest, the longest of those at the same place.
std::optional<Span> first_occurrence(std::string_view text, const std::vector<std::string>& words) {
  std::optional<Span> first;
  for (const auto& word : words) {
    const auto at = find_word(text, word, 0);
    if (at == std::string_view::npos) continue;
    const Span span{at, at + word.size()};
    if (!first || span.begin < first->begin ||
        (span.begin == first->begin && span.end > first->end)) {
      first = span;
    }
  }
  return first;
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `count` characters before `at`, or the start.
std::size_t back(std::string_view text, std::size_t at, std::size_t count) {
  for (; count > 0 && at > 0; --count) {
    do {
      --at;
    } while (at > 0 && continuation_byte(text[at]));
  }
  return at;
}

// `count` characters after `at`, or the end.
std::size_t forward(std::string_view text, std::size_t at, std::size_t count) {
  for (; count > 0 && at < text.size(); --count) at += utf8_char_at(text, at).length;
  return at;
}

void add(Segments& segments, std::string_view text, bool hit) {
  if (text.empty()) return;
  if (!segments.empty() && segments.back().hit == hit) {
    segments.back().text += text;
  } else {
    segments.push_back({std::string(text), hit});
  }
}

constexpr std::string_view kCut = "…";

// text[begin, end) as segments, the spans marked; "…" where the text goes on beyond.
Segments segments_of(std::string_view text, std::size_t begin, std::size_t end,
                     const std::vector<Span>& spans) {
  Segments segments;
  if (begin > 0) add(segments, kCut, false);
  std::size_t at = begin;
  for (const auto& span : spans) {
    add(segments, text.substr(at, span.begin - at), false);
    add(segments, text.substr(span.begin, span.end - span.begin), true);
    at = span.end;
  }
  add(segments, text.substr(at, end - at), false);
  if (end < text.size()) add(segments, kCut, false);
  return segments;
}

}  // namespace

Utf8Char utf8_char_at(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return {lead, 1};
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {lead, 1};
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  return {code, length};
}

bool written_apart(char32_t code) noexcept {
  if (code >= 0x4E00 && code <= 0x9FFF) return true;  // most of them, at once
  return code >= kWrittenApart.front().first && within(kWrittenApart, code);
}

bool separates_words(char32_t code) noexcept {
  if (code < 0x80) return !ascii_alnum(static_cast<char>(code));
  return within(kSeparators, code);
}

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= query.size();) {
    const Utf8Char c = at < query.size() ? utf8_char_at(query, at) : Utf8Char{' ', 1};
    if (space(c.code)) {
      if (at > start) words.emplace_back(query.substr(start, at - start));
      start = at + c.length;
    }
    at += c.length;
  }
  return words;
}

QueryMarks::QueryMarks(const std::vector<std::string>& words) {
  for (const auto& word : words) {
    if (const auto core = trimmed(word); !core.empty()) words_.emplace_back(core);
  }
}

Segments QueryMarks::snippet(std::string_view text) const {
  const auto first = first_occurrence(text, words_);
  if (!first) return segments_of(text, 0, forward(text, 0, 2 * kSnippetContext), {});
  const std::size_t begin = back(text, first->begin, kSnippetContext);
  std::size_t end = forward(text, first->end, kSnippetContext);
  const auto spans = occurrences(text, words_, begin, end);
  // An occurrence that starts inside the excerpt is shown whole.
  if (!spans.empty()) end = std::max(end, spans.back().end);
  return segments_of(text, begin, end, spans);
}

Segments QueryMarks::marked(std::string_view text) const {
  return segments_of(text, 0, text.size(), occurrences(text, words_, 0, text.size()));
}

}  // namespace pellix
