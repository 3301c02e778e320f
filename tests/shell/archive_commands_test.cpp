/*
 * Drives the archive's commands as the page does, with JSON arguments and awaited answers, over an
 * archive file in a scratch folder. A fixture holds a main loop, the file's path and the command
 * table; a call invokes a command and turns the loop until the reply arrives, and two helpers
 * unwrap it as a result or as a rejection. Most tests save records and read them back through the
 * other commands. The tests of an unwritable folder and a full disk run in a child process,
 * because a changed user or mount cannot be undone, and the child hands back one text for the
 * parent to check.
 */
#include "archive_commands.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "main_loop.h"
#include "scratch_folder.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Answer;
using testing::MainLoop;
using testing::ScratchFolder;

// The archive's commands on a table of their own, over an archive in the given folder.
class ArchiveCommands {
 public:
  // Only names the file: its folder need not exist yet, and a test may still put something else in
  // its place before the first command.
  explicit ArchiveCommands(const fs::path& folder)
      : file_(folder / "archive" / "conversations.sqlite3"),
        table_(std::make_unique<CommandTable>(make_command_table(loop_.poster()))) {
    add_archive_commands(*table_, file_, loop_.poster());
  }

  // Invokes a command and runs the main loop until it answers.
  Answer call(const std::string& name, const json& args) {
    Answer answer;
    table_->invoke(name, args, answer.reply());
    // Whether the loop saw an answer is not passed on here, so the answer may come back not done;
    // callers check done() before they read it.
    loop_.run_until([&] { return answer.done(); });
    return answer;
  }

  // For commands that should succeed. ASSERT macros need a function that returns void, so a
  // rejection or a missing answer is recorded as a failure and the test goes on with null.
  json result(const std::string& name, const json& args) {
    const Answer answer = call(name, args);
    if (!answer.done() || answer.rejected()) {
      ADD_FAILURE() << name << ": " << (answer.done() ? answer.error() : "no answer");
      return nullptr;
    }
    return answer.result();
  }

  // The counterpart of result() for commands that should be refused. An unexpected success gives
  // an empty text, so a comparison with the expected message fails as well.
  std::string rejection(const std::string& name, const json& args) {
    const Answer answer = call(name, args);
    if (!answer.done() || !answer.rejected()) {
      ADD_FAILURE() << name << " was not rejected";
      return {};
    }
    return answer.error();
  }

  CommandTable& table() { return *table_; }
  MainLoop& loop() { return loop_; }
  const fs::path& file() const { return file_; }
  // Destroys the table while the loop and the path stay usable. table() and the calls built on it
  // must not be used afterwards.
  void close() { table_.reset(); }

 private:
  // The order of these members matters: table_ is built from the loop's poster and so comes after
  // it, and it is destroyed first, while the loop that its work posts to still exists.
  MainLoop loop_;
  fs::path file_;
  std::unique_ptr<CommandTable> table_;
};

// A record as the page sends it, without a meta field. updatedAt is what the lists and searches
// order by, so tests that look at order pass their own; the others share one time.
json record(const std::string& id, json messages,
            const std::string& updated_at = "2026-05-01T08:00:00.000Z") {
  return {{"id", id},
          {"title", "会话 " + id},
          {"createdAt", "2026-05-01T08:00:00.000Z"},
          {"updatedAt", updated_at},
          {"messages", std::move(messages)}};
}

// Roles alternate, starting with the user, and each content carries its index. The messages of one
// chat therefore all differ, and a text shows where a window starts: "消息 50" is the message at
// index 50.
json chat(int count) {
  json messages = json::array();
  for (int i = 0; i < count; ++i) {
    messages.push_back(
        {{"role", i % 2 ? "assistant" : "user"}, {"content", "消息 " + std::to_string(i)}});
  }
  return messages;
}

