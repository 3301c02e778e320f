/*
 * Turns the page's archive commands into calls on one Archive and its results into JSON text.
 * Commands registered by add_archive_commands share one worker, which holds a thread and the
 * archive. A call copies its arguments to that thread, where the work decodes them, opens the
 * archive if needed, runs and builds the answer; the outcome is then posted back to the main loop
 * for the reply. Arguments are decoded before the archive is touched, so a rejected command has
 * changed nothing in it. Failures travel as exceptions up to outcome_of, which turns them into
 * text for the page.
 */
#include "archive_commands.h"

#include <array>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive.h"
#include "error_texts.h"
#include "serial_thread.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace error_texts;

// A command refused before any archive work, with its whole text.
struct Rejection {
  std::string text;
};

// The archive, opened on its thread at the first command that needs it. Touched on that thread
// only.
class ArchiveHolder {
 public:
  explicit ArchiveHolder(fs::path file) : file_(std::move(file)) {}

  // If opening throws, archive_ stays empty and the next command tries again, so a disk that was
  // full at first needs no restart once it has room. After a successful open the same object
  // serves every later call.
  Archive& archive() {
    if (!archive_) {
      archive_.emplace(file_);
      if (archive_->moved_aside()) moved_aside_ = archive_->moved_aside();
    }
    return *archive_;
  }
  // Kept for every later start, so a page that reloads before showing it still learns of it.
  const std::optional<std::string>& moved_aside() const { return moved_aside_; }
  const fs::path& file() const { return file_; }

  // Does not open the archive: until a command has needed it, there is nothing to keep up.
  void upkeep(bool command_waiting) {
    if (archive_) archive_->upkeep(command_waiting);
  }

 private:
  fs::path file_;
  std::optional<Archive> archive_;
  std::optional<std::string> moved_aside_;
};

// Shared by the table's commands. The thread is destroyed first: it finishes the work handed to
// it while the archive is still there.
struct ArchiveWorker {
  // The callback captures this, so a worker must stay where it was built; add_archive_commands
  // makes it in place behind a shared_ptr. The holder is declared before the thread and so is
  // already built when the thread can first call upkeep.
  explicit ArchiveWorker(fs::path file)
      : holder(std::move(file)),
        thread([this](bool command_waiting) { holder.upkeep(command_waiting); }) {}
  ArchiveHolder holder;
  SerialThread thread;
};

// ---- Reading the arguments ----

std::string dump(const json& value) {
  // Compact, with non-ASCII text left as UTF-8. Invalid UTF-8 becomes the replacement character
  // instead of an exception, so one broken string cannot fail a whole save or answer.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Null counts as missing: {"limit":null} takes the default just as {} does.
bool absent(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null();
}

// Each reading method returns a value of the wanted type or throws a Rejection naming what was
// wrong. The prefix is held as a view, so its text must outlive the reader.
class ArgsReader {
 public:
  explicit ArgsReader(std::string_view prefix) : prefix_(prefix) {}

  [[noreturn]] void reject(std::string_view what, std::string_view expected) const {
    throw Rejection{archive_expected(prefix_, what, expected)};
  }

  // Null stands for an empty record: commands whose arguments are all optional take it.
  const json& object(const json& args) const {
    // Static because a reference to it is returned.
    static const json empty = json::object();
    if (args.is_null()) return empty;
    if (!args.is_object()) reject(kTheArgs, kExpectObject);
    return args;
  }

  std::string text(const json& value, std::string_view what) const {
    if (!value.is_string()) reject(what, kExpectText);
    return value.get<std::string>();
  }

  // A missing field and an empty text give the same result; a value of another type is still
  // refused.
  std::string optional_text(const json& object, std::string_view key, std::string_view what) const {
    return absent(object, key) ? std::string() : text(object[std::string(key)], what);
  }

  // One item that is not text refuses the whole list. Order and duplicates are kept, and an empty
  // list is accepted.
  std::vector<std::string> text_list(const json& value, std::string_view what) const {
    if (!value.is_array()) reject(what, kExpectTextList);
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& item : value) {
      if (!item.is_string()) reject(what, kExpectTextList);
      texts.push_back(item.get<std::string>());
    }
    return texts;
  }

  // JavaScript numbers arrive as JSON numbers; only whole, non-negative ones count.
  std::size_t count(const json& object, std::string_view key, std::size_t fallback,
                    std::string_view expected) const {
    if (absent(object, key)) return fallback;
    const json& value = object[std::string(key)];
    // The JSON parser stores 5 as unsigned and -1 as signed, so the next branch matters only for
    // values built from signed integers. A fraction such as 2.5 matches neither and is refused.
    // Zero passes: a caller that needs a positive count checks that itself.
    if (value.is_number_unsigned()) return value.get<std::size_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
      return static_cast<std::size_t>(value.get<std::int64_t>());
    }
    reject(key, expected);
  }

 private:
  std::string_view prefix_;
};

