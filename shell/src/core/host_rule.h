// Which URLs the proxy command may reach: plain http to this computer or a local-network block.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// libcurl's parsed URL (CURLU), kept opaque here: curl stays inside the .cpp files.
struct Curl_URL;

namespace pellix {

struct UrlDeleter {
  void operator()(Curl_URL* handle) const;
};
using UrlHandle = std::unique_ptr<Curl_URL, UrlDeleter>;

// A URL that passed the rule, parsed once by libcurl; the request is driven by this same handle
// so that the host judged is the host connected to.
struct AllowedUrl {
  UrlHandle url;
  std::string host;  // canonical: "localhost" or a dotted IPv4 address
  std::uint16_t port = 80;
  bool is_localhost = false;
};

// Passes scheme http with the host "localhost" (any letter case) or an IPv4 address in
// 127.0.0.0/8, 10.0.0.0/8, 172.0.0.0/8 or 192.168.0.0/16, any port. Numeric hosts are judged by
// the address they denote, in every spelling a resolver accepts, and written back in dotted
// form. Everything else, text that is not a URL or holds a control character (a NUL among them)
// included, gives nothing.
std::optional<AllowedUrl> judge_url(const std::string& url);

// The IPv4 address a host text denotes ("127.1", "0x7f.0.0.1", "2130706433", "017700000001"
// and dotted quads), or nothing when the text is not a numeric address.
std::optional<std::uint32_t> numeric_ipv4(std::string_view host);

bool address_allowed(std::uint32_t address);

}  // namespace pellix
