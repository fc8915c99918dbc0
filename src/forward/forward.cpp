/*
 * Keeps outgoing events in one SQLite table until they are acknowledged. Enqueue inserts an event,
 * ignoring a known identifier, and then trims the oldest low-severity rows above the capacity; Due
 * first pulls far-future schedules back within reach, then hands out due rows most severe first;
 * each delivery ends in Ack, which deletes the row, or Backoff, which reschedules it with an
 * exponential delay plus jitter. All database work runs inside db_->with. When the file is found
 * damaged, mending copies the readable rows into a fresh file and adds their count to the shared
 * Lost record, which TakeSetAside hands out once.
 */
#include "forward/forward.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "crypto/crypto.h"
#include "store/sqlite.h"

namespace bw::forward {

namespace {

using sqlite::Connection;

// event_id as primary key is what makes INSERT OR IGNORE drop duplicates; sev_rank stores
// SeverityRank so ordering and trimming compare integers; times are unix seconds.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS outbox (
  event_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  severity TEXT NOT NULL,
  sev_rank INTEGER NOT NULL,
  payload BLOB,
  occurred_at INTEGER NOT NULL,
  enqueued_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL DEFAULT 0
);
)sql";
// The index columns follow the drain order and filter of kDue.
constexpr std::string_view kIndex = "CREATE INDEX IF NOT EXISTS ix_outbox_drain ON outbox(sev_rank, next_attempt_at)";
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO outbox(event_id,kind,severity,sev_rank,payload,occurred_at,enqueued_at,attempts,"
    "next_attempt_at) VALUES(?,?,?,?,?,?,?,0,0)";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM outbox";
constexpr std::string_view kBacklog = "SELECT COUNT(*), MIN(occurred_at) FROM outbox";
// Only rank 1 ("low") and rank 0 (unknown) rows are ever deleted, oldest by enqueue time, so a
// queue of higher-severity events can stay above the capacity.
constexpr std::string_view kTrim =
    "DELETE FROM outbox WHERE event_id IN ("
    "SELECT event_id FROM outbox WHERE sev_rank <= 1 ORDER BY enqueued_at ASC LIMIT ?)";
// New rows have next_attempt_at 0 and so are due at once.
constexpr std::string_view kDue =
    "SELECT event_id,kind,severity,payload,occurred_at,attempts FROM outbox "
    "WHERE next_attempt_at <= ? ORDER BY sev_rank DESC, next_attempt_at ASC LIMIT ?";
constexpr std::string_view kAck = "DELETE FROM outbox WHERE event_id=?";
constexpr std::string_view kBackoff = "UPDATE outbox SET attempts=?, next_attempt_at=? WHERE event_id=?";
// A next attempt further ahead than the longest back-off can only come from
// a wall clock that was set back since: it is brought within reach again.
constexpr std::string_view kCapRetries = "UPDATE outbox SET next_attempt_at=? WHERE next_attempt_at>?";
constexpr std::string_view kSalvageSelect =
    "SELECT event_id,kind,severity,sev_rank,payload,occurred_at,enqueued_at,attempts,next_attempt_at FROM outbox";
// Every column is copied, attempts and schedule included, so salvaged events keep their back-off.
constexpr std::string_view kSalvageInsert =
    "INSERT OR IGNORE INTO outbox(event_id,kind,severity,sev_rank,payload,occurred_at,enqueued_at,attempts,"
    "next_attempt_at) VALUES(?,?,?,?,?,?,?,?,?)";

constexpr std::chrono::seconds kBaseDelay{2};
constexpr std::chrono::seconds kMaxDelay{300};

// Deletes up to (count − capacity) events of rank 1 or less, oldest stored
// first.
Result<std::int64_t> trim(Connection& c, std::int64_t capacity) {
  // Example: capacity 5000 and 5003 stored asks to delete 3; changes() reports how many rows
  // actually went, fewer when fewer low-rank rows exist.
  std::int64_t stored = 0;
  if (auto counted = c.each(kCount, [&](const sqlite::Statement& row) { stored = row.integer(0); }); !counted) {
    return std::unexpected(counted.error());
  }
  if (stored <= capacity) {
    return 0;
  }
  if (auto done = c.run(kTrim, stored - capacity); !done) {
    return std::unexpected(done.error());
  }
  return c.changes();
}

// Stores the event unless its identifier is already stored.
Result<void> insert(Connection& c, const Event& event, SysTime now) {
  // The default SysTime stands for "now", so such an event gets the same stamp as its enqueue
  // time.
  const SysTime occurred = event.OccurredAt == SysTime{} ? now : event.OccurredAt;
  return c.run(kInsert, event.EventID, event.Kind, event.Severity, SeverityRank(event.Severity),
               sqlite::Blob{event.Payload}, unixSeconds(occurred), unixSeconds(now));
}

}  // namespace

int SeverityRank(std::string_view severity) {
  // Matching ignores ASCII case: "High" gives 3, while "" or "info" gives 0.
  const std::string word = lowerAscii(severity);
  if (word == "critical") {
    return 4;
  }
  if (word == "high") {
    return 3;
  }
  if (word == "medium") {
    return 2;
  }
  if (word == "low") {
    return 1;
  }
  return 0;
}

std::chrono::nanoseconds BackoffDelay(std::int64_t attempts) {
  if (attempts < 0) {
    return std::chrono::nanoseconds::zero();
  }
  // Example: attempts 0 gives 2 s, 3 gives 16 s, 7 gives 256 s, and 8 or more gives 512 s, cut to
  // 300 s; capping the exponent at 8 keeps the shift from overflowing.
  const auto delay = kBaseDelay * (std::int64_t{1} << std::min<std::int64_t>(attempts, 8));
  return std::min<std::chrono::nanoseconds>(delay, kMaxDelay);
}

