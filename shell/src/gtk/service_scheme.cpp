// Answers the reserved service path of the page scheme: the service's answer reaches the page as a
// stream that is fed from the passthrough's thread while the web view reads it.
//
// The web view reads such a stream as fast as it is fed and sends every piece on to its web
// process at once, whether or not the page keeps up. So the stream hands it one read's worth per
// main-loop turn, at a priority below input and drawing, and no more than a few hundred KiB ahead
// of what the web process has confirmed handling: the window and the page stay responsive (a Stop
// is not queued behind megabytes of answer) whatever the service sends. Reading from the service
// stops while the web view has not taken what was read, and every answer has a size limit, so
// memory stays bounded whether or not the page reads.
//
// Type                 Runs on                              Owned by
// Channel              both threads, under its mutex        its stream and its sink, shared
// PellixServiceStream  main thread (a blocking read: its    GObject references: the sink, the
//                      caller's)                            response, the pacer while it waits
// FeedPacer            main thread                          its web view (object data)
// PageRequest          main thread                          the sink and the tasks it posts
// StreamSink           the passthrough's thread (made, and  the transfer; BodyRead while the
//                      ended when refused at once, on the   page's body is read
//                      main thread)
// BodyRead             main thread                          the read in progress (callback data)
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error_texts.h"
#include "navigation.h"
#include "service_address.h"
#include "service_headers.h"
#include "service_passthrough.h"
#include "shell.h"

namespace pellix {
namespace {

// Reading from the service stops once this much waits for the web view, and goes on once it has
// taken all but the last of it.
constexpr std::size_t kPauseAtBytes = std::size_t{256} << 10;
constexpr std::size_t kResumeAtBytes = std::size_t{64} << 10;

// Below GTK's input, layout and drawing: handing on an answer never keeps the window waiting.
constexpr int kFeedPriority = G_PRIORITY_DEFAULT_IDLE;

// How far the streams of one web view may run ahead of what its web process has confirmed
// handling, and how often a confirmation is asked for.
constexpr std::size_t kUnconfirmedLimitBytes = std::size_t{256} << 10;
constexpr std::size_t kConfirmEveryBytes = std::size_t{64} << 10;

// The page's request body is read in pieces of this size, one per main-loop turn.
constexpr gsize kBodyPieceBytes = 256 << 10;

// The answer's body on its way from the passthrough's thread to the page's stream.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> pieces;
  std::size_t queued = 0;
  bool ended = false;
  std::optional<std::string> error;
  bool abandoned = false;          // the page no longer reads: the transfer is closed
  bool waiting_for_room = false;   // the transfer stopped reading until there is room
  GInputStream* reader = nullptr;  // main thread only; cleared when the stream goes

  void abandon() {
    {
      const std::lock_guard lock(mutex);
      abandoned = true;
      changed.notify_all();
    }
    recheck_service_requests();
  }
};

class FeedPacer;

}  // namespace
}  // namespace pellix

extern "C" {

struct PellixServiceStream {
  GInputStream parent_instance;
  std::shared_ptr<pellix::Channel> channel;  // built in init, destroyed in finalize
  std::shared_ptr<pellix::FeedPacer> pacer;  // the web view's; none feeds without pacing
  GTask* pending;                            // a read waiting for the next piece
  void* buffer;
  gsize count;
  gulong cancel_handler;  // the pending read's cancellation watch, 0 when none
  guint feed;             // the main-loop source that completes the pending read, 0 when none
};

struct PellixServiceStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(PellixServiceStream, pellix_service_stream, G_TYPE_INPUT_STREAM)

}  // extern "C"

namespace pellix {
namespace {

PellixServiceStream* as_service_stream(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, pellix_service_stream_get_type(), PellixServiceStream);
}

// Takes up to `count` bytes of what has arrived: the number taken, 0 at a clean end, -1 with
// `error` set at a failed end, or nothing when the read has to wait. Asks the transfer to read on
// once the room it waits for is there.
std::optional<gssize> take(Channel& channel, void* buffer, gsize count, GError** error) {
  bool room_made = false;
  std::optional<gssize> taken;
  {
    const std::lock_guard lock(channel.mutex);
    if (!channel.pieces.empty()) {
      std::string& front = channel.pieces.front();
      const gsize n = std::min<gsize>(count, front.size());
      std::memcpy(buffer, front.data(), n);
      front.erase(0, n);
      if (front.empty()) channel.pieces.pop_front();
      channel.queued -= n;
      channel.changed.notify_all();
      room_made = channel.waiting_for_room && channel.queued <= kResumeAtBytes;
      if (room_made) channel.waiting_for_room = false;
      taken = static_cast<gssize>(n);
    } else if (channel.ended && !channel.error) {
      taken = 0;
    } else if (channel.ended) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, channel.error->c_str());
      taken = -1;
    }
  }
  if (room_made) recheck_service_requests();
  return taken;
}

