#pragma once
// The small SQLite layer under the agent's three databases (history, event
// outbox, directive ledger).
//
// A `Database` is one connection used by one thread at a time behind a
// mutex: every operation of a store runs whole under that lock, so it is
// atomic towards the other threads of the process, and SQLite's busy timeout
// orders it against other processes. Every connection is opened read-write
// with journal mode WAL, a 5000 ms busy timeout and synchronous FULL.
// Statements are prepared once per connection and kept until it closes.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/clock.h"
#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bw::sqlite {

inline constexpr int kBusyTimeoutMs = 5000;

class Connection;

// Bytes bound as a BLOB rather than as text.
struct Blob {
  std::string_view bytes;
};

// A cached prepared statement, on loan to one operation. Placeholders are
// numbered from 1, result columns from 0. When the loan ends the statement
// is reset and its bindings cleared for the next caller.
class Statement {
 public:
  // `owner`, when given, hears of a step that finds the file damaged.
  explicit Statement(sqlite3_stmt* stmt, Connection* owner = nullptr) : stmt_(stmt), owner_(owner) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Binds `values` to the placeholders in order. Absent optionals and
  // nullptr bind NULL.
  template <class... Values>
  Statement& bind(const Values&... values) {
    int index = 1;
    (bindAt(index++, values), ...);
    return *this;
  }

  // One step: true when a row is ready, false when the statement is done.
  [[nodiscard]] Result<bool> step();
  // Steps to the end, for statements that return no rows.
  [[nodiscard]] Result<void> run();

  [[nodiscard]] bool isNull(int column) const;
  [[nodiscard]] std::int64_t integer(int column) const;
  [[nodiscard]] double real(int column) const;
  [[nodiscard]] std::optional<double> optionalReal(int column) const;
  // Text or blob content; NULL reads as "".
  [[nodiscard]] std::string text(int column) const;

 private:
  template <std::integral T>
  void bindAt(int index, T value) {
    bindInt(index, static_cast<std::int64_t>(value));
  }
  void bindAt(int index, double value);
  void bindAt(int index, std::string_view value);
  void bindAt(int index, const std::string& value) { bindAt(index, std::string_view(value)); }
  void bindAt(int index, const char* value) { bindAt(index, std::string_view(value)); }
  void bindAt(int index, Blob value);
  void bindAt(int index, std::nullptr_t);
  template <class T>
  void bindAt(int index, const std::optional<T>& value) {
    if (!value.has_value()) {
      bindAt(index, nullptr);
      return;
    }
    bindAt(index, value.value());
  }
  void bindInt(int index, std::int64_t value);
  void noteBind(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  friend class Connection;
  Connection* owner_ = nullptr;
  int bindError_ = 0;
};

class Transaction;

// The values bound to a query's placeholders, in order: `params(a, b)`.
template <class... Values>
struct Params {
  std::tuple<Values...> values;
};
template <class... Values>
[[nodiscard]] Params<std::decay_t<Values>...> params(const Values&... values) {
  return {{values...}};
}

// The open connection, reached only through `Database::with`.
class Connection {
 public:
  // The cached statement for `sql`, prepared on first use. One loan per
  // statement text at a time.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // Prepares `sql`, binds `values` and steps to the end: for statements that
  // return no rows.
  template <class... Values>
  [[nodiscard]] Result<void> run(std::string_view sql, const Values&... values) {
    auto stmt = prepare(sql);
    if (!stmt) {
      return std::unexpected(stmt.error());
    }
    return stmt->bind(values...).run();
  }

  // Prepares `sql`, binds `bound` and hands every result row to
  // `onRow(const Statement&)` in order. An error ends the walk; the rows
  // before it have been handed over.
  template <class OnRow, class... Values>
  [[nodiscard]] Result<void> each(std::string_view sql, const Params<Values...>& bound, OnRow&& onRow) {
    auto stmt = prepare(sql);
    if (!stmt) {
      return std::unexpected(stmt.error());
    }
    std::apply([&](const auto&... values) { stmt->bind(values...); }, bound.values);
    while (true) {
      auto row = stmt->step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!*row) {
        return {};
      }
      onRow(static_cast<const Statement&>(*stmt));
    }
  }
  template <class OnRow>
  [[nodiscard]] Result<void> each(std::string_view sql, OnRow&& onRow) {
    return each(sql, Params<>{}, std::forward<OnRow>(onRow));
  }
  // Runs one or more statements without caching them (schema, pragmas,
  // transaction control).
  [[nodiscard]] Result<void> exec(std::string_view script);
  // Starts a write transaction (BEGIN IMMEDIATE) that rolls back unless
  // committed.
  [[nodiscard]] Result<Transaction> begin();
  // Rows changed by the latest INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t changes() const;

