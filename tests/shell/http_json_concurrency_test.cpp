// Calls started with start_http_json: off the caller's thread, side by side, failures reported.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "http_json.h"
#include "loopback_server.h"

namespace pellix {
namespace {

using nlohmann::json;
using testing::CapturedRequest;
using testing::LoopbackServer;
using testing::Reply;

constexpr auto kPatience = std::chrono::seconds(30);

// Collects the outcomes handed to `done`, with the thread each arrived on.
class Outcomes {
 public:
  std::function<void(HttpJsonOutcome)> sink(std::string key) {
    return [this, key](HttpJsonOutcome outcome) {
      std::lock_guard lock(mutex_);
      outcomes_.emplace(key, std::move(outcome));
      threads_.emplace(key, std::this_thread::get_id());
      arrived_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, kPatience, [&] { return outcomes_.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return outcomes_.size();
  }
  std::map<std::string, HttpJsonOutcome> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }
  std::map<std::string, std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, HttpJsonOutcome> outcomes_;
  std::map<std::string, std::thread::id> threads_;
};

// Holds every answer until `open` is called (or the patience runs out, answering 503).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Counts an arrival, then waits until the gate is open or `quorum` arrivals have happened.
  bool pass(std::size_t quorum) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_for(lock, kPatience, [&] { return open_ || arrived_ >= quorum; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;
  bool open_ = false;
};

HttpJsonArgs get(std::string url) {
  return HttpJsonArgs{"GET", std::move(url), {}, nullptr, 60000};
}

TEST(StartHttpJson, ReturnsBeforeTheAnswerAndDeliversOnAnotherThread) {
  Outcomes outcomes;
  Gate gate;
  LoopbackServer server([&](const CapturedRequest&) {
    return gate.pass(SIZE_MAX) ? Reply{.body = R"({"held":true})"} : Reply{.status = 503};
  });
  start_http_json(get(server.url("/held")), outcomes.sink("held"));
  ASSERT_TRUE(server.wait_for_requests(1, kPatience));
  // The server is still holding its answer, so the call cannot have finished: start returned
  // while the request was waiting.
  EXPECT_EQ(outcomes.count(), 0u);
  gate.open();
  ASSERT_TRUE(outcomes.wait_for(1));
  const auto outcome = outcomes.outcomes().at("held");
  ASSERT_TRUE(std::holds_alternative<HttpResult>(outcome)) << std::get<std::string>(outcome);
  EXPECT_EQ(std::get<HttpResult>(outcome).body(), json({{"held", true}}));
  EXPECT_NE(outcomes.threads().at("held"), std::this_thread::get_id());
}

TEST(StartHttpJson, ManySlowCallsAreInFlightTogether) {
  // Every answer waits until all calls have arrived: calls queued behind each other would
  // never get there and end with 503 instead.
  constexpr std::size_t kCalls = 40;
  Outcomes outcomes;
  Gate gate;
  LoopbackServer server([&](const CapturedRequest& request) {
    if (!gate.pass(kCalls)) return Reply{.status = 503};
    return Reply{.headers = {{"Content-Type", "application/json"}},
                 .body = json{{"path", request.target}}.dump()};
  });
  for (std::size_t i = 0; i < kCalls; ++i) {
    std::string path = "/call/" + std::to_string(i);
    start_http_json(get(server.url(path)), outcomes.sink(path));
  }
  ASSERT_TRUE(outcomes.wait_for(kCalls));
  for (const auto& [path, outcome] : outcomes.outcomes()) {
    ASSERT_TRUE(std::holds_alternative<HttpResult>(outcome)) << std::get<std::string>(outcome);
    const auto& result = std::get<HttpResult>(outcome);
    EXPECT_EQ(result.status, 200) << path;
    EXPECT_EQ(result.body(), json({{"path", path}}));
  }
}

// Past the pool's size calls wait for a worker; one whose limit passes while it waits fails
// without being sent, and the others go out as workers come free.
TEST(StartHttpJson, CallsBeyondThePoolWaitAndKeepTheirTimeLimit) {
  constexpr std::size_t kWaiting = 2;
  Outcomes outcomes;
  Gate gate;
  LoopbackServer server([&](const CapturedRequest&) {
    return gate.pass(SIZE_MAX) ? Reply{.body = R"({"held":true})"} : Reply{.status = 503};
  });
  for (std::size_t i = 0; i < kHttpJsonWorkers + kWaiting; ++i) {
    start_http_json(get(server.url("/held/" + std::to_string(i))),
                    outcomes.sink("held" + std::to_string(i)));
  }
  ASSERT_TRUE(server.wait_for_requests(kHttpJsonWorkers, kPatience));
  start_http_json(HttpJsonArgs{"GET", server.url("/late"), {}, nullptr, 1000},
                  outcomes.sink("late"));
  // Every worker is held at the gate, so only the waiting call's own limit can end it.
  ASSERT_TRUE(outcomes.wait_for(1));
  const auto late = outcomes.outcomes().at("late");
  ASSERT_TRUE(std::holds_alternative<std::string>(late));
  EXPECT_EQ(std::get<std::string>(late).rfind("无法连接Pellix服务: ", 0), 0u)
      << std::get<std::string>(late);
  EXPECT_EQ(server.requests().size(), kHttpJsonWorkers);

  gate.open();
  ASSERT_TRUE(outcomes.wait_for(kHttpJsonWorkers + kWaiting + 1));
  for (const auto& [key, outcome] : outcomes.outcomes()) {
    if (key == "late") continue;
    ASSERT_TRUE(std::holds_alternative<HttpResult>(outcome)) << key;
    EXPECT_EQ(std::get<HttpResult>(outcome).status, 200) << key;
  }
  for (const auto& request : server.requests()) EXPECT_NE(request.target, "/late");
}

TEST(StartHttpJson, ReportsEveryKindOfOutcome) {
  Outcomes outcomes;
  LoopbackServer server([](const CapturedRequest&) { return Reply{.status = 404}; });
  start_http_json(get(server.url("/missing")), outcomes.sink("result"));
  start_http_json(get("https://127.0.0.1:" + std::to_string(server.port()) + "/"),
                  outcomes.sink("refused"));
  // A JSON text holding bytes that are not UTF-8 cannot be serialised: the failure escapes the
  // request and is reported as the worker's own.
  start_http_json(HttpJsonArgs{"POST", server.url("/bad-body"), {}, "\xFF\xFE", 1000},
                  outcomes.sink("thrown"));
  ASSERT_TRUE(outcomes.wait_for(3));
  auto all = outcomes.outcomes();
  ASSERT_TRUE(std::holds_alternative<HttpResult>(all.at("result")));
  EXPECT_FALSE(std::get<HttpResult>(all.at("result")).ok);
  EXPECT_EQ(std::get<std::string>(all.at("refused")), "仅允许访问本机或局域网Pellix服务");
  ASSERT_TRUE(std::holds_alternative<std::string>(all.at("thrown")));
  const auto& thrown = std::get<std::string>(all.at("thrown"));
  EXPECT_EQ(thrown.rfind("请求执行异常: ", 0), 0u) << thrown;
  EXPECT_NE(thrown.find("UTF-8"), std::string::npos) << thrown;
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace pellix
