/*
 * Statement lends out a cached prepared statement and resets it when the loan ends. Connection
 * owns the SQLite handle and the statement cache, and notes any damage code that prepare, exec or
 * step reports. Transaction rolls back unless committed. Database keeps one connection behind its
 * mutex. With a Mending, damage found at OpenMending or after a `with` call leads mendLocked to
 * close the handle without a checkpoint and rename the file with its -wal and -shm aside. It then
 * opens and prepares a new file, lets salvage copy rows from the read-only old one, and prunes
 * older set-aside copies.
 */
#include "store/sqlite.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include "applog/applog.h"
#include "core/files.h"
#include "core/timefmt.h"

namespace bw::sqlite {

namespace {

constexpr std::string_view kClosed = "database is closed";

// The connection settings every connection gets. The busy timeout comes
// first so that switching to WAL already waits for other writers.
constexpr std::string_view kSettings =
    "PRAGMA busy_timeout=5000;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;";

// Turns a bare result code into an error with SQLite's generic text, for cases with no connection
// message to read, such as a failed bind or a read-only open.
std::unexpected<Error> codeError(int rc) { return fail(sqlite3_errstr(rc)); }

// "file is not a database" and "database disk image is malformed".
bool isDamage(int rc) {
  // With extended result codes turned on at open, the low byte holds the primary code, so every
  // variant of SQLITE_CORRUPT or SQLITE_NOTADB is matched.
  const int primary = rc & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// The companion files SQLite keeps beside a database in WAL mode.
constexpr std::string_view kCompanions[] = {"-wal", "-shm"};

// Operator / would add a separator; += extends the file name itself, so "history.db" with "-wal"
// gives "history.db-wal".
std::filesystem::path withSuffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += suffix;
  return out;
}

// Renames `from` to `to`; a missing `from` is no error.
Result<void> renameIfPresent(const std::filesystem::path& from, const std::filesystem::path& to) {
  // ENOENT means the file was absent, for example a -wal never created; any other errno is
  // reported.
  if (std::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    return failf("rename {}: {}", from.string(), errnoText(errno));
  }
  return {};
}

// Closing `db` then leaves its files as they are: no checkpoint into the
// database file, and the -wal is kept rather than deleted.
void keepAsItIs(sqlite3* db) {
  if (db == nullptr) {
    return;
  }
  // Both settings keep the uncheckpointed frames in the -wal beside the file, so the rename in
  // mendLocked moves the database and its log as they were when the damage was seen.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}

// A set-aside name not yet in use: `name`, else `name`.2, `name`.3, ...
std::filesystem::path unusedName(const std::filesystem::path& name) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(name, ec))) {
    return name;
  }
  // Candidates run from .2 to .99; when all are taken the .99 name is returned.
  for (int n = 2; n < 100; ++n) {
    auto candidate = withSuffix(name, "." + std::to_string(n));
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) {
      return candidate;
    }
  }
  return withSuffix(name, ".99");
}

// Deletes the set-aside copies of `path` beyond the kKeptDamaged newest
// (names sort by time), each with its companions.
void pruneDamaged(const std::filesystem::path& path) {
  // A name such as "history.db.damaged-<stamp>-wal" has its companion suffix cut off, so the
  // database and its companions count as one entry.
  const std::string prefix = path.filename().string() + ".damaged-";
  // The stamp sorts lexically by time, so std::greater puts the newest first and the first
  // kKeptDamaged entries are the ones kept.
  std::set<std::string, std::greater<>> kept;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) {
      continue;
    }
    for (std::string_view companion : kCompanions) {
      if (name.ends_with(companion)) {
        name.resize(name.size() - companion.size());
      }
    }
    kept.insert(std::move(name));
  }
  int seen = 0;
  for (const auto& name : kept) {
    // With five set-aside copies, the first three in newest-first order are skipped and the last
    // two are removed with their companions; removal errors go into ec and are not reported.
    if (++seen <= kKeptDamaged) {
      continue;
    }
    const auto base = path.parent_path() / name;
    std::filesystem::remove(base, ec);
    for (std::string_view companion : kCompanions) {
      std::filesystem::remove(withSuffix(base, companion), ec);
    }
  }
}

}  // namespace