TEST(ArchiveCommands, SitBesideHttpJson) {
  ScratchFolder folder;
  ArchiveCommands commands(folder.path());
  // http_json comes with make_command_table; the other seven are what the fixture added.
  EXPECT_EQ(
      commands.table().names(),
      (std::vector<std::string>{"archive_delete", "archive_export", "archive_list", "archive_load",
                                "archive_save", "archive_search", "archive_start", "http_json"}));
  // The names are taken by now, so a second registration has to throw instead of replacing the
  // commands.
  EXPECT_THROW(add_archive_commands(commands.table(), commands.file(), commands.loop().poster()),
               std::logic_error);
}

// Work runs on the archive's own thread; the answer comes on the main loop. A fresh archive
// starts with nothing moved aside and no working list.
TEST(ArchiveCommands, StartOpensTheArchiveOffTheMainLoopAndAnswersOnIt) {
  ScratchFolder folder;
  ArchiveCommands commands(folder.path());
  Answer answer;
  commands.table().invoke("archive_start", json::object(), answer.reply());
  // No race with the archive's thread: the answer is delivered by the main loop, which has not run
  // yet, so it cannot be done here however fast the work was.
  EXPECT_FALSE(answer.done());
  ASSERT_TRUE(commands.loop().run_until([&] { return answer.done(); }));
  EXPECT_EQ(answer.thread, std::this_thread::get_id());
  EXPECT_EQ(answer.result(), (json{{"movedAside", nullptr},
                                   {"working", json::array()},
                                   {"deleted", json::array()},
                                   {"path", commands.file().string()}}));
  EXPECT_TRUE(fs::exists(commands.file()));
}

// Whatever the page stores comes back as it was: quotes, SQL words, odd Unicode, fields the
// shell does not know, the page's meta.
TEST(ArchiveCommands, ValuesComeBackAsTheyWereSaved) {
  ScratchFolder folder;
  ArchiveCommands commands(folder.path());
  const std::vector<std::string> odd = {
      "'); DROP TABLE sessions;--",
      "\"quoted\" 'single' `back` \\ backslash",
      "emoji 👩‍👩‍👧 flags 🇨🇳 combining é",
      "right-to-left שלום مرحبا",
      "line\u2028separator and \u2029 paragraph, tab\t, newline\n, \u0001 control",
      "𝕌𝕟𝕚𝕔𝕠𝕕𝕖 beyond the basic plane, \uFFFD replacement, \uFEFF BOM",
      "",
  };
  // Every odd text goes into the id, the title, a message's content, an attachment's name and the
  // meta, so each place where a value is stored meets each text.
  json sessions = json::array();
  for (std::size_t i = 0; i < odd.size(); ++i) {
    json messages = json::array();
    messages.push_back(
        {{"role", "user"}, {"content", odd[i]}, {"attachments", {{"name", odd[i]}}}});
    messages.push_back(
        {{"role", "assistant"}, {"content", odd[i] + " ✓"}, {"model", nullptr}, {"ms", 12.5}});
    // The "id " in front keeps the id from being empty for the last text, which a save would
    // refuse.
    json r = record("id " + odd[i] + std::to_string(i), messages);
    r["title"] = odd[i];
    r["meta"] = {
        {"pins", {0, 1}}, {"note", odd[i]}, {"nested", {{"deep", {true, false, nullptr}}}}};
    sessions.push_back(r);
  }
  const json saved = commands.result("archive_save", {{"sessions", sessions}});
  EXPECT_EQ(saved, (json{{"saved", odd.size()}}));

  json ids = json::array();
  for (const auto& s : sessions) ids.push_back(s["id"]);
  // With last at 0 the whole message list comes back; left out, it would be cut to the newest
  // kDefaultLoadLast.
  const json loaded = commands.result("archive_load", {{"ids", ids}, {"last", 0}});
  ASSERT_EQ(loaded["sessions"].size(), odd.size());
  for (std::size_t i = 0; i < odd.size(); ++i) {
    // The answer should be the saved record plus the number of its messages, and nothing else may
    // differ. The sessions come in the order the ids were asked for.
    json expected = sessions[i];
    expected["total"] = 2;
    EXPECT_EQ(loaded["sessions"][i], expected) << odd[i];
  }
}

