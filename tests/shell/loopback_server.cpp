/*
 * Accepts connections on one thread and hands each to a worker thread, which reads a single
 * request, records it, asks the handler for a Reply and plays that reply out with its delays, cuts
 * and gate. Waits for input, pauses and gate waits poll a shared wake pipe as well, so the
 * destructor can end them with one byte. The request log and the worker list are guarded by
 * mutex_, and changed_ tells a waiting test to look again. Destruction joins the acceptor before
 * the workers, so the worker list is final by then.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace pellix::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Waits until `fd` is readable or the server stops; false when it stops or the wait fails.
bool wait_readable(int fd, int wake_fd, int timeout_ms = -1) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int ready = poll(fds, 2, timeout_ms);
  // A timeout ends here too, and a stop wins over pending data. A hang-up without data still
  // returns true, so the caller's recv is what sees the end of the connection.
  if (ready <= 0 || (fds[1].revents & POLLIN)) return false;
  return true;
}

// Sleeps for `delay`, cut short when the server stops; false when it stopped.
bool pause(int wake_fd, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return true;
  pollfd fd = {wake_fd, POLLIN, 0};
  // Zero means the whole delay passed with the wake pipe still silent.
  return poll(&fd, 1, static_cast<int>(delay.count())) == 0;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a departed
// client into a false result instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Decides whether a Content-Length and body are written: 1xx, 204 and 304 replies carry neither.
bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// Waits at `gate` until it opens; false when the client left first (or the server stops).
bool wait_at_gate(int fd, const Gate& gate, int wake_fd) {
  pollfd fds[3] = {{fd, POLLIN, 0}, {gate.fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (poll(fds, 3, -1) < 0) {
  }
  // The request has been read in full by now, so anything readable on the client's socket is taken
  // as its leaving. That wins even if the gate opened at the same moment.
  return (fds[1].revents & POLLIN) && !(fds[0].revents & (POLLIN | POLLHUP | POLLERR));
}

}  // namespace

// The counter starts at zero, which poll reports as not readable. open() raises it and nothing
// here reads it back, so an opened gate stays open for every reply that shares it.
Gate::Gate() : fd_(eventfd(0, EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("eventfd failed");
}

Gate::~Gate() { close(fd_); }

void Gate::open() {
  // An eventfd accepts only whole 8-byte integers, hence the fixed-width type.
  const std::uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

std::optional<std::string> CapturedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

LoopbackServer::LoopbackServer(Handler handler, std::string host)
    : handler_(std::move(handler)), address_(std::move(host)) {
  if (pipe2(wake_fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  // The port stays zero, so bind picks a free one and getsockname below reads it back for port_.
  // Servers in parallel tests therefore do not compete for a fixed number.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Only a dotted address parses; a name such as "localhost" throws.
  if (inet_pton(AF_INET, address_.c_str(), &address.sin_addr) != 1) {
    close(listen_fd_);
    throw std::runtime_error("not an IPv4 address: " + address_);
  }
  socklen_t length = sizeof address;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, 256) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listen_fd_);
    throw std::runtime_error("cannot listen on " + address_);
  }
  port_ = ntohs(address.sin_port);
  // Started last, because the new thread uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // Set before the wake byte, so a worker roused by the pipe already finds stopping() true. The
  // byte is not read back, which keeps the pipe readable for every thread that polls it.
  stopping_ = true;
  char wake = 1;
  (void)!write(wake_fds_[1], &wake, 1);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Joined outside the lock, since each worker takes mutex_ on its way out and would otherwise
    // deadlock with this thread.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  close(listen_fd_);
  close(wake_fds_[0]);
  close(wake_fds_[1]);
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + std::string(path);
}

std::vector<CapturedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool LoopbackServer::wait_for_open_connections(std::size_t count,
                                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Holds at once if no client has connected yet, so a test waiting for zero should first know
  // that its connection arrived.
  return changed_.wait_for(lock, limit, [&] { return open_connections_.load() <= count; });
}

bool LoopbackServer::wait_for_left_while_held(std::size_t count,
                                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return left_while_held_.load() >= count; });
}

void LoopbackServer::accept_loop() {
  while (wait_readable(listen_fd_, wake_fds_[0])) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    ++open_connections_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      close(fd);
      {
        // The count drops under the lock so that a waiter cannot test the old value and then sleep
        // through the notification.
        const std::lock_guard lock(mutex_);
        --open_connections_;
      }
      changed_.notify_all();
    });
  }
}

void LoopbackServer::serve(int fd) {
  std::string data;
  char buffer[16384];
  std::size_t head_end;
  // Reads until the blank line that ends the head. A client that leaves earlier counts as a
  // connection but leaves no recorded request.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!wait_readable(fd, wake_fds_[0])) return;
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    data.append(buffer, static_cast<std::size_t>(got));
  }

  CapturedRequest request;
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t first_space = request_line.find(' ');
  std::size_t second_space = request_line.rfind(' ');
  request.method = request_line.substr(0, first_space);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from index
  // 4.
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  while (line_end != std::string_view::npos) {
    // Drops the line handled last, beginning with the request line. The final header has no line
    // break after it, so line_end becomes npos and the loop ends once that header is stored.
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }

  std::size_t body_length = 0;
  if (auto length = request.header("Content-Length")) body_length = std::stoul(*length);
  // A client that sends this header may hold its body back until the interim answer arrives, and
  // the read below would wait for it.
  if (auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue")) {
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  // The last recv may have brought body bytes along with the head; they follow the 4-byte blank
  // line.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < body_length) {
    if (!wait_readable(fd, wake_fds_[0])) return;
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.body.append(buffer, static_cast<std::size_t>(got));
  }

  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  changed_.notify_all();
  // Runs on the worker thread without the lock, so handlers for different connections may overlap
  // and must guard what they share.
  Reply reply = handler_(request);

  if (reply.never_answer) {
    while (wait_readable(fd, wake_fds_[0]) && recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    return;
  }
  if (!pause(wake_fds_[0], reply.head_delay)) return;

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  bool chunked = !reply.chunks.empty() || !reply.endless_chunk.empty();
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (status_has_body(reply.status)) {
    out += "Content-Length: " + std::to_string(reply.announced_length.value_or(reply.body.size())) +
           "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  // A cut equal to the head's length or beyond it does not apply, and the head goes out whole.
  if (reply.head_cut_after < out.size()) {
    send_all(fd, std::string_view(out).substr(0, reply.head_cut_after));
    return;
  }
  if (!chunked && status_has_body(reply.status)) {
    // The length announced above is not shortened: a 10-byte body with cut_after 4 announces 10
    // and sends 4.
    out += reply.body.substr(0, std::min(reply.cut_after, reply.body.size()));
  }
  if (!send_all(fd, out)) return;

  if (chunked) {
    std::size_t sent = 0;
    std::size_t count = 0;
    for (const auto& chunk : reply.chunks) {
      // Each chunk is counted before it is sent, so with gate_after 1 the first passes and the
      // second waits. Equality holds for one chunk only; later ones do not wait again.
      if (reply.gate && count++ == reply.gate_after &&
          !wait_at_gate(fd, *reply.gate, wake_fds_[0])) {
        // A failed gate wait can also mean shutdown, which must not count as a client leaving.
        if (!stopping()) {
          const std::lock_guard lock(mutex_);
          ++left_while_held_;
        }
        changed_.notify_all();
        return;
      }
      if (!pause(wake_fds_[0], reply.chunk_delay)) return;
      // The size line still names the full chunk. With cut_after 5 and chunks "abc" and "defg",
      // the second writes size 4 followed by "de", then the connection closes.
      if (sent + chunk.size() > reply.cut_after) {
        std::size_t keep = reply.cut_after - sent;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        send_all(fd, size + chunk.substr(0, keep));
        return;
      }
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      if (!send_all(fd, size + chunk + "\r\n")) return;
      sent += chunk.size();
    }
    if (!reply.endless_chunk.empty()) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", reply.endless_chunk.size());
      const std::string framed = size + reply.endless_chunk + "\r\n";
      // Ends when sending fails or the server stops, so no terminating chunk follows; cut_after is
      // not consulted here.
      while (!stopping() && send_all(fd, framed)) {
      }
      return;
    }
    send_all(fd, "0\r\n\r\n");
  }
  // Closing just the sending side shows the client the end of the reply while this side can still
  // read. The drain gives up after a second of silence, so an idle client does not hold the
  // worker.
  shutdown(fd, SHUT_WR);
  // Drain until the client closes so that closing never turns into a reset.
  while (wait_readable(fd, wake_fds_[0], 1000) && recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace pellix::testing
