// Stands in for the window's main loop in command tests: tasks posted from any thread run on the
// test's thread, and one call's answer is recorded with the thread it came on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "commands.h"

namespace pellix::testing {

class MainLoop {
 public:
  MainLoopPost poster() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      changed_.notify_all();
    };
  }

  // Runs posted tasks until `done` holds; false if nothing arrives for ten seconds.
  bool run_until(const std::function<bool()>& done) {
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !tasks_.empty(); })) {
        return false;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
};

// Records the one answer of a call and the thread it came on. (testing::Reply is the loopback
// server's scripted answer; a command's reply is pellix::Reply.)
struct Answer {
  int count = 0;
  std::optional<CommandOutcome> outcome;
  std::thread::id thread;

  ::pellix::Reply reply() {
    return [this](CommandOutcome o) {
      ++count;
      outcome = std::move(o);
      thread = std::this_thread::get_id();
    };
  }
  bool done() const { return count > 0; }
  bool rejected() const { return std::holds_alternative<std::string>(*outcome); }
  std::string error() const { return std::get<std::string>(*outcome); }
  nlohmann::json result() const { return nlohmann::json::parse(std::get<JsonText>(*outcome).text); }
};

}  // namespace pellix::testing