TEST(ArchiveCommands, LoadListAndExportAnswerInTheirShapes) {
  ScratchFolder folder;
  ArchiveCommands commands(folder.path());
  json sessions = json::array();
  sessions.push_back(record("long", chat(250), "2026-05-03T00:00:00.000Z"));
  sessions.push_back(record("short", chat(2), "2026-05-02T00:00:00.000Z"));
  sessions.push_back(record("none", json::array(), "2026-05-01T00:00:00.000Z"));
  commands.result("archive_save", {{"sessions", sessions}, {"working", {"short", "long"}}});

  // An id the archive does not hold is passed over without an error, so two ids give one session.
  const json loaded = commands.result("archive_load", {{"ids", {"long", "missing"}}});
  ASSERT_EQ(loaded["sessions"].size(), 1u);
  const json& long_one = loaded["sessions"][0];
  EXPECT_EQ(long_one["total"], 250);
  // The newest messages are kept: of 250, the last 200 start at index 50, while total still counts
  // them all.
  ASSERT_EQ(long_one["messages"].size(), kDefaultLoadLast);
  EXPECT_EQ(long_one["messages"][0]["content"], "消息 50");
  // The record was saved without meta; the answer has the key all the same, as null.
  EXPECT_EQ(long_one["meta"], nullptr);

  const json first = commands.result("archive_list", {{"limit", 2}});
  EXPECT_EQ(first["sessions"].size(), 2u);
  EXPECT_EQ(first["sessions"][0], (json{{"id", "long"},
                                        {"title", "会话 long"},
                                        {"createdAt", "2026-05-01T08:00:00.000Z"},
                                        {"updatedAt", "2026-05-03T00:00:00.000Z"},
                                        {"count", 250}}));
  // The cursor is the time and id of the last row given, here the second of three. Handed back as
  // "before", it continues with the rows after that one, and it is null once none are left.
  EXPECT_EQ(first["next"], (json{{"updatedAt", "2026-05-02T00:00:00.000Z"}, {"id", "short"}}));
  const json rest = commands.result("archive_list", {{"limit", 2}, {"before", first["next"]}});
  ASSERT_EQ(rest["sessions"].size(), 1u);
  EXPECT_EQ(rest["sessions"][0]["id"], "none");
  EXPECT_EQ(rest["next"], nullptr);

  const json exported = commands.result("archive_export", nullptr);
  ASSERT_EQ(exported["sessions"].size(), 3u);
  // An export is not cut to the default window as a load is: all 250 messages are there.
  EXPECT_EQ(exported["sessions"][0]["messages"], chat(250));
  EXPECT_EQ(exported["sessions"][2]["id"], "none");

  // The working list keeps the order it was saved in, which here is not the order by time.
  EXPECT_EQ(commands.result("archive_start", nullptr)["working"], (json{"short", "long"}));
}

