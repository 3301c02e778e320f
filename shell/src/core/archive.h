// The conversation archive: every session the page saves, with all its messages, in one SQLite
// file. The page keeps only a small working set in its own storage, which can be lost; the
// archive is where a conversation survives, durable once a save has returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "search_text.h"

namespace pellix {

// The schema this build writes (PRAGMA user_version).
inline constexpr int kArchiveSchemaVersion = 5;

// Pages in the write-ahead log past which Archive::upkeep copies it back into the archive file:
// when no command waits (SQLite's own threshold, about 4 MiB), and even while commands wait.
inline constexpr int kCheckpointPages = 1000;
inline constexpr int kOverdueCheckpointPages = 8 * kCheckpointPages;

// One message as the page holds it: the whole entry as compact JSON text, which is what is kept
// and given back (fields the shell does not know survive), and its role and content where they
// are text ('' where not), which identify it.
struct MessageRecord {
  std::string role;
  std::string content;
  std::string json;
  // Role and content are both text. An entry without them (the service may send odd ones) is
  // identified by its whole JSON text instead: under two empty texts a run of them would all
  // look alike, and a window of them would be placed at the wrong end of the archived ones.
  bool text_fields = true;
};

// A session as the page sends it. `meta` is the page's own state for the session as JSON text
// (empty: none).
struct SessionRecord {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::string meta;
  std::vector<MessageRecord> messages;
};

// A page-storage value the page could not read, kept so that it is not lost.
struct AsideText {
  std::string key;
  std::string text;
};

// Everything one save writes, in one transaction.
struct SaveBatch {
  std::vector<SessionRecord> sessions;
  std::optional<std::vector<std::string>> working;  // the page's working list, ordered ids
  std::optional<AsideText> aside;
};

// A session as read back: each message as its JSON text; `total` counts every archived message,
// more than `messages` holds when only the last ones were read.
struct StoredSession {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::string meta;
  std::vector<std::string> messages;
  std::size_t total = 0;
};

struct SessionSummary {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::size_t count = 0;
};

// A place in the list, newest first: the last row seen.
struct ListCursor {
  std::string updated_at;
  std::string id;
  bool operator==(const ListCursor&) const = default;
};

struct SessionPage {
  std::vector<SessionSummary> sessions;
  std::optional<ListCursor> next;  // none: this page is the last
};

struct AsideEntry {
  std::string key;
  std::string saved_at;    // ISO 8601, UTC
  std::size_t length = 0;  // characters
};

// How long a deleted session's id is remembered: a service that still lists it after that may
// bring it back.
inline constexpr std::chrono::hours kDeletedKept{24 * 365};

// Hits shown of each session found by a search; past them, only their number.
inline constexpr std::size_t kHitsShownPerSession = 20;

// A message that holds the query: where it is in its session (0 for the first), its role ('' when
// not text) and an excerpt around the first hit (search_text.h).
struct SearchHit {
  std::size_t position = 0;
  std::string role;
  Segments snippet;
};

struct SearchSession {
  std::string id;
  std::string title;
  std::string updated_at;
  std::size_t total = 0;              // messages in the session
  std::optional<Segments> title_hit;  // the title, marked, when it holds the query
  std::vector<SearchHit> hits;        // the first kHitsShownPerSession, in order
  std::size_t more = 0;               // hits past those
};

struct SearchResult {
  std::vector<SearchSession> sessions;  // newest first
  std::size_t searched = 0;             // sessions in the archive
};

// A failure, sorted by what the user can do about it.
class ArchiveError : public std::runtime_error {
 public:
  enum class Kind { disk_full, read_only, other };
  ArchiveError(Kind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Used by one thread at a time: its connection to SQLite takes no locks of its own.
class Archive {
 public:
  // Opens the archive at `file`, creating its folder, the file and the schema as needed. A file
  // that cannot be opened as a database, or fails the quick integrity check, is moved aside
  // (see moved_aside) and a fresh archive started. Throws ArchiveError when no archive can be
  // opened (a folder that cannot be written, a full disk, a file from a newer build).
  explicit Archive(std::filesystem::path file);
  ~Archive();
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;

  const std::filesystem::path& file() const;

  // The name (in the same folder) a damaged file was given when this archive was opened.
  const std::optional<std::string>& moved_aside() const;

  // Writes the batch in one transaction and returns after it has committed; returns how many
  // sessions it saved. Each session's messages are merged with those archived (message_merge.h):
  // a save never shortens a session by sending fewer messages, and writes only the rows from
  // the first changed message on. Throws ArchiveError; nothing of the batch is then kept.
  std::size_t save(const SaveBatch& batch);

  // Work no save should wait for, which the owner runs between commands, telling whether one
  // waits. A save only appends its commit to the write-ahead log: copying the log back into the
  // archive file (a checkpoint, with a sync of its own) inside the save that crossed the
  // threshold would make that save several times slower than the rest. Upkeep copies it back
  // when it has grown past kCheckpointPages (kOverdueCheckpointPages while a command waits), so
  // the log stays bounded; the copy never waits for readers in other windows (PASSIVE), and
  // closing the archive copies it back too. When no command waits, it also writes the search
  // index's rows for the messages saves listed, and merges a step of the index's segments; a
  // search writes waiting rows itself before it reads. A failure here loses nothing and is tried
  // again next time: it is not thrown.
  void upkeep(bool command_waiting) noexcept;

  // The sessions among `ids`, in that order, each with its last `last` messages (0: all);
  // unknown ids are left out.
  std::vector<StoredSession> load(const std::vector<std::string>& ids, std::size_t last);

  // Summaries newest first (by updatedAt, then id, both descending), `limit` at most (none for
  // 0), after `before` when given.
  SessionPage list(std::size_t limit, const std::optional<ListCursor>& before);

  // Removes the sessions `ids` with all their messages, in one transaction, and remembers for
  // kDeletedKept that they were deleted (unknown ids too: the service may hold them).
  void forget(const std::vector<std::string>& ids);

  // The ids deleted within kDeletedKept, oldest first.
  std::vector<std::string> deleted();

  // The working list of the last save that carried one.
  std::vector<std::string> working();

  // Every session with all its messages, newest first.
  std::vector<StoredSession> export_all();

  // The texts kept aside, oldest first.
  std::vector<AsideEntry> aside_entries();

  // The sessions whose title or some message holds every word of `query` (split at white space;
  // a word ending in kShortestPrefix letters or digits or more also as the start of a longer
  // word), newest first, `limit` at most. A query is only ever searched for, never read as a
  // command: one of punctuation alone finds nothing, and no query is an error.
  SearchResult search(std::string_view query, std::size_t limit);

  // The connection and its prepared statements (archive.cpp).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellix
