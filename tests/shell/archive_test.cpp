#include "archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_folder.h"
#include "set_aside.h"
#include "sqlite_handles.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScratchFolder;

MessageRecord message_of(const json& object) {
  return {object["role"].get<std::string>(), object["content"].get<std::string>(), object.dump()};
}

// "u:hi" is a user message saying hi, "a:ok" an assistant message saying ok.
MessageRecord message(const std::string& token) {
  return message_of(
      {{"role", token[0] == 'u' ? "user" : "assistant"}, {"content", token.substr(2)}});
}

std::string token_of(const std::string& stored) {
  const json object = json::parse(stored);
  return (object["role"] == "user" ? "u:" : "a:") + object["content"].get<std::string>();
}

// m<from>..m<to - 1>, users on even numbers.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> tokens;
  for (int i = from; i < to; ++i) tokens.push_back((i % 2 ? "a:m" : "u:m") + std::to_string(i));
  return tokens;
}

std::vector<std::string> joined(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

SessionRecord session(const std::string& id, const std::vector<std::string>& tokens,
                      const std::string& updated_at = "2026-01-01T00:00:00.000Z") {
  SessionRecord record{.id = id,
                       .title = "title of " + id,
                       .created_at = "2025-12-01T00:00:00.000Z",
                       .updated_at = updated_at,
                       .meta = "",
                       .messages = {}};
  for (const auto& token : tokens) record.messages.push_back(message(token));
  return record;
}

SaveBatch batch_of(std::vector<SessionRecord> sessions) {
  return SaveBatch{.sessions = std::move(sessions), .working = std::nullopt, .aside = std::nullopt};
}

std::vector<std::string> tokens_in(Archive& archive, const std::string& id) {
  const auto found = archive.load({id}, 0);
  std::vector<std::string> tokens;
  if (found.empty()) return tokens;
  for (const auto& stored : found[0].messages) tokens.push_back(token_of(stored));
  return tokens;
}

struct MergeCase {
  const char* name;
  std::vector<std::string> archived;
  std::vector<std::string> sent;
  std::vector<std::string> merged;
};

// The page sends what it holds: at most its last 200 messages, perhaps with new ones after them,
// perhaps with an edited or regenerated end. The archive keeps every message before the window.
TEST(Archive, MergesASavedListWithTheArchivedOne) {
  const std::vector<MergeCase> cases = {
      {"appended", numbered(0, 4), numbered(0, 6), numbered(0, 6)},
      {"a window of the tail with new messages", numbered(0, 10), numbered(6, 12), numbered(0, 12)},
      {"a shorter window does not shorten", numbered(0, 10), numbered(5, 10), numbered(0, 10)},
      {"the same list again", numbered(0, 10), numbered(0, 10), numbered(0, 10)},
      {"an edited message drops what followed it", numbered(0, 10),
       joined(numbered(4, 7), {"a:edited"}), joined(numbered(0, 7), {"a:edited"})},
      {"an edited question with its new answer",
       {"u:q1", "a:r1", "u:q2", "a:r2"},
       {"u:q1", "a:r1", "u:q2'", "a:r2'"},
       {"u:q1", "a:r1", "u:q2'", "a:r2'"}},
      {"a regenerated last reply",
       {"u:q1", "a:r1", "u:q2", "a:r2"},
       {"u:q1", "a:r1", "u:q2", "a:again"},
       {"u:q1", "a:r1", "u:q2", "a:again"}},
      {"a regenerated last reply in a window", numbered(0, 10), joined(numbered(5, 9), {"a:again"}),
       joined(numbered(0, 9), {"a:again"})},
      {"the last reply taken back", numbered(0, 10), numbered(5, 9), numbered(0, 9)},
      {"a new branch from the first message",
       {"u:q1", "a:r1"},
       {"u:other", "a:answer"},
       {"u:other", "a:answer"}},
      {"the same content from another role is another message", {"u:hi"}, {"a:hi"}, {"a:hi"}},
      {"an empty list keeps the session", numbered(0, 4), {}, numbered(0, 4)},
      {"a first save", {}, numbered(0, 3), numbered(0, 3)},
      {"repeated messages: the longest overlap",
       {"u:hi", "a:ok", "u:hi", "a:ok", "u:hi", "a:ok"},
       {"u:hi", "a:ok", "u:hi", "a:ok", "u:hi"},
       {"u:hi", "a:ok", "u:hi", "a:ok", "u:hi", "a:ok", "u:hi"}},
      {"repeated messages: a shorter window",
       {"u:hi", "a:ok", "u:hi", "a:ok"},
       {"u:hi", "a:ok"},
       {"u:hi", "a:ok", "u:hi", "a:ok"}},
      {"repeated messages: one more of the same",
       {"u:hi", "u:hi", "u:hi"},
       {"u:hi", "u:hi", "u:hi", "u:hi"},
       {"u:hi", "u:hi", "u:hi", "u:hi"}},
      // The window may start at the second hi, so the overlap wins over a regenerated reply.
      {"repeated messages: an overlap before an edit",
       {"u:hi", "a:ok", "u:hi", "a:ok"},
       {"u:hi", "a:ok", "u:hi", "a:fine"},
       {"u:hi", "a:ok", "u:hi", "a:ok", "u:hi", "a:fine"}},
      {"repeated messages: equal runs anchor at the latest",
       {"u:hi", "a:ok", "u:hi", "a:no"},
       {"u:hi", "a:yes"},
       {"u:hi", "a:ok", "u:hi", "a:yes"}},
      {"repeated messages: the longest run anchors",
       {"u:hi", "a:ok", "u:x", "u:hi", "a:no"},
       {"u:hi", "a:ok", "u:y"},
       {"u:hi", "a:ok", "u:y"}},
  };
  ScratchFolder folder;
  Archive archive(folder / "conversations.sqlite3");
  for (const auto& c : cases) {
    archive.save(batch_of({session(c.name, c.archived)}));
    ASSERT_EQ(tokens_in(archive, c.name), c.archived) << c.name;
    archive.save(batch_of({session(c.name, c.sent)}));
    EXPECT_EQ(tokens_in(archive, c.name), c.merged) << c.name;
    EXPECT_EQ(archive.load({c.name}, 1).at(0).total, c.merged.size()) << c.name;
  }
}

// Every row written to or removed from the messages table, as "insert 3", "update 3",
// "delete 3" (its position: the low 32 bits of its id), recorded by triggers in the archive file
// itself.
class WriteLog {
 public:
  explicit WriteLog(const fs::path& file) {
    sqlite3* raw = nullptr;
    check(raw, sqlite3_open(file.c_str(), &raw));
    db_.reset(raw);
    exec(R"sql(
      CREATE TABLE written (what TEXT);
      CREATE TRIGGER log_insert AFTER INSERT ON messages
        BEGIN INSERT INTO written VALUES ('insert ' || (new.id & 4294967295)); END;
      CREATE TRIGGER log_update AFTER UPDATE ON messages
        BEGIN INSERT INTO written VALUES ('update ' || (new.id & 4294967295)); END;
      CREATE TRIGGER log_delete AFTER DELETE ON messages
        BEGIN INSERT INTO written VALUES ('delete ' || (old.id & 4294967295)); END;
    )sql");
  }

  // What was written since the last call.
  std::vector<std::string> taken() {
    std::vector<std::string> writes;
    {
      Statement read(db_.get(), "SELECT what FROM written ORDER BY rowid");
      auto use = read.use();
      while (use.step()) writes.push_back(use.text(0));
    }
    exec("DELETE FROM written");
    return writes;
  }

 private:
  void exec(const char* sql) {
    check(db_.get(), sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr));
  }
  DatabaseHandle db_;
};

