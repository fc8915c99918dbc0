#include "store/sqlite.h"

#include <sqlite3.h>

namespace bw::sqlite {

namespace {

constexpr std::string_view kClosed = "database is closed";

// The connection settings every connection gets. The busy timeout comes
// first so that switching to WAL already waits for other writers.
constexpr std::string_view kSettings =
    "PRAGMA busy_timeout=5000;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;";

std::unexpected<Error> codeError(int rc) { return fail(sqlite3_errstr(rc)); }

}  // namespace

// ---- Statement --------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), bindError_(other.bindError_) {}

Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

void Statement::noteBind(int rc) {
  if (rc != SQLITE_OK && bindError_ == 0) {
    bindError_ = rc;
  }
}

void Statement::bindInt(int index, std::int64_t value) { noteBind(sqlite3_bind_int64(stmt_, index, value)); }

void Statement::bindAt(int index, double value) { noteBind(sqlite3_bind_double(stmt_, index, value)); }

void Statement::bindAt(int index, std::string_view value) {
  noteBind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bindAt(int index, Blob value) {
  noteBind(sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT));
}

void Statement::bindAt(int index, std::nullptr_t) { noteBind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  if (bindError_ != 0) {
    return codeError(bindError_);
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return fail(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

Result<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      return {};
    }
  }
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::optional<double> Statement::optionalReal(int column) const {
  if (isNull(column)) {
    return std::nullopt;
  }
  return real(column);
}

std::string Statement::text(int column) const {
  const void* bytes = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (bytes == nullptr || size <= 0) {
    return {};
  }
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

// ---- Connection -------------------------------------------------------------

Error Connection::lastError() const { return Error(sqlite3_errmsg(db_)); }

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) {
    return fail(std::string(kClosed));
  }
  if (auto found = cache_.find(sql); found != cache_.end()) {
    return Statement(found->second);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(lastError());
  }
  cache_.emplace(std::string(sql), stmt);
  return Statement(stmt);
}

Result<void> Connection::exec(std::string_view script) {
  if (db_ == nullptr) {
    return fail(std::string(kClosed));
  }
  const std::string text(script);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) {
    return {};
  }
  std::string cause = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(std::move(cause));
}

Result<Transaction> Connection::begin() {
  if (auto begun = exec("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(begun.error());
  }
  return Transaction(*this);
}

std::int64_t Connection::changes() const { return db_ == nullptr ? 0 : sqlite3_changes64(db_); }

void Connection::finalizeAll() {
  for (auto& [sql, stmt] : cache_) {
    sqlite3_finalize(stmt);
  }
  cache_.clear();
}

// ---- Transaction ------------------------------------------------------------

Transaction::~Transaction() {
  // SQLite may already have rolled back on its own (a full disk, an I/O
  // error); only an open transaction is rolled back here.
  if (connection_ != nullptr && connection_->db_ != nullptr && sqlite3_get_autocommit(connection_->db_) == 0) {
    ignore(connection_->exec("ROLLBACK"), "roll back");
  }
}

Result<void> Transaction::commit() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) {
    return fail("transaction already finished");
  }
  if (auto done = connection->exec("COMMIT"); !done) {
    if (connection->db_ != nullptr && sqlite3_get_autocommit(connection->db_) == 0) {
      ignore(connection->exec("ROLLBACK"), "roll back after a failed commit");
    }
    return done;
  }
  return {};
}

// ---- Database ---------------------------------------------------------------

Result<std::unique_ptr<Database>> Database::Open(const std::filesystem::path& path) {
  std::unique_ptr<Database> database(new Database());
  Connection& connection = database->connection_;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &connection.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error cause = connection.db_ != nullptr ? connection.lastError() : Error(sqlite3_errstr(rc));
    return std::unexpected(std::move(cause));  // the destructor closes the handle
  }
  sqlite3_extended_result_codes(connection.db_, 1);
  // SQLite falls back to read-only when the file cannot be written; the
  // stores must be able to write, so that is an error here.
  if (sqlite3_db_readonly(connection.db_, "main") == 1) {
    return codeError(SQLITE_READONLY);
  }
  if (auto applied = connection.exec(kSettings); !applied) {
    return std::unexpected(applied.error());
  }
  return database;
}

Database::~Database() { ignore(Close(), "close the database"); }

Result<void> Database::Close() {
  std::lock_guard lock(mutex_);
  if (connection_.db_ == nullptr) {
    return {};
  }
  connection_.finalizeAll();
  const int rc = sqlite3_close(connection_.db_);
  if (rc != SQLITE_OK) {
    Error cause = connection_.lastError();
    sqlite3_close_v2(connection_.db_);
    connection_.db_ = nullptr;
    return std::unexpected(std::move(cause));
  }
  connection_.db_ = nullptr;
  return {};
}

}  // namespace bw::sqlite