  // Copies what can still be read of `select` on `from` into this database
  // through `insert` (one placeholder per selected column), in one
  // transaction. A row that cannot be read ends the copy; the rows before it
  // are kept. Returns how many rows were stored.
  std::int64_t copyFrom(Connection& from, std::string_view select, std::string_view insert);

 private:
  friend class Database;
  friend class Transaction;
  friend class Statement;
  Error lastError() const;
  // Notes a result code that says the file is damaged.
  void noteCode(int rc);
  void finalizeAll();
  // Finalises the statements and closes the handle; later calls do nothing.
  Result<void> close();

  // Looked up by the statement text without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  sqlite3* db_ = nullptr;
  // Set when SQLite answered "file is not a database" or "database disk
  // image is malformed"; the owning Database mends the file.
  bool damaged_ = false;
  std::string damage_;  // SQLite's words for it
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

// A write transaction: `commit` makes it durable; leaving the scope without
// a commit rolls it back.
class Transaction {
 public:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  ~Transaction();
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;

  [[nodiscard]] Result<void> commit();

 private:
  Connection* connection_;
};

// How a store replaces a damaged file: the file SQLite reports as "not a
// database" or "malformed", at open or at any later statement, is set aside
// with its -wal and -shm as NAME.damaged-<UTC time> (the three newest are
// kept), a new file takes its place and gets `schema`, and `salvage` copies
// what can still be read of the old one into it.
struct Salvaged {
  std::int64_t rows = 0;
  std::string summary;  // for the log: "3 rules, 2 connection tags"
};
struct Mending {
  // The script that makes a new file ready (run at every open anyway).
  std::string schema;
  // Run after `schema` on every file; its failure is ignored (an index the
  // store works without).
  std::string extras;
  // Copies rows from the set-aside file (`damaged`, read-only) into the new
  // one (`fresh`) and says what it copied.
  std::function<Salvaged(Connection& damaged, Connection& fresh)> salvage;
  // Told after each set-aside, with the database's lock held: it must not
  // use the database.
  std::function<void(const Salvaged&)> mended;
  // Names the set-aside file; must outlive the database.
  const Clock* clock = nullptr;
};

// The set-aside files kept per database file.
inline constexpr int kKeptDamaged = 3;

// The name a damaged `path` is set aside under at `when`:
// "history.db.damaged-20260101T000000Z".
[[nodiscard]] std::filesystem::path damagedName(const std::filesystem::path& path, SysTime when);

class Database {
 public:
  // Opens the database file at `path`, creating it when missing (its folder
  // must exist), and applies the connection settings. A file that is not a
  // database, or that can only be opened read-only, is an error and is left
  // untouched.
  [[nodiscard]] static Result<std::unique_ptr<Database>> Open(const std::filesystem::path& path);
  // As Open, then runs `mending.schema`; a damaged file, found now or by any
  // later statement, is set aside and replaced as `Mending` says and logged
  // at level "ERROR" with both paths. Other failures are returned as Open
  // returns them, and leave the file as it was.
  [[nodiscard]] static Result<std::unique_ptr<Database>> OpenMending(const std::filesystem::path& path,
                                                                     Mending mending);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs `work(Connection&)` with the connection held by this thread alone
  // and returns what it returns. After `Close` every statement fails with
  // "database is closed". When `work` found the file damaged and the
  // database mends, the file is replaced and `work` runs once more on the
  // new one.
  template <class Work>
  auto with(Work&& work) {
    std::lock_guard lock(mutex_);
    if constexpr (std::is_void_v<decltype(work(connection_))>) {
      work(connection_);
      if (connection_.damaged_ && mendLocked()) {
        work(connection_);
      }
    } else {
      auto result = work(connection_);
      if (connection_.damaged_ && mendLocked()) {
        return work(connection_);
      }
      return result;
    }
  }

  // Finalises the statements and closes the connection; later calls do
  // nothing.
  Result<void> Close();

 private:
  Database() = default;

  // Opens `path_` read-write into `connection_` with the settings.
  Result<void> openLocked();
  // Sets the damaged file aside, makes a new one and salvages; false when
  // the file could not be replaced (the old one is open again).
  bool mendLocked();

  std::mutex mutex_;
  Connection connection_;
  std::filesystem::path path_;
  std::optional<Mending> mending_;
};

}  // namespace bw::sqlite
