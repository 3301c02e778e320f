/*
 * Turns the page's JSON arguments into one HTTP request and the answer into a record.
 * decode_http_json_args gives typed arguments or an error text; perform_http_json runs them on the
 * calling thread and start_http_json on a shared pool, both through run_request with a deadline
 * fixed beforehand. run_request opens the handle, sets the options, performs the transfer and
 * passes the collected answer to answer_result. Expected failures travel as the string side of
 * HttpJsonOutcome.
 */
#include "http_json.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ascii.h"
#include "curl_handles.h"
#include "curl_request.h"
#include "error_texts.h"
#include "header_rule.h"
#include "http_answer.h"
#include "worker_pool.h"

namespace pellix {

namespace {

using namespace error_texts;
using Clock = std::chrono::steady_clock;

// JSON string escaping for text that is already valid UTF-8: quote, backslash and control
// characters only.
std::size_t escaped_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 1;
    } else if (c < 0x20) {
      size += 5;
    }
  }
  return size;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The time left until `deadline`, as libcurl takes it: at least one millisecond.
long remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // libcurl takes a timeout of 0 as no limit, so a deadline already passed must still give 1.
  return static_cast<long>(std::clamp<std::int64_t>(left, 1, LONG_MAX));
}

// The call's deadline, counted from now; a limit too long for the clock never ends.
Clock::time_point deadline_after(std::chrono::milliseconds limit) {
  const auto now = Clock::now();
  const auto headroom =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // Compared before the addition, because converting or adding a huge limit could overflow the
  // clock's tick count.
  if (limit >= headroom) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

WorkerPool& http_json_pool() {
  // Built on the first call and shared by all later ones; a local static is initialised once even
  // when threads race to it.
  static WorkerPool pool(kHttpJsonWorkers);
  return pool;
}

// Case-sensitive, so "post" is unknown and goes out as GET. Without a body, POST, PUT and PATCH
// still send an empty one, while DELETE and GET send none; a body that was given is sent under any
// method.
bool is_known_method(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// What is the call's own: its method and body, the time left, and the callbacks that collect the
// answer.
std::optional<std::string> set_call_options(AnswerExchange& exchange, const std::string& method,
                                            bool has_body, const std::string& body_text,
                                            long limit_ms) {
  CURL* h = exchange.easy;
  const bool known_method = is_known_method(method);
  if (auto failure = setup_failure({
          curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms),
          curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_answer_body),
          curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange),
          curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_answer_head_line),
          curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange),
          curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, known_method ? method.c_str() : "GET"),
      })) {
    return failure;
  }
  // A method that carries a body sends an empty one when the page gave none.
  if (!has_body && (!known_method || method == "DELETE")) return std::nullopt;
  // libcurl keeps only the pointer to these bytes, so body_text must outlive the transfer;
  // run_request holds it as a local for that reason.
  return setup_failure({
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_text.size())),
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_text.c_str()),
  });
}

// The names in withheld are views, so they must point at text that outlives the call, as a string
// literal does.
struct CallHeaders {
  HeaderPairs sent;
  std::vector<std::string_view> withheld;
};

// The page's headers and, when they name no type, the body's: JSON, or none at all where libcurl
// would call an empty body a form.
CallHeaders call_headers(const HttpJsonArgs& args) {
  CallHeaders headers{HeaderPairs(args.headers.begin(), args.headers.end()), {}};
  // The map's keys differ by case, so any spelling must count as the page's own type, or a second
  // one would be added.
  const bool has_content_type =
      std::any_of(headers.sent.begin(), headers.sent.end(),
                  [](const auto& header) { return ascii_iequals(header.first, "content-type"); });
  if (has_content_type) return headers;
  if (args.body.is_null()) {
    headers.withheld.push_back("Content-Type");
  } else {
    headers.sent.emplace_back("Content-Type", "application/json");
  }
  return headers;
}

HttpJsonOutcome run_request(const HttpJsonArgs& args, Clock::time_point deadline) {
  const bool has_body = !args.body.is_null();
  const CallHeaders headers = call_headers(args);
  auto opened = open_curl_request(args.url, headers.sent, headers.withheld);
  if (auto* failure = std::get_if<std::string>(&opened)) return std::move(*failure);
  // The request stays owned by opened, which keeps the handle and the error buffer alive until
  // this function returns.
  const CurlRequest& request = *std::get<std::unique_ptr<CurlRequest>>(opened);

  AnswerExchange exchange;
  exchange.easy = request.easy.get();
  // dump throws on strings that are not valid UTF-8; on a worker, start_http_json turns that into
  // an error text.
  const std::string body_text = has_body ? args.body.dump() : std::string();
  if (auto failure =
          set_call_options(exchange, args.method, has_body, body_text, remaining_ms(deadline))) {
    return std::move(*failure);
  }

  // The callbacks fill exchange during this call. too_large is judged before the code, because a
  // callback stops an oversized answer with a short count, which libcurl reports as a mere write
  // error.
  CURLcode code = curl_easy_perform(request.easy.get());
  // A head or body cut short is a failure, never an empty answer.
  if (exchange.too_large)
    return with_detail(kConnectFailed, answer_too_large(kMaxAnswerBytes >> 20));
  if (code != CURLE_OK) {
    return with_detail(kConnectFailed, failure_detail(code, request.error_buffer.data()));
  }
  if (!exchange.head_done) {
    return with_detail(kConnectFailed, "connection closed before the response head ended");
  }

  long status = exchange.status;
  // libcurl's own status wins; the one read from the head line serves only when this query fails.
  if (long reported = 0;
      curl_easy_getinfo(request.easy.get(), CURLINFO_RESPONSE_CODE, &reported) == CURLE_OK) {
    status = reported;
  }
  return answer_result(std::move(exchange), status);
}

}  // namespace

