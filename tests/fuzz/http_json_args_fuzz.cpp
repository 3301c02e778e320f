// The proxy command's argument record as the page sends it: the input is the record's JSON text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "http_json.h"
#include "require.h"

using nlohmann::json;
using pellix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value instead
  // of a throw that would end the run.
  const json record = json::parse(data, data + size, nullptr, false);
  if (record.is_discarded()) return 0;  // the bridge reads only JSON

  const auto decoded = pellix::decode_http_json_args(record);
  if (const auto* refusal = std::get_if<std::string>(&decoded)) {
    require(refusal->find("http_json") != std::string::npos, "a refusal names the command");
    return 0;
  }
  const auto& args = std::get<pellix::HttpJsonArgs>(decoded);
  // at() throws on a missing key, so accepting a record without its method, url or timeoutMs ends
  // the run too.
  require(record.at("method") == args.method && record.at("url") == args.url,
          "method and url as the page gave them");
  // Checked one way only: a header the page sent may be left out, but none may be added or
  // changed.
  for (const auto& [name, value] : args.headers) {
    require(record.at("headers").at(name) == value, "only the page's text headers are sent");
  }
  // A missing body and a null one both compare as null.
  require(args.body == record.value("body", json()), "the body as the page gave it");
  require(record.at("timeoutMs") == args.timeout_ms, "the timeout as the page gave it");
  require(pellix::effective_time_limit(args.timeout_ms) >= std::chrono::seconds(1),
          "never less than a second");
  return 0;
}