// Every entry is kept as the page sent it: a save refused for one odd message would be refused
// again at every later save of the same page.
MessageRecord decode_message(const json& message) {
  // Points into the message instead of copying. Null means the field is missing or not text, which
  // keeps it distinct from a field that is an empty text.
  const auto text = [&](const char* key) -> const std::string* {
    if (!message.is_object()) return nullptr;
    const auto it = message.find(key);
    return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* role = text("role");
  const std::string* content = text("content");
  // For {"role":"user","content":null} the role is kept, content is empty and text_fields is
  // false, so the message is identified by its JSON text.
  return {.role = role ? *role : std::string(),
          .content = content ? *content : std::string(),
          .json = dump(message),
          .text_fields = role && content};
}

// The index starts at 0 and serves only to name the record while its id is unknown: the first
// session is reported as number 1. Once the id is read, complaints name the session by it.
SessionRecord decode_session(const ArgsReader& read, const json& record, std::size_t index) {
  if (!record.is_object()) read.reject(nth_session(index + 1), kExpectObject);
  const auto id = record.find("id");
  if (id == record.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    read.reject(nth_session(index + 1) + "的 id", kExpectId);
  }
  SessionRecord session;
  session.id = id->get<std::string>();
  const auto field = [&](std::string_view key) {
    return read.optional_text(record, key, session_field(session.id, key));
  };
  session.title = field("title");
  session.created_at = field("createdAt");
  session.updated_at = field("updatedAt");
  if (!absent(record, "meta")) {
    const json& meta = record["meta"];
    if (!meta.is_object()) read.reject(session_field(session.id, "meta"), kExpectObjectOrNull);
    // An empty object is stored as "{}", which stays distinct from the empty text that means no
    // meta.
    session.meta = dump(meta);
  }
  const auto messages = record.find("messages");
  // An empty list is accepted but a missing one is refused, unlike the title and dates, which
  // default to empty text.
  if (messages == record.end() || !messages->is_array()) {
    read.reject(session_field(session.id, "messages"), kExpectList);
  }
  session.messages.reserve(messages->size());
  for (const auto& message : *messages) session.messages.push_back(decode_message(message));
  return session;
}

SaveBatch decode_save(const json& args) {
  const ArgsReader read(kArchiveNotSaved);
  // Measured before anything is copied out of it.
  if (dump(args).size() > kMaxArchiveSaveBytes) {
    // The limit is compared in bytes of compact UTF-8 JSON; the shift turns it into MiB for the
    // message, so 3145728 bytes would read as 3.
    throw Rejection{archive_save_too_large(kMaxArchiveSaveBytes >> 20)};
  }
  const json& record = read.object(args);
  SaveBatch batch;
  if (!absent(record, "sessions")) {
    const json& sessions = record["sessions"];
    if (!sessions.is_array()) read.reject("sessions", kExpectList);
    batch.sessions.reserve(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      batch.sessions.push_back(decode_session(read, sessions[i], i));
    }
  }
  // A missing list leaves the optional empty, meaning this save carries none; [] is a working list
  // that happens to be empty.
  if (!absent(record, "working")) batch.working = read.text_list(record["working"], "working");
  if (!absent(record, "aside")) {
    const json& aside = record["aside"];
    // The order of the tests matters: indexing a const JSON object with a key it lacks is
    // undefined, so contains must come before each lookup.
    if (!aside.is_object() || !aside.contains("key") || !aside["key"].is_string() ||
        !aside.contains("text") || !aside["text"].is_string()) {
      read.reject("aside", kExpectAside);
    }
    batch.aside = AsideText{aside["key"].get<std::string>(), aside["text"].get<std::string>()};
  }
  return batch;
}

std::optional<ListCursor> decode_cursor(const ArgsReader& read, const json& record) {
  if (absent(record, "before")) return std::nullopt;
  const json& before = record["before"];
  // Both fields are required: the list is ordered by updatedAt and then id, so a time alone could
  // not tell where to resume among sessions sharing it.
  if (!before.is_object() || !before.contains("updatedAt") || !before["updatedAt"].is_string() ||
      !before.contains("id") || !before["id"].is_string()) {
    read.reject("before", kExpectCursor);
  }
  return ListCursor{before["updatedAt"].get<std::string>(), before["id"].get<std::string>()};
}

// ---- Writing the answers ----

// Messages and meta are stored as JSON text and go back into the answer as they are, without
// being parsed again: an export carries every message of the archive.
void append_session(std::string& out, const StoredSession& session) {
  // These fields are plain text and need dump to quote and escape them. Meta and messages are
  // spliced in raw, which is valid only because decoding stored them as the output of dump.
  out += "{\"id\":" + dump(session.id) + ",\"title\":" + dump(session.title) +
         ",\"createdAt\":" + dump(session.created_at) +
         ",\"updatedAt\":" + dump(session.updated_at) + ",\"meta\":";
  out += session.meta.empty() ? "null" : session.meta;
  out += ",\"messages\":[";
  for (std::size_t i = 0; i < session.messages.size(); ++i) {
    if (i > 0) out += ',';
    out += session.messages[i];
  }
  out += "],\"total\":" + std::to_string(session.total) + "}";
}

std::string sessions_answer(const std::vector<StoredSession>& sessions) {
  // An estimate for reserve, with 256 bytes a session for keys, id, title and dates. One session
  // without meta and with two messages of 100 bytes gives 32 + 256 + 202 = 490. Longer titles only
  // cost a reallocation.
  std::size_t size = 32;
  for (const auto& session : sessions) {
    size += 256 + session.meta.size();
    for (const auto& message : session.messages) size += message.size() + 1;
  }
  std::string out;
  out.reserve(size);
  out += "{\"sessions\":[";
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i > 0) out += ',';
    append_session(out, sessions[i]);
  }
  out += "]}";
  return out;
}

