// A damaged file is never deleted: it is renamed, with its companion files, to a name of its own
// in the same folder, where the user can still find it.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace pellix {

// Renames `file` to <stem>.damaged-YYYYMMDD-HHMMSS<extension> (local time of `when`; -2, -3...
// after the time while that name is taken by the file or any of its companions), and each
// companion (the file's name followed by one of `companion_suffixes`) that exists beside it the
// same way. Returns the new file name, without its folder. Throws
// std::filesystem::filesystem_error when a file cannot be renamed.
std::string set_aside(const std::filesystem::path& file,
                      std::span<const std::string_view> companion_suffixes,
                      std::chrono::system_clock::time_point when);

}  // namespace pellix
