#include "serial_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace pellix {

struct SerialThread::State {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Task> queue;
  bool stopping = false;
  AfterTask after_task;
  std::thread thread;  // last: started once the rest is ready
};

namespace {

// Neither a task nor the upkeep after it may end the thread: each answers its own failures.
template <typename Work>
void contained(Work&& work) {
  try {
    work();
  } catch (...) {
  }
}

void run_in_order(SerialThread::State& state) {
  std::unique_lock lock(state.mutex);
  while (true) {
    state.arrived.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
    if (state.queue.empty()) return;
    auto task = std::move(state.queue.front());
    state.queue.pop_front();
    lock.unlock();
    contained(task);
    task = nullptr;  // what the task held goes before the next one starts
    lock.lock();
    if (state.after_task) {
      const bool more_waiting = !state.queue.empty();
      lock.unlock();
      contained([&] { state.after_task(more_waiting); });
      lock.lock();
    }
  }
}

}  // namespace

SerialThread::SerialThread(AfterTask after_task) : state_(std::make_unique<State>()) {
  state_->after_task = std::move(after_task);
  state_->thread = std::thread([state = state_.get()] { run_in_order(*state); });
}

SerialThread::~SerialThread() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->arrived.notify_one();
  state_->thread.join();
}

void SerialThread::post(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(task));
  }
  state_->arrived.notify_one();
}

}  // namespace pellix
