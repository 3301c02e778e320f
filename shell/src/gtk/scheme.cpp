// The page scheme: the shell's own pages, answered from the embedded page table; the reserved
// service path is handed to the passthrough (service_scheme.cpp).
#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "navigation.h"
#include "page_origin.h"
#include "shell.h"

namespace pellix {
namespace {

struct SoupHeadersUnref {
  void operator()(SoupMessageHeaders* headers) const { soup_message_headers_unref(headers); }
};

// One copy lives as long as the scheme's registration and is shared by its requests;
// on_page_request only reads it.
struct SchemeData {
  PageTable pages;
  std::string passthrough_key;
};

// Pages are answered on the main thread, straight from the table.
void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& scheme = *static_cast<const SchemeData*>(data);
  const PageTable& pages = scheme.pages;
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // The reserved path is the service passthrough's alone; it never falls back to a page.
  if (is_service_path(uri)) {
    answer_service_request(request, scheme.passthrough_key);
    return;
  }
  // The bare origin, without a trailing slash, is let through explicitly.
  if (!is_own_page(uri) && uri != kPageOrigin) {
    fail_scheme_request(request, G_IO_ERROR_NOT_FOUND, "not found: " + uri);
    return;
  }
  // Unescaping gives null for a malformed escape such as %zz, or for an escaped NUL; both then end
  // as not found instead of reaching the table.
  const GCharPtr path(g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
  const PageEntry* entry = path ? resolve_page(pages, path.get()) : nullptr;
  if (!entry) {
    fail_scheme_request(request, G_IO_ERROR_NOT_FOUND, "not found: " + uri);
    return;
  }
  auto bytes = decompress_page(*entry);
  if (!bytes) {
    fail_scheme_request(request, G_IO_ERROR_INVALID_DATA,
                        "damaged page: " + std::string(entry->key));
    return;
  }
  // g_bytes_new copies the page, so the stream stays readable after this function returns and
  // `bytes` is gone; WebKit may still be reading it then.
  const GBytesPtr body(g_bytes_new(bytes->data(), bytes->size()));
  const auto stream = adopt(g_memory_input_stream_new_from_bytes(body.get()));
  const auto response =
      adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes->size())));
  const std::string type = content_type_header(entry->key);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  std::unique_ptr<SoupMessageHeaders, SoupHeadersUnref> headers(
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(headers.get(), "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // takes it
  // The request keeps its own reference to the response, so the local handles can drop theirs on
  // return.
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// The message can contain the requested address, percent signs included, so it goes in as a
// literal and not as a format. The error is freed on return, since WebKit does not take ownership
// of it.
void fail_scheme_request(WebKitURISchemeRequest* request, GIOErrorEnum code,
                         const std::string& message) {
  const GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void register_page_scheme(WebKitWebContext* context, PageTable pages, std::string passthrough_key) {
  auto data = std::make_unique<SchemeData>(SchemeData{pages, std::move(passthrough_key)});
  // Ownership of the data passes to the context here as a raw pointer; the last argument deletes
  // it when the context drops the registration.
  webkit_web_context_register_uri_scheme(
      context, std::string(kPageScheme).c_str(), on_page_request, data.release(),
      +[](gpointer data) { std::unique_ptr<SchemeData>(static_cast<SchemeData*>(data)); });
}

}  // namespace pellix
