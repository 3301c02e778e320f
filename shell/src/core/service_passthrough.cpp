#include "service_passthrough.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "ascii.h"
#include "curl_handles.h"
#include "curl_request.h"
#include "error_texts.h"
#include "header_rule.h"
#include "service_head.h"
#include "service_headers.h"

namespace pellix {

namespace {

using namespace error_texts;
using Clock = std::chrono::steady_clock;

struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

std::string seconds_text(std::chrono::milliseconds time) {
  const auto tenths = time.count() / 100;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") +
         " s";
}

std::size_t mib(std::size_t bytes) { return bytes >> 20; }

bool names_event_stream(const HeaderPairs& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [name](const auto& header) {
    return ascii_iequals(header.first, name) &&
           ascii_istarts_with(trimmed(header.second), "text/event-stream");
  });
}

// Where a transfer stands; each phase has its own time limit, or none.
enum class Phase {
  waiting,        // queued for a free place: nothing sent, no limit runs
  awaiting_head,  // started: connecting, sending, or waiting for the final head (the head limit)
  streaming,      // the head went to the page and the body follows it (the idle limit)
  paused,         // the page has no room: libcurl holds the body until it has (no limit)
};

// One request, from its configuration to its end; owned and touched by the passthrough's thread
// only, except that its sink is shared with the page side.
struct Transfer {
  ServiceRequest request;  // its body stays here while libcurl sends it
  std::shared_ptr<ServiceSink> sink;
  ServiceLimits limits;
  std::unique_ptr<CurlRequest> curl;  // after the body it sends, so it is cleaned up first

  ServiceHead head;
  Phase phase = Phase::waiting;
  std::size_t limit = 0;  // the body's limit, known with the head
  std::size_t received = 0;
  Clock::time_point started;
  Clock::time_point last_data;
  std::optional<std::string> failure;  // set where a callback stops the transfer

  void stop_with(std::string text) {
    if (!failure) failure = std::move(text);
  }

  bool head_sent() const { return phase == Phase::streaming || phase == Phase::paused; }
};

// Ends the head: keeps only the relayed headers, refuses an announced length past the body's
// limit before the page sees anything, and hands the head on. False stops the transfer.
bool finish_head(Transfer& t) {
  // A page that asked for an event stream gets its cap whatever the service calls its answer.
  const bool event_stream = names_event_stream(t.request.headers, "accept") ||
                            names_event_stream(t.head.headers, "content-type");
  t.limit = event_stream ? t.limits.event_stream_bytes : t.limits.answer_bytes;
  curl_off_t announced = -1;
  const bool has_body = t.request.method != "HEAD";
  if (has_body &&
      curl_easy_getinfo(t.curl->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
          CURLE_OK &&
      announced > 0 && static_cast<std::uint64_t>(announced) > t.limit) {
    t.stop_with(answer_too_large(mib(t.limit)));
    return false;
  }
  std::erase_if(t.head.headers,
                [](const auto& header) { return !relayed_answer_header(header.first); });
  t.phase = Phase::streaming;
  t.sink->head(std::move(t.head));
  return true;
}

// Collects the response heads (service_head.h); the final one goes to the page as soon as it
// ends. Trailers after the body are not relayed.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t->head_sent()) return length;
  t->last_data = Clock::now();
  if (read_head_line(std::string_view(data, length), t->head) && t->head.status >= 200 &&
      !finish_head(*t)) {
    return 0;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t->received + length > t->limit) {
    t->stop_with(answer_too_large(mib(t->limit)));
    return 0;
  }
  switch (t->sink->body(std::string_view(data, length))) {
    case ServiceSink::Taken::yes:
      t->received += length;
      t->last_data = Clock::now();
      return length;
    case ServiceSink::Taken::later:
      t->phase = Phase::paused;
      return CURL_WRITEFUNC_PAUSE;
    case ServiceSink::Taken::never:
      break;
  }
  t->stop_with("page left");
  return 0;
}

// What is the transfer's own: its method and body, the connect limit, and the callbacks that hand
// the answer on. Gives the failure text when libcurl refuses an option.
std::optional<std::string> configure(Transfer& t) {
  CURL* h = t.curl->easy.get();
  const ServiceRequest& request = t.request;
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (auto failure = setup_failure({
          curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(t.limits.connect.count())),
          curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body),
          curl_easy_setopt(h, CURLOPT_WRITEDATA, &t),
          curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header),
          curl_easy_setopt(h, CURLOPT_HEADERDATA, &t),
          curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()),
      })) {
    return failure;
  }
  if (method == "HEAD") {
    if (auto failure = setup_failure({curl_easy_setopt(h, CURLOPT_NOBODY, 1L)})) return failure;
  }
  if (request.body.empty()) return std::nullopt;
  return setup_failure({
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size())),
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()),
  });
}