// ---- Statement --------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), owner_(other.owner_), bindError_(other.bindError_) {}

// The statement stays in the connection's cache and is only reset here, so the next prepare of the
// same text gets it clean; finalizeAll finalises it.
Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

// Only the first failing bind is kept. step reports it before running anything, so the bind calls
// need no checks of their own.
void Statement::noteBind(int rc) {
  if (rc != SQLITE_OK && bindError_ == 0) {
    bindError_ = rc;
  }
}

void Statement::bindInt(int index, std::int64_t value) { noteBind(sqlite3_bind_int64(stmt_, index, value)); }

void Statement::bindAt(int index, double value) { noteBind(sqlite3_bind_double(stmt_, index, value)); }

void Statement::bindAt(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need only live until the bind
  // returns.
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
  // A failure is passed to the owning connection so that a damage code marks it for mending; a
  // Statement without an owner only returns the error.
  if (owner_ != nullptr) {
    owner_->noteCode(rc);
  }
  // The message of the statement's own handle carries the detail, not just the code's generic
  // text.
  return fail(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

// Rows that come back are stepped past and dropped; the first error ends the loop.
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
  // Reading as a blob takes the bytes without text conversion, so text and blob columns both come
  // back whole, embedded NUL bytes included.
  const void* bytes = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (bytes == nullptr || size <= 0) {
    return {};
  }
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

// ---- Connection -------------------------------------------------------------

Error Connection::lastError() const { return Error(sqlite3_errmsg(db_)); }

// Only the first damage code is kept with its message, so later errors on the same handle do not
// replace the cause mendLocked logs.
void Connection::noteCode(int rc) {
  if (isDamage(rc) && !damaged_) {
    damaged_ = true;
    damage_ = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  }
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) {
    return fail(std::string(kClosed));
  }
  // The transparent hash and equal_to<> let the string_view be looked up without building a
  // std::string. A hit lends out the same handle, which is why one text may be on loan only once
  // at a time.
  if (auto found = cache_.find(sql); found != cache_.end()) {
    return Statement(found->second, this);
  }
  sqlite3_stmt* stmt = nullptr;
  // SQLITE_PREPARE_PERSISTENT marks the statement as kept for reuse, matching the cache that holds
  // it until close.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    // The message is captured before noteCode, since later calls on the handle may replace it.
    Error cause = lastError();
    noteCode(rc);
    return std::unexpected(std::move(cause));
  }
  cache_.emplace(std::string(sql), stmt);
  return Statement(stmt, this);
}

Result<void> Connection::exec(std::string_view script) {
  if (db_ == nullptr) {
    return fail(std::string(kClosed));
  }
  const std::string text(script);
  char* message = nullptr;
  // sqlite3_exec needs a NUL-terminated string, hence the copy; a script of several statements
  // stops at the first failure.
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) {
    return {};
  }
  // The message sqlite3_exec allocates is copied, then freed; without one, the code's generic text
  // is used.
  std::string cause = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  noteCode(rc);
  return fail(std::move(cause));
}

