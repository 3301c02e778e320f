// Figures for a save into the conversation archive when it already holds 1,000 conversations of
// 200 messages: the common save (two new messages after the page's window of 200) and a whole
// new 200-message session, beside the least a durable write costs: the same session's JSON
// written to a file and synced, measured in the same run, one after another in each round. The
// log is copied back between saves, outside the timed saves, as the archive's thread does.
// The search index's cost: the new session saved also into a second archive, filled alike, whose
// index tables are views that drop what is written to them (the same schema otherwise), in
// turns with the first. A save only lists its messages for the index; their index rows are
// written between saves, with the upkeep (shown apart).
//   cmake --build build --target archive_bench && build/bench/archive_bench
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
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
#include "sqlite_handles.h"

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

// The archive's schema (archive.cpp) with its search index's tables, and the list of messages
// waiting for their index rows, replaced by views that take and drop every row written to them,
// so that the same saves write the other tables alone.
constexpr const char* kSchemaWithoutIndex = R"sql(
  CREATE TABLE sessions (
    number INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL, title TEXT NOT NULL,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL, meta TEXT, message_count INTEGER NOT NULL
  );
  CREATE INDEX sessions_newest ON sessions (updated_at DESC, id DESC);
  CREATE TABLE messages (
    id INTEGER PRIMARY KEY, role TEXT NOT NULL, content TEXT NOT NULL,
    key_hash INTEGER NOT NULL, json_hash INTEGER NOT NULL, json TEXT NOT NULL
  );
  CREATE TABLE working (position INTEGER PRIMARY KEY, session_id TEXT NOT NULL);
  CREATE TABLE aside (
    id INTEGER PRIMARY KEY, key TEXT NOT NULL, saved_at TEXT NOT NULL, text TEXT NOT NULL
  );
  CREATE TABLE deleted (id TEXT PRIMARY KEY, deleted_at TEXT NOT NULL) WITHOUT ROWID;
  CREATE VIEW message_words (rowid, message_words, content, rank) AS
    SELECT NULL, NULL, NULL, NULL WHERE 0;
  CREATE TRIGGER message_words_dropped INSTEAD OF INSERT ON message_words BEGIN SELECT 1; END;
  CREATE VIEW title_words (rowid, title_words, title, rank) AS
    SELECT NULL, NULL, NULL, NULL WHERE 0;
  CREATE TRIGGER title_words_dropped INSTEAD OF INSERT ON title_words BEGIN SELECT 1; END;
  CREATE VIEW unindexed (id, indexed) AS SELECT NULL, NULL WHERE 0;
  CREATE TRIGGER unindexed_dropped INSTEAD OF INSERT ON unindexed BEGIN SELECT 1; END;
  CREATE TRIGGER unindexed_cleared INSTEAD OF DELETE ON unindexed BEGIN SELECT 1; END;
)sql";

