// Search across every archived conversation: what each shape of query finds, how hits are
// grouped and cut, how the index follows every save, and archives of older schemas upgraded.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive.h"
#include "message_merge.h"
#include "scratch_folder.h"
#include "sqlite_handles.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScratchFolder;

MessageRecord said(const std::string& role, const std::string& content) {
  return {.role = role,
          .content = content,
          .json = json{{"role", role}, {"content", content}}.dump(),
          .text_fields = true};
}

// Users on even positions.
SessionRecord conversation(const std::string& id, const std::string& title,
                           const std::string& updated_at, const std::vector<std::string>& texts) {
  SessionRecord record{.id = id,
                       .title = title,
                       .created_at = "2026-01-01T00:00:00.000Z",
                       .updated_at = updated_at,
                       .meta = "",
                       .messages = {}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    record.messages.push_back(said(i % 2 ? "assistant" : "user", texts[i]));
  }
  return record;
}

SaveBatch batch_of(std::vector<SessionRecord> sessions) {
  return SaveBatch{.sessions = std::move(sessions), .working = std::nullopt, .aside = std::nullopt};
}

// "id:position" for every hit shown, in the order given.
std::vector<std::string> hits_of(const SearchResult& result) {
  std::vector<std::string> hits;
  for (const auto& session : result.sessions) {
    for (const auto& hit : session.hits)
      hits.push_back(session.id + ":" + std::to_string(hit.position));
  }
  return hits;
}

std::vector<std::string> titles_of(const SearchResult& result) {
  std::vector<std::string> ids;
  for (const auto& session : result.sessions) {
    if (session.title_hit) ids.push_back(session.id);
  }
  return ids;
}

void fill_with_query_shapes(Archive& archive) {
  archive.save(batch_of({
      conversation("weather", "天气预报讨论", "2026-03-05T00:00:00.000Z",
                   {"明天会下雨吗？", "今天天气很好，适合出门", "天上的气球飞走了",
                    "天气预报说周末有雨", "The weather report is out", "unweathered stone"}),
      conversation(
          "build", "构建问题", "2026-03-04T00:00:00.000Z",
          {"请 build天气 模块", "rebuild everything", "build 天气 again", "单元测试覆盖率太低"}),
      conversation(
          "syntax", "x", "2026-03-03T00:00:00.000Z",
          {"x'); DROP TABLE messages;-- y", "NEAR(a b) is FTS syntax", "use -x to exclude",
           "title:x in a query", "a OR b", "just a", "北京 and 上海 天气", "\"quoted\" * stars"}),
      conversation("scripts", "Scripts", "2026-03-02T00:00:00.000Z",
                   {"Café au lait", "Привет мир", "東京タワーへ行く", "서울시 날씨"}),
  }));
}

struct QueryCase {
  std::string query;
  std::vector<std::string> hits;    // "id:position", newest session first
  std::vector<std::string> titles;  // sessions found by their title
};

