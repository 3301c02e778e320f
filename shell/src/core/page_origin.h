// Where the shell's own pages live: every rule about addresses (navigation, the page scheme, the
// service passthrough) starts from this origin.
#pragma once

#include <string_view>

namespace pellix {

inline constexpr std::string_view kPageScheme = "pellix";
inline constexpr std::string_view kPageOrigin = "pellix://localhost";

}  // namespace pellix
