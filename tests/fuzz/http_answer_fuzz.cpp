// How the proxy command reads a service's answer: the input is what the service sends, heads then
// body. Head lines go to the header callback one at a time, as libcurl hands them over; what
// follows the final head is the body. The record the page receives is checked against its
// parsed form.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http_answer.h"
#include "require.h"

using nlohmann::json;
using pellix::fuzz::require;

namespace {

// The deepest nesting of a JSON text, read without building the value; nothing when it is not
// JSON.
struct DepthCounter : nlohmann::json_sax<json> {
  std::size_t depth = 0;
  std::size_t deepest = 0;

  bool open() {
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

std::optional<std::size_t> json_depth(const std::string& text) {
  // JSON holds no raw NUL; the parser would stop reading there.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  DepthCounter counter;
  if (!json::sax_parse(text, &counter)) return std::nullopt;
  return counter.deepest;
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// A handle that never connected: it announces no length, as for an answer without one.
CURL* idle_handle() {
  static const std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  return easy.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  pellix::AnswerExchange exchange;
  exchange.easy = idle_handle();

  std::size_t at = 0;
  while (at < input.size() && !exchange.head_done) {
    const std::size_t end = input.find('\n', at);
    const std::size_t length = (end == std::string::npos ? input.size() : end + 1) - at;
    if (pellix::on_answer_head_line(input.data() + at, 1, length, &exchange) != length) return 0;
    at += length;
  }
  if (!exchange.head_done) return 0;  // the call fails: the head never ended
  const std::size_t body = input.size() - at;
  if (pellix::on_answer_body(input.data() + at, 1, body, &exchange) != body) return 0;

  const long status = exchange.status;
  const pellix::HttpResult result = pellix::answer_result(std::move(exchange), status);
  require(result.ok == (status >= 200 && status <= 299), "ok means a 2xx status");

  const auto depth = json_depth(result.raw);
  require(result.raw_is_json == (depth && *depth <= pellix::kMaxJsonDepth),
          "the body counts as JSON exactly when it parses within the nesting limit");

  // The text the page receives is the record, whatever the body held.
  const std::string text = pellix::to_json_text(result);
  require(json::accept(text), "the record is JSON");
  require(json::parse(text) == pellix::to_json(result), "the record's text is the record");
  return 0;
}
