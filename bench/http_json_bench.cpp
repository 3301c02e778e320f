// Figures for the proxy command on loopback: many slow calls in flight at once, the cost of
// one small call through the command compared with libcurl's easy interface used directly, and
// the peak memory of one large answer on its way to the page.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "http_json.h"
#include "loopback_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using pellix::testing::CapturedRequest;
using pellix::testing::LoopbackServer;
using pellix::testing::Reply;

// The floor for any call to /slow. Sent one after another, 64 such calls would take at least 32 s,
// so a batch time near 500 ms shows that they overlap.
constexpr auto kSlowAnswer = std::chrono::milliseconds(500);
constexpr int kInFlight = 64;
constexpr int kBatches = 5;
constexpr int kRoundTrips = 400;
constexpr std::size_t kLargeAnswer = std::size_t{50} << 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's order stays. Needs at least one value; an even count
// averages the middle two: {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

pellix::HttpJsonArgs get(const std::string& url) { return {"GET", url, {}, nullptr, 30000}; }

// Two things count as failure: an outcome that holds no HttpResult, and a result whose ok is
// false.
bool succeeded(const pellix::HttpJsonOutcome& outcome) {
  auto* result = std::get_if<pellix::HttpResult>(&outcome);
  return result && result->ok;
}

double one_slow_call(const std::string& url) {
  auto start = Clock::now();
  // A failed call is reported on stderr, yet its time still enters the figures, so check stderr
  // before reading them.
  if (!succeeded(pellix::perform_http_json(get(url)))) std::fprintf(stderr, "slow call failed\n");
  return ms_since(start);
}

double many_slow_calls(const std::string& url) {
  std::mutex mutex;
  std::condition_variable finished;
  int done = 0, failed = 0;
  auto start = Clock::now();
  for (int i = 0; i < kInFlight; ++i) {
    // The callback holds references to this function's locals. They stay valid because the
    // function does not return before all kInFlight callbacks have counted themselves.
    pellix::start_http_json(get(url), [&](pellix::HttpJsonOutcome outcome) {
      std::lock_guard lock(mutex);
      ++done;
      failed += !succeeded(outcome);
      // Notified with the mutex held: otherwise the waiter could see the last count, return and
      // destroy the condition variable before this call is through.
      finished.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  // The predicate also covers callbacks that ran before the wait began, whose notifications nobody
  // received.
  finished.wait(lock, [&] { return done == kInFlight; });
  double took = ms_since(start);
  if (failed) std::fprintf(stderr, "%d of %d calls failed\n", failed, kInFlight);
  return took;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Receives the body in pieces, which are not zero-terminated, hence the explicit length. Returning
// any other number than was handed in would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The same exchange with the bare easy interface: a fresh handle, the URL, a body buffer.
double direct_round_trip(const std::string& url) {
  // Started before the handle is made, so its creation counts; the handle is released after the
  // return value is computed, so its cleanup does not.
  auto start = Clock::now();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::string body;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // many_direct_calls runs this on many threads at once, where libcurl must not use signals for
  // its timeouts.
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
  // The threads share `url` by reference, which holds because all are joined before returning. The
  // time includes starting and joining them.
  for (int i = 0; i < kInFlight; ++i) threads.emplace_back([&] { direct_round_trip(url); });
  for (auto& thread : threads) thread.join();
  return ms_since(start);
}

double command_round_trip(const std::string& url) {
  auto start = Clock::now();
  if (!succeeded(pellix::perform_http_json(get(url)))) std::fprintf(stderr, "call failed\n");
  return ms_since(start);
}

// A media answer: four base64 images and a few small members, `size` bytes in all.
std::string media_answer(std::size_t size) {
  const std::string head = R"({"model":"PX-3","images":[)", tail = R"(],"usage":{"tokens":12}})";
  // Sets 12 bytes aside per image for its 10 bytes of wrapping and a comma. For 50 MiB, (52428800
  // - 26 - 24) / 4 - 12 gives 13107175 characters each, and the text ends 7 bytes under `size`. A
  // size below 98 would wrap around, the arithmetic being unsigned.
  const std::size_t each = (size - head.size() - tail.size()) / 4 - 12;
  std::string text = head;
  for (int i = 0; i < 4; ++i) {
    if (i) text += ',';
    text += R"({"b64":")";
    // 7 and 64 share no factor, so the steps (A, H, O, ...) visit all 64 characters before
    // repeating; none of them needs escaping in JSON.
    for (std::size_t j = 0; j < each; ++j)
      text += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(j * 7) % 64];
    text += R"("})";
  }
  return text + tail;
}

// A line of /proc/self/status, in MiB.
double status_mib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a key from matching a longer name that starts with it. stod skips the
    // padding and stops at the unit; the kernel counts in kB, so 2048 gives 2.0.
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024;
  }
  return 0;
}

