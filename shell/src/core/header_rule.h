// Which request headers may be sent to a service: ones that cannot split the request.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellix {

// Headers as name and value, in the order they are sent or arrived.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Why a header cannot be sent (a name that is not an HTTP token, or a value with a control
// character other than tab), or nothing when it can.
std::optional<std::string> header_fault(const std::string& name, const std::string& value);

}  // namespace pellix
