#include "archive.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <new>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "error_texts.h"
#include "message_merge.h"
#include "search_text.h"
#include "set_aside.h"
#include "sqlite_handles.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using Kind = ArchiveError::Kind;

// Long enough for another window of the program to finish its save.
constexpr int kBusyTimeoutMs = 5000;

// Files SQLite keeps beside the archive; they belong to it and move with it.
constexpr std::array<std::string_view, 3> kCompanions = {"-wal", "-shm", "-journal"};

// A session's number never changes (INTEGER PRIMARY KEY: VACUUM keeps it): its messages are
// known by it.
constexpr const char* kSessionsTable = R"sql(
  CREATE TABLE sessions (
    number INTEGER PRIMARY KEY,
    id TEXT UNIQUE NOT NULL,
    title TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    meta TEXT,
    message_count INTEGER NOT NULL
  );
  CREATE INDEX sessions_newest ON sessions (updated_at DESC, id DESC);
)sql";

// A message's id is its session's number << 32 | its position in the session (message_id,
// below): a session's messages are one range of ids, in order, and the search index's rows
// share them. Role and content are kept in columns of their own beside the whole entry: they
// identify a message, and the content is what search reads.
constexpr const char* kMessagesTable = R"sql(
  CREATE TABLE messages (
    id INTEGER PRIMARY KEY,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    key_hash INTEGER NOT NULL,
    json_hash INTEGER NOT NULL,
    json TEXT NOT NULL
  );
)sql";

constexpr const char* kOtherTables = R"sql(
  CREATE TABLE working (
    position INTEGER PRIMARY KEY,
    session_id TEXT NOT NULL
  );
  CREATE TABLE aside (
    id INTEGER PRIMARY KEY,
    key TEXT NOT NULL,
    saved_at TEXT NOT NULL,
    text TEXT NOT NULL
  );
)sql";

// Sessions the user deleted, by id: the service may still list them, and a page that lost its
// own storage learns from here not to take them back. A later save of the id ends the mark.
constexpr const char* kDeletedTable = R"sql(
  CREATE TABLE deleted (
    id TEXT PRIMARY KEY,
    deleted_at TEXT NOT NULL
  ) WITHOUT ROWID;
)sql";

// The search index: FTS5 tables over every message's content and every session's title. A
// session's title is indexed by the save itself; its messages are indexed between commands and
// before any search (index_waiting, below), so a save does not wait for the index's writes,
// and a search still sees every save. A message's row has the message's id, so the hits come
// grouped by session, a session's hits can be read on their own (a rowid range), and a hit's
// message is one lookup.
//
// One index of single characters and pairs rather than trigrams: the tokenizer (pellix_apart,
// below) is unicode61 with every Chinese, Japanese or Korean character a token of its own, and
// each two of them in a row a token too; a query's run of them is read as its pairs. Trigrams
// find nothing for the common queries of one or two Chinese characters. Measured with Debian 12's
// SQLite on 200,000 generated messages: 81 MB of index for single characters, about 140 MB with
// the pairs, 283 MB for trigrams; a query of two common characters read as a phrase of single
// ones took 2.3 ms to read its 3,800 hits, as one pair 0.8 ms. English glued to Chinese
// ("build天气") is split where the scripts change, so "build" and "天气" both find it.
//
// Contentless (content=''): the text is in the messages already. Such a table drops a row only
// when told its old text, which the save keeps beside the message it replaces (unindexed, below).
// Empty texts have no row.
//
// Not kept by triggers: SQLite opens a savepoint for each statement that fires one, and FTS5
// (3.40) writes its pending terms out as a new segment at every savepoint, so a save of 200
// messages wrote 200 segments and cost 30 ms more. Plain one-row statements open none.
//
// FTS5 merges an index's segments as it writes them (automerge), inside the save; the messages'
// index leaves that to Archive::upkeep between commands ('merge'), which keeps as few segments.
constexpr const char* kSearchIndex = R"sql(
  CREATE VIRTUAL TABLE message_words USING fts5 (
    content, content = '', columnsize = 0, tokenize = 'pellix_apart remove_diacritics 2'
  );
  INSERT INTO message_words (message_words, rank) VALUES ('automerge', 0);
  CREATE VIRTUAL TABLE title_words USING fts5 (
    title, content = '', columnsize = 0, tokenize = 'pellix_apart remove_diacritics 2'
  );
)sql";

// The tokenizer's arguments, as in the tables' definitions above: queries are split as the text.
constexpr std::array<const char*, 2> kTokenizerArgs = {"remove_diacritics", "2"};

// Schema 1 had no search index, its sessions no number, and its messages ids of their own: the
// tables are built again, the sessions numbered by their rowids, and the index from everything
// archived, once.
constexpr const char* kFromVersion1 = R"sql(
  DROP INDEX sessions_newest;
  ALTER TABLE sessions RENAME TO sessions_1;
  ALTER TABLE messages RENAME TO messages_1;
)sql";
constexpr const char* kFromVersion1Rows = R"sql(
  INSERT INTO sessions (number, id, title, created_at, updated_at, meta, message_count)
    SELECT rowid, id, title, created_at, updated_at, meta, message_count FROM sessions_1;
  INSERT INTO messages (id, role, content, key_hash, json_hash, json)
    SELECT s.number << 32 | m.position, m.role, m.content, m.key_hash, m.json_hash, m.json
    FROM messages_1 m JOIN sessions s ON s.id = m.session_id ORDER BY 1;
  DROP TABLE sessions_1;
  DROP TABLE messages_1;
)sql";
// Messages whose index rows wait to be written: a save adds its new and changed messages here in
// its own transaction, so a save that answered is found by the next search even after a kill.
// `indexed` is the text the index holds for the message (NULL or '': none); a message not listed
// here has its content in the index.
constexpr const char* kUnindexedTable = R"sql(
  CREATE TABLE unindexed (
    id INTEGER PRIMARY KEY,
    indexed TEXT
  );
)sql";

// Schema 4's index had no pairs of characters: it is written again from everything archived, and
// then no message waits for its index row.
constexpr const char* kSearchIndexAgain = R"sql(
  DROP TABLE message_words;
  DROP TABLE title_words;
  DELETE FROM unindexed;
)sql";

constexpr const char* kIndexEverything = R"sql(
  INSERT INTO title_words (rowid, title) SELECT number, title FROM sessions WHERE title <> '';
  INSERT INTO message_words (rowid, content) SELECT id, content FROM messages WHERE content <> '';
)sql";

// kUpgrades[0] makes a new file current; kUpgrades[v] takes version v to v + 1. Pieces run in
// turn, within one transaction.
constexpr std::array<std::array<const char*, 6>, kArchiveSchemaVersion> kUpgrades = {{
    {kSessionsTable, kMessagesTable, kOtherTables, kSearchIndex, kDeletedTable, kUnindexedTable},
    {kFromVersion1, kSessionsTable, kMessagesTable, kFromVersion1Rows, kSearchIndex,
     kIndexEverything},
    {kDeletedTable},
    {kUnindexedTable},
    {kSearchIndexAgain, kSearchIndex, kIndexEverything},
}};