Outbox::Outbox(std::unique_ptr<sqlite::Database> db, std::int64_t capacity, const Clock& clock, Random& random,
               std::shared_ptr<Lost> lost)
    : db_(std::move(db)), capacity_(capacity), clock_(&clock), random_(&random), lost_(std::move(lost)) {}
Outbox::Outbox(Outbox&&) noexcept = default;
Outbox& Outbox::operator=(Outbox&&) noexcept = default;
Outbox::~Outbox() = default;

Random& Outbox::defaultRandom() { return crypto::systemRandom(); }

Result<Outbox> Outbox::Open(const std::filesystem::path& path, std::int64_t capacity, const Clock& clock,
                            Random& random) {
  // The folder is made first because SQLite does not create missing folders.
  if (auto made = makeDirs(path.parent_path(), 0755); !made) {
    return std::unexpected(made.error());
  }
  // Lost is shared with the mended callback so the count survives moves of the Outbox; its mutex
  // guards the count between that callback and TakeSetAside.
  auto lost = std::make_shared<Lost>();
  sqlite::Mending mending{
      .schema = std::string(kSchema),
      .extras = std::string(kIndex),  // the queue works without the index, only slower
      .salvage =
          [](Connection& damaged, Connection& fresh) {
            const std::int64_t copied = fresh.copyFrom(damaged, kSalvageSelect, kSalvageInsert);
            return sqlite::Salvaged{.rows = copied, .summary = fmt::format("{} queued events", copied)};
          },
      .mended =
          [lost](const sqlite::Salvaged& salvaged) {
            std::lock_guard lock(lost->mutex);
            // Counts add up, so two set-asides before one TakeSetAside report their sum.
            lost->salvaged = lost->salvaged.value_or(0) + salvaged.rows;
          },
      .clock = &clock,
  };
  auto db = sqlite::Database::OpenMending(path, std::move(mending));
  if (!db) {
    return std::unexpected(db.error());
  }
  // A capacity of 0 or less is replaced by kDefaultCapacity.
  return Outbox(std::move(*db), capacity > 0 ? capacity : kDefaultCapacity, clock, random, std::move(lost));
}

Result<Backlog> Outbox::Pending() {
  return db_->with([](Connection& c) -> Result<Backlog> {
    Backlog backlog;
    auto read = c.each(kBacklog, [&](const sqlite::Statement& row) {
      backlog.events = row.integer(0);
      // MIN is NULL on an empty table, leaving oldest empty and events 0.
      if (!row.isNull(1)) {
        backlog.oldest = SysTime(std::chrono::seconds(row.integer(1)));
      }
    });
    if (!read) {
      return std::unexpected(read.error());
    }
    return backlog;
  });
}

// A moved-from outbox has no database, and closing it succeeds without doing anything.
Result<void> Outbox::Close() { return db_ ? db_->Close() : Result<void>{}; }

Result<std::int64_t> Outbox::Enqueue(const Event& event) {
  const SysTime now = clock_->now();
  return db_->with([&](Connection& c) -> Result<std::int64_t> {
    if (auto stored = insert(c, event, now); !stored) {
      return std::unexpected(stored.error());
    }
    // The trim runs in the same database call after the insert, so the new event counts toward the
    // capacity.
    return trim(c, capacity_);
  });
}

Result<void> Outbox::EnqueueUntrimmed(const Event& event) {
  const SysTime now = clock_->now();
  return db_->with([&](Connection& c) { return insert(c, event, now); });
}

std::optional<std::int64_t> Outbox::TakeSetAside() {
  std::lock_guard lock(lost_->mutex);
  // exchange hands the count out once and resets it to nothing.
  return std::exchange(lost_->salvaged, std::nullopt);
}

Result<std::vector<Queued>> Outbox::Due(std::int64_t limit) {
  const std::int64_t now = unixSeconds(clock_->now());
  // Example: now 1000 gives latest 1301, so a row scheduled at 5000 after the clock was set back
  // becomes due at 1301.
  const std::int64_t latest = unixSeconds(clock_->now() + kMaxDelay + std::chrono::seconds(1));
  return db_->with([&](Connection& c) -> Result<std::vector<Queued>> {
    if (auto capped = c.run(kCapRetries, latest, latest); !capped) {
      return std::unexpected(capped.error());
    }
    std::vector<Queued> out;
    auto done = c.each(kDue, sqlite::params(now, limit), [&](const sqlite::Statement& row) {
      Queued queued;
      queued.EventID = row.text(0);
      queued.Kind = row.text(1);
      queued.Severity = row.text(2);
      // The payload is read back as text.
      queued.Payload = row.text(3);
      queued.OccurredAt = SysTime(std::chrono::seconds(row.integer(4)));
      queued.Attempts = row.integer(5);
      out.push_back(std::move(queued));
    });
    if (!done) {
      return std::unexpected(done.error());
    }
    return out;
  });
}

Result<void> Outbox::Ack(std::string_view eventId) {
  return db_->with([&](Connection& c) { return c.run(kAck, eventId); });
}

Result<void> Outbox::Backoff(std::string_view eventId, std::int64_t attempts) {
  const SysTime now = clock_->now();
  // A source that fails gives no jitter: the attempt is still scheduled.
  const std::chrono::nanoseconds jitter{static_cast<std::int64_t>(random_->below(1'000'000'000))};
  // Example: attempts 3 at now 1000 with 0.4 s of jitter schedules the next attempt about 16.4 s
  // ahead, near 1016.
  const std::int64_t next = unixSeconds(now + BackoffDelay(attempts) + jitter);
  return db_->with([&](Connection& c) { return c.run(kBackoff, attempts, next, eventId); });
}

}  // namespace bw::forward
