/*
 * Implements the directive ledger twice behind the Store interface. SqliteStore keeps outcomes in
 * an applied table and replay state in a single-row counter_state table. MemStore keeps the same
 * data in a map and a struct under a mutex. OpenStore opens the database through the mending
 * opener, which is given the schema and the salvage routine for a damaged file. OpenStoreOrMemory
 * turns any open failure into an in-memory ledger after logging it, so its callers always receive
 * a Store.
 */
#include "command/ledger.h"

#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "applog/applog.h"
#include "store/sqlite.h"

namespace bw::command {

namespace {

using sqlite::Connection;

// CHECK (id = 1) holds counter_state to a single row, and INSERT OR IGNORE seeds that row with (0,
// 0) only when it is absent, so reopening keeps the saved state.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS applied (
  directive_id TEXT PRIMARY KEY,
  action TEXT NOT NULL,
  ok INTEGER NOT NULL,
  message TEXT,
  applied_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS counter_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enroll_epoch INTEGER NOT NULL DEFAULT 0,
  last_counter INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO counter_state(id, enroll_epoch, last_counter) VALUES (1, 0, 0);
)sql";
constexpr std::string_view kSeen = "SELECT ok, action, message FROM applied WHERE directive_id = ?";
// INSERT OR IGNORE on the directive_id primary key keeps the first outcome recorded; a later one
// for the same id is dropped without an error.
constexpr std::string_view kRecord =
    "INSERT OR IGNORE INTO applied(directive_id, action, ok, message, applied_at) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kCounter = "SELECT enroll_epoch, last_counter FROM counter_state WHERE id = 1";
// An UPDATE suffices because the schema guarantees that the row with id 1 exists.
constexpr std::string_view kSaveCounter = "UPDATE counter_state SET enroll_epoch = ?, last_counter = ? WHERE id = 1";

// What a damaged ledger's replacement gets back: the outcomes and the replay
// state that can still be read. Whatever is lost, replay protection rests on
// the directives' expiry, as with the in-memory ledger.
sqlite::Salvaged salvage(Connection& damaged, Connection& fresh) {
  const std::int64_t outcomes =
      fresh.copyFrom(damaged, "SELECT directive_id, action, ok, message, applied_at FROM applied",
                     "INSERT OR IGNORE INTO applied(directive_id, action, ok, message, applied_at) VALUES (?, ?, ?, ?, ?)");
  // The counter is copied as an UPDATE onto the row the schema seeded in the fresh database.
  const std::int64_t counter =
      fresh.copyFrom(damaged, "SELECT enroll_epoch, last_counter FROM counter_state WHERE id = 1",
                     "UPDATE counter_state SET enroll_epoch = ?, last_counter = ? WHERE id = 1");
  // rows adds both counts; e.g. 12 outcomes and the counter row give 13, and the summary reads "12
  // directive outcomes, 1 replay state".
  return sqlite::Salvaged{.rows = outcomes + counter,
                          .summary = fmt::format("{} directive outcomes, {} replay state", outcomes, counter)};
}

// The counter column is a signed 64-bit integer; the unsigned counter is
// stored as the same bits, so values of 2^63 and above read back unchanged.
std::int64_t toColumn(std::uint64_t counter) { return static_cast<std::int64_t>(counter); }
// The reverse of toColumn: -1 in the column reads back as 2^64 - 1.
std::uint64_t fromColumn(std::int64_t column) { return static_cast<std::uint64_t>(column); }

// Each operation runs inside db_->with, which hands it the connection.
class SqliteStore final : public Store {
 public:
  SqliteStore(std::unique_ptr<sqlite::Database> db, const Clock& clock) : db_(std::move(db)), clock_(&clock) {}

