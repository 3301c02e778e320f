// A small threaded HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: one thread per
// connection, one request per connection, answers scripted per request, every request recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pellix::testing {

struct CapturedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body{};

  // The value of the first header with this name (compared case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
};

// Holds a reply back until the test opens it. A reply held at a gate notices when its client
// leaves meanwhile (see LoopbackServer::left_while_held).
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open();
  // Readable once the gate is open; for poll.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Sent as one chunk each with `chunk_delay` before every chunk; used instead of `body`.
  std::vector<std::string> chunks{};
  std::chrono::milliseconds chunk_delay{0};
  // Waited before the head is written.
  std::chrono::milliseconds head_delay{0};
  // The head never comes: the connection is held open, silent, until the client leaves.
  bool never_answer = false;
  // Announces the whole body's length but closes the connection after this many body bytes.
  std::size_t cut_after = std::numeric_limits<std::size_t>::max();
  // Closes the connection after this many bytes of the head.
  std::size_t head_cut_after = std::numeric_limits<std::size_t>::max();
  // Announced in Content-Length instead of the body's real length.
  std::optional<std::size_t> announced_length{};
  // When set, the body is this chunk sent again and again until the client leaves.
  std::string endless_chunk{};
  // When set, the chunks after the first `gate_after` wait until this gate opens.
  std::shared_ptr<Gate> gate{};
  std::size_t gate_after = 1;
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const CapturedRequest&)>;

  // Listens on `host` (an IPv4 address of this machine), loopback unless told otherwise.
  explicit LoopbackServer(Handler handler, std::string host = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://{address}:{port}{path}"
  std::string url(std::string_view path = "/") const;

  // Every request recorded so far, each as soon as it has been read, before it is answered.
  std::vector<CapturedRequest> requests() const;
  // Connections accepted so far, whether or not a request followed.
  std::size_t connections() const { return connections_.load(); }
  // Connections accepted and not yet closed by their client (or by the end of their reply).
  std::size_t open_connections() const { return open_connections_.load(); }
  // Replies whose client closed the connection while they were held at their gate.
  std::size_t left_while_held() const { return left_while_held_.load(); }
  // Waits until `count` clients have left while held; false when `limit` passes first.
  bool wait_for_left_while_held(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until at most `count` connections are open; false when `limit` passes first.
  bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until `count` requests have been recorded; false when `limit` passes first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void accept_loop();
  void serve(int fd);
  bool stopping() const { return stopping_.load(); }

  Handler handler_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> open_connections_{0};
  std::atomic<std::size_t> left_while_held_{0};
  std::string address_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CapturedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace pellix::testing
