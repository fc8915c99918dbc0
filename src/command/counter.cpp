/*
 * Returns an updated copy of the stored replay state, or a refusal for a stale epoch or a
 * non-increasing counter.
 */
#include "command/counter.h"

namespace bw::command {

std::expected<CounterState, Refusal> advanceCounter(const CounterState& stored, std::int64_t epoch,
                                                    std::uint64_t counter) {
  CounterState next = stored;
  if (epoch < next.Epoch) {
    return std::unexpected(Refusal::StaleEpoch);
  }
  if (epoch > next.Epoch) {
    next.Epoch = epoch;
    next.LastCounter = 0;
  }
  // Stored epoch 3, last 5: counter 5 is refused; epoch 4 with counter 1 passes.
  if (next.LastCounter >= counter) {
    return std::unexpected(Refusal::CounterReplay);
  }
  next.LastCounter = counter;
  return next;
}

}  // namespace bw::command
