// Figures for a save into the conversation archive when it already holds 1,000 conversations of
// 200 messages: the common save (two new messages after the page's window of 200) and a whole
// new 200-message session, beside the least a durable write costs: the same session's JSON
// written to a file and synced, measured in the same run, one after another in each round. The
// log is copied back between saves, outside the timed saves, as the archive's thread does.
//   cmake --build build --target archive_bench && build/bench/archive_bench
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "archive.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kArchivedSessions = 1000;
constexpr int kMessages = 200;
constexpr int kRounds = 240;
constexpr int kSessionsPerFillSave = 25;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

// About 300 characters of a chat between Chinese and English, different for every message.
std::string message_text(int session, int index) {
  static const std::vector<std::string> phrases = {
      "请帮我检查这个函数的边界条件", "the retry loop should back off exponentially",
      "我们先把数据库迁移脚本跑一遍", "see the stack trace below for details",
      "这个接口在高并发下会出现超时", "const result = await fetch(url, { method: 'POST' });",
      "可以考虑把缓存放到本地",       "unit tests cover the happy path only",
      "日志里没有看到异常信息",       "the build fails on Debian 12 with GCC 12",
      "建议把配置项拆分成两个文件",   "memory usage grows after each request",
  };
  std::mt19937 random(static_cast<unsigned>(session * 7919 + index));
  std::string text = "[" + std::to_string(session) + "/" + std::to_string(index) + "] ";
  std::size_t characters = 0;
  while (characters < 300) {
    const std::string& phrase = phrases[random() % phrases.size()];
    text += phrase + (random() % 3 ? "，" : ". ");
    // Close enough for the mix: a CJK character is three bytes, an ASCII one is one.
    characters += phrase.size() / (phrase[0] & 0x80 ? 3 : 1) + 1;
  }
  return text;
}

json message_json(int session, int index) {
  return {{"role", index % 2 ? "assistant" : "user"}, {"content", message_text(session, index)}};
}

pellix::MessageRecord record_of(const json& message) {
  return {message["role"], message["content"], message.dump()};
}

// The page's record of a session: messages [from, to).
pellix::SessionRecord session_record(int session, int from, int to) {
  pellix::SessionRecord record{.id = "s-" + std::to_string(session),
                               .title = "会话 " + std::to_string(session),
                               .created_at = "2026-01-01T00:00:00.000Z",
                               .updated_at = "2026-01-02T00:00:00.000Z",
                               .meta = "",
                               .messages = {}};
  for (int i = from; i < to; ++i) record.messages.push_back(record_of(message_json(session, i)));
  return record;
}

std::string page_json(const pellix::SessionRecord& record) {
  json messages = json::array();
  for (const auto& message : record.messages) messages.push_back(json::parse(message.json));
  return json{{"id", record.id},
              {"title", record.title},
              {"createdAt", record.created_at},
              {"updatedAt", record.updated_at},
              {"messages", messages}}
      .dump();
}

pellix::SaveBatch batch_of(std::vector<pellix::SessionRecord> sessions) {
  return {.sessions = std::move(sessions), .working = std::nullopt, .aside = std::nullopt};
}

// The archive's thread copies the log back between commands (Archive::upkeep); the bench does
// it between saves, as that thread does when no command waits.
void fill(pellix::Archive& archive) {
  for (int first = 0; first < kArchivedSessions; first += kSessionsPerFillSave) {
    std::vector<pellix::SessionRecord> sessions;
    for (int s = first; s < first + kSessionsPerFillSave; ++s) {
      sessions.push_back(session_record(s, 0, kMessages));
    }
    archive.save(batch_of(std::move(sessions)));
    archive.upkeep(false);
  }
}

// The peer: the JSON text written over a file and synced before the call returns.
double write_and_sync(const fs::path& file, const std::string& text) {
  const auto start = Clock::now();
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write");
    written += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
  close(fd);
  return ms_since(start);
}

double timed_save(pellix::Archive& archive, pellix::SessionRecord record) {
  auto batch = batch_of({std::move(record)});
  const auto start = Clock::now();
  archive.save(batch);
  return ms_since(start);
}

// Upkeep after a save: a checkpoint when the log has grown enough, else nothing, which returns
// at once (a call over 50 µs is taken for a checkpoint). Shown apart: no save waits for it.
void timed_upkeep(pellix::Archive& archive, std::vector<double>& checkpoints) {
  const auto start = Clock::now();
  archive.upkeep(false);
  const double ms = ms_since(start);
  if (ms > 0.05) checkpoints.push_back(ms);
}

void report(const char* name, const std::vector<double>& times, const std::vector<double>& peer) {
  const double median = percentile(times, 0.5), p95 = percentile(times, 0.95);
  std::printf("  %-44s median %7.3f ms  p95 %7.3f ms  (%.2fx, %.2fx the peer)\n", name, median, p95,
              median / percentile(peer, 0.5), p95 / percentile(peer, 0.95));
}

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "archive-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = pattern;
  try {
    pellix::Archive archive(folder / "conversations.sqlite3");
    const auto fill_start = Clock::now();
    fill(archive);
    std::printf("archive of %d conversations x %d messages built in %.1f s (%.0f MiB, in %s)\n",
                kArchivedSessions, kMessages, ms_since(fill_start) / 1000,
                static_cast<double>(folder_bytes(folder)) / (1 << 20), folder.c_str());

    const std::string peer_text = page_json(session_record(0, 0, kMessages));
    std::vector<double> appended, created, peer, checkpoints;
    for (int round = 0; round < kRounds; ++round) {
      // Each round's session holds 200 messages; the page sends its last 198 and two new ones.
      appended.push_back(timed_save(archive, session_record(round, 2, kMessages + 2)));
      timed_upkeep(archive, checkpoints);
      created.push_back(
          timed_save(archive, session_record(kArchivedSessions + round, 0, kMessages)));
      timed_upkeep(archive, checkpoints);
      peer.push_back(write_and_sync(folder / "peer.json", peer_text));
    }

    std::printf("%d saves of each, one after another in every round:\n", kRounds);
    report("(i) 2 new messages after a window of 200", appended, peer);
    report("(ii) a new session of 200 messages", created, peer);
    std::printf(
        "  %-44s median %7.3f ms  p95 %7.3f ms\n",
        ("peer: its JSON (" + std::to_string(peer_text.size() / 1024) + " KiB) written, fsync")
            .c_str(),
        percentile(peer, 0.5), percentile(peer, 0.95));
    if (!checkpoints.empty()) {
      std::printf("  %-44s median %7.3f ms  max %7.3f ms\n",
                  ("between saves: " + std::to_string(checkpoints.size()) + " checkpoints").c_str(),
                  percentile(checkpoints, 0.5), percentile(checkpoints, 1.0));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "archive_bench: %s\n", error.what());
    fs::remove_all(folder);
    return 1;
  }
  fs::remove_all(folder);
  return 0;
}
