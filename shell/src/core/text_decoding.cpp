#include "text_decoding.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "ascii.h"

namespace pellix {

namespace {

// One conversion descriptor, closed exactly once.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (*this) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;

  explicit operator bool() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A lead byte above ASCII: how many continuation bytes follow, and the range the first of them
// must fall in (which rules out overlong forms, surrogates and code points past U+10FFFF).
struct Utf8Lead {
  std::size_t need;
  unsigned char low, high;
};

std::optional<Utf8Lead> utf8_lead(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return Utf8Lead{1, 0x80, 0xBF};
  if (c == 0xE0) return Utf8Lead{2, 0xA0, 0xBF};
  if (c == 0xED) return Utf8Lead{2, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return Utf8Lead{2, 0x80, 0xBF};
  if (c == 0xF0) return Utf8Lead{3, 0x90, 0xBF};
  if (c == 0xF4) return Utf8Lead{3, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return Utf8Lead{3, 0x80, 0xBF};
  return std::nullopt;
}

// How many bytes from `i` belong to the sequence its lead byte begins: need + 1 when complete.
std::size_t utf8_matched(std::string_view in, std::size_t i, const Utf8Lead& lead) {
  std::size_t j = 1;
  for (; j <= lead.need && i + j < in.size(); ++j) {
    auto next = static_cast<unsigned char>(in[i + j]);
    unsigned char low = j == 1 ? lead.low : 0x80, high = j == 1 ? lead.high : 0xBF;
    if (next < low || next > high) break;
  }
  return j;
}

// The length of the valid multi-byte sequence at `i`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view in, std::size_t i) {
  auto lead = utf8_lead(static_cast<unsigned char>(in[i]));
  if (!lead) return 0;
  std::size_t matched = utf8_matched(in, i, *lead);
  return matched == lead->need + 1 ? matched : 0;
}

// The length of the maximal invalid subsequence at `i`.
std::size_t invalid_run_length(std::string_view in, std::size_t i) {
  auto lead = utf8_lead(static_cast<unsigned char>(in[i]));
  return lead ? utf8_matched(in, i, *lead) : 1;
}

// The length of the longest prefix of `in` that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view in) {
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = utf8_sequence_length(in, i);
    if (length == 0) return i;
    i += length;
  }
  return i;
}

// Maps the labels that mean the same encoding under other names to what iconv knows.
std::string iconv_name(const std::string& charset) {
  if (charset == "gbk" || charset == "gb2312" || charset == "x-gbk" || charset == "gb18030") {
    return "GB18030";
  }
  if (charset == "latin1" || charset == "l1") return "ISO-8859-1";
  return charset;
}

std::optional<std::string> convert_to_utf8(std::string_view in, const std::string& charset) {
  // iconv would read the name only up to a NUL: another charset than the one declared.
  if (charset.find('\0') != std::string::npos) return std::nullopt;
  IconvHandle cd("UTF-8", iconv_name(charset).c_str());
  if (!cd) return std::nullopt;
  std::string out;
  std::array<char, 4096> chunk;
  auto* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  while (src_left > 0) {
    char* dst = chunk.data();
    std::size_t dst_left = chunk.size();
    std::size_t rc = iconv(cd.get(), &src, &src_left, &dst, &dst_left);
    out.append(chunk.data(), chunk.size() - dst_left);
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    out += kReplacement;
    if (errno == EINVAL) break;
    ++src;
    --src_left;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace

// The charset parameter of a Content-Type value, lower-cased, or "" when none is given.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    std::string_view param = content_type.substr(++pos);
    param = param.substr(0, param.find(';'));
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t'))
      param.remove_prefix(1);
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = param.substr(0, eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!ascii_iequals(name, "charset")) continue;
    std::string_view value = param.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return ascii_lower(value);
  }
  return "";
}

// Valid UTF-8 is kept as it is, without a copy; otherwise one U+FFFD takes the place of each
// maximal invalid subsequence.
std::string sanitize_utf8(std::string&& in) {
  std::size_t valid = valid_utf8_prefix(in);
  if (valid == in.size()) return std::move(in);
  std::string out;
  out.reserve(in.size() + 16);
  out.append(in, 0, valid);
  std::size_t i = valid;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    if (std::size_t length = utf8_sequence_length(in, i)) {
      out.append(in, i, length);
      i += length;
      continue;
    }
    out += kReplacement;
    i += invalid_run_length(in, i);
  }
  return out;
}

std::string decode_text(std::string&& bytes, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    // Some of iconv's charsets (wchar_t, ucs-4) pass code points past U+10FFFF on into the
    // "UTF-8" they write.
    if (auto converted = convert_to_utf8(bytes, charset))
      return sanitize_utf8(std::move(*converted));
  }
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  return sanitize_utf8(std::move(bytes));
}

}  // namespace pellix
