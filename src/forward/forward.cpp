#include "forward/forward.h"

#include <algorithm>

#include "core/files.h"
#include "store/sqlite.h"

namespace bw::forward {

namespace {

using sqlite::Connection;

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
constexpr std::string_view kIndex = "CREATE INDEX IF NOT EXISTS ix_outbox_drain ON outbox(sev_rank, next_attempt_at)";
constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO outbox(event_id,kind,severity,sev_rank,payload,occurred_at,enqueued_at,attempts,"
    "next_attempt_at) VALUES(?,?,?,?,?,?,?,0,0)";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM outbox";
constexpr std::string_view kTrim =
    "DELETE FROM outbox WHERE event_id IN ("
    "SELECT event_id FROM outbox WHERE sev_rank <= 1 ORDER BY enqueued_at ASC LIMIT ?)";
constexpr std::string_view kDue =
    "SELECT event_id,kind,severity,payload,occurred_at,attempts FROM outbox "
    "WHERE next_attempt_at <= ? ORDER BY sev_rank DESC, next_attempt_at ASC LIMIT ?";
constexpr std::string_view kAck = "DELETE FROM outbox WHERE event_id=?";
constexpr std::string_view kBackoff = "UPDATE outbox SET attempts=?, next_attempt_at=? WHERE event_id=?";

constexpr std::chrono::seconds kBaseDelay{2};
constexpr std::chrono::seconds kMaxDelay{300};

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

SysTime systemNow() { return std::chrono::system_clock::now(); }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// Deletes up to (count − capacity) events of rank 1 or less, oldest stored
// first.
Result<std::int64_t> trim(Connection& c, std::int64_t capacity) {
  auto count = c.prepare(kCount);
  if (!count) {
    return std::unexpected(count.error());
  }
  auto row = count->step();
  if (!row) {
    return std::unexpected(row.error());
  }
  const std::int64_t stored = *row ? count->integer(0) : 0;
  if (stored <= capacity) {
    return 0;
  }
  auto remove = c.prepare(kTrim);
  if (!remove) {
    return std::unexpected(remove.error());
  }
  if (auto done = remove->bind(stored - capacity).run(); !done) {
    return std::unexpected(done.error());
  }
  return c.changes();
}

// Stores the event unless its identifier is already stored.
Result<void> insert(Connection& c, const Event& event, SysTime now) {
  const SysTime occurred = event.OccurredAt == SysTime{} ? now : event.OccurredAt;
  auto stmt = c.prepare(kInsert);
  if (!stmt) {
    return std::unexpected(stmt.error());
  }
  stmt->bind(event.EventID, event.Kind, event.Severity, SeverityRank(event.Severity), sqlite::Blob{event.Payload},
             unixSeconds(occurred), unixSeconds(now));
  return stmt->run();
}

}  // namespace

int SeverityRank(std::string_view severity) {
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
  const auto delay = kBaseDelay * (std::int64_t{1} << std::min<std::int64_t>(attempts, 8));
  return std::min<std::chrono::nanoseconds>(delay, kMaxDelay);
}

Outbox::Outbox(std::unique_ptr<sqlite::Database> db, std::int64_t capacity, Clock now)
    : db_(std::move(db)), capacity_(capacity), now_(std::move(now)), random_(std::random_device{}()) {}
Outbox::Outbox(Outbox&&) noexcept = default;
Outbox& Outbox::operator=(Outbox&&) noexcept = default;
Outbox::~Outbox() = default;

Result<Outbox> Outbox::Open(const std::filesystem::path& path, std::int64_t capacity, Clock now) {
  if (auto made = makeDirs(path.parent_path(), 0755); !made) {
    return std::unexpected(made.error());
  }
  auto db = sqlite::Database::Open(path);
  if (!db) {
    return std::unexpected(db.error());
  }
  auto created = (*db)->with([](Connection& c) -> Result<void> {
    if (auto table = c.exec(kSchema); !table) {
      return table;
    }
    (void)c.exec(kIndex);  // the queue works without it, only slower
    return {};
  });
  if (!created) {
    return std::unexpected(created.error());
  }
  return Outbox(std::move(*db), capacity > 0 ? capacity : kDefaultCapacity, now ? std::move(now) : Clock(systemNow));
}

Result<void> Outbox::Close() { return db_ ? db_->Close() : Result<void>{}; }

Result<std::int64_t> Outbox::Enqueue(const Event& event) {
  const SysTime now = now_();
  return db_->with([&](Connection& c) -> Result<std::int64_t> {
    if (auto stored = insert(c, event, now); !stored) {
      return std::unexpected(stored.error());
    }
    return trim(c, capacity_);
  });
}

Result<void> Outbox::EnqueueUntrimmed(const Event& event) {
  const SysTime now = now_();
  return db_->with([&](Connection& c) { return insert(c, event, now); });
}

Result<std::vector<Queued>> Outbox::Due(std::int64_t limit) {
  const std::int64_t now = unixSeconds(now_());
  return db_->with([&](Connection& c) -> Result<std::vector<Queued>> {
    auto stmt = c.prepare(kDue);
    if (!stmt) {
      return std::unexpected(stmt.error());
    }
    stmt->bind(now, limit);
    std::vector<Queued> out;
    while (true) {
      auto row = stmt->step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!*row) {
        return out;
      }
      Queued queued;
      queued.EventID = stmt->text(0);
      queued.Kind = stmt->text(1);
      queued.Severity = stmt->text(2);
      queued.Payload = stmt->text(3);
      queued.OccurredAt = SysTime(std::chrono::seconds(stmt->integer(4)));
      queued.Attempts = stmt->integer(5);
      out.push_back(std::move(queued));
    }
  });
}

Result<void> Outbox::Ack(std::string_view eventId) {
  return db_->with([&](Connection& c) -> Result<void> {
    auto stmt = c.prepare(kAck);
    if (!stmt) {
      return std::unexpected(stmt.error());
    }
    return stmt->bind(eventId).run();
  });
}

Result<void> Outbox::Backoff(std::string_view eventId, std::int64_t attempts) {
  const SysTime now = now_();
  return db_->with([&](Connection& c) -> Result<void> {
    const std::chrono::nanoseconds jitter{std::uniform_int_distribution<std::int64_t>(0, 999'999'999)(random_)};
    const std::int64_t next = unixSeconds(now + BackoffDelay(attempts) + jitter);
    auto stmt = c.prepare(kBackoff);
    if (!stmt) {
      return std::unexpected(stmt.error());
    }
    return stmt->bind(attempts, next, eventId).run();
  });
}

}  // namespace bw::forward
