// Which headers cross the passthrough: the page's request headers sent on to a service, a
// service's answer headers relayed to the page, and those every answer on the reserved path
// carries.
#pragma once

#include <string_view>
#include <utility>

#include "header_rule.h"

namespace pellix {

// Headers every answer on the reserved path carries, the shell's own failures included: should
// one ever be shown as a document, it runs no script and is never sniffed into another type.
inline constexpr std::pair<std::string_view, std::string_view> kAnswerGuardHeaders[] = {
    {"Content-Security-Policy", "sandbox"},
    {"X-Content-Type-Options", "nosniff"},
};

// The answer headers the page gets: content type, length and encoding, cache validators and
// range headers. Everything else stays behind: cookies, security policies, refreshes, links,
// redirects (the web view would follow them past the passthrough) and the shell's own failure
// marker among them.
bool relayed_answer_header(std::string_view name);

// The request headers sent on: the page's own, less those that belong to one connection and
// those the web view adds to tell its kinds of load apart (Accept, Origin, Referer).
HeaderPairs sent_request_headers(const HeaderPairs& page_headers);

}  // namespace pellix
