// Keys that only the shell's own top-level page holds: the bridge script is given them when it
// is injected, and the shell answers only what carries them. A frame of another origin inside the
// page (a sandboxed one among them) cannot read them, so it cannot use the bridge or the
// passthrough even though the web view lets every frame post to the bridge's handlers.
#pragma once

#include <string>
#include <string_view>

namespace pellix {

// 128 bits from the system's random source, as 32 lower-case hex digits; throws
// std::runtime_error when no random source can be opened.
std::string new_access_key();

// Compares in a time that does not depend on where the texts differ.
bool same_key(std::string_view given, std::string_view key);

}  // namespace pellix