// Chinese of any length as a run of characters, English words by their start, text of both
// scripts glued together, several words at once, other scripts in either case and without
// accents; SQL and FTS5's own syntax only as the words they are.
TEST(ArchiveSearch, FindsWhatEachShapeOfQuerySays) {
  const std::vector<QueryCase> cases = {
      {"雨", {"weather:0", "weather:3"}, {}},
      {"天气", {"weather:1", "weather:3", "build:0", "build:2", "syntax:6"}, {"weather"}},
      {"天气预", {"weather:3"}, {"weather"}},
      {"单元测试覆盖", {"build:3"}, {}},
      {"weath", {"weather:4"}, {}},
      {"WEATHER", {"weather:4"}, {}},
      {"wea", {"weather:4"}, {}},
      {"we", {}, {}},
      {"w", {}, {}},
      {"build", {"build:0", "build:2"}, {}},
      {"build天气", {"build:0", "build:2"}, {}},
      {"天气again", {"build:2"}, {}},
      {"天气agai", {"build:2"}, {}},
      {"上的气球", {"weather:2"}, {}},
      {"天气 北京", {"syntax:6"}, {}},
      {"'); DROP TABLE messages;--", {"syntax:0"}, {}},
      {"NEAR(a b)", {"syntax:1"}, {}},
      {"a OR b", {"syntax:4"}, {}},
      {"-x", {"syntax:0", "syntax:2", "syntax:3"}, {"syntax"}},
      {"title:x", {"syntax:3"}, {}},
      {"AND", {"syntax:6"}, {}},
      {"cafe", {"scripts:0"}, {}},
      {"CAFÉ", {"scripts:0"}, {}},
      {"привет", {"scripts:1"}, {}},
      {"タワー", {"scripts:2"}, {}},
      {"날씨", {"scripts:3"}, {}},
      {"* 雨 \"", {"weather:0", "weather:3"}, {}},
      {"\"", {}, {}},
      {"*", {}, {}},
      {"\"\" * ^ : ( ) -", {}, {}},
      {"!?。，…", {}, {}},
      {"", {}, {}},
      {" \t\u3000", {}, {}},
      {std::string("雨\0\"", 5), {"weather:0", "weather:3"}, {}},
  };
  ScratchFolder folder;
  Archive archive(folder / "conversations.sqlite3");
  fill_with_query_shapes(archive);
  for (const auto& c : cases) {
    const SearchResult result = archive.search(c.query, 50);
    EXPECT_EQ(hits_of(result), c.hits) << c.query;
    EXPECT_EQ(titles_of(result), c.titles) << c.query;
    EXPECT_EQ(result.searched, 4u) << c.query;
  }
  // The words were only searched for.
  EXPECT_EQ(archive.list(10, std::nullopt).sessions.size(), 4u);
  EXPECT_EQ(archive.load({"syntax"}, 0).at(0).messages.size(), 8u);
}

// Newest conversation first; in each its hits in order, the first twenty shown and the rest
// counted; the total of its messages; `limit` conversations at most.
TEST(ArchiveSearch, GroupsHitsByConversationNewestFirst) {
  ScratchFolder folder;
  Archive archive(folder / "conversations.sqlite3");
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back(i % 6 == 5 ? "别的" : "会议 " + std::to_string(i));
  archive.save(batch_of({
      conversation("old", "旧", "2026-01-01T00:00:00.000Z", {"会议纪要"}),
      conversation("many", "多", "2026-02-01T00:00:00.000Z", many),
      conversation("titled", "周会议程", "2026-03-01T00:00:00.000Z", {"无关"}),
      conversation("none", "无", "2026-04-01T00:00:00.000Z", {"没有"}),
  }));
  const SearchResult result = archive.search("会议", 50);
  ASSERT_EQ(result.sessions.size(), 3u);
  EXPECT_EQ(result.searched, 4u);
  const auto& titled = result.sessions[0];
  EXPECT_EQ(titled.id, "titled");
  EXPECT_EQ(titled.updated_at, "2026-03-01T00:00:00.000Z");
  EXPECT_TRUE(titled.hits.empty());
  EXPECT_EQ(titled.title_hit, (Segments{{"周", false}, {"会议", true}, {"程", false}}));

  const auto& found = result.sessions[1];
  EXPECT_EQ(found.id, "many");
  EXPECT_EQ(found.total, 30u);
  EXPECT_FALSE(found.title_hit);
  std::vector<std::size_t> positions;
  for (const auto& hit : found.hits) positions.push_back(hit.position);
  std::vector<std::size_t> expected;
  for (std::size_t i = 0; expected.size() < kHitsShownPerSession; ++i) {
    if (i % 6 != 5) expected.push_back(i);
  }
  EXPECT_EQ(positions, expected);
  EXPECT_EQ(found.more, 25u - kHitsShownPerSession);
  EXPECT_EQ(found.hits[1].role, "assistant");
  EXPECT_EQ(found.hits[1].snippet, (Segments{{"会议", true}, {" 1", false}}));

  EXPECT_EQ(result.sessions[2].id, "old");
  EXPECT_EQ(archive.search("会议", 2).sessions.size(), 2u);
}

