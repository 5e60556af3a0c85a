#pragma once
// A thin owner of the SQLite C API: one connection, prepared statements that
// are finalised when they go out of scope, and failures as UploadError
// (the Database case, with SQLite's text). Parameters are always bound.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "upload/error.h"

namespace tervanholt::upload::sqlite {

using Result = std::expected<void, UploadError>;

// Whether a result code (primary or extended) says the file itself is
// damaged: SQLITE_CORRUPT or SQLITE_NOTADB.
bool is_damage_code(int rc);

class Connection {
 public:
  // Called with the first failure whose code says the file is damaged, on
  // the thread that met it, once per connection.
  using DamageHandler = std::function<void(const UploadError&)>;

  // Opens path with the given sqlite3_open_v2 flags.
  static std::expected<Connection, UploadError> open(const std::string& path, int flags);

  void on_damage(DamageHandler handler) { on_damage_ = std::move(handler); }

  sqlite3* get() const { return db_.get(); }
  // Runs a batch of statements, one after another.
  Result exec(const char* sql);
  // The failure for a result code, with the connection's message.
  UploadError error(int rc) const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const { return sqlite3_changes64(db_.get()); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  UploadError noted(UploadError error) const;

  std::unique_ptr<sqlite3, Close> db_;
  DamageHandler on_damage_;
  // Whether on_damage_ was called; the connection is used under one mutex.
  mutable bool damage_noted_ = false;
};

class Statement {
 public:
  static std::expected<Statement, UploadError> prepare(Connection& connection, std::string_view sql);

  // Binds parameter ?index (from 1). A failure is kept and returned by step().
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  Statement& bind(int index, const std::optional<std::string>& text);

  // Advances: true on a row, false when done.
  std::expected<bool, UploadError> step();
  // Steps to completion, for statements that return no rows.
  Result run();

  // Typed column readers; a value of another storage type fails, as a NULL
  // does except for the optional forms.
  std::expected<std::string, UploadError> text(int column) const;
  std::expected<std::optional<std::string>, UploadError> optional_text(int column) const;
  std::expected<std::int64_t, UploadError> integer(int column) const;
  std::expected<std::uint32_t, UploadError> u32(int column) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Statement(Connection& connection, sqlite3_stmt* stmt) : connection_(&connection), stmt_(stmt) {}
  void note_bind(int rc);
  UploadError column_type_error(int column) const;

  Connection* connection_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  int bind_failure_ = SQLITE_OK;
};

}  // namespace tervanholt::upload::sqlite