// A deleted conversation leaves every answer, its words the index; its id is remembered for the
// next start (the service may still list it) until a save brings it back.
TEST(ArchiveCommands, DeleteForgetsAConversationAndRemembersItsId) {
  ScratchFolder folder;
  ArchiveCommands commands(folder.path());
  json sessions = json::array();
  sessions.push_back(record("kept", chat(3), "2026-05-02T00:00:00.000Z"));
  sessions.push_back(record("gone", chat(4), "2026-05-03T00:00:00.000Z"));
  commands.result("archive_save", {{"sessions", sessions}, {"working", {"gone", "kept"}}});
  // chat(3) ends at "消息 2", so only the conversation to be deleted holds this text, and the same
  // search must find nothing later.
  ASSERT_EQ(commands.result("archive_search", {{"query", "消息 3"}})["sessions"].size(), 1u);

  // The second id was never in the archive. It is counted and remembered all the same, because the
  // service may still list it.
  EXPECT_EQ(commands.result("archive_delete", {{"ids", {"gone", "only-on-the-service"}}}),
            (json{{"deleted", 2}}));
  const json listed = commands.result("archive_list", nullptr);
  ASSERT_EQ(listed["sessions"].size(), 1u);
  EXPECT_EQ(listed["sessions"][0]["id"], "kept");
  EXPECT_EQ(commands.result("archive_load", {{"ids", {"gone"}}})["sessions"], json::array());
  EXPECT_EQ(commands.result("archive_search", {{"query", "消息 3"}})["sessions"], json::array());
  EXPECT_EQ(commands.result("archive_export", nullptr)["sessions"].size(), 1u);
  const json started = commands.result("archive_start", nullptr);
  // Braces around a single text make a list of one, not a bare text. The deleted id has left the
  // working list without a new save of that list.
  EXPECT_EQ(started["working"], json{"kept"});
  EXPECT_EQ(started["deleted"], (json{"gone", "only-on-the-service"}));

  commands.result("archive_save", {{"sessions", {record("gone", chat(1), "2026-05-04")}}});
  EXPECT_EQ(commands.result("archive_start", nullptr)["deleted"], json{"only-on-the-service"});
  // One message, not five: the four deleted ones do not return when a save brings the id back.
  EXPECT_EQ(
      commands.result("archive_load", {{"ids", {"gone"}}, {"last", 0}})["sessions"][0]["total"], 1);
  EXPECT_NE(commands.rejection("archive_delete", {{"ids", "gone"}}).find("ids"), std::string::npos);
}

// More than 200 rows are never listed at once, whatever the page asks for.
TEST(ArchiveCommands, ListsAtMostTwoHundredAtOnce) {
  ScratchFolder folder;
  ArchiveCommands commands(folder.path());
  json sessions = json::array();
  // All 205 records share one time, so the order and the cursor cannot rest on the time alone.
  for (int i = 0; i < 205; ++i) sessions.push_back(record("s" + std::to_string(i), json::array()));
  commands.result("archive_save", {{"sessions", sessions}});
  const json page = commands.result("archive_list", {{"limit", 1000}});
  // A limit that is too high is lowered to the maximum, not refused. Five of the 205 rows are left
  // over, hence the cursor.
  EXPECT_EQ(page["sessions"].size(), kMaxListLimit);
  EXPECT_NE(page["next"], nullptr);
  EXPECT_EQ(commands.result("archive_list", json::object())["sessions"].size(), kDefaultListLimit);
}

// Conversations found, newest first, each with its hits' places, roles and marked excerpts; a
// blank query finds nothing; more than 100 conversations are never answered at once.
TEST(ArchiveCommands, SearchAnswersInItsShape) {
  ScratchFolder folder;
  ArchiveCommands commands(folder.path());
  json sessions = json::array();
  // The third message has no role and a structure for content. It counts towards the total of 3,
  // but the word inside it gives no hit.
  sessions.push_back(record("older",
                            {{{"role", "user"}, {"content", "明天天气怎么样？"}},
                             {{"role", "assistant"}, {"content", "晴"}},
                             {{"content", {{"parts", {"天气"}}}}}},
                            "2026-05-01T00:00:00.000Z"));
  // Has the word in its title alone, so it is found with a titleHit and an empty list of hits.
  json titled = record("newer", chat(2), "2026-05-02T00:00:00.000Z");
  titled["title"] = "天气 notes";
  sessions.push_back(titled);
  commands.result("archive_save", {{"sessions", sessions}});

  const json segment_hit = {{"text", "天气"}, {"hit", true}};
  // The segments of a title or snippet join up to the plain text again: "明天" + "天气" + "怎么样？".
  // "searched" counts the archive's conversations, not the ones found.
  EXPECT_EQ(commands.result("archive_search", {{"query", "天气"}}),
            (json{{"sessions",
                   {{{"id", "newer"},
                     {"title", "天气 notes"},
                     {"updatedAt", "2026-05-02T00:00:00.000Z"},
                     {"total", 2},
                     {"titleHit", {segment_hit, {{"text", " notes"}, {"hit", false}}}},
                     {"hits", json::array()},
                     {"more", 0}},
                    {{"id", "older"},
                     {"title", "会话 older"},
                     {"updatedAt", "2026-05-01T00:00:00.000Z"},
                     {"total", 3},
                     {"titleHit", nullptr},
                     {"hits",
                      {{{"position", 0},
                        {"role", "user"},
                        {"snippet",
                         {{{"text", "明天"}, {"hit", false}},
                          segment_hit,
                          {{"text", "怎么样？"}, {"hit", false}}}}}}},
                     {"more", 0}}}},
                  {"searched", 2}}));
  const json nothing = {{"sessions", json::array()}, {"searched", 2}};
  // U+3000 is the full-width space, so this query is blank too.
  EXPECT_EQ(commands.result("archive_search", {{"query", " \u3000 "}}), nothing);
  // A quote, a star and NEAR( have a meaning in SQLite's full-text queries. Here they must neither
  // raise a syntax error nor match anything.
  EXPECT_EQ(commands.result("archive_search", {{"query", "\"*NEAR("}}), nothing);

  json many = json::array();
  for (int i = 0; i < 105; ++i) {
    many.push_back(record("m" + std::to_string(i), {{{"role", "user"}, {"content", "天气"}}}));
  }
  commands.result("archive_save", {{"sessions", many}});
  const json found = commands.result("archive_search", {{"query", "天气"}, {"limit", 1000}});
  EXPECT_EQ(found["sessions"].size(), kMaxSearchLimit);
  // The 105 new conversations and the two from before. All 107 hold the word, so it is the limit
  // that cuts the answer.
  EXPECT_EQ(found["searched"], 107);
  EXPECT_EQ(commands.result("archive_search", {{"query", "天气"}})["sessions"].size(),
            kDefaultSearchLimit);
}