// The hits of one query across the archive, by brute force over what the archive holds: every
// message whose content contains the word, as "id:position", newest session first.
std::vector<std::string> scanned(Archive& archive, const std::string& word) {
  std::vector<std::string> hits;
  for (const auto& session : archive.export_all()) {
    for (std::size_t i = 0; i < session.messages.size(); ++i) {
      const json message = json::parse(session.messages[i]);
      if (message["content"].get<std::string>().find(word) != std::string::npos) {
        hits.push_back(session.id + ":" + std::to_string(i));
      }
    }
  }
  return hits;
}

// Hits shown and counted, compared with a scan: the counts tell rows left behind in the index.
void expect_in_step(Archive& archive, const std::vector<std::string>& words,
                    const std::string& after) {
  for (const auto& word : words) {
    const SearchResult result = archive.search(word, 100);
    std::size_t counted = 0;
    for (const auto& session : result.sessions) counted += session.hits.size() + session.more;
    const auto expected = scanned(archive, word);
    EXPECT_EQ(hits_of(result), expected) << word << " after " << after;
    EXPECT_EQ(counted, expected.size()) << word << " after " << after;
  }
}

// A rewritten message is found by its new text only, a removed one not at all, a renamed
// session by its new title only.
TEST(ArchiveSearch, TheIndexFollowsEverySave) {
  ScratchFolder folder;
  Archive archive(folder / "conversations.sqlite3");
  const std::string when = "2026-05-01T00:00:00.000Z";
  archive.save(batch_of(
      {conversation("s", "旧标题", when, {"问题一", "回答一 alpha", "问题二", "回答二 bravo"})}));
  const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "问题", "回答"};
  expect_in_step(archive, words, "the first save");

  // The last reply regenerated.
  archive.save(batch_of({conversation("s", "旧标题", when,
                                      {"问题一", "回答一 alpha", "问题二", "重新回答 charlie"})}));
  EXPECT_TRUE(archive.search("bravo", 10).sessions.empty());
  EXPECT_EQ(hits_of(archive.search("charlie", 10)), std::vector<std::string>{"s:3"});
  expect_in_step(archive, words, "a regenerated reply");

  // The second question edited: its old reply goes.
  archive.save(
      batch_of({conversation("s", "旧标题", when, {"问题一", "回答一 alpha", "改过 delta"})}));
  EXPECT_TRUE(archive.search("charlie", 10).sessions.empty());
  EXPECT_EQ(hits_of(archive.search("delta", 10)), std::vector<std::string>{"s:2"});
  expect_in_step(archive, words, "an edited question");

  // A field beside the content changed: the message is found once, as before.
  SessionRecord pinned =
      conversation("s", "旧标题", when, {"问题一", "回答一 alpha", "改过 delta"});
  pinned.messages[1].json =
      json{{"role", "assistant"}, {"content", "回答一 alpha"}, {"pinned", true}}.dump();
  archive.save(batch_of({pinned}));
  expect_in_step(archive, words, "a pinned message");

  archive.save(batch_of({conversation("s", "新标题", when, {})}));
  EXPECT_TRUE(archive.search("旧标题", 10).sessions.empty());
  EXPECT_EQ(titles_of(archive.search("新标题", 10)), std::vector<std::string>{"s"});
}

