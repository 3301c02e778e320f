#include "serial_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellix {
namespace {

// What ran on the thread, in order.
class Events {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The step after each task learns whether another one waits, so upkeep can wait for a quiet
// moment: tasks handed over while one runs are run first. A task that throws ends only itself.
TEST(SerialThread, TellsTheStepAfterEachTaskWhetherAnotherWaits) {
  Events events;
  std::promise<void> release;
  {
    SerialThread thread([&](bool more_waiting) { events.add(more_waiting ? "waiting" : "idle"); });
    thread.post([&, held = release.get_future().share()] {
      held.wait();
      events.add("first");
    });
    thread.post([&] {
      events.add("second");
      throw std::runtime_error("second failed");
    });
    thread.post([&] { events.add("third"); });
    release.set_value();
  }
  EXPECT_EQ(events.all(),
            (std::vector<std::string>{"first", "waiting", "second", "waiting", "third", "idle"}));
}

}  // namespace
}  // namespace pellix
