/*
 * Runs a caller's function on a thread with its own stack size and turns thread errors and
 * exceptions into a returned failure. The job record sits on the caller's stack and needs no lock:
 * it is filled before the thread starts and read only after the join. A separate helper words the
 * start failure line.
 */
#include "startup.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>

namespace pellix {
namespace {

struct StartupJob {
  const std::function<AppConfig()>& build;
  std::optional<AppConfig> config;
  std::string error;
};

void* run_job(void* data) {
  auto* job = static_cast<StartupJob*>(data);
  pthread_setname_np(pthread_self(), kStartupThreadName);
  // An exception leaving the thread's start function would terminate the process, so its text is
  // stored instead.
  try {
    job->config = job->build();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

struct AttrDestroy {
  void operator()(pthread_attr_t* attr) const { pthread_attr_destroy(attr); }
};

}  // namespace

std::variant<AppConfig, StartupFailure> build_on_startup_thread(
    const std::function<AppConfig()>& build) {
  // pthread calls return their error code rather than setting errno.
  const auto thread_failure = [](int code) {
    return StartupFailure{std::string("unable to create thread with 8MiB stack: ") +
                          std::strerror(code)};
  };
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return thread_failure(rc);
  std::unique_ptr<pthread_attr_t, AttrDestroy> attr_guard(&attr);
  if (int rc = pthread_attr_setstacksize(&attr, kStartupStackBytes)) return thread_failure(rc);

  StartupJob job{build, std::nullopt, {}};
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attr, run_job, &job)) return thread_failure(rc);
  // The thread uses `job` and `build` by reference, so this frame must outlive it.
  pthread_join(thread, nullptr);
  if (!job.config) return StartupFailure{"building the configuration failed: " + job.error};
  return std::move(*job.config);
}

std::string app_start_failure(std::string_view reason) {
  return "Pellix Agent 工具启动失败: " + std::string(reason);
}

}  // namespace pellix
