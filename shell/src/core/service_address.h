// Service addresses as the page writes them: a request to a service is a page address on the
// reserved path of the shell's origin, under the passthrough key, with the service address
// encoded in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellix {

// The address a page uses for a service address: the reserved path, the passthrough key, then the
// service address encoded as one path segment (encodeURIComponent), so that nothing on the way
// normalises it. This is the prefix before the encoded address.
std::string service_path_prefix(std::string_view key);

// True when the page address is on the reserved path under this key.
bool service_key_matches(std::string_view page_uri, std::string_view key);

// The service address named by a page address on the reserved path (percent-decoded), or nothing
// when the address is not on that path, its encoding is broken, or the decoded address holds a
// control character.
std::optional<std::string> service_address_of(std::string_view page_uri);

}  // namespace pellix