// Runs in a process of its own: one call through the command table, answered on this thread as
// the window's main loop would, up to the text the bridge hands to the web view.
int measure_peak(const std::string& url) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Read after libcurl's global setup, so that memory is not charged to the call.
  const double baseline = status_mib("VmRSS");
  std::mutex mutex;
  std::condition_variable posted;
  std::vector<std::function<void()>> tasks;
  const auto table = pellix::make_command_table([&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    tasks.push_back(std::move(task));
    posted.notify_all();
  });
  std::size_t text_size = 0;
  bool answered = false;
  table.invoke(
      "http_json", {{"method", "GET"}, {"url", url}, {"headers", nullptr}, {"timeoutMs", 60000}},
      [&](pellix::CommandOutcome outcome) {
        // Needs no lock: the reply runs on this thread, either inside invoke when the arguments
        // are refused, in which case the loop below is skipped, or from a posted task.
        answered = true;
        if (const auto* result = std::get_if<pellix::JsonText>(&outcome)) {
          text_size = result->text.size();
        } else {
          std::fprintf(stderr, "large call failed: %s\n", std::get<std::string>(outcome).c_str());
        }
      });
  while (!answered) {
    std::unique_lock lock(mutex);
    posted.wait(lock, [&] { return !tasks.empty(); });
    auto task = std::move(tasks.back());
    tasks.pop_back();
    // Released before the task runs, since posting takes the same mutex and a task that posted
    // another would deadlock.
    lock.unlock();
    task();
  }
  // VmHWM is the highest resident size the process ever had. The three numbers must keep the order
  // and form that print_large_answer_peak scans; messages go to stderr to stay out of its way.
  std::printf("%.1f %.1f %zu\n", baseline, status_mib("VmHWM"), text_size);
  return 0;
}

void print_large_answer_peak(const std::string& url) {
  // The link is resolved here because popen goes through a shell, where /proc/self would mean
  // another process.
  const std::string command =
      std::filesystem::read_symlink("/proc/self/exe").string() + " --peak " + url;
  FILE* child = popen(command.c_str(), "r");
  double baseline = 0, peak = 0;
  std::size_t text_size = 0;
  if (!child || std::fscanf(child, "%lf %lf %zu", &baseline, &peak, &text_size) != 3) {
    std::fprintf(stderr, "peak measurement failed\n");
  }
  // Waits for the child to end, so it does not compete with the timings that follow.
  if (child) pclose(child);
  const double body = double(kLargeAnswer) / (1 << 20);
  std::printf("one %.0f MiB answer through the command (own process):\n", body);
  std::printf("  peak RSS:               %8.1f MiB (%.1f MiB before the call)\n", peak, baseline);
  // With 10 MiB before the call, a peak of 110 MiB and a 50 MiB body, this prints 2.00x.
  std::printf("  peak above the start:   %8.2fx the body\n", (peak - baseline) / body);
  std::printf("  reply text for the page:%8.1f MiB\n", double(text_size) / (1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the large body is built: the child would otherwise carry those 50 MiB in its own
  // peak.
  if (argc == 3 && std::string(argv[1]) == "--peak") return measure_peak(argv[2]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Declared before the server, whose handler refers to it, so it is destroyed after the server.
  const std::string large_body = media_answer(kLargeAnswer);
  LoopbackServer server([&](const CapturedRequest& request) {
    Reply reply{.headers = {{"Content-Type", "application/json"}}, .body = R"({"ok":true})"};
    if (request.target == "/slow") reply.head_delay = kSlowAnswer;
    if (request.target == "/large") reply.body = large_body;
    return reply;
  });
  const std::string slow = server.url("/slow"), small = server.url("/small");
  print_large_answer_peak(server.url("/large"));

  std::vector<double> singles;
  for (int i = 0; i < 3; ++i) singles.push_back(one_slow_call(slow));
  double single = median(singles);
  std::vector<double> together_runs, peer_runs;
  for (int i = 0; i < kBatches; ++i) {
    together_runs.push_back(many_slow_calls(slow));
    // Peer batches alternate with the command's, so both medians come from the same stretch of
    // time.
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

  // Warm-up: these times are dropped, which keeps first-use costs out of the medians.
  for (int i = 0; i < 20; ++i) {
    command_round_trip(small);
    direct_round_trip(small);
  }
  std::vector<double> command, direct;
  for (int i = 0; i < kRoundTrips; ++i) {
    // Interleaved so that drift in the machine's load falls on both sides alike.
    if (i % 2) {
      // Odd rounds time the command first and even ones libcurl, so over 400 rounds each side goes
      // first 200 times.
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
  // The goal is only printed; neither a missed ratio nor failed calls change the exit status.
  return 0;
}
