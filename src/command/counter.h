#pragma once
// Replay protection by enrolment epoch and counter.

#include <cstdint>
#include <expected>

#include "command/directive.h"
#include "command/ledger.h"

namespace bw::command {

// The ledger's replay state after accepting a directive of `epoch` and
// `counter`: an epoch below the stored one is stale; a higher epoch starts
// over at counter 0; the counter must then be above the last one (so 0 is
// never accepted).
std::expected<CounterState, Refusal> advanceCounter(const CounterState& stored, std::int64_t epoch,
                                                    std::uint64_t counter);

}  // namespace bw::command