void create_without_index(const fs::path& file) {
  sqlite3* raw = nullptr;
  pellix::check(raw, sqlite3_open(file.c_str(), &raw));
  const pellix::DatabaseHandle db(raw);
  pellix::check(db.get(), sqlite3_exec(db.get(), kSchemaWithoutIndex, nullptr, nullptr, nullptr));
  const std::string version =
      "PRAGMA user_version = " + std::to_string(pellix::kArchiveSchemaVersion);
  pellix::check(db.get(), sqlite3_exec(db.get(), version.c_str(), nullptr, nullptr, nullptr));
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

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Each save's time, and the processor time it took (no wait for the disk in it).
struct Times {
  std::vector<double> wall, cpu;
};

void timed_save(pellix::Archive& archive, pellix::SessionRecord record, Times& times) {
  auto batch = batch_of({std::move(record)});
  const double cpu_start = cpu_ms();
  const auto start = Clock::now();
  archive.save(batch);
  times.wall.push_back(ms_since(start));
  times.cpu.push_back(cpu_ms() - cpu_start);
}

// Upkeep after a save: the index rows the save left waiting, a merge of the search index or a
// checkpoint when due, else nothing, which returns at once (a call over 50 µs is taken for
// work). Shown apart: no save waits for it.
void timed_upkeep(pellix::Archive& archive, std::vector<double>& work) {
  const auto start = Clock::now();
  archive.upkeep(false);
  const double ms = ms_since(start);
  if (ms > 0.05) work.push_back(ms);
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
    const fs::path plain_folder = folder / "without-index";
    fs::create_directories(plain_folder);
    create_without_index(plain_folder / "conversations.sqlite3");
    pellix::Archive plain(plain_folder / "conversations.sqlite3");
    const auto plain_start = Clock::now();
    fill(plain);
    std::printf("the same without the search index built in %.1f s (%.0f MiB)\n",
                ms_since(plain_start) / 1000,
                static_cast<double>(folder_bytes(plain_folder)) / (1 << 20));

    const std::string peer_text = page_json(session_record(0, 0, kMessages));
    Times appended, created, created_plain;
    std::vector<double> peer, upkeep, ignored;
    for (int round = 0; round < kRounds; ++round) {
      // Each round's session holds 200 messages; the page sends its last 198 and two new ones.
      timed_save(archive, session_record(round, 2, kMessages + 2), appended);
      timed_upkeep(archive, upkeep);
      const auto create_in = [&](pellix::Archive& into, Times& times) {
        timed_save(into, session_record(kArchivedSessions + round, 0, kMessages), times);
        timed_upkeep(into, &into == &archive ? upkeep : ignored);
      };
      // In turns, so that neither archive is always the one saved second.
      if (round % 2 == 0) {
        create_in(archive, created);
        create_in(plain, created_plain);
      } else {
        create_in(plain, created_plain);
        create_in(archive, created);
      }
      peer.push_back(write_and_sync(folder / "peer.json", peer_text));
    }

    std::printf("%d saves of each, one after another in every round:\n", kRounds);
    report("(i) 2 new messages after a window of 200", appended.wall, peer);
    report("(ii) a new session of 200 messages", created.wall, peer);
    report("(iii) the same, without the search index", created_plain.wall, peer);
    std::printf(
        "  %-44s median %7.3f ms  p95 %7.3f ms\n",
        ("peer: its JSON (" + std::to_string(peer_text.size() / 1024) + " KiB) written, fsync")
            .c_str(),
        percentile(peer, 0.5), percentile(peer, 0.95));
    std::printf("the search index's cost in a new session of 200 messages, (ii) against (iii):\n");
    const auto cost = [](const char* name, const std::vector<double>& with,
                         const std::vector<double>& without) {
      std::printf("  %-44s median %+7.3f ms  p95 %+7.3f ms  (%.2fx, %.2fx)\n", name,
                  percentile(with, 0.5) - percentile(without, 0.5),
                  percentile(with, 0.95) - percentile(without, 0.95),
                  percentile(with, 0.5) / percentile(without, 0.5),
                  percentile(with, 0.95) / percentile(without, 0.95));
    };
    cost("time", created.wall, created_plain.wall);
    cost("processor time", created.cpu, created_plain.cpu);
    std::printf("  %-44s median %7.3f ms  p95 %7.3f ms\n", "(iii) processor time",
                percentile(created_plain.cpu, 0.5), percentile(created_plain.cpu, 0.95));
    if (!upkeep.empty()) {
      std::printf("  %-44s median %7.3f ms  p95 %7.3f ms  max %7.3f ms\n",
                  ("between saves: " + std::to_string(upkeep.size()) +
                   " index writes, merges or checkpoints")
                      .c_str(),
                  percentile(upkeep, 0.5), percentile(upkeep, 0.95), percentile(upkeep, 1.0));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "archive_bench: %s\n", error.what());
    fs::remove_all(folder);
    return 1;
  }
  fs::remove_all(folder);
  return 0;
}