bool has_something(Channel& channel) {
  const std::lock_guard lock(channel.mutex);
  return !channel.pieces.empty() || channel.ended;
}

// Ends the pending read's cancellation watch, which holds no reference to the stream.
GTask* release_pending(PellixServiceStream* stream) {
  GTask* task = stream->pending;
  stream->pending = nullptr;
  if (stream->cancel_handler != 0) {
    g_cancellable_disconnect(g_task_get_cancellable(task), stream->cancel_handler);
    stream->cancel_handler = 0;
  }
  return task;
}

// Completes the pending read with what has arrived; gives the number of bytes handed on.
gssize complete_pending(PellixServiceStream* stream) {
  if (!stream->pending) return 0;
  GError* error = nullptr;
  const auto taken = take(*stream->channel, stream->buffer, stream->count, &error);
  if (!taken) return 0;
  GTask* task = release_pending(stream);
  if (*taken < 0) {
    g_task_return_error(task, error);
  } else {
    g_task_return_int(task, *taken);
  }
  g_object_unref(task);
  return std::max<gssize>(*taken, 0);
}

void feed_later(PellixServiceStream* stream);

// Counts what the streams of one web view handed on and asks its web process, now and then, to
// confirm it has handled everything sent before: a request that waits in the same queue as the
// pieces and is answered once they are dispatched. Past the limit, streams wait for the answer.
// Main thread only.
class FeedPacer : public std::enable_shared_from_this<FeedPacer> {
 public:
  explicit FeedPacer(WebKitWebView* view) : view_(view) {
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
  ~FeedPacer() {
    if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
  FeedPacer(const FeedPacer&) = delete;
  FeedPacer& operator=(const FeedPacer&) = delete;

  // The view's pacer, made with its first stream and kept with the view.
  static std::shared_ptr<FeedPacer> of(WebKitWebView* view) {
    constexpr const char* kKey = "pellix-feed-pacer";
    if (auto* kept =
            static_cast<std::shared_ptr<FeedPacer>*>(g_object_get_data(G_OBJECT(view), kKey))) {
      return *kept;
    }
    auto pacer = std::make_shared<FeedPacer>(view);
    g_object_set_data_full(
        G_OBJECT(view), kKey, std::make_unique<std::shared_ptr<FeedPacer>>(pacer).release(),
        +[](gpointer data) {
          std::unique_ptr<std::shared_ptr<FeedPacer>>(
              static_cast<std::shared_ptr<FeedPacer>*>(data));
        });
    return pacer;
  }

  bool has_room() const { return unconfirmed_ < kUnconfirmedLimitBytes; }

  void fed(std::size_t bytes) {
    unconfirmed_ += bytes;
    if (unconfirmed_ >= kConfirmEveryBytes) ask();
  }

  // The stream is fed again once the web process has caught up.
  void wait(PellixServiceStream* stream) {
    waiting_.push_back(share(G_INPUT_STREAM(stream)));
    ask();
  }

 private:
  void ask() {
    if (asking_) return;
    if (!view_) return caught_up(unconfirmed_);
    asking_ = true;
    const std::size_t asked = unconfirmed_;
    webkit_web_view_can_execute_editing_command(
        view_, WEBKIT_EDITING_COMMAND_COPY, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          const std::unique_ptr<std::pair<std::shared_ptr<FeedPacer>, std::size_t>> asked(
              static_cast<std::pair<std::shared_ptr<FeedPacer>, std::size_t>*>(data));
          GError* raw = nullptr;
          webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(view), result, &raw);
          const GErrorPtr error(raw);  // an answer either way: what came before it is handled
          asked->first->asking_ = false;
          asked->first->caught_up(asked->second);
        },
        std::make_unique<std::pair<std::shared_ptr<FeedPacer>, std::size_t>>(shared_from_this(),
                                                                             asked)
            .release());
  }

  void caught_up(std::size_t confirmed) {
    unconfirmed_ -= std::min(confirmed, unconfirmed_);
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (const auto& stream : waiting) feed_later(as_service_stream(stream.get()));
    if (unconfirmed_ >= kConfirmEveryBytes) ask();
  }

  WebKitWebView* view_;  // a weak pointer: null once the view is gone
  std::size_t unconfirmed_ = 0;
  bool asking_ = false;
  std::vector<GObjectPtr<GInputStream>> waiting_;
};

// Completes the pending read in a later main-loop turn, one read per turn: the web view asks for
// the next piece from inside the completion, and that one waits for the next turn.
void feed_later(PellixServiceStream* stream) {
  if (!stream->pending || stream->feed != 0 || !has_something(*stream->channel)) return;
  stream->feed = g_idle_add_full(
      kFeedPriority,
      +[](gpointer object) -> gboolean {
        auto* stream = as_service_stream(object);
        stream->feed = 0;
        if (stream->pacer && !stream->pacer->has_room()) {
          stream->pacer->wait(stream);
          return G_SOURCE_REMOVE;
        }
        const gssize handed_on = complete_pending(stream);
        if (stream->pacer && handed_on > 0) stream->pacer->fed(static_cast<std::size_t>(handed_on));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(stream), g_object_unref);
}

gssize read_fn(GInputStream* base, void* buffer, gsize count, GCancellable* cancellable,
               GError** error) {
  Channel& channel = *as_service_stream(base)->channel;
  while (true) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    if (auto taken = take(channel, buffer, count, error)) return *taken;
    std::unique_lock lock(channel.mutex);
    channel.changed.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void on_read_cancelled(GCancellable*, gpointer data) {
  // Finished from the main loop: the cancellable may not be disconnected from inside its handler.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer object) -> gboolean {
        auto* stream = as_service_stream(object);
        stream->channel->abandon();
        if (stream->pending) {
          GTask* task = release_pending(stream);
          g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
          g_object_unref(task);
        }
        return G_SOURCE_REMOVE;
      },
      g_object_ref(data), g_object_unref);
}

void read_async(GInputStream* base, void* buffer, gsize count, int priority,
                GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  auto* stream = as_service_stream(base);
  GTask* task = g_task_new(base, cancellable, callback, data);
  g_task_set_priority(task, priority);
  stream->pending = task;
  stream->buffer = buffer;
  stream->count = count;
  if (cancellable) {
    stream->cancel_handler =
        g_cancellable_connect(cancellable, G_CALLBACK(on_read_cancelled), base, nullptr);
  }
  feed_later(stream);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean close_fn(GInputStream* base, GCancellable*, GError**) {
  as_service_stream(base)->channel->abandon();
  return TRUE;
}

void finalize(GObject* object) {
  auto* stream = as_service_stream(object);
  stream->channel->reader = nullptr;
  stream->channel->abandon();
  std::destroy_at(&stream->channel);  // the transfer may still hold the channel itself
  std::destroy_at(&stream->pacer);
  G_OBJECT_CLASS(pellix_service_stream_parent_class)->finalize(object);
}

}  // namespace
}  // namespace pellix

extern "C" {

static void pellix_service_stream_init(PellixServiceStream* stream) {
  std::construct_at(&stream->channel, std::make_shared<pellix::Channel>());
  std::construct_at(&stream->pacer);
  stream->channel->reader = G_INPUT_STREAM(stream);
}

static void pellix_service_stream_class_init(PellixServiceStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = pellix::finalize;
  GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = pellix::read_fn;
  input->read_async = pellix::read_async;
  input->read_finish = pellix::read_finish;
  input->close_fn = pellix::close_fn;
}

}  // extern "C"