// About 300 characters of mixed Chinese and English, different for every n.
std::string long_text(int n) {
  std::string text = "第" + std::to_string(n) + "条: ";
  while (text.size() < 420) text += "会话存档 keeps every message, 包括较早的内容; ";
  return text;
}

std::vector<json> long_messages(int from, int to) {
  std::vector<json> messages;
  for (int i = from; i < to; ++i) {
    messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", long_text(i)}});
  }
  return messages;
}

SessionRecord session_of(const std::string& id, const std::vector<json>& messages) {
  SessionRecord record = session(id, {});
  for (const auto& m : messages) record.messages.push_back(message_of(m));
  return record;
}

std::vector<json> window(const std::vector<json>& messages, std::size_t from, std::size_t to) {
  return {messages.begin() + static_cast<std::ptrdiff_t>(from),
          messages.begin() + static_cast<std::ptrdiff_t>(to)};
}

// A typical save adds a message or two to a window of 200: only those rows are written, and a
// save that changes nothing writes no message at all.
TEST(Archive, WritesOnlyTheMessagesThatChanged) {
  ScratchFolder folder;
  const fs::path file = folder / "conversations.sqlite3";
  Archive archive(file);
  std::vector<json> all = long_messages(0, 200);
  archive.save(batch_of({session_of("s", all)}));
  WriteLog log(file);

  struct Step {
    const char* name;
    std::function<std::vector<json>()> sent;  // from `all`, which it may change first
    std::vector<std::string> writes;
  };
  const std::vector<Step> steps = {
      {"two new messages after the window",
       [&] {
         for (const auto& m : long_messages(200, 202)) all.push_back(m);
         return window(all, 2, 202);
       },
       {"insert 200", "insert 201"}},
      {"the same window again", [&] { return window(all, 2, 202); }, {}},
      {"a shorter window", [&] { return window(all, 150, 202); }, {}},
      {"the last reply regenerated",
       [&] {
         all[201]["content"] = "重新生成的回答 regenerated";
         return window(all, 2, 202);
       },
       {"update 201"}},
      {"a field of one message changed",
       [&] {
         all[150]["pinned"] = true;
         return window(all, 2, 202);
       },
       {"update 150"}},
      {"the last reply taken back",
       [&] {
         all.pop_back();
         return window(all, 1, 201);
       },
       {"delete 201"}},
  };
  for (const auto& step : steps) {
    archive.save(batch_of({session_of("s", step.sent())}));
    EXPECT_EQ(log.taken(), step.writes) << step.name;
    const auto stored = archive.load({"s"}, 0).at(0).messages;
    ASSERT_EQ(stored.size(), all.size()) << step.name;
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(json::parse(stored[i]), all[i]) << step.name << ", message " << i;
    }
  }
}

