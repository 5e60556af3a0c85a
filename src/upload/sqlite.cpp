/*
 * Wraps the SQLite C calls and turns their result codes into values or an UploadError carrying
 * SQLite's text. A statement is prepared, bound, stepped and then read column by column; a failed
 * bind is held back until the next step reports it. Failures of exec, prepare and step pass
 * through Connection::noted, which tells the damage handler about the first one that means a
 * damaged file. A Statement keeps a plain pointer to its Connection, so the Connection must
 * outlive it and must not be moved meanwhile.
 */
#include "upload/sqlite.h"

#include <fmt/format.h>

namespace tervanholt::upload::sqlite {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

bool is_damage_code(int rc) {
  // Extended codes keep the primary code in their low byte: 267 (SQLITE_CORRUPT_VTAB) & 0xFF is
  // 11, SQLITE_CORRUPT.
  const int primary = rc & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

UploadError Connection::noted(UploadError error) const {
  if (on_damage_ && !damage_noted_ && error.sqlite_code && is_damage_code(*error.sqlite_code)) {
    // Set before the call, so a damage failure that the handler itself meets on this connection
    // does not call it again. Without a handler the flag stays clear, and one installed later
    // still hears of the next such failure.
    damage_noted_ = true;
    on_damage_(error);
  }
  return error;
}

std::expected<Connection, UploadError> Connection::open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before rc is checked, because SQLite usually hands back a handle even when
  // opening fails, and it must be closed. The handle is null only when SQLite could not allocate
  // it, and then the text comes from the code alone.
  Connection connection(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return std::unexpected(UploadError::database(sqlite3_errstr(rc), rc));
    return std::unexpected(connection.error(rc));
  }
  return connection;
}

Result Connection::exec(const char* sql) {
  char* message = nullptr;
  // Stops at the first statement that fails; the ones before it stay in effect unless the batch
  // opened a transaction.
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // Copied before sqlite3_free releases the message; freeing a null pointer is harmless.
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(noted(UploadError::database(std::move(text), rc)));
}

UploadError Connection::error(int rc) const {
  // SQLite keeps one message per connection, so this must run before another call on the
  // connection replaces it.
  const char* message = db_ ? sqlite3_errmsg(db_.get()) : nullptr;
  return noted(UploadError::database(message != nullptr ? message : sqlite3_errstr(rc), rc));
}

std::expected<Statement, UploadError> Statement::prepare(Connection& connection, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed because a string_view need not end in a zero byte. The null last argument
  // drops the tail: only the first statement in sql is compiled.
  int rc = sqlite3_prepare_v2(connection.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(connection, raw);
  if (rc != SQLITE_OK) return std::unexpected(connection.error(rc));
  return statement;
}

void Statement::note_bind(int rc) {
  // Keeps the first failure, as a later bind may succeed. It is not cleared, so every later step
  // fails instead of running with a parameter left unset.
  if (rc != SQLITE_OK && bind_failure_ == SQLITE_OK) bind_failure_ = rc;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may be gone by the
  // time of step().
  note_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_.get(), index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_.get(), index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  // An absent value is stored as NULL, while a present but empty string stays text of length zero.
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

std::expected<bool, UploadError> Statement::step() {
  if (bind_failure_ != SQLITE_OK) return std::unexpected(connection_->error(bind_failure_));
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(connection_->error(rc));
}

Result Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    // Rows, if there are any, are discarded until SQLite reports that it is done.
    if (!*row) return {};
  }
}

UploadError Statement::column_type_error(int column) const {
  return UploadError::database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                           type_name(sqlite3_column_type(stmt_.get(), column)), column,
                                           sqlite3_column_name(stmt_.get(), column)));
}

std::expected<std::string, UploadError> Statement::text(int column) const {
  // Checked before reading, because sqlite3_column_text would convert: the integer 5 would come
  // back as "5".
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_TEXT) return std::unexpected(column_type_error(column));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  // Asked after the text call, which may convert the encoding and so change the length. Using the
  // length keeps zero bytes inside the text.
  int size = sqlite3_column_bytes(stmt_.get(), column);
  return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
}

std::expected<std::optional<std::string>, UploadError> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return std::optional<std::string>{};
  auto value = text(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>{std::move(*value)};
}

std::expected<std::int64_t, UploadError> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_INTEGER) return std::unexpected(column_type_error(column));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), column));
}

std::expected<std::uint32_t, UploadError> Statement::u32(int column) const {
  auto value = integer(column);
  if (!value) return std::unexpected(value.error());
  // Refuses what the cast would wrap: 4294967295 passes, while 4294967296 would become 0 and -1
  // would become 4294967295.
  if (*value < 0 || *value > std::int64_t{UINT32_MAX}) {
    return std::unexpected(UploadError::database(fmt::format("Integer {} out of range at index {}", *value, column)));
  }
  return static_cast<std::uint32_t>(*value);
}

}  // namespace tervanholt::upload::sqlite
