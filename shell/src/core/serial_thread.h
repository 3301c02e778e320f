// One thread of its own that runs tasks one after another, in the order they were handed over:
// for work that must never overlap itself and may wait on the disk.
#pragma once

#include <functional>
#include <memory>

namespace pellix {

class SerialThread {
 public:
  using Task = std::function<void()>;
  // Runs after each task, told whether another task is already waiting: upkeep that no task
  // should wait for runs when none does.
  using AfterTask = std::function<void(bool more_waiting)>;

  // Starts the thread; throws std::system_error when it cannot be created.
  explicit SerialThread(AfterTask after_task = nullptr);
  // Lets the tasks already handed over finish, then ends the thread.
  ~SerialThread();
  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

  // Queues a task; a task that throws ends only itself.
  void post(Task task);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace pellix