namespace pellix {
namespace {

// The page's request, held without keeping it alive for the web view: the web view lets go of a
// request the page no longer wants (an abort, Stop, a reload), and the hold notices at once,
// whether the service's head has come or not. Main thread only.
class PageRequest {
 public:
  PageRequest(WebKitURISchemeRequest* request, std::shared_ptr<Channel> channel)
      : request_(request), channel_(std::move(channel)) {
    g_object_add_toggle_ref(G_OBJECT(request_), on_toggle, this);
  }
  ~PageRequest() { g_object_remove_toggle_ref(G_OBJECT(request_), on_toggle, this); }
  PageRequest(const PageRequest&) = delete;
  PageRequest& operator=(const PageRequest&) = delete;

  // The request while the page still wants its answer, else null.
  WebKitURISchemeRequest* get() const { return left_ ? nullptr : request_; }

 private:
  // Called when every other reference is gone: ours is the last.
  static void on_toggle(gpointer data, GObject*, gboolean is_last) {
    auto* self = static_cast<PageRequest*>(data);
    if (!is_last || self->left_) return;
    self->left_ = true;
    self->channel_->abandon();
  }

  WebKitURISchemeRequest* request_;  // held by the toggle reference
  std::shared_ptr<Channel> channel_;
  bool left_ = false;
};

SoupMessageHeaders* answer_headers(const HeaderPairs& relayed) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : relayed) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  for (const auto& [name, value] : kAnswerGuardHeaders) {
    soup_message_headers_replace(headers, std::string(name).c_str(), std::string(value).c_str());
  }
  return headers;
}

// The passthrough's own failure before the service answered (a refused address, no connection):
// an answer the page can read, marked so that it is never taken for the service's own.
constexpr const char* kFailureHeader = "X-Pellix-Passthrough-Error";
constexpr const char* kFailureType = "text/plain; charset=utf-8";

void answer_failure(WebKitURISchemeRequest* request, const std::string& text) {
  const auto body = adopt(g_memory_input_stream_new_from_data(
      g_memdup2(text.data(), text.size()), static_cast<gssize>(text.size()), g_free));
  const auto response =
      adopt(webkit_uri_scheme_response_new(body.get(), static_cast<gint64>(text.size())));
  webkit_uri_scheme_response_set_status(response.get(), 502, "Bad Gateway");
  webkit_uri_scheme_response_set_content_type(response.get(), kFailureType);
  SoupMessageHeaders* headers =
      answer_headers({{"Content-Type", kFailureType}, {kFailureHeader, "1"}});
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void answer_with_stream(WebKitURISchemeRequest* request, GInputStream* stream,
                        const ServiceHead& head) {
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    as_service_stream(stream)->pacer = FeedPacer::of(view);
  }
  const auto response = adopt(webkit_uri_scheme_response_new(stream, -1));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(head.status),
                                        head.reason.empty() ? nullptr : head.reason.c_str());
  for (const auto& [name, value] : head.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), answer_headers(head.headers));
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A reference a main-loop task can carry (tasks must be copyable).
template <typename T>
std::shared_ptr<T> adopt_shared(T* object) {
  return std::shared_ptr<T>(object, [](T* o) { g_object_unref(o); });
}

// Feeds one request's answer from the passthrough's thread: the head finishes the page's request
// with a stream, the body goes into that stream's channel. The page's request is touched on the
// main thread only.
class StreamSink : public ServiceSink {
 public:
  explicit StreamSink(WebKitURISchemeRequest* request)
      : stream_(
            adopt_shared(G_INPUT_STREAM(g_object_new(pellix_service_stream_get_type(), nullptr)))),
        channel_(as_service_stream(stream_.get())->channel),
        page_(std::make_shared<PageRequest>(request, channel_)) {}
  // The last references to the page's request and the stream are let go on the main thread.
  ~StreamSink() override {
    post_to_main_loop([page = std::move(page_), stream = std::move(stream_)] {});
  }

  // Main thread: whether the page still wants the answer.
  bool page_wanted() const { return page_->get() != nullptr; }

  void head(ServiceHead head) override {
    head_sent_ = true;
    post_to_main_loop([page = page_, stream = stream_, head = std::move(head)] {
      if (auto* request = page->get()) answer_with_stream(request, stream.get(), head);
    });
  }

  Taken body(std::string_view piece) override {
    std::unique_lock lock(channel_->mutex);
    if (channel_->abandoned) return Taken::never;
    if (channel_->queued >= kPauseAtBytes) {
      channel_->waiting_for_room = true;
      return Taken::later;
    }
    const bool was_empty = channel_->pieces.empty();
    channel_->pieces.emplace_back(piece);
    channel_->queued += piece.size();
    lock.unlock();
    if (was_empty) wake();
    return Taken::yes;
  }