// Many saves of every kind (appended windows, regenerated replies, edits that drop the tail,
// unchanged windows, deleted sessions) over several sessions. The index rows they leave waiting
// are written between some commands only, so later saves change messages whose rows still wait;
// the archive is also closed and opened again with rows waiting, as after a kill. Every word's
// hits and counts match a scan of what the archive holds.
TEST(ArchiveSearch, TheIndexStaysInStepThroughManySaves) {
  const std::vector<std::string> words = {"天气", "会议", "报告", "数据", "延迟", "测试"};
  std::mt19937 random(20260501);
  const auto text = [&] {
    std::string t;
    for (int i = 0; i < 4; ++i) t += words[random() % words.size()] + "和";
    return t;
  };
  ScratchFolder folder;
  const fs::path file = folder / "conversations.sqlite3";
  auto archive = std::make_unique<Archive>(file);
  std::map<std::string, std::vector<std::string>> held;  // what each session holds
  for (int step = 0; step < 90; ++step) {
    const std::string id = "s" + std::to_string(random() % 4);
    auto& messages = held[id];
    switch (random() % 5) {
      case 0:  // new messages after the page's window
        for (int i = 0; i < 3; ++i) messages.push_back(text());
        break;
      case 1:  // the last reply regenerated
        if (!messages.empty()) messages.back() = text();
        break;
      case 2:  // an earlier message edited, what followed it dropped
        if (messages.size() > 2) messages.resize(messages.size() - 2), messages.back() = text();
        break;
      case 3:  // the session deleted
        messages.clear();
        archive->forget({id});
        break;
      default:  // saved again as it is
        break;
    }
    if (!messages.empty()) {
      const std::size_t from = messages.size() > 5 ? messages.size() - 5 : 0;
      const std::vector<std::string> window(messages.begin() + static_cast<std::ptrdiff_t>(from),
                                            messages.end());
      const std::string when = "2026-05-01T00:00:00." + std::to_string(100 + step) + "Z";
      archive->save(batch_of({conversation(id, "会话 " + id, when, window)}));
    }
    // Between some commands the waiting rows are written and the segments merged.
    if (random() % 3 == 0) archive->upkeep(false);
    if (step % 30 == 14) {  // closed with rows waiting, and opened again
      archive.reset();
      archive = std::make_unique<Archive>(file);
    }
    if (step % 10 == 9) expect_in_step(*archive, words, "step " + std::to_string(step));
  }
}

// A word in most messages of many sessions (more rows than one pass over the index reads):
// every session is still found with its exact count, a long-made session saved last first.
TEST(ArchiveSearch, CountsEveryHitOfAWordFoundNearlyEverywhere) {
  ScratchFolder folder;
  Archive archive(folder / "conversations.sqlite3");
  constexpr int kSessions = 130;
  constexpr int kMessages = 200;
  std::vector<std::string> texts;
  for (int i = 0; i < kMessages; ++i) texts.push_back("的 " + std::to_string(i));
  for (int s = 0; s < kSessions; s += 10) {
    std::vector<SessionRecord> sessions;
    for (int i = s; i < s + 10; ++i) {
      const std::string when = "2026-06-01T00:" + std::to_string(10 + i / 60) + ":" +
                               std::to_string(10 + i % 60) + ".000Z";
      sessions.push_back(conversation("s" + std::to_string(i), "标题", when, texts));
    }
    archive.save(batch_of(std::move(sessions)));
  }
  // The first session made is saved again, last.
  archive.save(batch_of({conversation("s0", "标题", "2026-07-01T00:00:00.000Z", texts)}));

  const SearchResult result = archive.search("的", 100);
  ASSERT_EQ(result.sessions.size(), 100u);
  EXPECT_EQ(result.sessions[0].id, "s0");
  EXPECT_EQ(result.sessions[1].id, "s" + std::to_string(kSessions - 1));
  for (const auto& session : result.sessions) {
    EXPECT_EQ(session.hits.size(), kHitsShownPerSession) << session.id;
    EXPECT_EQ(session.more, kMessages - kHitsShownPerSession) << session.id;
    EXPECT_EQ(session.hits.front().position, 0u) << session.id;
    EXPECT_EQ(session.hits.back().position, kHitsShownPerSession - 1) << session.id;
  }
  // Every one of them, whichever side of the one pass's end its rows fell.
  EXPECT_EQ(archive.search("的", kSessions).sessions.size(), static_cast<std::size_t>(kSessions));
}

// The first schema, as the build before the search index wrote it.
constexpr const char* kVersion1Schema = R"sql(
  CREATE TABLE sessions (
    id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL, meta TEXT, message_count INTEGER NOT NULL
  );
  CREATE INDEX sessions_newest ON sessions (updated_at DESC, id DESC);
  CREATE TABLE messages (
    id INTEGER PRIMARY KEY, session_id TEXT NOT NULL, position INTEGER NOT NULL,
    role TEXT NOT NULL, content TEXT NOT NULL, key_hash INTEGER NOT NULL,
    json_hash INTEGER NOT NULL, json TEXT NOT NULL, UNIQUE (session_id, position)
  );
  CREATE TABLE working (position INTEGER PRIMARY KEY, session_id TEXT NOT NULL);
  CREATE TABLE aside (
    id INTEGER PRIMARY KEY, key TEXT NOT NULL, saved_at TEXT NOT NULL, text TEXT NOT NULL
  );
  PRAGMA user_version = 1;
)sql";

