// Answers the reserved service path of the page scheme: the service's answer reaches the page as a
// stream that is fed from the passthrough's worker while the page reads it.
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

#include "error_texts.h"
#include "navigation.h"
#include "service_passthrough.h"
#include "shell.h"

namespace pellix {
namespace {

// How far the service may run ahead of the page's reading; past it the worker waits and the rest
// stays in the network buffers.
constexpr std::size_t kReadAheadBytes = std::size_t{1} << 20;

// The answer's body on its way from the worker to the page's stream.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> pieces;
  std::size_t queued = 0;
  bool ended = false;
  std::optional<std::string> error;
  bool abandoned = false;          // the page no longer reads: the worker stops
  GInputStream* reader = nullptr;  // main thread only; cleared when the stream goes

  void abandon() {
    const std::lock_guard lock(mutex);
    abandoned = true;
    changed.notify_all();
  }
};

}  // namespace
}  // namespace pellix

extern "C" {

struct PellixServiceStream {
  GInputStream parent_instance;
  std::shared_ptr<pellix::Channel> channel;  // built in init, destroyed in finalize
  GTask* pending;                            // a read waiting for the next piece
  void* buffer;
  gsize count;
  gulong cancel_handler;  // the pending read's cancellation watch, 0 when none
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
// `error` set at a failed end, or nothing when the read has to wait.
std::optional<gssize> take(Channel& channel, void* buffer, gsize count, GError** error) {
  const std::lock_guard lock(channel.mutex);
  if (!channel.pieces.empty()) {
    std::string& front = channel.pieces.front();
    const gsize n = std::min<gsize>(count, front.size());
    std::memcpy(buffer, front.data(), n);
    front.erase(0, n);
    if (front.empty()) channel.pieces.pop_front();
    channel.queued -= n;
    channel.changed.notify_all();
    return static_cast<gssize>(n);
  }
  if (!channel.ended) return std::nullopt;
  if (!channel.error) return 0;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, channel.error->c_str());
  return -1;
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

void complete_pending(PellixServiceStream* stream) {
  if (!stream->pending) return;
  GError* error = nullptr;
  const auto taken = take(*stream->channel, stream->buffer, stream->count, &error);
  if (!taken) return;
  GTask* task = release_pending(stream);
  if (*taken < 0) {
    g_task_return_error(task, error);
  } else {
    g_task_return_int(task, *taken);
  }
  g_object_unref(task);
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
  complete_pending(stream);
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
  std::destroy_at(&stream->channel);  // the worker may still hold the channel itself
  G_OBJECT_CLASS(pellix_service_stream_parent_class)->finalize(object);
}

}  // namespace
}  // namespace pellix

extern "C" {

static void pellix_service_stream_init(PellixServiceStream* stream) {
  std::construct_at(&stream->channel, std::make_shared<pellix::Channel>());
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

// A reference a main-loop task can carry (tasks must be copyable).
template <typename T>
std::shared_ptr<T> adopt_shared(T* object) {
  return std::shared_ptr<T>(object, [](T* o) { g_object_unref(o); });
}

template <typename T>
std::shared_ptr<T> shared_ref(T* object) {
  g_object_ref(object);
  return adopt_shared(object);
}

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  const GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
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
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", kFailureType);
  soup_message_headers_append(headers, kFailureHeader, "1");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Feeds one request's answer from the worker: the head finishes the page's request with a stream,
// the body goes into that stream's channel. The scheme request is touched on the main thread only.
class StreamSink : public ServiceSink {
 public:
  explicit StreamSink(WebKitURISchemeRequest* request)
      : request_(shared_ref(request)),
        stream_(
            adopt_shared(G_INPUT_STREAM(g_object_new(pellix_service_stream_get_type(), nullptr)))),
        channel_(as_service_stream(stream_.get())->channel) {}
  // The last references to the scheme request and the stream are let go on the main thread.
  ~StreamSink() override {
    post_to_main_loop([request = std::move(request_), stream = std::move(stream_)] {});
  }

  void head(ServiceHead head) override {
    head_sent_ = true;
    post_to_main_loop([request = request_, stream = stream_, head = std::move(head)] {
      answer_with_stream(request.get(), stream.get(), head);
    });
  }

  bool body(std::string_view piece) override {
    std::unique_lock lock(channel_->mutex);
    channel_->changed.wait(
        lock, [this] { return channel_->abandoned || channel_->queued < kReadAheadBytes; });
    if (channel_->abandoned) return false;
    const bool was_empty = channel_->pieces.empty();
    channel_->pieces.emplace_back(piece);
    channel_->queued += piece.size();
    lock.unlock();
    if (was_empty) wake();
    return true;
  }

  bool wanted() override {
    const std::lock_guard lock(channel_->mutex);
    return !channel_->abandoned;
  }

  void end(std::optional<std::string> error) override {
    if (!head_sent_) {
      post_to_main_loop([request = request_, error = error.value_or("")] {
        answer_failure(request.get(), error);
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
  static void answer_with_stream(WebKitURISchemeRequest* request, GInputStream* stream,
                                 const ServiceHead& head) {
    const auto response = adopt(webkit_uri_scheme_response_new(stream, -1));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(head.status),
                                          head.reason.empty() ? nullptr : head.reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : head.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
        webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
      }
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  void wake() {
    post_to_main_loop([channel = channel_] {
      if (channel->reader) complete_pending(as_service_stream(channel->reader));
    });
  }

  std::shared_ptr<WebKitURISchemeRequest> request_;
  std::shared_ptr<GInputStream> stream_;
  std::shared_ptr<Channel> channel_;
  bool head_sent_ = false;
};

std::string request_body(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return {};
  const auto owned = adopt(body);
  std::string text;
  char buffer[16384];
  gssize n = 0;
  while ((n = g_input_stream_read(owned.get(), buffer, sizeof buffer, nullptr, nullptr)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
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

// Only the shell's own pages may use the passthrough: another origin's page in the view, or a
// request carrying another origin, gets nothing.
bool from_own_page(WebKitURISchemeRequest* request, const HeaderPairs& headers) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* shown = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!shown || !is_own_page(shown)) return false;
  for (const auto& [name, value] : headers) {
    if (g_ascii_strcasecmp(name.c_str(), "origin") == 0 && value != kPageOrigin) return false;
  }
  return true;
}

}  // namespace

void answer_service_request(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  HeaderPairs headers = request_headers(request);
  if (!from_own_page(request, headers)) {
    fail(request, G_IO_ERROR_PERMISSION_DENIED, "not found: " + uri);
    return;
  }
  const auto address = service_address_of(uri);
  ServiceRequest service{.method = webkit_uri_scheme_request_get_http_method(request),
                         .url = address.value_or(""),
                         .headers = std::move(headers),
                         .body = request_body(request)};
  start_service_request(std::move(service), std::make_shared<StreamSink>(request));
}

}  // namespace pellix
