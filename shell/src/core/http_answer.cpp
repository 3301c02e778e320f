#include "http_answer.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "ascii.h"
#include "text_decoding.h"

namespace pellix {

namespace {

// An announced length past the limit ends the call before any of the body is read; one within
// it is held in a single allocation.
bool take_announced_length(AnswerExchange& exchange) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(exchange.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return true;
  }
  if (static_cast<std::uint64_t>(length) > kMaxAnswerBytes) {
    exchange.too_large = true;
    return false;
  }
  exchange.body.reserve(static_cast<std::size_t>(length));
  return true;
}

}  // namespace

// Past the size limit the answer is dropped: a short count makes libcurl stop the transfer.
std::size_t on_answer_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<AnswerExchange*>(user);
  if (exchange->body.size() + size * count > kMaxAnswerBytes) {
    exchange->too_large = true;
    return 0;
  }
  exchange->body.append(data, size * count);
  return size * count;
}

// Watches the response heads: the final head must end before the answer counts as arrived.
std::size_t on_answer_head_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<AnswerExchange*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    exchange->content_type.clear();
    std::size_t space = line.find(' ');
    exchange->status =
        space == std::string_view::npos
            ? 0
            : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    if (exchange->status >= 200 && !exchange->head_done) {
      exchange->head_done = true;
      if (!take_announced_length(*exchange)) return 0;
    }
  } else if (std::size_t colon = line.find(':');
             !exchange->head_done && colon != std::string_view::npos &&
             ascii_iequals(line.substr(0, colon), "content-type")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    exchange->content_type = value;
  }
  return size * count;
}

bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The JSON parser takes a NUL for the end of the text, while the record carries all of it; JSON
// has no place for a raw NUL anywhere, so such a text is not JSON.
bool is_json_within_limit(const std::string& text) {
  return !text.empty() && text.find('\0') == std::string::npos &&
         nesting_within(text, kMaxJsonDepth) && nlohmann::json::accept(text);
}

HttpResult answer_result(AnswerExchange&& exchange, long status) {
  HttpResult result;
  result.status = status;
  result.ok = result.status >= 200 && result.status <= 299;
  result.raw = decode_text(std::move(exchange.body), exchange.content_type);
  result.raw_is_json = is_json_within_limit(result.raw);
  return result;
}

}  // namespace pellix
