#include "service_headers.h"

#include <algorithm>
#include <initializer_list>

#include "ascii.h"

namespace pellix {

namespace {

bool listed(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [name](std::string_view n) { return ascii_iequals(name, n); });
}

// Headers that belong to one connection, or that libcurl sets itself.
bool is_connection_header(std::string_view name) {
  return listed(
      name, {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer",
             "upgrade", "host", "expect", "content-length", "accept-encoding", "content-encoding"});
}

// Headers the web view adds by itself, which tell an image load from a document load.
bool is_web_view_header(std::string_view name) {
  return listed(name, {"accept", "origin", "referer", "upgrade-insecure-requests"});
}

}  // namespace

bool relayed_answer_header(std::string_view name) {
  return listed(name,
                {"content-type", "content-length", "content-encoding", "content-language", "etag",
                 "last-modified", "cache-control", "expires", "accept-ranges", "content-range"});
}

HeaderPairs sent_request_headers(const HeaderPairs& page_headers) {
  HeaderPairs sent;
  for (const auto& header : page_headers) {
    if (!is_connection_header(header.first) && !is_web_view_header(header.first)) {
      sent.push_back(header);
    }
  }
  return sent;
}

}  // namespace pellix
