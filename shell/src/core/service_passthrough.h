// The service passthrough: a page request to the reserved path of the shell's origin names a
// service address; the request is performed with libcurl and its answer handed on piece by piece.
// Every transfer runs on one thread of its own (libcurl's multi interface), so a request the
// service never answers holds a socket, not a thread, and never delays the others.
// Portable: no window-system code, so it is tested without a display.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "header_rule.h"

namespace pellix {

// Transfers in flight at once; later ones wait their turn. Well past what the page ever has open,
// and far below the process's file limit, which the web view needs too.
inline constexpr std::size_t kServiceTransfersAtOnce = 256;

// The most of a request body the passthrough sends; a larger one is refused before anything is
// sent. A chat request carries a whole conversation as text: megabytes at the very most.
inline constexpr std::size_t kRequestBodyLimit = std::size_t{32} << 20;

// How long a transfer may take at each stage, and how much of an answer it hands on.
struct ServiceLimits {
  // A host on this computer or the local network answers a connection attempt within
  // milliseconds; one that is off or gone should fail while the user still waits for it.
  std::chrono::milliseconds connect = std::chrono::seconds(5);
  // Agent and cluster runs answer only when they are done, with no limit of the page's own.
  std::chrono::milliseconds head = std::chrono::minutes(15);
  // Between pieces of an answer: a model may think for minutes before it writes again.
  std::chrono::milliseconds idle = std::chrono::minutes(5);
  // Any answer: images, spoken replies and videos among them (the same limit as http_json).
  std::size_t answer_bytes = std::size_t{128} << 20;
  // A server-sent event stream (a chat reply: an answer of that type, or one to a request that
  // accepts it): the longest real turn, framed event by event, is a few MiB; the page keeps all
  // of it, so a stream that never ends stops here.
  std::size_t event_stream_bytes = std::size_t{16} << 20;
};

struct ServiceRequest {
  std::string method;
  std::string url;
  HeaderPairs headers;  // as the page sent them; see `sent_request_headers` (service_headers.h)
  std::string body;
};

struct ServiceHead {
  long status = 0;
  std::string reason;
  HeaderPairs headers;  // the final head's headers that are relayed (service_headers.h)
};

// Where the answer goes; called on the passthrough's thread (a request refused at once ends on the
// thread that started it). `head` comes at most once, before any `body`; `end` comes exactly once,
// last: with nothing on a complete answer, or with the error text. An error before `head` (a
// refused address among them) means nothing reached the page's answer yet.
class ServiceSink {
 public:
  enum class Taken {
    yes,    // the piece is on its way to the page
    later,  // no room now: reading stops, and the same piece is offered again once `ready` holds
    never,  // the page left: the connection is closed
  };

  virtual ~ServiceSink() = default;
  virtual void head(ServiceHead head) = 0;
  virtual Taken body(std::string_view piece) = 0;
  // After a `later`: whether there is room again.
  virtual bool ready() { return true; }
  // False once the page no longer wants the answer: a waiting request is never started, a
  // running one has its connection closed.
  virtual bool wanted() { return true; }
  virtual void end(std::optional<std::string> error) = 0;
};

// Hands the request to the passthrough's thread. A refused address or header, or a body past
// kRequestBodyLimit, sends nothing; redirects are returned as they are; no proxy from the
// environment is used.
void start_service_request(ServiceRequest request, std::shared_ptr<ServiceSink> sink,
                           ServiceLimits limits = {});

// Asks the passthrough's thread to look at `wanted` and `ready` of every sink again; called by a
// sink's owner whenever either may have changed. Callable from any thread, and from C callbacks:
// it never throws.
void recheck_service_requests() noexcept;

}  // namespace pellix