// A malformed save is refused with what is wrong, and none of its records is saved, not even
// the well-formed ones before the fault.
TEST(ArchiveCommands, RefuseMalformedArgumentsAndSaveNothingOfThem) {
  ScratchFolder folder;
  ArchiveCommands commands(folder.path());
  const json good = record("good", chat(2));
  // The well-formed record always comes first. That makes the faulty one the second session in the
  // messages, and shows at the end whether anything before the fault was saved.
  const auto save_with = [&](json bad) { return json{{"sessions", {good, std::move(bad)}}}; };
  json no_id = record("x", chat(1));
  no_id.erase("id");
  json number_id = record("x", chat(1));
  number_id["id"] = 7;
  json messages_text = record("x", chat(1));
  messages_text["messages"] = "hi";
  json title_number = record("x", chat(1));
  title_number["title"] = 3;
  json meta_list = record("x", chat(1));
  meta_list["meta"] = json::array();

  struct Case {
    std::string command;
    json args;
    std::string text;
  };
  // The texts are compared whole. A record is named by its place, counted from 1, while its id is
  // missing or unusable, and by its id after that: "第 2 个会话" against "会话 x". The part before the
  // colon tells whether saving or reading failed.
  const std::vector<Case> cases = {
      {"archive_save", json::array(), "会话存档未写入: 参数 须为对象"},
      {"archive_save", {{"sessions", good}}, "会话存档未写入: sessions 须为列表"},
      {"archive_save", save_with("text"), "会话存档未写入: 第 2 个会话 须为对象"},
      {"archive_save", save_with(no_id), "会话存档未写入: 第 2 个会话的 id 须为非空文本"},
      {"archive_save", save_with(number_id), "会话存档未写入: 第 2 个会话的 id 须为非空文本"},
      {"archive_save", save_with(record("", chat(1))),
       "会话存档未写入: 第 2 个会话的 id 须为非空文本"},
      {"archive_save", save_with(messages_text), "会话存档未写入: 会话 x 的 messages 须为列表"},
      {"archive_save", save_with(title_number), "会话存档未写入: 会话 x 的 title 须为文本"},
      {"archive_save", save_with(meta_list), "会话存档未写入: 会话 x 的 meta 须为对象或 null"},
      {"archive_save",
       {{"sessions", {good}}, {"working", {"a", 1}}},
       "会话存档未写入: working 须为文本列表"},
      {"archive_save",
       {{"sessions", {good}}, {"aside", {{"key", "k"}}}},
       "会话存档未写入: aside 须为带文本 key 与 text 的对象"},
      {"archive_load", json::object(), "会话存档读取失败: ids 须为文本列表"},
      {"archive_load", {{"ids", {"good"}}, {"last", -1}}, "会话存档读取失败: last 须为非负整数"},
      {"archive_load", {{"ids", {"good"}}, {"last", 2.5}}, "会话存档读取失败: last 须为非负整数"},
      {"archive_list", {{"limit", 0}}, "会话存档读取失败: limit 须为正整数"},
      {"archive_list",
       {{"before", {{"id", "x"}}}},
       "会话存档读取失败: before 须为带文本 updatedAt 与 id 的对象或 null"},
      {"archive_search", json::object(), "会话存档读取失败: query 须为文本"},
      {"archive_search", {{"query", 5}}, "会话存档读取失败: query 须为文本"},
      {"archive_search", {{"query", "x"}, {"limit", 0}}, "会话存档读取失败: limit 须为正整数"},
      {"archive_search", {{"query", "x"}, {"limit", "3"}}, "会话存档读取失败: limit 须为正整数"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands.rejection(c.command, c.args), c.text) << c.args;
  }
  // Neither the good record, sent along in most of the refused saves, nor the working list may
  // have left a trace.
  EXPECT_EQ(commands.result("archive_export", nullptr)["sessions"], json::array());
  EXPECT_EQ(commands.result("archive_start", nullptr)["working"], json::array());
}

