#pragma once
// The directive ledger "command.db": the replay state (enrolment epoch and
// last accepted counter) and the outcome of every signed directive handled,
// keyed by directive id, so that replay protection and idempotent answers
// survive restarts. When the database cannot be opened the same interface is
// kept in memory for the rest of the run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "command/directive.h"
#include "core/clock.h"
#include "core/error.h"

namespace bw::command {

struct CounterState {
  std::int64_t Epoch = 0;         // highest enrolment epoch seen
  std::uint64_t LastCounter = 0;  // highest counter accepted within Epoch
  friend bool operator==(const CounterState&, const CounterState&) = default;
};

// The ledger. Each operation runs whole under the ledger's own lock.
class Store {
 public:
  virtual ~Store() = default;

  // The outcome recorded for `directiveId`; none when it was never recorded.
  virtual bw::Result<std::optional<Result>> SeenResult(std::string_view directiveId) = 0;
  // Records an outcome; the first one recorded for an id stands.
  virtual bw::Result<void> RecordResult(std::string_view directiveId, const Result& result) = 0;
  virtual bw::Result<CounterState> Counter() = 0;
  virtual bw::Result<void> SaveCounter(const CounterState& state) = 0;
  virtual bw::Result<void> Close() = 0;
};

// The ledger in the SQLite database at `path` (its folder must exist).
// Opening an existing ledger leaves its rows as they are. `clock` stamps the
// recorded outcomes and must outlive the ledger.
[[nodiscard]] bw::Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& path,
                                                           const Clock& clock = systemClock());

// An empty in-memory ledger: counter state (0, 0), no results.
std::unique_ptr<Store> NewMemStore();

// The SQLite ledger at `path`, or, when it cannot be opened, an empty
// in-memory one after logging the failure at level "ERROR".
std::unique_ptr<Store> OpenStoreOrMemory(const std::filesystem::path& path, const Clock& clock = systemClock());

}  // namespace bw::command