// Title, times and meta take the sent values; an empty message list keeps the messages.
TEST(Archive, TakesTheSentFieldsAndKeepsMetaAsGiven) {
  ScratchFolder folder;
  Archive archive(folder / "conversations.sqlite3");
  SessionRecord first = session("s", numbered(0, 3));
  first.meta = R"({"pinned":[1],"version":2})";
  archive.save(batch_of({first}));
  SessionRecord second = session("s", {}, "2026-02-02T00:00:00.000Z");
  second.title = "renamed";
  archive.save(batch_of({second}));

  const auto stored = archive.load({"s"}, 0).at(0);
  EXPECT_EQ(stored.title, "renamed");
  EXPECT_EQ(stored.updated_at, "2026-02-02T00:00:00.000Z");
  EXPECT_EQ(stored.meta, "");
  EXPECT_EQ(stored.messages.size(), 3u);

  second.meta = R"({"deleted":true})";
  archive.save(batch_of({second}));
  EXPECT_EQ(archive.load({"s"}, 0).at(0).meta, R"({"deleted":true})");
}

TEST(Archive, LoadsTheLastMessagesWithTheTotalInTheOrderAsked) {
  ScratchFolder folder;
  Archive archive(folder / "conversations.sqlite3");
  archive.save(batch_of({session("ten", numbered(0, 10)), session("two", numbered(0, 2))}));

  const auto found = archive.load({"two", "unknown", "ten", "two"}, 3);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "two");
  EXPECT_EQ(found[0].total, 2u);
  EXPECT_EQ(found[0].messages.size(), 2u);
  EXPECT_EQ(found[1].id, "ten");
  EXPECT_EQ(found[1].total, 10u);
  std::vector<std::string> last;
  for (const auto& m : found[1].messages) last.push_back(token_of(m));
  EXPECT_EQ(last, numbered(7, 10));
  EXPECT_EQ(archive.load({"ten"}, 0).at(0).messages.size(), 10u);
  EXPECT_TRUE(archive.load({"unknown"}, 0).empty());
}