Result<Transaction> Connection::begin() {
  // IMMEDIATE takes the write lock at once, so a busy database waits up to the busy timeout here
  // rather than at the first write.
  if (auto begun = exec("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(begun.error());
  }
  return Transaction(*this);
}

std::int64_t Connection::changes() const { return db_ == nullptr ? 0 : sqlite3_changes64(db_); }

std::int64_t Connection::copyFrom(Connection& from, std::string_view select, std::string_view insert) {
  auto tx = begin();
  if (!tx) {
    // Every failure returns 0; the transaction then leaves scope and its destructor rolls back any
    // rows already inserted.
    return 0;
  }
  auto reading = from.prepare(select);
  if (!reading) {
    return 0;
  }
  std::int64_t copied = 0;
  // Anything other than a row, whether done or an error from damaged pages, ends the copy, and the
  // rows inserted so far are committed below.
  while (sqlite3_step(reading->stmt_) == SQLITE_ROW) {
    // This returns the cached insert statement each time; the previous row's loan ended with its
    // reset at the end of the last pass.
    auto writing = prepare(insert);
    if (!writing) {
      return 0;
    }
    const int columns = sqlite3_column_count(reading->stmt_);
    for (int column = 0; column < columns; ++column) {
      // sqlite3_bind_value copies each value with its own type, so integers, reals, text, blobs
      // and NULLs pass through unchanged; columns count from 0, placeholders from 1.
      writing->noteBind(sqlite3_bind_value(writing->stmt_, column + 1, sqlite3_column_value(reading->stmt_, column)));
    }
    // A row whose insert fails is passed over and the copy goes on; after a successful run,
    // changes() counts what that insert wrote.
    if (writing->run()) {
      copied += changes();
    }
  }
  if (!tx->commit()) {
    return 0;
  }
  return copied;
}

// This must come before sqlite3_close, which refuses to close while statements remain unfinalised.
void Connection::finalizeAll() {
  for (auto& [sql, stmt] : cache_) {
    sqlite3_finalize(stmt);
  }
  cache_.clear();
}

Result<void> Connection::close() {
  if (db_ == nullptr) {
    return {};
  }
  finalizeAll();
  // When the plain close fails, sqlite3_close_v2 closes the handle once what still holds it is
  // released. db_ is cleared either way, so later calls see a closed connection.
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error cause = lastError();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return std::unexpected(std::move(cause));
  }
  db_ = nullptr;
  return {};
}

// ---- Transaction ------------------------------------------------------------

Transaction::~Transaction() {
  // SQLite may already have rolled back on its own (a full disk, an I/O
  // error); only an open transaction is rolled back here.
  if (connection_ != nullptr && connection_->db_ != nullptr && sqlite3_get_autocommit(connection_->db_) == 0) {
    // commit clears connection_ first, so a committed or moved-from transaction never reaches this
    // rollback.
    ignore(connection_->exec("ROLLBACK"), "roll back");
  }
}

Result<void> Transaction::commit() {
  // Clearing the pointer before COMMIT leaves the destructor nothing to do whatever the outcome; a
  // failed COMMIT that left the transaction open is rolled back here instead.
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

std::filesystem::path damagedName(const std::filesystem::path& path, SysTime when) {
  // 2026-01-01T00:00:00Z becomes 20260101T000000Z: no colons in file names.
  std::string stamp = formatRFC3339(when);
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  return withSuffix(path, ".damaged-" + stamp);
}

Result<void> Database::openLocked() {
  Connection& connection = connection_;
  // Each open clears the damage noted on the previous handle, so the reopen in mendLocked starts
  // without a stale flag.
  connection.damaged_ = false;
  connection.damage_.clear();
  // A link at the database's name (left by an account that owned the folder
  // before the agent ran as root) is not followed: SQLite would create or
  // write the file it points at. Its own companion files it opens without
  // following links.
  if (struct stat st {}; ::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return failf("{} is a symbolic link", path_.string());
  }
  // NOMUTEX drops SQLite's own per-connection locking; Database's mutex_ serialises use instead.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path_.c_str(), &connection.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error cause = connection.db_ != nullptr ? connection.lastError() : Error(sqlite3_errstr(rc));
    return std::unexpected(std::move(cause));  // Close (or the destructor) closes the handle
  }
  // Extended codes make rc carry sub-codes, which isDamage masks back to primary codes.
  sqlite3_extended_result_codes(connection.db_, 1);
  // SQLite falls back to read-only when the file cannot be written; the
  // stores must be able to write, so that is an error here.
  if (sqlite3_db_readonly(connection.db_, "main") == 1) {
    return codeError(SQLITE_READONLY);
  }
  // The settings run through exec, so a file that is not a database, found at this first read,
  // marks the connection damaged for OpenMending.
  return connection.exec(kSettings);
}

Result<std::unique_ptr<Database>> Database::Open(const std::filesystem::path& path) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Database> database(new Database());
  database->path_ = path;
  // openLocked expects the mutex held; no other thread can see the object yet.
  std::lock_guard lock(database->mutex_);
  if (auto opened = database->openLocked(); !opened) {
    return std::unexpected(opened.error());
  }
  return database;
}