// Has the shape decode_cursor accepts, so the page can send it back as "before". Null marks the
// last page; sent back, it would start again from the newest session.
json cursor_json(const std::optional<ListCursor>& cursor) {
  if (!cursor) return nullptr;
  return {{"updatedAt", cursor->updated_at}, {"id", cursor->id}};
}

// ---- The commands ----

std::string start(const json&, ArchiveHolder& holder) {
  // Must come first: opening the archive is what fills in the holder's moved_aside.
  Archive& archive = holder.archive();
  json moved = holder.moved_aside() ? json(*holder.moved_aside()) : json(nullptr);
  return dump({{"movedAside", moved},
               {"working", archive.working()},
               {"deleted", archive.deleted()},
               {"path", holder.file().string()}});
}

std::string forget(const json& args, ArchiveHolder& holder) {
  const ArgsReader read(kArchiveNotSaved);
  const json& record = read.object(args);
  if (!record.contains("ids")) read.reject("ids", kExpectTextList);
  const auto ids = read.text_list(record["ids"], "ids");
  holder.archive().forget(ids);
  // Counts the ids sent, including unknown and repeated ones, not the sessions removed.
  return dump({{"deleted", ids.size()}});
}

std::string save(const json& args, ArchiveHolder& holder) {
  const SaveBatch batch = decode_save(args);
  return dump({{"saved", holder.archive().save(batch)}});
}

std::string load(const json& args, ArchiveHolder& holder) {
  const ArgsReader read(kArchiveNotRead);
  const json& record = read.object(args);
  if (!record.contains("ids")) read.reject("ids", kExpectTextList);
  const auto ids = read.text_list(record["ids"], "ids");
  // Zero is allowed here and asks for all messages, whereas a limit of zero is refused in list and
  // search.
  const std::size_t last = read.count(record, "last", kDefaultLoadLast, kExpectCount);
  return sessions_answer(holder.archive().load(ids, last));
}

std::string list(const json& args, ArchiveHolder& holder) {
  const ArgsReader read(kArchiveNotRead);
  const json& record = read.object(args);
  const std::size_t limit = read.count(record, "limit", kDefaultListLimit, kExpectPositiveCount);
  if (limit == 0) read.reject("limit", kExpectPositiveCount);
  const auto before = decode_cursor(read, record);
  // A limit above the maximum is lowered, not refused; the page learns from "next" that more
  // sessions follow.
  const SessionPage page = holder.archive().list(std::min(limit, kMaxListLimit), before);
  json summaries = json::array();
  for (const auto& summary : page.sessions) {
    summaries.push_back({{"id", summary.id},
                         {"title", summary.title},
                         {"createdAt", summary.created_at},
                         {"updatedAt", summary.updated_at},
                         {"count", summary.count}});
  }
  return dump({{"sessions", std::move(summaries)}, {"next", cursor_json(page.next)}});
}

std::string export_all(const json&, ArchiveHolder& holder) {
  return sessions_answer(holder.archive().export_all());
}

json segments_json(const Segments& segments) {
  json out = json::array();
  for (const auto& segment : segments)
    out.push_back({{"text", segment.text}, {"hit", segment.hit}});
  return out;
}