// Newest first by updatedAt, equal times by id (both descending); each page's cursor starts the
// next, and the last page has none.
TEST(Archive, ListsNewestFirstInPagesByCursor) {
  ScratchFolder folder;
  Archive archive(folder / "conversations.sqlite3");
  archive.save(batch_of(
      {session("a", {}, "2026-03-01T00:00:00.000Z"), session("b", {}, "2026-03-03T00:00:00.000Z"),
       session("c", {}, "2026-03-02T00:00:00.000Z"), session("d", {}, "2026-03-02T00:00:00.000Z"),
       session("e", numbered(0, 4), "2026-03-04T00:00:00.000Z")}));
  std::vector<std::string> order;
  std::optional<ListCursor> cursor;
  int pages = 0;
  do {
    const SessionPage page = archive.list(2, cursor);
    ++pages;
    for (const auto& summary : page.sessions) order.push_back(summary.id);
    if (page.next) {
      EXPECT_EQ(page.next->id, page.sessions.back().id);
      EXPECT_EQ(page.next->updated_at, page.sessions.back().updated_at);
    }
    cursor = page.next;
  } while (cursor && pages < 10);
  EXPECT_EQ(order, (std::vector<std::string>{"e", "b", "d", "c", "a"}));
  EXPECT_EQ(pages, 3);

  const SessionPage none = archive.list(0, std::nullopt);
  EXPECT_TRUE(none.sessions.empty());
  EXPECT_FALSE(none.next);
  const SessionPage all = archive.list(5, std::nullopt);
  EXPECT_EQ(all.sessions.size(), 5u);
  EXPECT_FALSE(all.next);
  EXPECT_EQ(all.sessions[0].count, 4u);
  EXPECT_EQ(all.sessions[0].title, "title of e");
}

// The working list is the last one saved; a save without one keeps it. Texts set aside stay.
TEST(Archive, KeepsTheWorkingListAndTheTextsSetAside) {
  ScratchFolder folder;
  const fs::path file = folder / "conversations.sqlite3";
  {
    Archive archive(file);
    archive.save(
        {.sessions = {}, .working = std::vector<std::string>{"b", "a"}, .aside = std::nullopt});
    archive.save({.sessions = {session("c", {})},
                  .working = std::nullopt,
                  .aside = AsideText{"pellix.sessions.v1", "{\"unreadable\": 会话"}});
    EXPECT_EQ(archive.working(), (std::vector<std::string>{"b", "a"}));
  }
  Archive archive(file);
  EXPECT_EQ(archive.working(), (std::vector<std::string>{"b", "a"}));
  const auto aside = archive.aside_entries();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].key, "pellix.sessions.v1");
  EXPECT_EQ(aside[0].length, 17u);
  EXPECT_TRUE(
      std::regex_match(aside[0].saved_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << aside[0].saved_at;
  archive.save({.sessions = {}, .working = std::vector<std::string>{}, .aside = std::nullopt});
  EXPECT_TRUE(archive.working().empty());
}

// A save that has returned survives the program being killed at once, before anything of the
// archive is closed or written back from its log, and before its search index rows were written:
// the next run's search finds it.
TEST(Archive, ASaveThatReturnedSurvivesAKillRightAfter) {
  ScratchFolder folder;
  const fs::path file = folder / "conversations.sqlite3";
  const std::vector<json> messages = long_messages(0, 200);
  const auto end = testing::run_in_child([&]() -> std::string {
    Archive archive(file);
    archive.save({.sessions = {session_of("kept", messages)},
                  .working = std::vector<std::string>{"kept"},
                  .aside = std::nullopt});
    raise(SIGKILL);
    return "still running";
  });
  ASSERT_FALSE(end.exited) << end.said;
  ASSERT_EQ(end.status, SIGKILL);
  // The commit is still only in the log: nothing closed the archive.
  ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u);

  Archive archive(file);
  EXPECT_FALSE(archive.moved_aside());
  EXPECT_EQ(archive.working(), std::vector<std::string>{"kept"});
  const auto stored = archive.load({"kept"}, 0);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].messages.size(), messages.size());
  EXPECT_EQ(json::parse(stored[0].messages.back()), messages.back());
  const SearchResult found = archive.search("第199条", 10);
  ASSERT_EQ(found.sessions.size(), 1u);
  EXPECT_EQ(found.sessions[0].hits.size(), 1u);
  EXPECT_EQ(found.sessions[0].hits[0].position, 199u);
}

