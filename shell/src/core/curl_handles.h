#pragma once
// Owning handles for libcurl's easy handle and header list, the request they make up together,
// and the texts of a failed set-up or transfer. Include this instead of <curl/curl.h>, and only
// from .cpp files: headers keep curl's types out.

#include <curl/curl.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "curl_request.h"
#include "error_texts.h"
#include "host_rule.h"

namespace pellix {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// What open_curl_request (curl_request.h) sets up; the caller adds its own options to `easy`.
struct CurlRequest {
  UrlHandle url;
  HeaderList headers;
  HeaderList resolve;
  EasyHandle easy;  // after what it points to, so it is cleaned up first
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
};

// The page's text for the first option libcurl refused, or nothing when it took them all.
inline std::optional<std::string> setup_failure(std::initializer_list<CURLcode> codes) {
  for (CURLcode code : codes) {
    if (code != CURLE_OK)
      return error_texts::with_detail(error_texts::kBuildFailed, curl_easy_strerror(code));
  }
  return std::nullopt;
}

// libcurl's text for the code, and its error buffer's detail where that says more.
inline std::string failure_detail(CURLcode code, const char* error_buffer) {
  std::string detail = curl_easy_strerror(code);
  std::string_view extra(error_buffer);
  while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) extra.remove_suffix(1);
  if (!extra.empty() && extra != detail) detail += ": " + std::string(extra);
  return detail;
}

}  // namespace pellix
