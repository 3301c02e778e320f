// The archive's commands as the page calls them, over a real archive in a scratch folder. Each
// line of the input is one call: the command's name, a space, then its arguments as the bridge
// reads them (JSON; none is null). The archive is opened once per process and emptied before
// each input, so that an input does the same whenever it runs.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "archive_commands.h"
#include "require.h"

namespace fs = std::filesystem;
using nlohmann::json;
using pellix::fuzz::require;

namespace {

// A save syncs its commit: in memory-backed storage that costs nothing.
fs::path scratch_folder() {
  std::error_code error;
  const fs::path base =
      fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "pellix-fuzz-archive-XXXXXX").string();
  require(mkdtemp(pattern.data()) != nullptr, "a scratch folder");
  return pattern;
}

class ArchiveUnderTest {
 public:
  ArchiveUnderTest()
      : folder_(scratch_folder()),
        table_(std::make_unique<pellix::CommandTable>(
            std::map<std::string, pellix::Command, std::less<>>{})) {
    // Answers are taken on the archive's thread itself: the caller waits for them.
    pellix::add_archive_commands(*table_, file(), [](std::function<void()> task) { task(); });
  }
  ~ArchiveUnderTest() {
    table_.reset();
    if (db_) sqlite3_close(db_);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  ArchiveUnderTest(const ArchiveUnderTest&) = delete;
  ArchiveUnderTest& operator=(const ArchiveUnderTest&) = delete;

  fs::path file() const { return folder_ / "archive" / "conversations.sqlite3"; }

  pellix::CommandOutcome call(std::string_view name, const json& args) {
    std::promise<pellix::CommandOutcome> answer;
    auto outcome = answer.get_future();
    table_->invoke(name, args,
                   [&answer](pellix::CommandOutcome given) { answer.set_value(std::move(given)); });
    return outcome.get();
  }

  // Empties every table through a connection of its own, between two calls.
  void empty() {
    if (!db_) {
      std::error_code error;
      if (!fs::exists(file(), error)) return;
      require(sqlite3_open_v2(file().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
              "the archive opens beside the shell's connection");
      sqlite3_stmt* tables = nullptr;
      sqlite3_prepare_v2(db_, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &tables,
                         nullptr);
      clear_ = "BEGIN;";
      while (sqlite3_step(tables) == SQLITE_ROW) {
        clear_ += " DELETE FROM \"" +
                  std::string(reinterpret_cast<const char*>(sqlite3_column_text(tables, 0))) +
                  "\";";
      }
      sqlite3_finalize(tables);
      clear_ += " COMMIT;";
    }
    require(sqlite3_exec(db_, clear_.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK,
            "the archive empties");
  }

 private:
  fs::path folder_;
  std::unique_ptr<pellix::CommandTable> table_;
  sqlite3* db_ = nullptr;
  std::string clear_;
};

ArchiveUnderTest& archive() {
  static ArchiveUnderTest instance;
  return instance;
}

// A save that answered is kept: each session it carried loads with every message it sent as the
// last of its messages, in order, as the page sent them.
void check_kept(const json& args) {
  std::map<std::string, json> sent;  // the last record of each id wins
  for (const auto& session : args["sessions"]) sent[session["id"].get<std::string>()] = session;
  json ids = json::array();
  for (const auto& [id, session] : sent) ids.push_back(id);
  const auto outcome = archive().call("archive_load", {{"ids", ids}, {"last", 0}});
  const auto* text = std::get_if<pellix::JsonText>(&outcome);
  require(text != nullptr, "what was saved loads");
  const json loaded = json::parse(text->text)["sessions"];
  require(loaded.size() == sent.size(), "every saved session loads");
  for (const auto& session : loaded) {
    const json& messages = sent.at(session["id"].get<std::string>())["messages"];
    const json& stored = session["messages"];
    require(session["total"] == stored.size() && stored.size() >= messages.size(),
            "a save never shortens a session");
    const std::size_t start = stored.size() - messages.size();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      require(stored[start + i] == messages[i], "the sent messages end the session");
    }
  }
}

void run(std::string_view line) {
  if (line.empty()) return;
  const std::size_t space = line.find(' ');
  const std::string_view name = line.substr(0, space);
  const std::string_view text =
      space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  const json args = text.empty() ? json() : json::parse(text, nullptr, false);
  if (args.is_discarded()) return;  // the bridge reads only JSON

  const pellix::CommandOutcome outcome = archive().call(name, args);
  if (const auto* rejection = std::get_if<std::string>(&outcome)) {
    require(!rejection->empty(), "a refusal says why");
    return;
  }
  const std::string& answer = std::get<pellix::JsonText>(outcome).text;
  require(json::accept(answer), "the answer is JSON for the web view");
  if (name == "archive_save" && args.is_object() && args.contains("sessions") &&
      args["sessions"].is_array()) {
    require(json::parse(answer)["saved"] == args["sessions"].size(), "every session is saved");
    check_kept(args);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  archive().empty();
  std::size_t at = 0;
  while (at <= input.size()) {
    const std::size_t end = std::min(input.find('\n', at), input.size());
    run(input.substr(at, end - at));
    at = end + 1;
  }
  return 0;
}
