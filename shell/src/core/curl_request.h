// Every request the shell sends with libcurl, the proxy command's and the passthrough's alike, is
// set up here under one set of rules: plain http to an address the host rule allows, "localhost"
// always 127.0.0.1, the given headers and no "Expect: 100-continue" wait, no proxy from the
// environment, no redirect followed. Callers add only what is their own: method and body, time
// limits, callbacks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "header_rule.h"

namespace pellix {

// The easy handle with everything it points to (the judged URL, header lines, pinned address,
// error buffer), freed together and never moved while libcurl uses it. Defined in curl_handles.h,
// for the .cpp files that drive libcurl.
struct CurlRequest;

// A request for `url` that sends `headers` in their order (an empty value as an empty value), and
// none of libcurl's own headers named in `withheld` nor its "Expect"; or the error text the page
// receives: the host rule's refusal, a header that could split the request, or libcurl refusing
// the set-up.
std::variant<std::unique_ptr<CurlRequest>, std::string> open_curl_request(
    const std::string& url, const HeaderPairs& headers,
    const std::vector<std::string_view>& withheld = {});

}  // namespace pellix
