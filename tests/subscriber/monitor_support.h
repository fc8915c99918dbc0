#pragma once
// An enrolled configuration, a stand-in fleet and a fake clock around an
// in-process monitor, and a look into its outbox file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "crypto/crypto.h"
#include "forward/forward.h"
#include "store/sqlite.h"
#include "subscriber/monitor.h"
#include "support/fleet_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace bw::testing {

// One row of the outbox table as stored.
struct OutboxRow {
  std::string id;
  std::string kind;
  std::string severity;
  std::int64_t rank = 0;
  std::string payload;
  std::int64_t occurredAt = 0;
  std::int64_t attempts = 0;
  std::int64_t nextAttemptAt = 0;
};

// Reads "forward.db" through a connection of its own.
inline std::vector<OutboxRow> outboxRows(const std::filesystem::path& path) {
  std::vector<OutboxRow> rows;
  auto db = sqlite::Database::Open(path);
  if (!db) {
    ADD_FAILURE() << db.error().message();
    return rows;
  }
  auto read = (*db)->with([&](sqlite::Connection& c) -> Result<void> {
    auto stmt = c.prepare(
        "SELECT event_id,kind,severity,sev_rank,payload,occurred_at,attempts,next_attempt_at FROM outbox "
        "ORDER BY enqueued_at, rowid");
    if (!stmt) {
      return std::unexpected(stmt.error());
    }
    while (true) {
      auto row = stmt->step();
      if (!row) {
        return std::unexpected(row.error());
      }
      if (!*row) {
        return {};
      }
      rows.push_back({stmt->text(0), stmt->text(1), stmt->text(2), stmt->integer(3), stmt->text(4), stmt->integer(5),
                      stmt->integer(6), stmt->integer(7)});
    }
  });
  EXPECT_TRUE(read.has_value()) << read.error().message();
  return rows;
}

// Stores `count` events straight into the outbox file in one transaction
// (much faster than one Enqueue each): ids "<prefix>-<n>", `severity`,
// occurred and enqueued at `at` + n seconds.
inline void prefillOutbox(const std::filesystem::path& path, const std::string& prefix, int count,
                          const std::string& severity, std::int64_t at) {
  { auto opened = forward::Outbox::Open(path, 0); ASSERT_TRUE(opened.has_value()); }  // creates the table
  auto db = sqlite::Database::Open(path);
  ASSERT_TRUE(db.has_value());
  auto done = (*db)->with([&](sqlite::Connection& c) -> Result<void> {
    auto tx = c.begin();
    if (!tx) {
      return std::unexpected(tx.error());
    }
    for (int i = 0; i < count; ++i) {
      auto stmt = c.prepare(
          "INSERT INTO outbox(event_id,kind,severity,sev_rank,payload,occurred_at,enqueued_at,attempts,"
          "next_attempt_at) VALUES(?,?,?,?,?,?,?,0,0)");
      if (!stmt) {
        return std::unexpected(stmt.error());
      }
      stmt->bind(prefix + "-" + std::to_string(i), "TEST_EVENT", severity, forward::SeverityRank(severity),
                 sqlite::Blob{R"({"n":)" + std::to_string(i) + "}"}, at + i, at + i);
      if (auto ran = stmt->run(); !ran) {
        return ran;
      }
    }
    return tx->commit();
  });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// An enrolled agent's configuration pointing at `fleet`.
inline config::Record enrolledRecord(const std::string& base, const std::string& secret = "s3cret") {
  config::Record record = config::Defaults();
  config::Subscriber subscriber;
  subscriber.Enrolled = true;
  subscriber.ApiBaseURL = base;
  subscriber.AgentGUID = "agent-1";
  subscriber.AgentSecretEnc = secret.empty() ? "" : crypto::encodeBase64(secret);
  record.Subscriber = subscriber;
  config::Monitoring monitoring;
  monitoring.Enabled = true;
  monitoring.SensorsDisabled = true;
  record.Monitoring = monitoring;
  return record;
}

// Waits (bounded, real time) until `done` holds.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return waitUntil(std::move(done), limit);
}

// Moves a fake clock by `by` once `waiters` loops wait on it.
inline void advanceWhenWaiting(FakeClock& clock, std::chrono::nanoseconds by, int waiters = 1) {
  EXPECT_TRUE(eventually([&] { return clock.waiters() >= waiters; })) << "no loop waits on the clock";
  clock.advance(by);
}

// The monitor's loops on threads of their own, ended by cancelling `ctx`.
class MonitorLoops {
 public:
  MonitorLoops(std::shared_ptr<subscriber::Monitor> monitor, Context& ctx) : ctx_(ctx) {
    threads_.emplace_back([monitor, &ctx] { monitor->heartbeatLoop(ctx); });
    threads_.emplace_back([monitor, &ctx] { monitor->drainLoop(ctx); });
    threads_.emplace_back([monitor, &ctx] { monitor->autoUpdateLoop(ctx); });
    threads_.emplace_back([monitor, &ctx] { monitor->closeWhenDone(ctx); });
  }
  ~MonitorLoops() {
    ctx_.cancel();
    for (auto& thread : threads_) {
      thread.join();
    }
  }
  MonitorLoops(const MonitorLoops&) = delete;
  MonitorLoops& operator=(const MonitorLoops&) = delete;

 private:
  Context& ctx_;
  std::vector<std::thread> threads_;
};

}  // namespace bw::testing

namespace bw::testing {

// The event ids of an events request, in order.
inline std::vector<std::string> eventIds(const FleetRequest& request) {
  std::vector<std::string> ids;
  const auto body = request.json();
  if (body.is_object() && body.contains("events") && body["events"].is_array()) {
    for (const auto& event : body["events"]) {
      ids.push_back(event.value("eventId", ""));
    }
  }
  return ids;
}

// A fleet that stores every event it is sent.
inline FleetReply acceptEverything(const FleetRequest& request) {
  return {.body = nlohmann::json{{"accepted", eventIds(request)}}.dump()};
}

}  // namespace bw::testing
