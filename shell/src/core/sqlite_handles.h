#pragma once
// Owning handles for an SQLite connection and its prepared statements, and the failure they
// throw. Include this instead of <sqlite3.h>, and only from .cpp files: headers keep SQLite's
// types out.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellix {

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DatabaseHandle = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// A failed SQLite call: its extended result code, the operating system's error number behind it
// (0 when none) and SQLite's message.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, int system_errno, const std::string& message)
      : std::runtime_error(message), code_(code), system_errno_(system_errno) {}
  int code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }
  int system_errno() const { return system_errno_; }

 private:
  int code_;
  int system_errno_;
};

// The connection's last failure; `db` may be null when opening it failed to allocate.
inline SqliteError last_error(sqlite3* db, int code) {
  if (!db) return SqliteError(code, 0, sqlite3_errstr(code));
  return SqliteError(code, sqlite3_system_errno(db), sqlite3_errmsg(db));
}

inline void check(sqlite3* db, int code) {
  if (code != SQLITE_OK) throw last_error(db, code);
}

// A prepared statement kept for the connection's life. Each use binds, steps and is reset by
// its Use, so a statement left half-read by a thrown failure never holds a read open.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    check(db, sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                 SQLITE_PREPARE_PERSISTENT, &raw, nullptr));
    handle_.reset(raw);
  }

  class Use {
   public:
    explicit Use(Statement& statement) : statement_(statement) {}
    ~Use() {
      sqlite3_reset(raw());
      sqlite3_clear_bindings(raw());
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // Parameters count from 1, as in SQL text (?1, ?2...).
    Use& bind(int index, std::string_view text) {
      // SQLITE_TRANSIENT: SQLite copies the text, so the caller's string may go at once.
      return checked(sqlite3_bind_text64(raw(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8));
    }
    Use& bind(int index, std::int64_t value) {
      return checked(sqlite3_bind_int64(raw(), index, value));
    }
    Use& bind_null(int index) { return checked(sqlite3_bind_null(raw(), index)); }

    // True with a row to read, false when the statement has finished.
    bool step() {
      const int code = sqlite3_step(raw());
      if (code == SQLITE_ROW) return true;
      if (code == SQLITE_DONE) return false;
      throw last_error(statement_.db_, code);
    }
    void run() {
      while (step()) {
      }
    }

    std::int64_t integer(int column) const { return sqlite3_column_int64(raw(), column); }
    bool is_null(int column) const { return sqlite3_column_type(raw(), column) == SQLITE_NULL; }
    std::string text(int column) const { return std::string(view(column)); }
    // The column's text where SQLite keeps it: valid until the next step or the end of the use.
    std::string_view view(int column) const {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(raw(), column));
      return data ? std::string_view(data,
                                     static_cast<std::size_t>(sqlite3_column_bytes(raw(), column)))
                  : std::string_view();
    }

   private:
    sqlite3_stmt* raw() const { return statement_.handle_.get(); }
    Use& checked(int code) {
      check(statement_.db_, code);
      return *this;
    }
    Statement& statement_;
  };

  Use use() { return Use(*this); }

 private:
  sqlite3* db_;
  StatementHandle handle_;
};

}  // namespace pellix