// Clamped while still unsigned, because milliseconds counts in a signed type: 250 becomes 1000,
// 30000 stays, and a value past the signed maximum becomes that maximum instead of a negative
// limit.
std::chrono::milliseconds effective_time_limit(std::uint64_t timeout_ms) {
  return std::chrono::milliseconds(std::min<std::uint64_t>(
      std::max<std::uint64_t>(timeout_ms, 1000), std::chrono::milliseconds::max().count()));
}

nlohmann::json HttpResult::body() const {
  // raw_is_json already vouches for syntax and depth. The text is parsed anew on each call, so
  // keep the value if it is needed twice.
  return raw_is_json ? nlohmann::json::parse(raw) : nlohmann::json();
}

nlohmann::json to_json(const HttpResult& result) {
  return {
      {"status", result.status}, {"ok", result.ok}, {"body", result.body()}, {"raw", result.raw}};
}

std::string to_json_text(const HttpResult& result) {
  const std::string head = R"({"status":)" + std::to_string(result.status) + R"(,"ok":)" +
                           (result.ok ? "true" : "false") + R"(,"body":)";
  // The text is spliced in as it arrived, which gives valid JSON only because raw_is_json holds;
  // otherwise the body is null.
  const std::string_view body = result.raw_is_json ? std::string_view(result.raw) : "null";
  std::string text;
  // The 7 is the length of the "raw" key with its comma, quotes and colon, and the last 1 is the
  // closing brace.
  text.reserve(head.size() + body.size() + 7 + escaped_size(result.raw) + 1);
  text += head;
  text += body;
  text += R"(,"raw":)";
  append_escaped(text, result.raw);
  text += '}';
  return text;
}

// The first fault ends the reading, so a record without method and url reports only method.
std::variant<HttpJsonArgs, std::string> decode_http_json_args(const nlohmann::json& args) {
  if (!args.is_object()) return not_an_object();
  HttpJsonArgs decoded;

  auto method = args.find("method");
  if (method == args.end()) return missing_key("method");
  if (!method->is_string()) return wrong_type("method", "a string");
  decoded.method = method->get<std::string>();

  auto url = args.find("url");
  if (url == args.end()) return missing_key("url");
  if (!url->is_string()) return wrong_type("url", "a string");
  decoded.url = url->get<std::string>();

  auto headers = args.find("headers");
  if (headers == args.end()) return missing_key("headers");
  // Only the key is required: a value that is not an object means no headers, and an entry that is
  // not a string is dropped without an error.
  if (headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (value.is_string()) decoded.headers[name] = value.get<std::string>();
    }
  }

  if (auto body = args.find("body"); body != args.end()) decoded.body = *body;

  auto timeout = args.find("timeoutMs");
  if (timeout == args.end()) return missing_key("timeoutMs");
  // Parsed numbers that are not negative are stored as unsigned, but a value built from a signed
  // int is not, so both kinds are accepted; -1 and 2.0 are refused.
  bool unsigned_integer = timeout->is_number_unsigned() ||
                          (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0);
  if (!unsigned_integer) return wrong_type("timeoutMs", "an unsigned integer");
  decoded.timeout_ms = timeout->get<std::uint64_t>();
  return decoded;
}

HttpJsonOutcome perform_http_json(const HttpJsonArgs& args) {
  return run_request(args, deadline_after(effective_time_limit(args.timeout_ms)));
}

void start_http_json(HttpJsonArgs args, std::function<void(HttpJsonOutcome)> done) {
  // The limit runs from the page's call, so time spent waiting for a worker counts against it.
  const Clock::time_point deadline = deadline_after(effective_time_limit(args.timeout_ms));
  // args may be moved only now that the deadline has been taken from it. done is copied, since
  // run, expire and the catch below each need it.
  auto run = [args = std::move(args), deadline, done] {
    HttpJsonOutcome outcome;
    // done is called after the try, so an exception of its own is not taken for a failed request
    // and answered by a second call.
    try {
      outcome = run_request(args, deadline);
    } catch (const std::exception& error) {
      outcome = with_detail(kWorkerFailed, error.what());
    } catch (...) {
      outcome = with_detail(kWorkerFailed, "unknown failure");
    }
    done(std::move(outcome));
  };
  auto expire = [done] {
    done(with_detail(kConnectFailed, std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                                         " while waiting for a free worker"));
  };
  // If a thread cannot be started, done runs on the caller's thread before this function returns.
  try {
    http_json_pool().submit(deadline, std::move(run), std::move(expire));
  } catch (const std::system_error& error) {
    done(with_detail(kWorkerFailed, error.what()));
  }
}

}  // namespace pellix