// A session of `count` messages of about `bytes` each, different for every id.
SessionRecord bulky_session(const std::string& id, int count, std::size_t bytes) {
  std::vector<json> messages;
  for (int i = 0; i < count; ++i) {
    std::string content = id + "/" + std::to_string(i) + " ";
    while (content.size() < bytes) content += long_text(i);
    messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", content}});
  }
  return session_of(id, messages);
}

// The sessions the archive file holds by itself, read from a copy made without its log: what
// checkpoints have copied back into it.
std::vector<std::string> ids_in_file_alone(const fs::path& file) {
  ScratchFolder elsewhere;
  const fs::path copy = elsewhere / "alone.sqlite3";
  fs::copy_file(file, copy);
  Archive archive(copy);
  std::vector<std::string> ids;
  for (const auto& summary : archive.list(1000, std::nullopt).sessions) ids.push_back(summary.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::uintmax_t log_size(const fs::path& file) {
  std::error_code none;
  const auto size = fs::file_size(file.string() + "-wal", none);
  return none ? 0 : size;
}

// A save only appends to the log, however long it has grown; upkeep copies it back into the
// archive file once nothing waits, and leaves it while a command waits and the log is not yet
// overdue.
TEST(Archive, SavesLeaveTheLogToUpkeep) {
  ScratchFolder folder;
  const fs::path file = folder / "conversations.sqlite3";
  Archive archive(file);
  std::vector<std::string> saved;
  // Each save is about 1,600 pages: the three pass kCheckpointPages and the log size limit.
  for (const std::string id : {"a", "b", "c"}) {
    archive.save(batch_of({bulky_session(id, 100, 32 * 1024)}));
    saved.push_back(id);
  }
  EXPECT_GT(log_size(file), static_cast<std::uintmax_t>(2 * kCheckpointPages) * 4096);
  EXPECT_TRUE(ids_in_file_alone(file).empty());
  archive.upkeep(true);
  EXPECT_TRUE(ids_in_file_alone(file).empty());
  archive.upkeep(false);
  EXPECT_EQ(ids_in_file_alone(file), saved);

  // Copied back, the log starts over at the next save, cut back to a bounded size.
  const auto grown = log_size(file);
  archive.save(batch_of({session("d", numbered(0, 2))}));
  EXPECT_LT(log_size(file), grown);
  EXPECT_EQ(tokens_in(archive, "a").size(), 100u);
}

// While commands keep coming, the log is copied back once it is overdue: it never grows much
// past that mark.
TEST(Archive, UpkeepBoundsTheLogWhileCommandsWait) {
  ScratchFolder folder;
  const fs::path file = folder / "conversations.sqlite3";
  Archive archive(file);
  const std::uintmax_t overdue = static_cast<std::uintmax_t>(kOverdueCheckpointPages) * 4096;
  std::uintmax_t one_save = 0, largest = 0;
  // Each save is about 800 pages (its content twice: in the message and in its JSON); thirty of
  // them pass the overdue mark twice.
  for (int i = 0; i < 30; ++i) {
    const auto before = log_size(file);
    archive.save(batch_of({bulky_session("s" + std::to_string(i), 100, 16 * 1024)}));
    one_save = std::max(one_save, log_size(file) - std::min(before, log_size(file)));
    largest = std::max(largest, log_size(file));
    archive.upkeep(true);
  }
  EXPECT_GT(largest, overdue);
  EXPECT_LT(largest, overdue + 2 * one_save);
}

// Closing copies the log back even when another window holds the archive open, which keeps
// SQLite from doing it as the connection closes.
TEST(Archive, ClosingCopiesTheLogBackBesideAnotherWindow) {
  ScratchFolder folder;
  const fs::path file = folder / "conversations.sqlite3";
  { Archive created(file); }
  sqlite3* raw = nullptr;
  check(raw, sqlite3_open(file.c_str(), &raw));
  const DatabaseHandle other(raw);
  {
    Statement read(other.get(), "SELECT count(*) FROM sessions");
    read.use().run();
  }
  {
    Archive archive(file);
    archive.save(batch_of({session("kept", numbered(0, 4))}));
  }
  EXPECT_EQ(ids_in_file_alone(file), std::vector<std::string>{"kept"});
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// An archive with enough pages that overwriting some of them hits its tables.
void fill_archive(const fs::path& file) {
  Archive archive(file);
  std::vector<SessionRecord> sessions;
  for (int i = 0; i < 20; ++i)
    sessions.push_back(session_of("s" + std::to_string(i), long_messages(0, 20)));
  archive.save(batch_of(sessions));
}

struct DamageCase {
  const char* name;
  std::function<void(const fs::path& file)> damage;
  bool same_bytes_kept;  // the moved file holds exactly what was there
};

// A damaged archive is moved aside with its companions under a new name, reported, and a fresh
// archive works in its place.
TEST(Archive, MovesADamagedFileAsideAndStartsAFreshOne) {
  const std::string garbage(10000, '\x5a');
  const std::vector<DamageCase> cases = {
      {"garbage bytes",
       [&](const fs::path& file) {
         write_file(file, garbage);
         write_file(file.string() + "-wal", "not a log");
       },
       true},
      {"a folder in its place", [](const fs::path& file) { fs::create_directories(file / "x"); },
       false},
      {"overwritten pages",
       [&](const fs::path& file) {
         fill_archive(file);
         std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(4096 * 2);
         out << std::string(4096 * 8, '\x5a');
       },
       false},
  };
  for (const auto& c : cases) {
    ScratchFolder folder;
    const fs::path file = folder / "conversations.sqlite3";
    c.damage(file);
    const std::string before = fs::is_regular_file(file) ? contents(file) : "";

    Archive archive(file);
    ASSERT_TRUE(archive.moved_aside()) << c.name;
    const std::string moved = *archive.moved_aside();
    EXPECT_TRUE(
        std::regex_match(moved, std::regex(R"(conversations\.damaged-\d{8}-\d{6}\.sqlite3)")))
        << c.name << ": " << moved;
    EXPECT_TRUE(fs::exists(folder / moved)) << c.name;
    if (c.same_bytes_kept) {
      EXPECT_EQ(contents(folder / moved), before) << c.name;
      EXPECT_EQ(contents(folder / (moved + "-wal")), "not a log") << c.name;
    }
    archive.save(batch_of({session("fresh", numbered(0, 2))}));
    EXPECT_EQ(tokens_in(archive, "fresh"), numbered(0, 2)) << c.name;
    EXPECT_EQ(archive.list(10, std::nullopt).sessions.size(), 1u) << c.name;
  }
}

// A second file damaged in the same second gets a name of its own; no companion is overwritten.
TEST(Archive, ASecondDamagedFileInTheSameSecondGetsANameOfItsOwn) {
  ScratchFolder folder;
  const fs::path file = folder / "conversations.sqlite3";
  const std::string_view companions[] = {"-wal", "-shm"};
  const auto when = std::chrono::system_clock::now();
  write_file(file, "first");
  write_file(file.string() + "-shm", "first shm");
  const std::string first = set_aside(file, companions, when);
  write_file(file, "second");
  write_file(file.string() + "-wal", "second wal");
  const std::string second = set_aside(file, companions, when);

  EXPECT_NE(first, second);
  EXPECT_EQ(second, first.substr(0, first.size() - 8) + "-2.sqlite3");
  EXPECT_EQ(contents(folder / first), "first");
  EXPECT_EQ(contents(folder / (first + "-shm")), "first shm");
  EXPECT_EQ(contents(folder / second), "second");
  EXPECT_EQ(contents(folder / (second + "-wal")), "second wal");
  EXPECT_FALSE(fs::exists(file));
}

// An archive written by a newer build is not damaged: it is left where it is, untouched.
TEST(Archive, LeavesAnArchiveOfANewerBuildAlone) {
  ScratchFolder folder;
  const fs::path file = folder / "conversations.sqlite3";
  fill_archive(file);
  {
    sqlite3* raw = nullptr;
    sqlite3_open(file.c_str(), &raw);
    const DatabaseHandle db(raw);
    check(db.get(), sqlite3_exec(db.get(), "PRAGMA user_version = 99", nullptr, nullptr, nullptr));
  }
  try {
    Archive archive(file);
    ADD_FAILURE() << "opened";
  } catch (const ArchiveError& error) {
    EXPECT_EQ(error.kind(), ArchiveError::Kind::other);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"conversations.sqlite3"});
}

}  // namespace
}  // namespace pellix