// Entries without a text role and content are kept as they were sent, and the save with them:
// refused, the same page would have every later save refused too. Each is its own message, so a
// window of them joins the archived ones at the right place.
TEST(ArchiveCommands, KeepEveryEntryOfAMessageList) {
  ScratchFolder folder;
  ArchiveCommands commands(folder.path());
  json odd = json::array();
  // Only the call number tells these 14 entries apart. If they all counted as the same message,
  // the overlap of the two saves below could be found at the wrong place.
  for (int i = 0; i < 14; ++i) {
    odd.push_back({{"role", "tool"}, {"content", {{"call", i}}}});
  }
  odd.push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {{{"id", "c1"}}}}});
  odd.push_back({{"content", "no role"}});
  odd.push_back({{"role", 3}, {"content", 4}});
  odd.push_back(json::object());
  odd.push_back("text");
  odd.push_back(7);
  odd.push_back(nullptr);
  odd.push_back(json::array({1, 2}));
  odd.push_back({{"role", "user"}, {"content", "普通消息"}});
  // Two windows on 23 entries: the head holds 0 to 9, the second one 4 to 22. The six they share
  // must be found again, so that 4 kept entries and 19 sent ones make up the whole list.
  const json head(odd.begin(), odd.begin() + 10);
  const json window(odd.begin() + 4, odd.end());
  EXPECT_EQ(commands.result("archive_save", {{"sessions", {record("odd", head)}}}),
            (json{{"saved", 1}}));
  EXPECT_EQ(commands.result("archive_save", {{"sessions", {record("odd", window)}}}),
            (json{{"saved", 1}}));
  const json loaded = commands.result("archive_load", {{"ids", {"odd"}}, {"last", 0}});
  EXPECT_EQ(loaded["sessions"][0]["messages"], odd);
  EXPECT_EQ(loaded["sessions"][0]["total"], odd.size());
}

TEST(ArchiveCommands, RefuseASaveOverThirtyTwoMebibytes) {
  ScratchFolder folder;
  ArchiveCommands commands(folder.path());
  json messages = json::array();
  const std::string big(1 << 20, 'x');
  // 33 texts of 1 MiB are over the limit by themselves. With two taken away, 31 MiB leave room for
  // the roles and punctuation around them, so the test does not depend on how exactly the size is
  // counted.
  for (int i = 0; i < 33; ++i) messages.push_back({{"role", "user"}, {"content", big}});
  EXPECT_EQ(commands.rejection("archive_save", {{"sessions", {record("big", messages)}}}),
            "会话存档未写入: 单次保存超过 32 MiB");
  messages.erase(messages.begin(), messages.begin() + 2);
  EXPECT_EQ(commands.result("archive_save", {{"sessions", {record("big", messages)}}}),
            (json{{"saved", 1}}));
}