void write_version1(const fs::path& file, const std::vector<SessionRecord>& sessions) {
  sqlite3* raw = nullptr;
  check(raw, sqlite3_open(file.c_str(), &raw));
  const DatabaseHandle db(raw);
  check(db.get(), sqlite3_exec(db.get(), kVersion1Schema, nullptr, nullptr, nullptr));
  Statement add_session(
      db.get(), "INSERT INTO sessions VALUES (?1, ?2, '2026-01-01T00:00:00.000Z', ?3, NULL, ?4)");
  Statement add_message(db.get(),
                        "INSERT INTO messages (session_id, position, role, content, key_hash,"
                        " json_hash, json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  for (const auto& session : sessions) {
    auto use = add_session.use();
    use.bind(1, session.id).bind(2, session.title).bind(3, session.updated_at);
    use.bind(4, static_cast<std::int64_t>(session.messages.size()));
    use.run();
    for (std::size_t i = 0; i < session.messages.size(); ++i) {
      const auto& m = session.messages[i];
      auto row = add_message.use();
      row.bind(1, session.id)
          .bind(2, static_cast<std::int64_t>(i))
          .bind(3, m.role)
          .bind(4, m.content);
      row.bind(5, static_cast<std::int64_t>(message_key(m.role, m.content)));
      row.bind(6, static_cast<std::int64_t>(text_hash(m.json)));
      row.bind(7, m.json);
      row.run();
    }
  }
  Statement working(db.get(), "INSERT INTO working VALUES (0, 'b')");
  working.use().run();
}

int user_version(const fs::path& file) {
  sqlite3* raw = nullptr;
  check(raw, sqlite3_open(file.c_str(), &raw));
  const DatabaseHandle db(raw);
  Statement version(db.get(), "PRAGMA user_version");
  auto use = version.use();
  return use.step() ? static_cast<int>(use.integer(0)) : -1;
}

// An archive of the first schema is indexed once as it is opened, and keeps all it held.
TEST(ArchiveSearch, IndexesAnArchiveOfTheFirstSchemaOnce) {
  ScratchFolder folder;
  const fs::path file = folder / "conversations.sqlite3";
  const std::vector<SessionRecord> sessions = {
      conversation("a", "关于天气", "2026-02-01T00:00:00.000Z",
                   {"明天天气如何", "weather is fine"}),
      conversation("b", "会议安排", "2026-02-02T00:00:00.000Z",
                   {"会议改到周三", "ok", "build天气 fails", "收到"}),
  };
  write_version1(file, sessions);
  {
    Archive archive(file);
    EXPECT_EQ(hits_of(archive.search("天气", 10)), (std::vector<std::string>{"b:2", "a:0"}));
    EXPECT_EQ(titles_of(archive.search("天气", 10)), std::vector<std::string>{"a"});
    EXPECT_EQ(hits_of(archive.search("weath", 10)), std::vector<std::string>{"a:1"});
    EXPECT_EQ(archive.working(), std::vector<std::string>{"b"});
    EXPECT_EQ(archive.list(10, std::nullopt).sessions.at(0).id, "b");
    const auto loaded = archive.load({"b"}, 0).at(0);
    ASSERT_EQ(loaded.messages.size(), 4u);
    EXPECT_EQ(loaded.messages[2], sessions[1].messages[2].json);

    // A window of the upgraded session with one new message joins it where it ends.
    archive.save(batch_of({conversation("b", "会议安排", "2026-02-03T00:00:00.000Z",
                                        {"build天气 fails", "收到", "fixed 天气"})}));
    EXPECT_EQ(archive.load({"b"}, 0).at(0).total, 5u);
    EXPECT_EQ(hits_of(archive.search("天气", 10)), (std::vector<std::string>{"b:2", "b:4", "a:0"}));
  }
  EXPECT_EQ(user_version(file), kArchiveSchemaVersion);
  Archive again(file);
  EXPECT_EQ(hits_of(again.search("会议", 10)), std::vector<std::string>{"b:0"});
  EXPECT_EQ(titles_of(again.search("会议", 10)), std::vector<std::string>{"b"});
}

