// Where the shell's own pages live: every rule about addresses (navigation, the page scheme, the
// service passthrough) starts from this origin.
#pragma once

#include <string_view>

namespace pellix {

inline constexpr std::string_view kPageScheme = "pellix";
inline constexpr std::string_view kPageOrigin = "pellix://localhost";

// The passthrough's reserved path on that origin. What is there comes from a service, so it is
// never one of the shell's pages and never shown as a document.
inline constexpr std::string_view kServicePath = "/_service/";

// True when the address is on the reserved path, whatever follows it.
constexpr bool is_service_path(std::string_view uri) {
  return uri.starts_with(kPageOrigin) && uri.substr(kPageOrigin.size()).starts_with(kServicePath);
}

}  // namespace pellix