// Commands run in the order they were given, and work handed over before the table goes is
// done before it is gone: a save followed at once by a load sees the save, and a save whose
// answer was never waited for is in the archive afterwards.
TEST(ArchiveCommands, RunInOrderAndFinishBeforeTheTableGoes) {
  ScratchFolder folder;
  ArchiveCommands commands(folder.path());
  Answer saved, loaded, last;
  commands.table().invoke("archive_save", {{"sessions", {record("a", chat(4))}}}, saved.reply());
  commands.table().invoke("archive_load", {{"ids", {"a"}}}, loaded.reply());
  // Waits for the load alone. The save was given first, so its answer has to be there by then as
  // well.
  ASSERT_TRUE(commands.loop().run_until([&] { return loaded.done(); }));
  EXPECT_TRUE(saved.done());
  EXPECT_EQ(loaded.result()["sessions"][0]["total"], 4);

  commands.table().invoke("archive_save", {{"sessions", {record("b", chat(6))}}}, last.reply());
  // The save may still be waiting or running here, and nobody runs the loop for its answer.
  // Closing has to see the work through before the second fixture opens the same file.
  commands.close();
  ArchiveCommands reopened(folder.path());
  EXPECT_EQ(reopened.result("archive_load", {{"ids", {"b"}}})["sessions"][0]["total"], 6);
}

TEST(ArchiveCommands, StartReportsADamagedFileMovedAside) {
  ScratchFolder folder;
  ArchiveCommands commands(folder.path());
  // The fixture has not opened anything yet, so the folder has to be made by hand.
  fs::create_directories(commands.file().parent_path());
  // The stream is a temporary and closes at the end of the statement, so the bytes are in the file
  // before the save opens it.
  std::ofstream(commands.file()) << "这不是数据库 not a database";
  // The first command to open the archive is this save, not archive_start. It must succeed on a
  // fresh file, and the move must still be reported to the start that comes later.
  commands.result("archive_save", {{"sessions", {record("new", chat(2))}}});
  const json started = commands.result("archive_start", nullptr);
  ASSERT_TRUE(started["movedAside"].is_string());
  const std::string moved = started["movedAside"];
  EXPECT_TRUE(
      std::regex_match(moved, std::regex(R"(conversations\.damaged-\d{8}-\d{6}\.sqlite3)")));
  // Only a file name is reported; the damaged file stays beside the new archive.
  EXPECT_TRUE(fs::exists(commands.file().parent_path() / moved));
  EXPECT_EQ(commands.result("archive_load", {{"ids", {"new"}}})["sessions"][0]["total"], 2);
}

// In a child process that may not write the archive's folder: as root, the child becomes an
// ordinary user, since the folder's permissions do not bind root. Hands back "skip" when it
// cannot.
std::string as_user_who_may_not_write(const fs::path& folder,
                                      const std::function<std::string()>& work) {
  if (geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    // The user is changed last: once root is given up, the process may no longer change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return "skip";
  } else {
    // An ordinary user is bound by the permissions even on a folder of its own, so taking the
    // write bit away is enough.
    chmod(folder.c_str(), 0555);
  }
  return work();
}

struct ReadOnlyCase {
  const char* name;
  bool archive_there;  // made before the folder stops being writable
  bool folder_there;
};