// The index as the build before pairs of characters wrote it, stood in for by unicode61 under the
// tokenizer's name: it keeps a run of Chinese characters as one word, so only an index written
// again finds two of them. A message waiting for its index row keeps its old text there.
void write_index_of_schema4(const fs::path& file) {
  sqlite3* raw = nullptr;
  check(raw, sqlite3_open(file.c_str(), &raw));
  const DatabaseHandle db(raw);
  fts5_api* api = nullptr;
  sqlite3_stmt* fts5 = nullptr;
  check(db.get(), sqlite3_prepare_v2(db.get(), "SELECT fts5(?1)", -1, &fts5, nullptr));
  const StatementHandle statement(fts5);
  check(db.get(), sqlite3_bind_pointer(fts5, 1, &api, "fts5_api_ptr", nullptr));
  sqlite3_step(fts5);
  ASSERT_NE(api, nullptr);
  void* data = nullptr;
  fts5_tokenizer unicode61{};
  check(db.get(), api->xFindTokenizer(api, "unicode61", &data, &unicode61));
  check(db.get(), api->xCreateTokenizer(api, "pellix_apart", data, &unicode61, nullptr));
  check(db.get(), sqlite3_exec(db.get(), R"sql(
    DROP TABLE message_words;
    DROP TABLE title_words;
    CREATE VIRTUAL TABLE message_words USING fts5 (
      content, content = '', columnsize = 0, tokenize = 'pellix_apart remove_diacritics 2'
    );
    CREATE VIRTUAL TABLE title_words USING fts5 (
      title, content = '', columnsize = 0, tokenize = 'pellix_apart remove_diacritics 2'
    );
    INSERT INTO message_words (rowid, content)
      SELECT m.id, coalesce(u.indexed, m.content) FROM messages m LEFT JOIN unindexed u USING (id);
    INSERT INTO title_words (rowid, title) SELECT number, title FROM sessions;
    PRAGMA user_version = 4;
  )sql",
                               nullptr, nullptr, nullptr));
}

// An archive of schema 4 has its index written again as it is opened, once: two characters find
// what they say, and a message that waited for its index row is found by its new text alone.
TEST(ArchiveSearch, WritesTheIndexOfSchema4AgainOnce) {
  ScratchFolder folder;
  const fs::path file = folder / "conversations.sqlite3";
  const std::string when = "2026-02-01T00:00:00.000Z";
  {
    Archive archive(file);
    archive.save(batch_of({conversation("a", "关于天气", when, {"明天天气如何", "alpha"})}));
    EXPECT_EQ(hits_of(archive.search("alpha", 10)), std::vector<std::string>{"a:1"});
    // Closed before the changed message's index row was written.
    archive.save(batch_of({conversation("a", "关于天气", when, {"明天天气如何", "bravo"})}));
  }
  write_index_of_schema4(file);
  for (int opened = 0; opened < 2; ++opened) {
    Archive archive(file);
    EXPECT_EQ(hits_of(archive.search("天气", 10)), std::vector<std::string>{"a:0"});
    EXPECT_EQ(titles_of(archive.search("天气", 10)), std::vector<std::string>{"a"});
    const SearchResult bravo = archive.search("bravo", 10);
    EXPECT_EQ(hits_of(bravo), std::vector<std::string>{"a:1"});
    EXPECT_EQ(bravo.sessions.at(0).more, 0u);
    EXPECT_TRUE(archive.search("alpha", 10).sessions.empty());
  }
  EXPECT_EQ(user_version(file), kArchiveSchemaVersion);
}

}  // namespace
}  // namespace pellix
