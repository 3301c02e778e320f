// The page's one shell command: a JSON request to this computer or the local network.
// Portable: no window-system code, so it is tested without a display.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace pellix {

struct HttpJsonArgs {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  nlohmann::json body;  // null: no body
  std::uint64_t timeout_ms = 0;
};

struct HttpResult {
  long status = 0;
  bool ok = false;
  nlohmann::json body;  // null when the text is empty or not JSON
  std::string raw;
};

nlohmann::json to_json(const HttpResult& result);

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
