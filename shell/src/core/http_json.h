// The page's one shell command: a JSON request to this computer or the local network.
// Portable: no window-system code, so it is tested without a display.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace pellix {

// A body nested deeper than this cannot be parsed: nothing on the way to the page recurses
// further.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The most the command reads of one answer.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{128} << 20;

// Calls in flight at once; later ones wait for a worker.
inline constexpr std::size_t kHttpJsonWorkers = 64;

struct HttpJsonArgs {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  nlohmann::json body;  // null: no body
  std::uint64_t timeout_ms = 0;
};

// The body is kept once, as text: when it is JSON, that text is also the body's JSON form, so
// the record reaches the page without a parsed copy of a large answer.
struct HttpResult {
  long status = 0;
  bool ok = false;
  std::string raw;
  bool raw_is_json = false;  // the text parses as JSON nested no deeper than kMaxJsonDepth

  // The body parsed; null when the text is empty, not JSON, or nested too deep.
  nlohmann::json body() const;
};

// The record {status, ok, body, raw}.
nlohmann::json to_json(const HttpResult& result);

// The same record as compact JSON text, written in one allocation of its final size.
std::string to_json_text(const HttpResult& result);

// A result, or the plain error text the page receives as the rejection.
using HttpJsonOutcome = std::variant<HttpResult, std::string>;

// Reads the argument record in the order method, url, headers, body, timeoutMs; a missing key
// or a value of the wrong type gives the bridge's argument error text.
std::variant<HttpJsonArgs, std::string> decode_http_json_args(const nlohmann::json& args);

// The request's total time limit: timeoutMs, but never less than one second and with no upper
// bound of its own.
std::chrono::milliseconds effective_time_limit(std::uint64_t timeout_ms);

// Performs one call on the calling thread (blocking).
HttpJsonOutcome perform_http_json(const HttpJsonArgs& args);

// Performs one call on a worker thread of its own and hands the outcome to `done` on that thread;
// the caller moves it to its own loop. Never blocks the caller.
void start_http_json(HttpJsonArgs args, std::function<void(HttpJsonOutcome)> done);

}  // namespace pellix
