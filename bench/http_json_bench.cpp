// Figures for the proxy command on loopback: many slow calls in flight at once, and the cost of
// one small call through the command compared with libcurl's easy interface used directly.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_json.h"
#include "loopback_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using pellix::testing::CapturedRequest;
using pellix::testing::LoopbackServer;
using pellix::testing::Reply;

constexpr auto kSlowAnswer = std::chrono::milliseconds(500);
constexpr int kInFlight = 64;
constexpr int kBatches = 5;
constexpr int kRoundTrips = 400;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

pellix::HttpJsonArgs get(const std::string& url) { return {"GET", url, {}, nullptr, 30000}; }

bool succeeded(const pellix::HttpJsonOutcome& outcome) {
  auto* result = std::get_if<pellix::HttpResult>(&outcome);
  return result && result->ok;
}

double one_slow_call(const std::string& url) {
  auto start = Clock::now();
  if (!succeeded(pellix::perform_http_json(get(url)))) std::fprintf(stderr, "slow call failed\n");
  return ms_since(start);
}

double many_slow_calls(const std::string& url) {
  std::mutex mutex;
  std::condition_variable finished;
  int done = 0, failed = 0;
  auto start = Clock::now();
  for (int i = 0; i < kInFlight; ++i) {
    pellix::start_http_json(get(url), [&](pellix::HttpJsonOutcome outcome) {
      std::lock_guard lock(mutex);
      ++done;
      failed += !succeeded(outcome);
      finished.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done == kInFlight; });
  double took = ms_since(start);
  if (failed) std::fprintf(stderr, "%d of %d calls failed\n", failed, kInFlight);
  return took;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The same exchange with the bare easy interface: a fresh handle, the URL, a body buffer.
double direct_round_trip(const std::string& url) {
  auto start = Clock::now();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::string body;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(easy.get()) != CURLE_OK) std::fprintf(stderr, "direct call failed\n");
  return ms_since(start);
}

// The peer figure: the same calls on bare threads with bare libcurl, so that what the machine
// and the server cost shows apart from what the command adds.
double many_direct_calls(const std::string& url) {
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kInFlight; ++i) threads.emplace_back([&] { direct_round_trip(url); });
  for (auto& thread : threads) thread.join();
  return ms_since(start);
}

double command_round_trip(const std::string& url) {
  auto start = Clock::now();
  if (!succeeded(pellix::perform_http_json(get(url)))) std::fprintf(stderr, "call failed\n");
  return ms_since(start);
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  LoopbackServer server([](const CapturedRequest& request) {
    Reply reply{.headers = {{"Content-Type", "application/json"}}, .body = R"({"ok":true})"};
    if (request.target == "/slow") reply.head_delay = kSlowAnswer;
    return reply;
  });
  const std::string slow = server.url("/slow"), small = server.url("/small");

  std::vector<double> singles;
  for (int i = 0; i < 3; ++i) singles.push_back(one_slow_call(slow));
  double single = median(singles);
  std::vector<double> together_runs, peer_runs;
  for (int i = 0; i < kBatches; ++i) {
    together_runs.push_back(many_slow_calls(slow));
    peer_runs.push_back(many_direct_calls(slow));
  }
  double together = median(together_runs), peer = median(peer_runs);
  std::printf("slow endpoint answers after %lld ms\n", static_cast<long long>(kSlowAnswer.count()));
  std::printf("one call:                 %8.1f ms (median of %zu)\n", single, singles.size());
  std::printf("%d calls in flight:       %8.1f ms wall time (median of %d batches)\n", kInFlight,
              together, kBatches);
  std::printf("ratio to one call:        %8.2fx\n", together / single);
  std::printf("peer, %d bare libcurl calls on %d threads: %.1f ms wall time (%.2fx)\n", kInFlight,
              kInFlight, peer, peer / single);

  for (int i = 0; i < 20; ++i) {
    command_round_trip(small);
    direct_round_trip(small);
  }
  std::vector<double> command, direct;
  for (int i = 0; i < kRoundTrips; ++i) {
    // Interleaved so that drift in the machine's load falls on both sides alike.
    if (i % 2) {
      command.push_back(command_round_trip(small));
      direct.push_back(direct_round_trip(small));
    } else {
      direct.push_back(direct_round_trip(small));
      command.push_back(command_round_trip(small));
    }
  }
  double command_median = median(command), direct_median = median(direct);
  std::printf("small call round trip, median of %d:\n", kRoundTrips);
  std::printf("  perform_http_json:      %8.3f ms\n", command_median);
  std::printf("  libcurl easy directly:  %8.3f ms\n", direct_median);
  std::printf("  overhead ratio:         %8.2fx (goal <= 1.20x)\n", command_median / direct_median);
  return 0;
}
