// The host rule on any text a page may give as a service address: judge_url, and numeric_ipv4
// on the same text as a host name.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host_rule.h"
#include "require.h"

using pellix::fuzz::require;

namespace {

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Every spelling of an address reads back from its dotted form.
  if (const auto address = pellix::numeric_ipv4(text)) {
    require(pellix::numeric_ipv4(dotted(*address)) == address, "dotted form reads back");
  }

  const auto allowed = pellix::judge_url(text);
  if (!allowed) return 0;
  require(allowed->is_localhost == (allowed->host == "localhost"), "localhost flag");
  if (!allowed->is_localhost) {
    const auto address = pellix::numeric_ipv4(allowed->host);
    require(address && pellix::address_allowed(*address) && dotted(*address) == allowed->host,
            "a passing numeric host is an allowed address in dotted form");
  }

  // The request is driven by the handle; the address it holds passes again, to the same place.
  char* raw = nullptr;
  require(curl_url_get(allowed->url.get(), CURLUPART_URL, &raw, 0) == CURLUE_OK, "URL of handle");
  const std::unique_ptr<char, CurlFree> url(raw);
  const auto again = pellix::judge_url(url.get());
  require(again && again->host == allowed->host && again->port == allowed->port,
          "the canonical URL passes to the same host and port");
  return 0;
}
