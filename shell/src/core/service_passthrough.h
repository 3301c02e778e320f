// The service passthrough: a page request to a reserved path of the shell's origin names a
// service address; the request is performed with libcurl and its answer handed on piece by piece.
// Portable: no window-system code, so it is tested without a display.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix {

// The reserved path: "pellix://localhost/_service/" followed by the service address, encoded as
// one path segment (encodeURIComponent), so that nothing on the way normalises it.
inline constexpr std::string_view kServicePath = "/_service/";

// Requests in flight at once; later ones wait for a worker.
inline constexpr std::size_t kPassthroughWorkers = 64;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The service address named by a page address on the reserved path (percent-decoded), or nothing
// when the address is not on that path or its encoding is broken.
std::optional<std::string> service_address_of(std::string_view page_uri);

// True when the page address is on the reserved path, whether or not it names a valid address.
bool is_service_path(std::string_view page_uri);

struct ServiceRequest {
  std::string method;
  std::string url;
  HeaderPairs headers;  // as the page sent them; hop-by-hop ones are left out on the way
  std::string body;
};

struct ServiceHead {
  long status = 0;
  std::string reason;
  HeaderPairs headers;  // the final head's headers, hop-by-hop ones left out
};

// Where the answer goes. `head` comes at most once, before any `body`; `end` comes exactly once,
// last: with nothing on a complete answer, or with the error text. An error before `head` (a
// refused address among them) means nothing reached the page's answer yet.
class ServiceSink {
 public:
  virtual ~ServiceSink() = default;
  virtual void head(ServiceHead head) = 0;
  // False when the page no longer wants the answer: the upstream connection is closed at once.
  virtual bool body(std::string_view piece) = 0;
  // Asked while the service sends nothing; false closes the upstream connection as well.
  virtual bool wanted() { return true; }
  virtual void end(std::optional<std::string> error) = 0;
};

// Performs one request on the calling thread (blocking). A refused address or header sends
// nothing; redirects are returned as they are; no proxy from the environment is used.
void perform_service_request(const ServiceRequest& request, ServiceSink& sink);

// Performs the request on a worker of the passthrough's own pool; the sink is called on that
// worker.
void start_service_request(ServiceRequest request, std::shared_ptr<ServiceSink> sink);

}  // namespace pellix
