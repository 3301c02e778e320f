// How the passthrough reads a service's answer head, one line at a time as libcurl hands it over.
#pragma once

#include <string_view>

#include "service_passthrough.h"

namespace pellix {

// The text without the blanks (space, tab, CR, LF) around it.
std::string_view trimmed(std::string_view text);

// Reads one line of an answer head into `head`. A status line starts the head afresh, so interim
// 1xx heads are dropped; folded continuation lines and invalid names are dropped with their
// value. True for the blank line that ends a head.
bool read_head_line(std::string_view line, ServiceHead& head);

}  // namespace pellix
