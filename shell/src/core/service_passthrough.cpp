#include "service_passthrough.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "ascii.h"
#include "curl_handles.h"
#include "error_texts.h"
#include "header_rule.h"
#include "host_rule.h"
#include "page_origin.h"
#include "worker_pool.h"

namespace pellix {

namespace {

using namespace error_texts;

// Headers that belong to one connection, or that libcurl and the web view set themselves; they
// are never carried across the passthrough in either direction.
constexpr std::array<std::string_view, 12> kConnectionHeaders = {
    "connection", "keep-alive",     "proxy-connection", "transfer-encoding",
    "te",         "trailer",        "upgrade",          "host",
    "expect",     "content-length", "accept-encoding",  "content-encoding"};

bool is_connection_header(std::string_view name) {
  return std::any_of(kConnectionHeaders.begin(), kConnectionHeaders.end(),
                     [name](std::string_view h) { return ascii_iequals(name, h); });
}

void init_curl_once() {
  static std::once_flag flag;
  std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

struct Transfer {
  ServiceSink* sink = nullptr;
  ServiceHead head;
  bool head_sent = false;
  bool page_left = false;
};

// Collects the response heads; interim 1xx heads are dropped, the final one goes to the page as
// soon as it ends. Trailers after the body are not relayed.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (transfer->head_sent) return size * count;
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->head = ServiceHead{};
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view rest = line.substr(space + 1);
      transfer->head.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
      if (rest.size() > 4) transfer->head.reason = trimmed(rest.substr(4));
    }
  } else if (trimmed(line).empty()) {
    if (transfer->head.status >= 200) {
      transfer->head_sent = true;
      transfer->sink->head(std::move(transfer->head));
    }
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = trimmed(line.substr(0, colon));
    if (!is_connection_header(name)) {
      transfer->head.headers.emplace_back(name, trimmed(line.substr(colon + 1)));
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->sink->body(std::string_view(data, size * count))) {
    transfer->page_left = true;
    return 0;
  }
  return size * count;
}

// Called by libcurl about once a second while nothing arrives, so a page that left ends the
// transfer even when the service holds its answer back.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->sink->wanted()) return 0;
  transfer->page_left = true;
  return 1;
}

std::string failure_detail(CURLcode code, const char* error_buffer) {
  std::string detail = curl_easy_strerror(code);
  std::string_view extra(error_buffer);
  while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) extra.remove_suffix(1);
  if (!extra.empty() && extra != detail) detail += ": " + std::string(extra);
  return detail;
}

// Builds the libcurl request; gives the failure text when an option is refused.
std::optional<std::string> configure(CURL* h, const ServiceRequest& request, AllowedUrl& target,
                                     Transfer& transfer, HeaderList& headers, HeaderList& resolve,
                                     char* error_buffer) {
  const auto append = [](HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  const bool has_body = !request.body.empty();
  const std::string& method = request.method.empty() ? std::string("GET") : request.method;
  bool ok = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CURLU, target.url.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
  if (ok && method == "HEAD") ok = curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
  if (ok && has_body) {
    ok = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size())) ==
             CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
  }
  if (ok && target.is_localhost) {
    // The name is only ever the loopback address, whatever a hosts file says.
    ok = append(resolve, "localhost:" + std::to_string(target.port) + ":127.0.0.1") &&
         curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK;
  }
  for (const auto& [name, value] : request.headers) {
    if (!ok) break;
    if (is_connection_header(name)) continue;
    // libcurl reads "Name:" as "drop this header"; "Name;" sends it with an empty value.
    ok = append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  ok = ok && append(headers, "Expect:") &&
       curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  if (!ok) return with_detail(kBuildFailed, "libcurl refused the request");
  return std::nullopt;
}

WorkerPool& passthrough_pool() {
  static WorkerPool pool(kPassthroughWorkers);
  return pool;
}

}  // namespace

bool is_service_path(std::string_view page_uri) {
  return page_uri.starts_with(std::string(kPageOrigin) + std::string(kServicePath));
}

std::optional<std::string> service_address_of(std::string_view page_uri) {
  if (!is_service_path(page_uri)) return std::nullopt;
  std::string_view encoded = page_uri.substr(kPageOrigin.size() + kServicePath.size());
  if (encoded.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  return percent_decoded(encoded);
}

void perform_service_request(const ServiceRequest& request, ServiceSink& sink) {
  init_curl_once();
  std::optional<AllowedUrl> target = judge_url(request.url);
  if (!target) return sink.end(std::string(kHostRefused));
  for (const auto& [name, value] : request.headers) {
    if (auto fault = header_fault(name, value))
      return sink.end(with_detail(kConnectFailed, *fault));
  }
  EasyHandle easy(curl_easy_init());
  if (!easy) return sink.end(with_detail(kBuildFailed, "curl_easy_init failed"));

  Transfer transfer;
  transfer.sink = &sink;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  HeaderList headers;
  HeaderList resolve;
  if (auto failure = configure(easy.get(), request, *target, transfer, headers, resolve,
                               error_buffer.data())) {
    return sink.end(std::move(failure));
  }
  const CURLcode code = curl_easy_perform(easy.get());
  if (transfer.page_left) return sink.end(std::string("page left"));
  if (code != CURLE_OK) {
    return sink.end(with_detail(kConnectFailed, failure_detail(code, error_buffer.data())));
  }
  if (!transfer.head_sent) {
    return sink.end(
        with_detail(kConnectFailed, "connection closed before the response head ended"));
  }
  sink.end(std::nullopt);
}

void start_service_request(ServiceRequest request, std::shared_ptr<ServiceSink> sink) {
  auto run = [request = std::move(request), sink] {
    try {
      perform_service_request(request, *sink);
    } catch (const std::exception& error) {
      sink->end(with_detail(kWorkerFailed, error.what()));
    }
  };
  auto expire = [sink] { sink->end(with_detail(kWorkerFailed, "no worker")); };
  try {
    passthrough_pool().submit(WorkerPool::Clock::time_point::max(), std::move(run),
                              std::move(expire));
  } catch (const std::system_error& error) {
    sink->end(with_detail(kWorkerFailed, error.what()));
  }
}

}  // namespace pellix
