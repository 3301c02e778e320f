#pragma once
// Owning handles for libcurl's easy handle and header list. Include this instead of
// <curl/curl.h>, and only from .cpp files: headers keep curl's types out.

#include <curl/curl.h>

#include <memory>

namespace pellix {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace pellix