// What a request that cannot start ends with, or nothing when it may start: a body past the limit,
// or a header that could split a request among all the page sent, those left behind included.
std::optional<std::string> refusal(const ServiceRequest& request) {
  if (request.body.size() > kRequestBodyLimit) return request_too_large(mib(kRequestBodyLimit));
  for (const auto& [name, value] : request.headers) {
    if (auto fault = header_fault(name, value)) return with_detail(kConnectFailed, *fault);
  }
  return std::nullopt;
}

// The passthrough's thread: every transfer in one libcurl multi handle. The thread holds the
// state too, so it stays whole while the program ends around it.
class TransferLoop {
 public:
  static TransferLoop& instance() {
    static const std::shared_ptr<TransferLoop> loop = [] {
      auto started = std::make_shared<TransferLoop>();
      std::thread([started] { started->run(); }).detach();
      return started;
    }();
    return *loop;
  }

  TransferLoop() : multi_(curl_multi_init()) {
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      const std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_.get());
  }

  void wake() {
    {
      const std::lock_guard lock(mutex_);
      recheck_ = true;
    }
    curl_multi_wakeup(multi_.get());
  }

 private:
  using Active = std::list<std::unique_ptr<Transfer>>;

  [[noreturn]] void run() {
    while (true) {
      bool recheck = false;
      {
        const std::lock_guard lock(mutex_);
        recheck = std::exchange(recheck_, false);
      }
      if (recheck) drop_abandoned_waiting();
      start_waiting();
      if (recheck) look_at_sinks();
      enforce_time_limits();
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      collect_finished();
      // Wakes for the sockets, libcurl's own timers, a submit or a recheck, and the next limit.
      const int wait = until_next_limit();
      if (curl_multi_poll(multi_.get(), nullptr, 0, wait, nullptr) != CURLM_OK) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));  // never a busy loop
      }
    }
  }

  // Ends the waiting requests whose page left, and lets go of their bodies, without waiting for a
  // free place: every place may be held by requests that take minutes.
  void drop_abandoned_waiting() {
    std::vector<std::unique_ptr<Transfer>> abandoned;
    {
      const std::lock_guard lock(mutex_);
      for (auto it = incoming_.begin(); it != incoming_.end();) {
        if ((*it)->sink->wanted()) {
          ++it;
          continue;
        }
        abandoned.push_back(std::move(*it));
        it = incoming_.erase(it);
      }
    }
    for (auto& t : abandoned) t->sink->end(std::string("page left"));
  }

  // Starts waiting requests while there is room, in arrival order; one whose page left in the
  // meantime is never started.
  void start_waiting() {
    while (active_.size() < kServiceTransfersAtOnce) {
      std::unique_ptr<Transfer> next;
      {
        const std::lock_guard lock(mutex_);
        if (incoming_.empty()) return;
        next = std::move(incoming_.front());
        incoming_.pop_front();
      }
      if (!next->sink->wanted()) {
        next->sink->end(std::string("page left"));
        continue;
      }
      next->started = next->last_data = Clock::now();
      next->phase = Phase::awaiting_head;
      if (auto failure = configure(*next)) {
        next->sink->end(std::move(failure));
        continue;
      }
      if (curl_multi_add_handle(multi_.get(), next->curl->easy.get()) != CURLM_OK) {
        next->sink->end(with_detail(kBuildFailed, "curl_multi_add_handle failed"));
        continue;
      }
      active_.push_back(std::move(next));
    }
  }

  // Closes the transfers whose page left and resumes those whose page made room.
  void look_at_sinks() {
    for (auto it = active_.begin(); it != active_.end();) {
      Transfer& t = **it;
      if (!t.sink->wanted()) {
        t.stop_with("page left");
        it = finish(it, CURLE_OK);
        continue;
      }
      if (t.phase == Phase::paused && t.sink->ready()) {
        t.phase = Phase::streaming;
        t.last_data = Clock::now();
        curl_easy_pause(t.curl->easy.get(), CURLPAUSE_CONT);  // may hand on held data at once
      }
      ++it;
    }
  }

  // When the transfer's current wait runs out: the head's from the start, the next piece's from
  // the last one. A transfer waiting for the page's room has no limit of its own.
  static std::optional<Clock::time_point> limit_of(const Transfer& t) {
    switch (t.phase) {
      case Phase::awaiting_head:
        return t.started + t.limits.head;
      case Phase::streaming:
        return t.last_data + t.limits.idle;
      case Phase::waiting:
      case Phase::paused:
        break;
    }
    return std::nullopt;
  }

  void enforce_time_limits() {
    const auto now = Clock::now();
    for (auto it = active_.begin(); it != active_.end();) {
      Transfer& t = **it;
      const auto limit = limit_of(t);
      if (!limit || now <= *limit) {
        ++it;
        continue;
      }
      t.stop_with(with_detail(kConnectFailed,
                              t.head_sent()
                                  ? "nothing received for " + seconds_text(t.limits.idle)
                                  : "no response head within " + seconds_text(t.limits.head)));
      it = finish(it, CURLE_OK);
    }
  }

  int until_next_limit() const {
    auto next = Clock::now() + std::chrono::seconds(1);
    for (const auto& t : active_) {
      if (const auto limit = limit_of(*t)) next = std::min(next, *limit);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& t) {
        return t->curl->easy.get() == message->easy_handle;
      });
      if (it != active_.end()) finish(it, message->data.result);
    }
  }

  // Removes the transfer (closing its connection when unfinished) and ends its sink.
  Active::iterator finish(Active::iterator it, CURLcode code) {
    std::unique_ptr<Transfer> t = std::move(*it);
    it = active_.erase(it);
    curl_multi_remove_handle(multi_.get(), t->curl->easy.get());
    if (t->failure) {
      t->sink->end(std::move(t->failure));
    } else if (code != CURLE_OK) {
      t->sink->end(with_detail(kConnectFailed, failure_detail(code, t->curl->error_buffer.data())));
    } else if (!t->head_sent()) {
      t->sink->end(with_detail(kConnectFailed, "connection closed before the response head ended"));
    } else {
      t->sink->end(std::nullopt);
    }
    return it;
  }

  MultiHandle multi_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  bool recheck_ = false;
  Active active_;  // the loop's thread only
};

}  // namespace

void start_service_request(ServiceRequest request, std::shared_ptr<ServiceSink> sink,
                           ServiceLimits limits) {
  if (auto failure = refusal(request)) return sink->end(std::move(failure));
  auto opened = open_curl_request(request.url, sent_request_headers(request.headers));
  if (auto* failure = std::get_if<std::string>(&opened)) return sink->end(std::move(*failure));
  auto transfer = std::make_unique<Transfer>();
  transfer->curl = std::move(std::get<std::unique_ptr<CurlRequest>>(opened));
  transfer->request = std::move(request);
  transfer->sink = std::move(sink);
  transfer->limits = limits;
  TransferLoop* loop = nullptr;
  try {
    loop = &TransferLoop::instance();
  } catch (const std::exception& error) {
    return transfer->sink->end(with_detail(kWorkerFailed, error.what()));
  }
  loop->submit(std::move(transfer));
}

void recheck_service_requests() noexcept {
  try {
    TransferLoop::instance().wake();
  } catch (const std::exception&) {
    // No passthrough thread could be started: no request is waiting for a recheck.
  }
}

}  // namespace pellix
