// Answer bodies as UTF-8 text: the character set a Content-Type declares, UTF-8 when it declares
// none, with a replacement character for every byte sequence that is not valid.
#pragma once

#include <string>
#include <string_view>

namespace pellix {

// The charset parameter of a Content-Type value, lower-cased, or "" when none is given.
std::string charset_of(std::string_view content_type);

// Valid UTF-8 is kept as it is, without a copy; otherwise one U+FFFD takes the place of each
// maximal invalid subsequence.
std::string sanitize_utf8(std::string&& bytes);

// The body decoded to UTF-8 by the charset `content_type` declares. A leading UTF-8 byte order
// mark is dropped; a charset nobody knows is read as UTF-8.
std::string decode_text(std::string&& bytes, std::string_view content_type);

}  // namespace pellix