TEST(ArchiveCommands, AFolderThatCannotBeWrittenIsReportedAsSuch) {
  const std::vector<ReadOnlyCase> cases = {
      {"no archive yet", false, true},
      {"an archive already there", true, true},
      {"no folder yet, in a folder that cannot be written", false, false},
  };
  for (const auto& c : cases) {
    ScratchFolder scratch;
    // Others may read and enter the scratch folder, not write it.
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    const fs::path data = scratch / "data";
    if (c.folder_there) fs::create_directories(data / "archive");
    // The block ends the fixture before the permissions change, so its work is finished and the
    // archive file is left behind as a closed one.
    if (c.archive_there) {
      ArchiveCommands commands(data);
      commands.result("archive_save", {{"sessions", {record("before", chat(2))}}});
    }
    // Locks the folder in which something would have to be created: the archive's own, or, when
    // there is none, the scratch folder that "data" would be made in.
    const fs::path locked = c.folder_there ? data / "archive" : scratch.path();
    if (c.folder_there) {
      // The child's user must still be able to pass through the data folder; otherwise the archive
      // folder could not be reached, which is a different failure from not being writable.
      fs::permissions(data, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
      fs::permissions(locked,
                      fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    }
    const auto end = testing::run_in_child([&] {
      return as_user_who_may_not_write(locked, [&] {
        // Made only after the change of user, so the archive is opened with the rights under test.
        ArchiveCommands commands(data);
        return commands.rejection("archive_save", {{"sessions", {record("x", chat(1))}}}) + "|" +
               commands.rejection("archive_start", nullptr);
      });
    });
    // Comes before the check of the exit. It leaves the whole test, not just this case, since the
    // other cases need the same change of user.
    if (end.said == "skip") GTEST_SKIP() << "cannot run a process as another user";
    ASSERT_TRUE(end.exited && end.status == 0) << c.name << ": " << end.said;
    // Both commands name the same cause behind their own beginning; archive_start is refused even
    // where a readable archive exists.
    EXPECT_EQ(end.said, "会话存档未写入: 数据目录不可写|会话存档读取失败: 数据目录不可写")
        << c.name;
  }
}

// In a child process with a mount of its own: a small memory file system that fills up. Hands
// back "skip" when the child may not mount.
TEST(ArchiveCommands, AFullDiskIsReportedAsSuchAndKeepsWhatWasSaved) {
  ScratchFolder scratch;
  const fs::path small = scratch / "small";
  fs::create_directories(small);
  const auto end = testing::run_in_child([&]() -> std::string {
    // The order matters: the child first gets a mount table of its own, then marks every mount in
    // it private so that nothing spreads back to the system, and only then mounts the small file
    // system.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", small.c_str(), "tmpfs", 0, "size=512k") != 0) {
      return "skip";
    }
    // Made after the mount, so the archive lies on the small file system and not in the folder
    // beneath it.
    ArchiveCommands commands(small);
    const Answer first = commands.call("archive_save", {{"sessions", {record("first", chat(4))}}});
    if (first.rejected()) return "first save: " + first.error();
    json big = json::array();
    // 40 texts of 64 KiB are 2.5 MiB: five times what the file system holds, yet far below the 32
    // MiB limit on a save, so the refusal can only come from the disk.
    for (int i = 0; i < 40; ++i) {
      big.push_back({{"role", "user"}, {"content", std::string(64 * 1024, 'a' + i % 26)}});
    }
    const std::string full =
        commands.rejection("archive_save", {{"sessions", {record("big", big)}}});
    // Asks for both ids: the refused conversation must be missing altogether, not be there in
    // part.
    const json kept = commands.result("archive_load", {{"ids", {"first", "big"}}});
    return full + "|" + kept["sessions"].dump();
  });
  if (end.said == "skip") GTEST_SKIP() << "cannot mount a file system of its own";
  ASSERT_TRUE(end.exited && end.status == 0) << end.said;
  // The first bar ends the error text; any later one would belong to the JSON. A failed first save
  // brings no bar, and its text is then shown by the check below.
  const auto bar = end.said.find('|');
  ASSERT_NE(bar, std::string::npos) << end.said;
  EXPECT_EQ(end.said.substr(0, bar), "会话存档未写入: 磁盘已满");
  const json kept = json::parse(end.said.substr(bar + 1));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["id"], "first");
  EXPECT_EQ(kept[0]["messages"], chat(4));
}

}  // namespace
}  // namespace pellix
