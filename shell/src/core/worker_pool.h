// A bounded pool of threads for blocking work. Threads start when work arrives, up to the
// pool's size; past that, work waits its turn in arrival order. Work that is still waiting when
// its deadline passes is expired at that moment rather than run late.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace pellix {

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  // Starts the deadline watcher; throws std::system_error when no thread can be created.
  explicit WorkerPool(std::size_t size);
  // Threads still busy finish their task and end on their own; nothing waits for them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `run` on a worker, or `expire` (on the watcher or a worker) when the deadline passes
  // first. Exactly one of them runs. Throws std::system_error, with nothing queued, when the
  // pool has no thread and cannot create one.
  void submit(Clock::time_point deadline, Task run, Task expire);

  // Shared with the pool's threads, which may outlive the pool object.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellix
