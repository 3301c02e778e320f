// How the proxy command reads a service's answer: its heads and body as libcurl hands them over,
// and the record made of them. Kept apart from the request so that the reading can be driven
// without a connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http_json.h"

namespace pellix {

// One answer as it arrives.
struct AnswerExchange {
  void* easy = nullptr;  // the transfer's libcurl handle (CURL*), asked for the announced length
  std::string body;
  long status = 0;
  bool head_done = false;
  bool too_large = false;
  std::string content_type;
};

// libcurl's header callback (one line of a head per call); `user` is the AnswerExchange. Interim
// 1xx heads are skipped; trailers after the body do not change the content type. A short count
// stops the transfer.
std::size_t on_answer_head_line(char* data, std::size_t size, std::size_t count, void* user);

// libcurl's write callback; past kMaxAnswerBytes the answer is dropped and the transfer stopped.
std::size_t on_answer_body(char* data, std::size_t size, std::size_t count, void* user);

// Whether every bracket of a JSON text is closed within `limit` levels; brackets inside strings
// do not count. Linear and without recursion, so it is safe on any text.
bool nesting_within(std::string_view text, std::size_t limit);

// Whether the text is one JSON value nested no deeper than kMaxJsonDepth. Checked without
// building the value.
bool is_json_within_limit(const std::string& text);

// The record of an answer that arrived whole, under the status libcurl reports for it.
HttpResult answer_result(AnswerExchange&& exchange, long status);

}  // namespace pellix
