// Start-up: the configuration record is built on a thread of its own with a large stack.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include "config.h"

namespace pellix {

inline constexpr std::size_t kStartupStackBytes = 8 * 1024 * 1024;
inline constexpr const char* kStartupThreadName = "pellix-startup";
inline constexpr int kStartupFailureStatus = 101;

struct StartupFailure {
  std::string message;  // one line for standard error
};

// Runs `build` on the start-up thread and waits for it. A failure carries the line the process
// prints before it ends with kStartupFailureStatus.
std::variant<AppConfig, StartupFailure> build_on_startup_thread(
    const std::function<AppConfig()>& build);

std::string app_start_failure(std::string_view reason);

}  // namespace pellix