  bw::Result<std::optional<Result>> SeenResult(std::string_view directiveId) override {
    return db_->with([&](Connection& c) -> bw::Result<std::optional<Result>> {
      std::optional<Result> seen;
      // directive_id is the primary key, so at most one row arrives; with none, seen stays empty
      // and the answer is "not seen" rather than an error.
      auto done = c.each(kSeen, sqlite::params(directiveId), [&](const sqlite::Statement& row) {
        // Any non-zero value in the ok column counts as success.
        seen = Result{.OK = row.integer(0) != 0, .Action = row.text(1), .Message = row.text(2)};
      });
      if (!done) {
        return std::unexpected(done.error());
      }
      return seen;
    });
  }

  bw::Result<void> RecordResult(std::string_view directiveId, const Result& result) override {
    // Outcomes are stamped in whole Unix seconds from the ledger's own clock.
    const std::int64_t now = unixSeconds(clock_->now());
    return db_->with(
        [&](Connection& c) { return c.run(kRecord, directiveId, result.Action, result.OK ? 1 : 0, result.Message, now); });
  }

  bw::Result<CounterState> Counter() override {
    return db_->with([&](Connection& c) -> bw::Result<CounterState> {
      std::optional<CounterState> state;
      auto done = c.each(kCounter, [&](const sqlite::Statement& row) {
        state = CounterState{.Epoch = row.integer(0), .LastCounter = fromColumn(row.integer(1))};
      });
      if (!done) {
        return std::unexpected(done.error());
      }
      // A missing counter row is an error rather than (0, 0), so the guard refuses instead of
      // checking counters against a reset state.
      if (!state) {
        return bw::fail("no rows in result set");
      }
      return *state;
    });
  }

  bw::Result<void> SaveCounter(const CounterState& state) override {
    // The unsigned counter is written through toColumn; e.g. 2^63 is stored as -2^63.
    return db_->with([&](Connection& c) { return c.run(kSaveCounter, state.Epoch, toColumn(state.LastCounter)); });
  }

  bw::Result<void> Close() override { return db_->Close(); }

 private:
  std::unique_ptr<sqlite::Database> db_;
  const Clock* clock_;
};

// Holds nothing past the process: after a restart the state is (0, 0) and no outcomes are
// recorded.
class MemStore final : public Store {
 public:
  bw::Result<std::optional<Result>> SeenResult(std::string_view directiveId) override {
    std::lock_guard lock(mutex_);
    auto found = results_.find(directiveId);
    if (found == results_.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  bw::Result<void> RecordResult(std::string_view directiveId, const Result& result) override {
    std::lock_guard lock(mutex_);
    results_.emplace(std::string(directiveId), result);  // the first outcome stands, as on disk
    return {};
  }

  bw::Result<CounterState> Counter() override {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock.
    return counter_;
  }

  bw::Result<void> SaveCounter(const CounterState& state) override {
    std::lock_guard lock(mutex_);
    counter_ = state;
    return {};
  }

  bw::Result<void> Close() override { return {}; }

 private:
  std::mutex mutex_;
  // std::less<> lets find take the string_view id without first building a string.
  std::map<std::string, Result, std::less<>> results_;
  CounterState counter_;
};

}  // namespace

bw::Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& path, const Clock& clock) {
  auto db = sqlite::Database::OpenMending(path, sqlite::Mending{.schema = std::string(kSchema),
                                                               .extras = {},
                                                               .salvage = salvage,
                                                               .mended = nullptr,
                                                               .clock = &clock});
  if (!db) {
    return std::unexpected(db.error());
  }
  return std::make_unique<SqliteStore>(std::move(*db), clock);
}

std::unique_ptr<Store> NewMemStore() { return std::make_unique<MemStore>(); }

std::unique_ptr<Store> OpenStoreOrMemory(const std::filesystem::path& path, const Clock& clock) {
  auto opened = OpenStore(path, clock);
  if (opened) {
    return std::move(*opened);
  }
  // The error is logged and then dropped; the caller cannot tell which kind of store it received.
  applog::error("command store open failed (in-memory fallback): {}", opened.error());
  return NewMemStore();
}

}  // namespace bw::command
