#include "curl_request.h"

#include <mutex>
#include <optional>
#include <utility>

#include "curl_handles.h"
#include "error_texts.h"
#include "host_rule.h"

namespace pellix {

namespace {

using namespace error_texts;

void init_curl_once() {
  static std::once_flag flag;
  std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// False when there is no memory for the line.
bool append_line(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();  // the same list, grown by one line
  list.reset(grown);
  return true;
}

// libcurl reads "Name:" as "drop this header"; "Name;" sends it with an empty value.
std::string header_line(const std::string& name, const std::string& value) {
  return value.empty() ? name + ";" : name + ": " + value;
}

std::optional<std::string> header_refusal(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    if (auto fault = header_fault(name, value)) return with_detail(kConnectFailed, *fault);
  }
  return std::nullopt;
}

bool write_header_lines(HeaderList& list, const HeaderPairs& headers,
                        const std::vector<std::string_view>& withheld) {
  for (const auto& [name, value] : headers) {
    if (!append_line(list, header_line(name, value))) return false;
  }
  for (std::string_view name : withheld) {
    if (!append_line(list, std::string(name) + ":")) return false;
  }
  // A large body is sent at once, not after a wait for the service's "100 Continue".
  return append_line(list, "Expect:");
}

// The name is only ever the loopback address, whatever a hosts file says.
bool pin_localhost(HeaderList& resolve, const AllowedUrl& target) {
  return !target.is_localhost ||
         append_line(resolve, "localhost:" + std::to_string(target.port) + ":127.0.0.1");
}

std::optional<std::string> apply_rules(CurlRequest& request) {
  CURL* h = request.easy.get();
  return setup_failure({
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, request.error_buffer.data()),
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(h, CURLOPT_CURLU, request.url.get()),
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http"),
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(h, CURLOPT_PROXY, ""),
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*"),
      curl_easy_setopt(h, CURLOPT_RESOLVE, request.resolve.get()),
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, request.headers.get()),
  });
}

}  // namespace

std::variant<std::unique_ptr<CurlRequest>, std::string> open_curl_request(
    const std::string& url, const HeaderPairs& headers,
    const std::vector<std::string_view>& withheld) {
  init_curl_once();
  std::optional<AllowedUrl> target = judge_url(url);
  if (!target) return std::string(kHostRefused);
  if (auto refusal = header_refusal(headers)) return std::move(*refusal);

  auto request = std::make_unique<CurlRequest>();
  request->easy.reset(curl_easy_init());
  if (!request->easy) return with_detail(kBuildFailed, "curl_easy_init failed");
  request->url = std::move(target->url);
  if (!write_header_lines(request->headers, headers, withheld) ||
      !pin_localhost(request->resolve, *target)) {
    return with_detail(kBuildFailed, "out of memory");
  }
  if (auto failure = apply_rules(*request)) return std::move(*failure);
  return request;
}

}  // namespace pellix
