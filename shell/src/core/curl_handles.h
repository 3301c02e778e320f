#pragma once
// Owning handles for libcurl's easy handle and header list, and the text of a failed transfer.
// Include this instead of <curl/curl.h>, and only from .cpp files: headers keep curl's types out.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace pellix {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's text for the code, and its error buffer's detail where that says more.
inline std::string failure_detail(CURLcode code, const char* error_buffer) {
  std::string detail = curl_easy_strerror(code);
  std::string_view extra(error_buffer);
  while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) extra.remove_suffix(1);
  if (!extra.empty() && extra != detail) detail += ": " + std::string(extra);
  return detail;
}

}  // namespace pellix
