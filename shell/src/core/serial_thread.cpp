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
  std::thread thread;  // last: started once the rest is ready
};

namespace {

void run_in_order(SerialThread::State& state) {
  std::unique_lock lock(state.mutex);
  while (true) {
    state.arrived.wait(lock, [&] { return state.stopping || !state.queue.empty(); });
    if (state.queue.empty()) return;
    auto task = std::move(state.queue.front());
    state.queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task answers its own failures; one that escapes must not end the thread.
    }
    task = nullptr;  // what the task held goes before the next one starts
    lock.lock();
  }
}

}  // namespace

SerialThread::SerialThread() : state_(std::make_unique<State>()) {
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