Result<std::unique_ptr<Database>> Database::OpenMending(const std::filesystem::path& path, Mending mending) {
  std::unique_ptr<Database> database(new Database());
  database->path_ = path;
  database->mending_ = std::move(mending);
  std::lock_guard lock(database->mutex_);
  auto ready = database->openLocked();
  if (ready) {
    // The schema's result replaces `ready`, so damage it finds also reaches the mend below.
    ready = database->connection_.exec(database->mending_->schema);
  }
  if (ready && !database->mending_->extras.empty()) {
    ignore(database->connection_.exec(database->mending_->extras), "run the optional schema");
  }
  if (!ready && !(database->connection_.damaged_ && database->mendLocked())) {
    return std::unexpected(ready.error());
  }
  return database;
}

bool Database::mendLocked() {
  Connection& connection = connection_;
  // The cause is taken and the flag cleared first, so this mend does not set off another in
  // `with`, even when it fails.
  const std::string cause = std::exchange(connection.damage_, std::string());
  connection.damaged_ = false;
  if (!mending_) {
    return false;
  }
  const Clock& clock = mending_->clock != nullptr ? *mending_->clock : systemClock();
  // Set before closing, so the damaged file and its -wal keep their contents for the rename and
  // the salvage.
  keepAsItIs(connection.db_);
  ignore(connection.close(), "close the damaged database");
  const auto aside = unusedName(damagedName(path_, clock.now()));
  // The database is renamed first, then each companion only while every earlier rename succeeded.
  auto moved = renameIfPresent(path_, aside);
  for (std::string_view companion : kCompanions) {
    if (moved) {
      moved = renameIfPresent(withSuffix(path_, companion), withSuffix(aside, companion));
    }
  }
  // The handle is opened again at path_ so the connection is not left closed; false tells `with`
  // not to run the work again.
  if (!moved) {
    applog::error("store: {} is damaged ({}) and could not be set aside: {}", path_.string(), cause, moved.error());
    ignore(openLocked(), "open the damaged database again");
    return false;
  }
  auto fresh = openLocked();
  if (fresh) {
    fresh = connection.exec(mending_->schema);
  }
  if (!fresh) {
    applog::error("store: {} is damaged ({}); set aside as {}, but no new database could be made: {}",
                  path_.string(), cause, aside.string(), fresh.error());
    return false;
  }
  if (!mending_->extras.empty()) {
    ignore(connection.exec(mending_->extras), "run the optional schema");
  }
  Salvaged salvaged;
  {
    Connection damaged;
    // The copy is opened read-only in a local Connection so salvage reads it through the same API.
    // When it cannot be opened or there is no salvage, salvaged stays empty and the log says
    // "nothing".
    if (sqlite3_open_v2(aside.c_str(), &damaged.db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
            SQLITE_OK &&
        mending_->salvage) {
      keepAsItIs(damaged.db_);
      // openLocked's settings are not applied to this handle, so its busy timeout is set directly.
      sqlite3_busy_timeout(damaged.db_, kBusyTimeoutMs);
      salvaged = mending_->salvage(damaged, connection);
    }
    // Closed before pruning, so its files are no longer held open.
    ignore(damaged.close(), "close the set-aside copy");
  }
  // The read above may have left a -shm beside the set-aside file.
  pruneDamaged(path_);
  applog::error("store: {} is damaged ({}); set aside as {} and replaced by a new database; salvaged {}",
                path_.string(), cause, aside.string(), salvaged.summary.empty() ? "nothing" : salvaged.summary);
  // Runs with mutex_ held, hence the rule that `mended` must not use the database.
  if (mending_->mended) {
    mending_->mended(salvaged);
  }
  return true;
}

// A destructor cannot return the close error, so it goes to ignore.
Database::~Database() { ignore(Close(), "close the database"); }

// Taking the lock makes Close wait for a `with` call running on another thread.
Result<void> Database::Close() {
  std::lock_guard lock(mutex_);
  return connection_.close();
}

}  // namespace bw::sqlite
