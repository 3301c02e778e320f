/*
 * Tasks wait in one arrival-order queue under one mutex. Workers take entries from the front,
 * while a single watcher thread removes overdue ones from any position. Whichever thread removes
 * an entry under the lock also runs it, so an entry gets either its run or its expire. The threads
 * are detached and share ownership of the state, so the pool object can go first.
 */
#include "worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace pellix {

struct WorkerPool::State {
  struct Waiting {
    Clock::time_point deadline;
    Task run;
    Task expire;
  };

  explicit State(std::size_t size) : size(size) {}

  const std::size_t size;
  std::mutex mutex;
  std::condition_variable work_arrived;
  std::condition_variable queue_changed;
  std::deque<Waiting> queue;
  std::size_t threads = 0;
  // Workers inside the wait, including one already notified that has not yet retaken the mutex.
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

using State = std::shared_ptr<WorkerPool::State>;

void run_guarded(const WorkerPool::Task& task) {
  try {
    task();
  } catch (...) {
    // A task reports its own failures; one that escapes must not take the worker down.
  }
}

// Takes the next task, expiring it instead when its deadline has passed.
void work(const State& state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    ++state->idle;
    state->work_arrived.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    --state->idle;
    // The wait ends with an empty queue only when stopping is set, so workers drain what is queued
    // before they leave.
    if (state->queue.empty()) break;
    auto next = std::move(state->queue.front());
    state->queue.pop_front();
    state->queue_changed.notify_all();
    lock.unlock();
    // Runs unlocked, so a task may itself call submit. A deadline equal to now counts as passed,
    // as in watch.
    run_guarded(WorkerPool::Clock::now() < next.deadline ? next.run : next.expire);
    lock.lock();
  }
  --state->threads;
}

// Expires waiting tasks at their deadlines, while every worker may be busy.
void watch(const State& state) {
  std::unique_lock lock(state->mutex);
  while (!state->stopping) {
    const auto now = WorkerPool::Clock::now();
    auto overdue = std::find_if(state->queue.begin(), state->queue.end(),
                                [&](const auto& waiting) { return waiting.deadline <= now; });
    if (overdue != state->queue.end()) {
      auto expired = std::move(*overdue);
      state->queue.erase(overdue);
      lock.unlock();
      run_guarded(expired.expire);
      lock.lock();
      continue;
    }
    auto earliest =
        std::min_element(state->queue.begin(), state->queue.end(),
                         [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
    if (earliest == state->queue.end()) {
      state->queue_changed.wait(lock);
    } else {
      state->queue_changed.wait_until(lock, earliest->deadline);
    }
  }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t size) : state_(std::make_shared<State>(size)) {
  std::thread([state = state_] { watch(state); }).detach();
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->work_arrived.notify_all();
  state_->queue_changed.notify_all();
}

void WorkerPool::submit(Clock::time_point deadline, Task run, Task expire) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back({deadline, std::move(run), std::move(expire)});
  state_->queue_changed.notify_all();
  // The queue already counts the new entry. With one idle worker and two entries, that worker is
  // spoken for, so another thread starts if the size allows.
  if (state_->idle >= state_->queue.size() || state_->threads >= state_->size) {
    state_->work_arrived.notify_one();
    return;
  }
  try {
    std::thread([state = state_] { work(state); }).detach();
    ++state_->threads;
  } catch (const std::system_error&) {
    // With other workers alive the entry stays queued for them; with none, it is still the last
    // one, as the mutex was held throughout.
    if (state_->threads == 0) {
      state_->queue.pop_back();
      throw;
    }
  }
  state_->work_arrived.notify_one();
}

}  // namespace pellix