template <typename Code>
struct KindOf {
  Code code;
  Kind kind;
};

// What the user can do about a failure, by SQLite's primary result code and by the operating
// system's error behind it.
constexpr std::array<KindOf<int>, 3> kKindBySqliteCode = {{
    {SQLITE_FULL, Kind::disk_full},
    {SQLITE_READONLY, Kind::read_only},
    {SQLITE_PERM, Kind::read_only},
}};
constexpr std::array<KindOf<int>, 5> kKindByErrno = {{
    {ENOSPC, Kind::disk_full},
    {EDQUOT, Kind::disk_full},
    {EROFS, Kind::read_only},
    {EACCES, Kind::read_only},
    {EPERM, Kind::read_only},
}};

template <std::size_t N>
std::optional<Kind> look_up(const std::array<KindOf<int>, N>& table, int code) {
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.code == code; });
  return it == table.end() ? std::nullopt : std::optional<Kind>(it->kind);
}

bool folder_writable(const fs::path& folder) { return access(folder.c_str(), W_OK) == 0; }

ArchiveError archive_error(const SqliteError& error, const fs::path& file) {
  if (const auto kind = look_up(kKindBySqliteCode, error.primary_code())) {
    return ArchiveError(*kind, error.what());
  }
  if (const auto kind = look_up(kKindByErrno, error.system_errno())) {
    return ArchiveError(*kind, error.what());
  }
  // SQLite could not create the file or a companion of it.
  if (error.primary_code() == SQLITE_CANTOPEN && !folder_writable(file.parent_path())) {
    return ArchiveError(Kind::read_only, error.what());
  }
  return ArchiveError(Kind::other, error.what());
}

ArchiveError archive_error(const fs::filesystem_error& error) {
  const auto kind = look_up(kKindByErrno, error.code().value());
  return ArchiveError(kind.value_or(Kind::other), error.code().message());
}

// What the archive holds is not a database, or not a whole one.
struct Damaged {};

bool is_damage(const SqliteError& error) {
  return error.primary_code() == SQLITE_NOTADB || error.primary_code() == SQLITE_CORRUPT;
}

// ---- The search index's tokenizer ----

// Reads text as search_text.h's for_each_word: ASCII words (lowercased) and characters written
// apart are tokens as they are; any other word goes to FTS5's unicode61 (letters and digits of
// every script, case and accents folded). Reading Chinese and ASCII without Unicode's tables
// took a fifth off a save's index writes. Every connection to the archive registers it: the
// index's tables cannot be read or written without it.
//
// Two characters written apart one after the other (whatever separates them, as a phrase of the
// two would match) are also kept as one token, a pair, at the first one's place. A query reads
// a run of such characters as its pairs: 天气 is one lookup of a pair rather than a phrase of two
// of the most common tokens, whose places FTS5 would have to join (most of such a search's time).
// Single characters stay for queries of one, and for the run's last character when a word
// follows it in the query ("天气build": the pair 天气, then 气, then build, one place apart each).
constexpr const char* kTokenizerName = "pellix_apart";

struct ApartTokenizer {
  fts5_tokenizer unicode61{};
  Fts5Tokenizer* inner = nullptr;
  std::string lowered;  // an ASCII word with capitals, in lower case
};

using TokenCallback = int (*)(void* context, int flags, const char* token, int length, int start,
                              int end);

int create_apart(void* api_pointer, const char** args, int count, Fts5Tokenizer** out) {
  auto* api = static_cast<fts5_api*>(api_pointer);
  std::unique_ptr<ApartTokenizer> apart(new (std::nothrow) ApartTokenizer);
  if (!apart) return SQLITE_NOMEM;
  void* data = nullptr;
  int code = api->xFindTokenizer(api, "unicode61", &data, &apart->unicode61);
  if (code == SQLITE_OK) code = apart->unicode61.xCreate(data, args, count, &apart->inner);
  if (code != SQLITE_OK) return code;
  *out = reinterpret_cast<Fts5Tokenizer*>(apart.release());
  return SQLITE_OK;
}

void delete_apart(Fts5Tokenizer* tokenizer) {
  auto* apart = reinterpret_cast<ApartTokenizer*>(tokenizer);
  apart->unicode61.xDelete(apart->inner);
  delete apart;
}

// The tokens of one text as FTS5 receives them: each word's, and the pairs of characters
// written apart, as a text's (each pair beside its first character) or as a query's (a run of
// two or more as its pairs alone).
class TokenStream {
 public:
  TokenStream(void* context, TokenCallback token, bool query)
      : context_(context), token_(token), query_(query) {}

  int written_apart(const char* text, int start, int size) {
    int code = SQLITE_OK;
    if (last_) {
      std::array<char, 8> pair{};  // two characters of at most four bytes
      std::memcpy(pair.data(), last_, static_cast<std::size_t>(last_size_));
      std::memcpy(pair.data() + last_size_, text + start, static_cast<std::size_t>(size));
      code = token_(context_, query_ ? 0 : FTS5_TOKEN_COLOCATED, pair.data(), last_size_ + size,
                    last_start_, start + size);
      paired_ = true;
    }
    if (code == SQLITE_OK && !query_) {
      code = token_(context_, 0, text + start, size, start, start + size);
    }
    last_ = text + start;
    last_start_ = start;
    last_size_ = size;
    return code;
  }

  int word(int flags, const char* token, int length, int start, int end) {
    const int code = finish_run(true);
    last_ = nullptr;
    return code == SQLITE_OK ? token_(context_, flags, token, length, start, end) : code;
  }

  // A query's run of characters written apart ends: its last character is still to come when a
  // word follows, or when it had no pair.
  int finish_run(bool word_follows) {
    if (!query_ || !last_) return SQLITE_OK;
    const bool alone = !paired_;
    paired_ = false;
    if (!alone && !word_follows) return SQLITE_OK;
    return token_(context_, 0, last_, last_size_, last_start_, last_start_ + last_size_);
  }

 private:
  void* context_;
  TokenCallback token_;
  bool query_;
  const char* last_ = nullptr;  // the last token, when it was a character written apart
  int last_start_ = 0;
  int last_size_ = 0;
  bool paired_ = false;  // a query's run has had a pair
};

// unicode61's tokens of one word, placed in the whole text.
struct Shifted {
  TokenStream* stream;
  int shift;
};

int shifted_token(void* shifted, int flags, const char* token, int length, int start, int end) {
  const auto& to = *static_cast<const Shifted*>(shifted);
  return to.stream->word(flags, token, length, start + to.shift, end + to.shift);
}