// With 25 hits in a session, "hits" lists the first 20 and "more" is 5. The plain title is sent
// even when titleHit carries the marked one.
json found_json(const SearchSession& session) {
  json hits = json::array();
  for (const auto& hit : session.hits) {
    hits.push_back(
        {{"position", hit.position}, {"role", hit.role}, {"snippet", segments_json(hit.snippet)}});
  }
  return {{"id", session.id},
          {"title", session.title},
          {"updatedAt", session.updated_at},
          {"total", session.total},
          {"titleHit", session.title_hit ? segments_json(*session.title_hit) : json(nullptr)},
          {"hits", std::move(hits)},
          {"more", session.more}};
}

std::string search(const json& args, ArchiveHolder& holder) {
  const ArgsReader read(kArchiveNotRead);
  const json& record = read.object(args);
  // Only a missing query or one that is not text is refused here; an empty text goes on to the
  // archive.
  if (!record.contains("query")) read.reject("query", kExpectText);
  const std::string query = read.text(record["query"], "query");
  const std::size_t limit = read.count(record, "limit", kDefaultSearchLimit, kExpectPositiveCount);
  if (limit == 0) read.reject("limit", kExpectPositiveCount);
  const SearchResult result = holder.archive().search(query, std::min(limit, kMaxSearchLimit));
  json sessions = json::array();
  for (const auto& session : result.sessions) sessions.push_back(found_json(session));
  return dump({{"sessions", std::move(sessions)}, {"searched", result.searched}});
}

// Runs on the archive's thread; answers with JSON text, or throws.
using Work = std::string (*)(const json& args, ArchiveHolder& holder);

// For the kind other, the result is a view into the error's own text, so it must be used while the
// exception is alive, as outcome_of does inside its handler.
std::string_view reason(const ArchiveError& error) {
  switch (error.kind()) {
    case ArchiveError::Kind::disk_full:
      return kDiskFull;
    case ArchiveError::Kind::read_only:
      return kDataFolderNotWritable;
    case ArchiveError::Kind::other:
      break;
  }
  return error.what();
}

// Success is returned as JsonText, failure as plain text. ArchiveError derives from
// std::exception, so its handler must come first or the user would lose the specific reasons. A
// Rejection is passed on without with_detail because its text is already whole.
CommandOutcome outcome_of(Work work, std::string_view failure, const json& args,
                          ArchiveHolder& holder) {
  try {
    return JsonText{work(args, holder)};
  } catch (const Rejection& rejection) {
    return rejection.text;
  } catch (const ArchiveError& error) {
    return with_detail(failure, reason(error));
  } catch (const std::exception& error) {
    return with_detail(failure, error.what());
  }
}

struct ArchiveCommand {
  const char* name;
  Work work;
  std::string_view failure;  // what the page is told did not happen
};

// The size must match the rows: too few would leave entries with a null name and work. A row's
// failure text should agree with the prefix its function gives to ArgsReader, so that both kinds
// of failure open alike.
constexpr std::array<ArchiveCommand, 7> kCommands = {{
    {"archive_start", start, kArchiveNotRead},
    {"archive_save", save, kArchiveNotSaved},
    {"archive_load", load, kArchiveNotRead},
    {"archive_list", list, kArchiveNotRead},
    {"archive_export", export_all, kArchiveNotRead},
    {"archive_search", search, kArchiveNotRead},
    {"archive_delete", forget, kArchiveNotSaved},
}};

// The arguments are copied for the archive's thread, which reads them there: a large save is
// decoded and measured off the main loop. The answer moves on to the main loop.
Command archive_command(const std::shared_ptr<ArchiveWorker>& worker, MainLoopPost post,
                        ArchiveCommand command) {
  return [worker, post = std::move(post), command](const json& args, Reply reply) {
    // The task takes a plain pointer to the holder, not a share of the worker: were a task to drop
    // the last share, the thread would be destroyed from within itself. The pointer stays valid
    // because the thread finishes its work before the holder goes.
    worker->thread.post([holder = &worker->holder, post, command, args = json(args),
                         reply = std::move(reply)]() mutable {
      CommandOutcome outcome = outcome_of(command.work, command.failure, args, *holder);
      // Releases the copied arguments on this thread before the answer is posted, so a large save
      // is not held any longer.
      args = nullptr;
      post([reply = std::move(reply), outcome = std::move(outcome)]() mutable {
        reply(std::move(outcome));
      });
    });
  };
}

}  // namespace

// Opens nothing, so a bad path or a full disk shows up as the outcome of a command, not here. The
// commands in the table keep the worker alive through their shared pointers.
void add_archive_commands(CommandTable& table, fs::path file, MainLoopPost post) {
  const auto worker = std::make_shared<ArchiveWorker>(std::move(file));
  for (const auto& command : kCommands) {
    table.add(command.name, archive_command(worker, post, command));
  }
}

}  // namespace pellix