  bool ready() override {
    const std::lock_guard lock(channel_->mutex);
    return channel_->queued <= kResumeAtBytes;
  }

  bool wanted() override {
    const std::lock_guard lock(channel_->mutex);
    return !channel_->abandoned;
  }

  void end(std::optional<std::string> error) override {
    if (!head_sent_) {
      post_to_main_loop([page = page_, error = error.value_or("")] {
        if (auto* request = page->get()) answer_failure(request, error);
      });
      return;
    }
    {
      const std::lock_guard lock(channel_->mutex);
      channel_->ended = true;
      channel_->error = std::move(error);
    }
    wake();
  }

 private:
  void wake() {
    post_to_main_loop([channel = channel_] {
      if (channel->reader) feed_later(as_service_stream(channel->reader));
    });
  }

  std::shared_ptr<GInputStream> stream_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<PageRequest> page_;
  bool head_sent_ = false;  // the passthrough's thread only
};

// Reads the page's request body in pieces, one per main-loop turn, then starts the request. Past
// the passthrough's limit it stops reading; the request is then refused with the limit's text.
struct BodyRead {
  GObjectPtr<GInputStream> body;
  std::string read;
  ServiceRequest request;
  std::shared_ptr<StreamSink> sink;
};

void read_body_piece(std::unique_ptr<BodyRead> pending) {
  GInputStream* body = pending->body.get();
  g_input_stream_read_bytes_async(
      body, kBodyPieceBytes, kFeedPriority, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BodyRead> pending(static_cast<BodyRead*>(data));
        GError* raw = nullptr;
        const GBytesPtr piece(
            g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &raw));
        const GErrorPtr error(raw);
        if (!pending->sink->page_wanted()) return;  // nothing is sent for a page that left
        if (!piece) {
          pending->sink->end(error_texts::with_detail(
              error_texts::kConnectFailed, error ? error->message : "request body unreadable"));
          return;
        }
        gsize size = 0;
        const auto* data_bytes = static_cast<const char*>(g_bytes_get_data(piece.get(), &size));
        pending->read.append(data_bytes, size);
        if (size > 0 && pending->read.size() <= kRequestBodyLimit) {
          read_body_piece(std::move(pending));
          return;
        }
        pending->request.body = std::move(pending->read);
        start_service_request(std::move(pending->request), std::move(pending->sink));
      },
      pending.release());
}

HeaderPairs request_headers(WebKitURISchemeRequest* request) {
  HeaderPairs pairs;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return pairs;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) pairs.emplace_back(name, value);
  return pairs;
}

// Only the shell's own top-level page may use the passthrough: it alone has the key, which the
// bridge puts in every address it makes; another origin's page in the view, a frame of another
// origin, or a request carrying another origin gets nothing.
bool from_own_page(WebKitURISchemeRequest* request, const HeaderPairs& headers,
                   std::string_view key) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* shown = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!shown || !is_own_page(shown)) return false;
  if (!service_key_matches(webkit_uri_scheme_request_get_uri(request), key)) return false;
  for (const auto& [name, value] : headers) {
    if (g_ascii_strcasecmp(name.c_str(), "origin") == 0 && value != kPageOrigin) return false;
  }
  return true;
}

}  // namespace

void answer_service_request(WebKitURISchemeRequest* request, std::string_view key) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  HeaderPairs headers = request_headers(request);
  if (!from_own_page(request, headers, key)) {
    fail_scheme_request(request, G_IO_ERROR_PERMISSION_DENIED, "not found: " + uri);
    return;
  }
  ServiceRequest service{.method = webkit_uri_scheme_request_get_http_method(request),
                         .url = service_address_of(uri).value_or(""),
                         .headers = std::move(headers),
                         .body = {}};
  auto sink = std::make_shared<StreamSink>(request);
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    read_body_piece(
        std::make_unique<BodyRead>(BodyRead{adopt(body), {}, std::move(service), std::move(sink)}));
    return;
  }
  start_service_request(std::move(service), std::move(sink));
}

}  // namespace pellix