int ascii_word(ApartTokenizer& apart, TokenStream& stream, const char* word, int length,
               int start) {
  const auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (std::any_of(word, word + length, capital)) {
    try {
      apart.lowered.assign(word, static_cast<std::size_t>(length));
    } catch (...) {
      return SQLITE_NOMEM;
    }
    for (char& c : apart.lowered) c = capital(c) ? static_cast<char>(c - 'A' + 'a') : c;
    word = apart.lowered.data();
  }
  return stream.word(0, word, length, start, start + length);
}

int tokenize_apart(Fts5Tokenizer* tokenizer, void* context, int flags, const char* text, int length,
                   TokenCallback token) {
  auto& apart = *reinterpret_cast<ApartTokenizer*>(tokenizer);
  TokenStream stream(context, token, (flags & FTS5_TOKENIZE_QUERY) != 0);
  const std::string_view whole(text, static_cast<std::size_t>(std::max(length, 0)));
  const int code = for_each_word(whole, [&](WordKind kind, std::size_t begin, std::size_t end) {
    const int start = static_cast<int>(begin), size = static_cast<int>(end - begin);
    switch (kind) {
      case WordKind::ascii:
        return ascii_word(apart, stream, text + begin, size, start);
      case WordKind::written_apart:
        return stream.written_apart(text, start, size);
      case WordKind::other:
        break;
    }
    Shifted to{&stream, start};
    return apart.unicode61.xTokenize(apart.inner, &to, flags, text + begin, size, shifted_token);
  });
  return code == SQLITE_OK ? stream.finish_run(false) : code;
}

fts5_api* fts5_of(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  check(db, sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &raw, nullptr));
  const StatementHandle statement(raw);
  fts5_api* api = nullptr;
  check(db, sqlite3_bind_pointer(raw, 1, &api, "fts5_api_ptr", nullptr));
  sqlite3_step(raw);
  if (!api) throw SqliteError(SQLITE_ERROR, 0, "this SQLite has no FTS5");
  return api;
}

void add_search_tokenizer(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  fts5_tokenizer apart{create_apart, delete_apart, tokenize_apart};
  check(db, api->xCreateTokenizer(api, kTokenizerName, api, &apart, nullptr));
}

// One thread at a time uses the connection (the archive's own, in the program), so SQLite need
// not lock it for every call: a search makes thousands of them.
DatabaseHandle open_database(const fs::path& file) {
  sqlite3* raw = nullptr;
  const int code =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  DatabaseHandle db(raw);
  check(db.get(), code);
  sqlite3_extended_result_codes(db.get(), 1);
  check(db.get(), sqlite3_busy_timeout(db.get(), kBusyTimeoutMs));
  add_search_tokenizer(db.get());
  return db;
}

void exec(sqlite3* db, const char* sql) {
  check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// A save returns only after its commit has reached the disk: the write-ahead log makes a commit
// one sequential append, and synchronous=FULL syncs that log at every commit, so a save that has
// answered survives a killed program and a power cut alike (NORMAL would leave the last commits
// to a power cut). Readers never wait for a writer.
void choose_durability(sqlite3* db) {
  exec(db, "PRAGMA journal_mode = WAL");
  exec(db, "PRAGMA synchronous = FULL");
}

// After a burst of saves grew the log, it is cut back to this size when it starts over.
constexpr std::int64_t kLogSizeLimit = std::int64_t{8} << 20;

// Counts the pages in the log after each commit of this connection. Installing it replaces
// SQLite's automatic checkpoint, which is itself such a hook: checkpoints are Archive::upkeep's.
int count_log_pages(void* pages, sqlite3*, const char*, int in_log) {
  *static_cast<int*>(pages) = in_log;
  return SQLITE_OK;
}

void keep_checkpoints_off_saves(sqlite3* db, int* log_pages) {
  exec(db, ("PRAGMA journal_size_limit = " + std::to_string(kLogSizeLimit)).c_str());
  sqlite3_wal_hook(db, count_log_pages, log_pages);
}

// Pages of the messages' index merged at a time between commands: up to some 20 ms of work, which
// a command arriving meanwhile waits for.
constexpr int kMergePages = 256;

// Merges some of the messages' index; false when there was nothing to merge. FTS5 changes one
// row for the command itself, more when it merged. Synced at its own commit like any other, so
// the next save's sync has none of its pages to carry: left to that sync, a merge's pages made
// the saves after it several times slower.
bool merge_index(sqlite3* db, Statement& merge) {
  const auto before = sqlite3_total_changes64(db);
  auto use = merge.use();
  use.bind(1, std::int64_t{kMergePages});
  use.run();
  return sqlite3_total_changes64(db) - before >= 2;
}

// Copies what it can of the log back into the archive file without waiting for anyone; answers
// how many pages of the log are left to copy, none when the checkpoint failed.
std::optional<int> checkpoint(sqlite3* db) {
  int in_log = 0, copied = 0;
  if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  return std::max(in_log - copied, 0);
}

bool passes_quick_check(sqlite3* db) {
  Statement quick_check(db, "PRAGMA quick_check");
  auto use = quick_check.use();
  return use.step() && use.text(0) == "ok";
}

int schema_version(sqlite3* db) {
  Statement version(db, "PRAGMA user_version");
  auto use = version.use();
  return use.step() ? static_cast<int>(use.integer(0)) : 0;
}

// A new file is made current at once; an older one goes through each version after its own.
void upgrade(sqlite3* db, int version) {
  const auto run = [&](int step) {
    for (const char* piece : kUpgrades[static_cast<std::size_t>(step)]) {
      if (piece) exec(db, piece);
    }
  };
  if (version == 0) return run(0);
  for (int step = version; step < kArchiveSchemaVersion; ++step) run(step);
}

// Another window of the program may be creating the schema at the same moment: the version is
// read again under the write lock.
void ensure_schema(sqlite3* db) {
  if (schema_version(db) == kArchiveSchemaVersion) return;
  exec(db, "BEGIN IMMEDIATE");
  try {
    const int version = schema_version(db);
    if (version > kArchiveSchemaVersion) {
      throw ArchiveError(Kind::other, std::string(error_texts::kArchiveFromNewerBuild));
    }
    if (version < kArchiveSchemaVersion) {
      upgrade(db, version);
      exec(db, ("PRAGMA user_version = " + std::to_string(kArchiveSchemaVersion)).c_str());
    }
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Every SQLite database starts with these bytes. A file that does not is judged before SQLite
// opens it, which would reset the companion log of what it takes for a database.
constexpr std::string_view kDatabaseHeader{"SQLite format 3\0", 16};

bool foreign_content(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error) || fs::file_size(file, error) == 0 || error) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;  // SQLite tells why
  std::string header(kDatabaseHeader.size(), '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  return header != kDatabaseHeader;
}

// Opens the file as a usable archive; throws Damaged when it is not one.
DatabaseHandle open_usable(const fs::path& file) {
  if (foreign_content(file)) throw Damaged{};
  try {
    auto db = open_database(file);
    // SQLite falls back to reading a file it may not write.
    if (sqlite3_db_readonly(db.get(), "main") == 1) {
      throw ArchiveError(Kind::read_only, "the archive file is read-only");
    }
    choose_durability(db.get());
    if (!passes_quick_check(db.get())) throw Damaged{};
    ensure_schema(db.get());
    return db;
  } catch (const SqliteError& error) {
    if (is_damage(error)) throw Damaged{};
    // A file that cannot be opened for no reason of permissions or space (a folder in its
    // place) is as unusable as a damaged one. One the user may not write stays where it is.
    ArchiveError classified = archive_error(error, file);
    std::error_code missing;
    if (classified.kind() == Kind::other && error.primary_code() == SQLITE_CANTOPEN &&
        fs::exists(file, missing)) {
      throw Damaged{};
    }
    throw classified;
  }
}

struct Opened {
  DatabaseHandle db;
  std::optional<std::string> moved_aside;
};

Opened open_archive(const fs::path& file) {
  try {
    fs::create_directories(file.parent_path());
    try {
      return {open_usable(file), std::nullopt};
    } catch (const Damaged&) {
      std::string moved = set_aside(file, kCompanions, std::chrono::system_clock::now());
      try {
        return {open_usable(file), std::move(moved)};
      } catch (const Damaged&) {
        throw ArchiveError(Kind::other, std::string(error_texts::kArchiveNotUsable));
      }
    }
  } catch (const fs::filesystem_error& error) {
    throw archive_error(error);
  }
}

std::string iso_time(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
  return text;
}

std::string now_iso() { return iso_time(std::chrono::system_clock::now()); }

// Hashes are stored as SQLite's signed integers, bit for bit.
std::int64_t stored(std::uint64_t hash) { return static_cast<std::int64_t>(hash); }

std::size_t count_of(std::int64_t value) {
  return static_cast<std::size_t>(std::max<std::int64_t>(value, 0));
}

// Splits a query's words as the index splits text.
class QueryTokenizer {
 public:
  explicit QueryTokenizer(sqlite3* db) {
    auto args = kTokenizerArgs;
    Fts5Tokenizer* raw = nullptr;
    succeed(create_apart(fts5_of(db), args.data(), static_cast<int>(args.size()), &raw));
    handle_.reset(raw);
  }

  std::vector<std::string> tokens(std::string_view word) {
    std::vector<std::string> tokens;
    succeed(tokenize_apart(handle_.get(), &tokens, FTS5_TOKENIZE_QUERY, word.data(),
                           static_cast<int>(word.size()), keep));
    return tokens;
  }

 private:
  static int keep(void* tokens, int, const char* token, int length, int, int) {
    try {
      static_cast<std::vector<std::string>*>(tokens)->emplace_back(token, length);
      return SQLITE_OK;
    } catch (...) {
      return SQLITE_NOMEM;
    }
  }
  static void succeed(int code) {
    if (code != SQLITE_OK) throw SqliteError(code, 0, sqlite3_errstr(code));
  }
  struct Deleter {
    void operator()(Fts5Tokenizer* tokenizer) const { delete_apart(tokenizer); }
  };
  std::unique_ptr<Fts5Tokenizer, Deleter> handle_;
};

}  // namespace

struct Archive::Impl {
  struct Statements {
    explicit Statements(sqlite3* db)
        : begin(db, "BEGIN IMMEDIATE"),
          begin_reading(db, "BEGIN"),
          commit(db, "COMMIT"),
          rollback(db, "ROLLBACK"),
          archived_session(db, "SELECT number, title, message_count FROM sessions WHERE id = ?1"),
          archived_hashes(db,
                          "SELECT key_hash, json_hash FROM messages WHERE id BETWEEN ?1 AND ?2"
                          " ORDER BY id"),
          put_message(db,
                      "INSERT INTO messages (id, role, content, key_hash, json_hash, json)"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                      " ON CONFLICT (id) DO UPDATE SET role = excluded.role,"
                      " content = excluded.content, key_hash = excluded.key_hash,"
                      " json_hash = excluded.json_hash, json = excluded.json"),
          trim_messages(db, "DELETE FROM messages WHERE id BETWEEN ?1 AND ?2"),
          put_session(db,
                      "INSERT INTO sessions"
                      " (id, title, created_at, updated_at, meta, message_count)"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                      " ON CONFLICT (id) DO UPDATE SET title = excluded.title,"
                      " created_at = excluded.created_at, updated_at = excluded.updated_at,"
                      " meta = excluded.meta, message_count = excluded.message_count"
                      " RETURNING number"),
          archived_content(db, "SELECT content FROM messages WHERE id = ?1"),
          // OR IGNORE: a message already waiting keeps the text its row in the index has.
          mark_unindexed(db, "INSERT OR IGNORE INTO unindexed (id, indexed) VALUES (?1, ?2)"),
          mark_tail_unindexed(db,
                              "INSERT OR IGNORE INTO unindexed (id, indexed)"
                              " SELECT id, content FROM messages WHERE id BETWEEN ?1 AND ?2"),
          unindexed(db,
                    "SELECT u.id, u.indexed, m.content FROM unindexed u"
                    " LEFT JOIN messages m ON m.id = u.id ORDER BY u.id"),
          clear_unindexed(db, "DELETE FROM unindexed"),
          add_message_words(db, "INSERT INTO message_words (rowid, content) VALUES (?1, ?2)"),
          drop_message_words(db,
                             "INSERT INTO message_words (message_words, rowid, content)"
                             " VALUES ('delete', ?1, ?2)"),
          add_title_words(db, "INSERT INTO title_words (rowid, title) VALUES (?1, ?2)"),
          drop_title_words(db,
                           "INSERT INTO title_words (title_words, rowid, title)"
                           " VALUES ('delete', ?1, ?2)"),
          clear_working(db, "DELETE FROM working"),
          add_working(db, "INSERT INTO working (position, session_id) VALUES (?1, ?2)"),
          add_aside(db, "INSERT INTO aside (key, saved_at, text) VALUES (?1, ?2, ?3)"),
          session(db,
                  "SELECT id, title, created_at, updated_at, meta, message_count, number"
                  " FROM sessions WHERE id = ?1"),
          messages(db, "SELECT json FROM messages WHERE id BETWEEN ?1 AND ?2 ORDER BY id"),
          newest(db,
                 "SELECT id, title, created_at, updated_at, message_count FROM sessions"
                 " ORDER BY updated_at DESC, id DESC LIMIT ?1"),
          newest_before(db,
                        "SELECT id, title, created_at, updated_at, message_count FROM sessions"
                        " WHERE (updated_at, id) < (?2, ?3)"
                        " ORDER BY updated_at DESC, id DESC LIMIT ?1"),
          all_sessions(db,
                       "SELECT id, title, created_at, updated_at, meta, message_count, number"
                       " FROM sessions ORDER BY updated_at DESC, id DESC"),
          working(db, "SELECT session_id FROM working ORDER BY position"),
          aside(db, "SELECT key, saved_at, length(text) FROM aside ORDER BY id"),
          session_total(db, "SELECT count(*) FROM sessions"),
          merge_message_words(
              db, "INSERT INTO message_words (message_words, rank) VALUES ('merge', ?1)"),
          message_hits(db,
                       "SELECT rowid FROM message_words WHERE message_words MATCH ?1"
                       " ORDER BY rowid"),
          session_message_hits(db,
                               "SELECT rowid FROM message_words WHERE message_words MATCH ?1"
                               " AND rowid BETWEEN ?2 AND ?3"),
          title_hits(db, "SELECT rowid FROM title_words WHERE title_words MATCH ?1"),
          // Read from the index of the sessions' order alone: a search that finds little walks
          // all of it.
          newest_numbered(db, "SELECT number FROM sessions ORDER BY updated_at DESC, id DESC"),
          found_session(db,
                        "SELECT id, title, updated_at, message_count FROM sessions"
                        " WHERE number = ?1"),
          hit_message(db, "SELECT role, content FROM messages WHERE id = ?1"),
          drop_session(db, "DELETE FROM sessions WHERE number = ?1"),
          drop_working(db, "DELETE FROM working WHERE session_id = ?1"),
          mark_deleted(db,
                       "INSERT INTO deleted (id, deleted_at) VALUES (?1, ?2)"
                       " ON CONFLICT (id) DO UPDATE SET deleted_at = excluded.deleted_at"),
          unmark_deleted(db, "DELETE FROM deleted WHERE id = ?1"),
          deleted_since(db, "SELECT id FROM deleted WHERE deleted_at >= ?1 ORDER BY deleted_at"),
          forget_deleted_before(db, "DELETE FROM deleted WHERE deleted_at < ?1") {}

    Statement begin, begin_reading, commit, rollback;
    Statement archived_session, archived_hashes, put_message, trim_messages, put_session;
    Statement archived_content, mark_unindexed, mark_tail_unindexed, unindexed, clear_unindexed,
        add_message_words, drop_message_words, add_title_words, drop_title_words;
    Statement clear_working, add_working, add_aside;
    Statement session, messages, newest, newest_before, all_sessions, working, aside;
    Statement session_total, merge_message_words, message_hits, session_message_hits, title_hits,
        newest_numbered, found_session, hit_message;
    Statement drop_session, drop_working, mark_deleted, unmark_deleted, deleted_since,
        forget_deleted_before;
  };

  explicit Impl(fs::path path)
      : file(std::move(path)),
        opened(open_archive(file)),
        statements(opened.db.get()),
        query_tokenizer(opened.db.get()) {
    keep_checkpoints_off_saves(opened.db.get(), &log_pages);
  }
  // Another window may hold the archive open, and then closing it copies nothing back.
  ~Impl() { checkpoint(opened.db.get()); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  fs::path file;
  Opened opened;
  Statements statements;
  QueryTokenizer query_tokenizer;
  int log_pages = 0;       // in the log after this connection's last commit or checkpoint
  bool index_due = true;   // messages may wait for their index rows (a save's, or a last run's)
  bool merge_due = false;  // the messages' index has segments written since its last merge
};

namespace {

using Statements = Archive::Impl::Statements;

// Rolls back unless committed: a failed batch leaves nothing behind. One that only reads needs
// no commit: the reads see one state of the archive, and SQLite takes the log's read lock (system
// calls) once for them rather than for each statement.
class Transaction {
 public:
  enum class Access { write, read };
  explicit Transaction(Statements& statements, Access access = Access::write)
      : statements_(statements) {
    (access == Access::write ? statements_.begin : statements_.begin_reading).use().run();
  }
  ~Transaction() {
    if (committed_) return;
    try {
      statements_.rollback.use().run();
    } catch (const SqliteError&) {
      // A failed commit may have rolled back already.
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit() {
    statements_.commit.use().run();
    committed_ = true;
  }

 private:
  Statements& statements_;
  bool committed_ = false;
};

// The archived messages' hashes from `start` on.
struct ArchivedHashes {
  std::size_t start = 0;
  std::vector<std::uint64_t> keys;
  std::vector<std::uint64_t> jsons;
};

// A message's id: its session's number above these bits, its position below (as in
// kFromVersion1Rows).
constexpr int kPositionBits = 32;
constexpr std::int64_t kPositions = std::int64_t{1} << kPositionBits;

std::int64_t message_id(std::int64_t number, std::size_t position) {
  return number << kPositionBits | static_cast<std::int64_t>(position);
}
std::int64_t last_message_id(std::int64_t number) { return message_id(number, kPositions - 1); }
std::int64_t session_number(std::int64_t id) { return id >> kPositionBits; }
std::size_t position_in_session(std::int64_t id) {
  return static_cast<std::size_t>(id & (kPositions - 1));
}

ArchivedHashes archived_hashes(Statements& statements, std::int64_t number, std::size_t start) {
  ArchivedHashes hashes;
  hashes.start = start;
  auto use = statements.archived_hashes.use();
  use.bind(1, message_id(number, start)).bind(2, last_message_id(number));
  while (use.step()) {
    hashes.keys.push_back(static_cast<std::uint64_t>(use.integer(0)));
    hashes.jsons.push_back(static_cast<std::uint64_t>(use.integer(1)));
  }
  return hashes;
}

// A session as archived before the save.
struct ArchivedSession {
  std::int64_t number = 0;
  std::string title;
  std::size_t count = 0;  // messages
};

std::optional<ArchivedSession> archived_session(Statements& statements, const std::string& id) {
  auto use = statements.archived_session.use();
  use.bind(1, id);
  if (!use.step()) return std::nullopt;
  return ArchivedSession{use.integer(0), use.text(1), count_of(use.integer(2))};
}

// The merged list is archived[0..kept) followed by every sent message.
struct MergePlan {
  std::size_t kept = 0;
  ArchivedHashes archived;  // covers every archived position from `kept` on
};

// The tail that may overlap the sent list is read first; the whole list only when an edited
// tail has to be anchored.
MergePlan plan_merge(Statements& statements, std::int64_t number, std::size_t count,
                     const std::vector<std::uint64_t>& sent) {
  const std::size_t tail_start = count > sent.size() ? count - sent.size() : 0;
  MergePlan plan;
  plan.archived = archived_hashes(statements, number, tail_start);
  if (const auto p = tail_overlap(plan.archived.keys, tail_start, sent)) {
    plan.kept = *p;
    return plan;
  }
  if (tail_start > 0) plan.archived = archived_hashes(statements, number, 0);
  plan.kept = anchor(plan.archived.keys, sent);
  return plan;
}

void put_message(Statements& statements, std::int64_t id, const MessageRecord& message,
                 std::uint64_t key, std::uint64_t json_hash) {
  auto use = statements.put_message.use();
  use.bind(1, id)
      .bind(2, message.role)
      .bind(3, message.content)
      .bind(4, stored(key))
      .bind(5, stored(json_hash))
      .bind(6, message.json);
  use.run();
}

// ---- Keeping the search index in step ----

// Adds or drops one row of an index table; a text without words has none.
void index_write(Statement& statement, std::int64_t row, const std::string& text) {
  if (text.empty()) return;
  auto use = statement.use();
  use.bind(1, row).bind(2, text);
  use.run();
}

std::string archived_content(Statements& statements, std::int64_t id) {
  auto use = statements.archived_content.use();
  use.bind(1, id);
  return use.step() ? use.text(0) : std::string();
}

// The message's index row is to be written again; `indexed` is its text as the index holds it
// unless the message already waits (then the index holds what that earlier save kept).
void mark_unindexed(Statements& statements, std::int64_t id, const std::string& indexed) {
  auto use = statements.mark_unindexed.use();
  use.bind(1, id).bind(2, indexed);
  use.run();
}

// The session's messages from `from` on are about to go: their index rows go with the next
// index writes.
void unindex_tail(Statements& statements, std::int64_t number, std::size_t from) {
  auto use = statements.mark_tail_unindexed.use();
  use.bind(1, message_id(number, from)).bind(2, last_message_id(number));
  use.run();
}

// Writes the index rows that saves left waiting, in one transaction: each message's old text
// out, its text now (none, when it was removed) in. False when none waited.
bool index_waiting(Statements& statements) {
  Transaction transaction(statements);
  bool any = false;
  for (auto use = statements.unindexed.use(); use.step();) {
    any = true;
    const std::int64_t id = use.integer(0);
    index_write(statements.drop_message_words, id, use.text(1));
    index_write(statements.add_message_words, id, use.text(2));
  }
  if (!any) return false;
  statements.clear_unindexed.use().run();
  transaction.commit();
  return true;
}

void index_if_due(Archive::Impl& impl) {
  if (!impl.index_due) return;
  impl.merge_due = index_waiting(impl.statements) || impl.merge_due;
  impl.index_due = false;
}

void index_title(Statements& statements, std::int64_t number,
                 const std::optional<ArchivedSession>& archived, const std::string& title) {
  if (archived && archived->title == title) return;
  if (archived) index_write(statements.drop_title_words, number, archived->title);
  index_write(statements.add_title_words, number, title);
}

// How a save's messages join the archived ones.
struct MessagePlan {
  std::vector<std::uint64_t> sent;  // each sent message's key
  MergePlan merge;
  std::size_t total = 0;  // messages in the session after the save
};

MessagePlan plan_messages(Statements& statements, const SessionRecord& record,
                          const std::optional<ArchivedSession>& archived) {
  const std::size_t count = archived ? archived->count : 0;
  MessagePlan plan;
  plan.sent.reserve(record.messages.size());
  for (const auto& message : record.messages) {
    plan.sent.push_back(message.text_fields ? message_key(message.role, message.content)
                                            : text_hash(message.json));
  }
  plan.total = count;  // an empty list never clears a session
  if (plan.sent.empty()) return plan;
  if (archived) plan.merge = plan_merge(statements, archived->number, count, plan.sent);
  plan.total = plan.merge.kept + plan.sent.size();
  return plan;
}

// Writes the merged list's rows whose stored message differs, and drops rows past its end; the
// index is to follow each row whose content may have changed (its key did).
void write_messages(Statements& statements, const SessionRecord& record, const MessagePlan& plan,
                    std::size_t count, std::int64_t number) {
  if (plan.sent.empty()) return;
  const auto& archived = plan.merge.archived;
  for (std::size_t i = 0; i < plan.sent.size(); ++i) {
    const std::size_t position = plan.merge.kept + i;
    const MessageRecord& message = record.messages[i];
    const std::uint64_t json_hash = text_hash(message.json);
    const std::size_t row = position - archived.start;
    const bool stored = position < count;
    if (stored && archived.jsons[row] == json_hash) continue;
    if (!stored || archived.keys[row] != plan.sent[i]) {
      const std::int64_t id = message_id(number, position);
      mark_unindexed(statements, id, stored ? archived_content(statements, id) : std::string());
    }
    put_message(statements, message_id(number, position), message, plan.sent[i], json_hash);
  }
  if (plan.total < count) {
    unindex_tail(statements, number, plan.total);
    auto use = statements.trim_messages.use();
    use.bind(1, message_id(number, plan.total)).bind(2, last_message_id(number));
    use.run();
  }
}

void bind_text_or_null(Statement::Use& use, int index, const std::string& text) {
  if (text.empty()) {
    use.bind_null(index);
  } else {
    use.bind(index, text);
  }
}

// Answers the session's number.
std::int64_t put_session(Statements& statements, const SessionRecord& record, std::size_t total) {
  auto use = statements.put_session.use();
  use.bind(1, record.id)
      .bind(2, record.title)
      .bind(3, record.created_at)
      .bind(4, record.updated_at);
  bind_text_or_null(use, 5, record.meta);
  use.bind(6, static_cast<std::int64_t>(total));
  if (!use.step()) throw SqliteError(SQLITE_ERROR, 0, "the session's row was not written");
  return use.integer(0);
}

// A new session's row goes first: its messages are numbered by it.
void save_session(Statements& statements, const SessionRecord& record) {
  const auto archived = archived_session(statements, record.id);
  const std::size_t count = archived ? archived->count : 0;
  const MessagePlan plan = plan_messages(statements, record, archived);
  const std::int64_t number = put_session(statements, record, plan.total);
  index_title(statements, number, archived, record.title);
  write_messages(statements, record, plan, count, number);
  auto unmark = statements.unmark_deleted.use();
  unmark.bind(1, record.id);
  unmark.run();
}

// The session's rows, its index rows and its place in the working list go; the mark stays.
void delete_session(Statements& statements, const std::string& id, const std::string& at) {
  if (const auto archived = archived_session(statements, id)) {
    index_write(statements.drop_title_words, archived->number, archived->title);
    unindex_tail(statements, archived->number, 0);
    auto messages = statements.trim_messages.use();
    messages.bind(1, message_id(archived->number, 0)).bind(2, last_message_id(archived->number));
    messages.run();
    auto session = statements.drop_session.use();
    session.bind(1, archived->number);
    session.run();
  }
  auto working = statements.drop_working.use();
  working.bind(1, id);
  working.run();
  auto mark = statements.mark_deleted.use();
  mark.bind(1, id).bind(2, at);
  mark.run();
}

void save_working(Statements& statements, const std::vector<std::string>& ids) {
  statements.clear_working.use().run();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto use = statements.add_working.use();
    use.bind(1, static_cast<std::int64_t>(i)).bind(2, ids[i]);
    use.run();
  }
}

void save_aside(Statements& statements, const AsideText& aside) {
  auto use = statements.add_aside.use();
  use.bind(1, aside.key).bind(2, now_iso()).bind(3, aside.text);
  use.run();
}

// Reads a row of (id, title, created_at, updated_at, meta, message_count).
StoredSession stored_session(const Statement::Use& row) {
  StoredSession session;
  session.id = row.text(0);
  session.title = row.text(1);
  session.created_at = row.text(2);
  session.updated_at = row.text(3);
  if (!row.is_null(4)) session.meta = row.text(4);
  session.total = count_of(row.integer(5));
  return session;
}

// A session as read, with its number (column 6 of the row) for its messages.
struct NumberedSession {
  std::int64_t number;
  StoredSession session;
};

NumberedSession numbered_session(const Statement::Use& row) {
  return {row.integer(6), stored_session(row)};
}

void read_messages(Statements& statements, NumberedSession& numbered, std::size_t last) {
  StoredSession& session = numbered.session;
  const std::size_t start = last == 0 || last >= session.total ? 0 : session.total - last;
  auto use = statements.messages.use();
  use.bind(1, message_id(numbered.number, start)).bind(2, last_message_id(numbered.number));
  while (use.step()) session.messages.push_back(use.text(0));
}

std::vector<StoredSession> with_messages(Statements& statements,
                                         std::vector<NumberedSession> numbered, std::size_t last) {
  std::vector<StoredSession> sessions;
  sessions.reserve(numbered.size());
  for (auto& one : numbered) {
    read_messages(statements, one, last);
    sessions.push_back(std::move(one.session));
  }
  return sessions;
}

// ---- Search ----

// Index rows read in one pass over a query's hits, the oldest-made sessions' first. A query
// found nearly everywhere (a common character) has the rest of the sessions read one by one as
// they are shown: it costs about what the sessions shown hold, not what the whole archive does.
constexpr std::size_t kHitsReadInOnePass = 5000;

std::size_t characters_in(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += utf8_char_at(text, at).length) ++count;
  return count;
}

struct IndexQuery {
  std::string text;        // "": no word to look for
  bool by_prefix = false;  // some word matches as the start of a longer one
};

// The user's words as an FTS5 query that says only what they say: each word a quoted phrase,
// which FTS5 hands whole to the tokenizer, so nothing in it is read as FTS5's syntax (AND, OR,
// NOT, NEAR, *, ^, -, :, ", a column's name), and every word must be there. A word whose last token
// has kShortestPrefix letters or digits or more matches as the start of a longer one; one ending in
// a shorter token or a character written apart is whole. Words without tokens (punctuation) are
// left out.
IndexQuery index_query(QueryTokenizer& tokenizer, const std::vector<std::string>& words) {
  IndexQuery query;
  for (const auto& word : words) {
    const auto tokens = tokenizer.tokens(word);
    if (tokens.empty()) continue;
    if (!query.text.empty()) query.text += ' ';
    query.text += '"';
    for (const char c : word) {
      // A quote within a phrase is written twice; FTS5 reads the query only up to a zero byte,
      // which separates words as a space does.
      query.text += c == '\0' ? ' ' : c;
      if (c == '"') query.text += c;
    }
    query.text += '"';
    if (!written_apart(utf8_char_at(tokens.back(), 0).code) &&
        characters_in(tokens.back()) >= kShortestPrefix) {
      query.text += '*';
      query.by_prefix = true;
    }
  }
  return query;
}

// A session's hits: how many, and the first positions, in order.
struct SessionHits {
  std::size_t count = 0;
  std::vector<std::size_t> first;
};

// The one pass's rows and each session's run of them, in order.
struct IndexHits {
  struct Run {
    std::int64_t number;
    std::size_t begin, end;  // in rows
  };
  std::vector<std::int64_t> rows;
  std::vector<Run> runs;
  // The one pass stopped in this session: it and those numbered after it are read on their own.
  std::optional<std::int64_t> unread_from;
};

// The one pass, from the lowest-numbered (oldest-made) session up: each session's rows come
// together, and FTS5 reads its index forwards a fifth faster than backwards. A query with a prefix
// is read in full: FTS5 gathers a prefix's rows from the whole index at every query, so reading
// sessions on their own would gather them again for each.
IndexHits one_pass(Statements& statements, const IndexQuery& query) {
  IndexHits hits;
  auto use = statements.message_hits.use();
  use.bind(1, query.text);
  while (use.step()) {
    const std::int64_t row = use.integer(0);
    const std::int64_t number = session_number(row);
    if (hits.rows.size() == kHitsReadInOnePass && !query.by_prefix) {
      // A session whose rows the pass has only begun is read on its own too.
      if (!hits.runs.empty() && hits.runs.back().number == number) hits.runs.pop_back();
      hits.unread_from = number;
      break;
    }
    if (hits.runs.empty() || hits.runs.back().number != number) {
      hits.runs.push_back({number, hits.rows.size(), hits.rows.size()});
    }
    hits.rows.push_back(row);
    ++hits.runs.back().end;
  }
  return hits;
}

SessionHits hits_in_run(const IndexHits& hits, const IndexHits::Run& run) {
  SessionHits found{run.end - run.begin, {}};
  const std::size_t shown = std::min(run.end, run.begin + kHitsShownPerSession);
  for (std::size_t i = run.begin; i < shown; ++i) {
    found.first.push_back(position_in_session(hits.rows[i]));
  }
  return found;
}

// A session's hits read on their own, in order.
SessionHits hits_in_session(Statements& statements, const std::string& query, std::int64_t number) {
  auto use = statements.session_message_hits.use();
  use.bind(1, query).bind(2, message_id(number, 0)).bind(3, last_message_id(number));
  SessionHits hits;
  for (; use.step(); ++hits.count) {
    if (hits.first.size() < kHitsShownPerSession) {
      hits.first.push_back(position_in_session(use.integer(0)));
    }
  }
  return hits;
}

SessionHits hits_of(Statements& statements, const std::string& query, const IndexHits& hits,
                    std::int64_t number) {
  if (hits.unread_from && number >= *hits.unread_from) {
    return hits_in_session(statements, query, number);
  }
  const auto run = std::lower_bound(
      hits.runs.begin(), hits.runs.end(), number,
      [](const IndexHits::Run& run, std::int64_t wanted) { return run.number < wanted; });
  return run == hits.runs.end() || run->number != number ? SessionHits{} : hits_in_run(hits, *run);
}

std::unordered_set<std::int64_t> title_hits(Statements& statements, const std::string& query) {
  std::unordered_set<std::int64_t> numbers;
  auto use = statements.title_hits.use();
  use.bind(1, query);
  while (use.step()) numbers.insert(use.integer(0));
  return numbers;
}

std::size_t session_total(Statements& statements) {
  auto use = statements.session_total.use();
  return use.step() ? count_of(use.integer(0)) : 0;
}

// A session found, with the positions of the hits to show.
struct Found {
  SearchSession session;
  std::int64_t number;
  std::vector<std::size_t> shown;
};

// Sessions newest first, those with hits, `limit` at most.
std::vector<Found> sessions_found(Statements& statements, const IndexQuery& query,
                                  const QueryMarks& marks, std::size_t limit) {
  const auto titles = title_hits(statements, query.text);
  const IndexHits hits = one_pass(statements, query);
  std::vector<Found> found;
  auto use = statements.newest_numbered.use();
  while (found.size() < limit && use.step()) {
    const std::int64_t number = use.integer(0);
    SessionHits in_messages = hits_of(statements, query.text, hits, number);
    const bool in_title = titles.contains(number);
    if (in_messages.count == 0 && !in_title) continue;
    auto details = statements.found_session.use();
    details.bind(1, number);
    if (!details.step()) continue;
    SearchSession session;
    session.id = details.text(0);
    session.title = details.text(1);
    session.updated_at = details.text(2);
    session.total = count_of(details.integer(3));
    if (in_title) session.title_hit = marks.marked(session.title);
    session.more = in_messages.count - in_messages.first.size();
    found.push_back({std::move(session), number, std::move(in_messages.first)});
  }
  return found;
}

SearchHit hit_at(Statements& statements, std::int64_t number, std::size_t position,
                 const QueryMarks& marks) {
  auto use = statements.hit_message.use();
  use.bind(1, message_id(number, position));
  SearchHit hit{.position = position, .role = "", .snippet = {}};
  if (use.step()) {
    hit.role = use.text(0);
    hit.snippet = marks.snippet(use.view(1));
  }
  return hit;
}

// Every public call answers failures as ArchiveError only.
template <typename Work>
auto guarded(const fs::path& file, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const SqliteError& error) {
    throw archive_error(error, file);
  }
}

}  // namespace

Archive::Archive(fs::path file) : impl_(std::make_unique<Impl>(std::move(file))) {}
Archive::~Archive() = default;
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;

const fs::path& Archive::file() const { return impl_->file; }

const std::optional<std::string>& Archive::moved_aside() const { return impl_->opened.moved_aside; }

std::size_t Archive::save(const SaveBatch& batch) {
  return guarded(impl_->file, [&] {
    auto& statements = impl_->statements;
    Transaction transaction(statements);
    for (const auto& session : batch.sessions) save_session(statements, session);
    if (batch.working) save_working(statements, *batch.working);
    if (batch.aside) save_aside(statements, *batch.aside);
    transaction.commit();
    impl_->index_due = impl_->index_due || !batch.sessions.empty();
    return batch.sessions.size();
  });
}

void Archive::upkeep(bool command_waiting) noexcept {
  auto& impl = *impl_;
  sqlite3* db = impl.opened.db.get();
  try {
    // A waiting command goes first: the index can wait, and a search writes it before it reads.
    if (!command_waiting) {
      index_if_due(impl);
      if (impl.merge_due) impl.merge_due = merge_index(db, impl.statements.merge_message_words);
    }
  } catch (...) {
    // Tried again between later commands, and by the next search; the index answers as well
    // unmerged.
  }
  const int threshold = command_waiting ? kOverdueCheckpointPages : kCheckpointPages;
  if (impl.log_pages < threshold) return;
  if (const auto left = checkpoint(db)) impl.log_pages = *left;
}

std::vector<StoredSession> Archive::load(const std::vector<std::string>& ids, std::size_t last) {
  return guarded(impl_->file, [&] {
    auto& statements = impl_->statements;
    std::vector<NumberedSession> found;
    std::set<std::string_view> seen;
    for (const auto& id : ids) {
      if (!seen.insert(id).second) continue;
      auto use = statements.session.use();
      use.bind(1, id);
      if (!use.step()) continue;
      found.push_back(numbered_session(use));
    }
    return with_messages(statements, std::move(found), last);
  });
}

SessionPage Archive::list(std::size_t limit, const std::optional<ListCursor>& before) {
  if (limit == 0) return SessionPage{};
  return guarded(impl_->file, [&] {
    auto& statements = impl_->statements;
    auto use = before ? statements.newest_before.use() : statements.newest.use();
    // One row more than asked tells whether another page follows.
    use.bind(1, static_cast<std::int64_t>(limit + 1));
    if (before) use.bind(2, before->updated_at).bind(3, before->id);
    SessionPage page;
    while (use.step()) {
      if (page.sessions.size() == limit) {
        const auto& last = page.sessions.back();
        page.next = ListCursor{last.updated_at, last.id};
        break;
      }
      page.sessions.push_back({.id = use.text(0),
                               .title = use.text(1),
                               .created_at = use.text(2),
                               .updated_at = use.text(3),
                               .count = count_of(use.integer(4))});
    }
    return page;
  });
}

void Archive::forget(const std::vector<std::string>& ids) {
  guarded(impl_->file, [&] {
    auto& statements = impl_->statements;
    Transaction transaction(statements);
    const std::string at = now_iso();
    for (const auto& id : ids) delete_session(statements, id, at);
    auto old = statements.forget_deleted_before.use();
    old.bind(1, iso_time(std::chrono::system_clock::now() - kDeletedKept));
    old.run();
    transaction.commit();
    impl_->index_due = impl_->index_due || !ids.empty();
  });
}

std::vector<std::string> Archive::deleted() {
  return guarded(impl_->file, [&] {
    std::vector<std::string> ids;
    auto use = impl_->statements.deleted_since.use();
    use.bind(1, iso_time(std::chrono::system_clock::now() - kDeletedKept));
    while (use.step()) ids.push_back(use.text(0));
    return ids;
  });
}

std::vector<std::string> Archive::working() {
  return guarded(impl_->file, [&] {
    std::vector<std::string> ids;
    auto use = impl_->statements.working.use();
    while (use.step()) ids.push_back(use.text(0));
    return ids;
  });
}

std::vector<StoredSession> Archive::export_all() {
  return guarded(impl_->file, [&] {
    auto& statements = impl_->statements;
    std::vector<NumberedSession> sessions;
    {
      auto use = statements.all_sessions.use();
      while (use.step()) sessions.push_back(numbered_session(use));
    }
    return with_messages(statements, std::move(sessions), 0);
  });
}

SearchResult Archive::search(std::string_view query, std::size_t limit) {
  return guarded(impl_->file, [&] {
    auto& statements = impl_->statements;
    index_if_due(*impl_);
    Transaction reading(statements, Transaction::Access::read);
    SearchResult result;
    result.searched = session_total(statements);
    const auto words = query_words(query);
    const IndexQuery index_words = index_query(impl_->query_tokenizer, words);
    if (index_words.text.empty() || limit == 0) return result;
    const QueryMarks marks(words);
    for (auto& found : sessions_found(statements, index_words, marks, limit)) {
      for (const std::size_t position : found.shown) {
        found.session.hits.push_back(hit_at(statements, found.number, position, marks));
      }
      result.sessions.push_back(std::move(found.session));
    }
    return result;
  });
}

std::vector<AsideEntry> Archive::aside_entries() {
  return guarded(impl_->file, [&] {
    std::vector<AsideEntry> entries;
    auto use = impl_->statements.aside.use();
    while (use.step()) {
      entries.push_back(
          {.key = use.text(0), .saved_at = use.text(1), .length = count_of(use.integer(2))});
    }
    return entries;
  });
}

}  // namespace pellix
