/*
 * Builds byte strings and bounded values on whatever fill a subclass supplies. The seeded source
 * advances and mixes one 64-bit state under a mutex, so concurrent callers get distinct bytes.
 */
#include "core/random.h"

#include <cstring>

namespace bw {

std::string Random::bytes(std::size_t n) {
  std::string out(n, '\0');
  if (!fill(std::span(reinterpret_cast<unsigned char*>(out.data()), out.size()))) {
    return {};
  }
  return out;
}

std::uint64_t Random::below(std::uint64_t bound) {
  if (bound <= 1) {
    return 0;
  }
  // Rejection sampling keeps every value equally likely.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  // A draw at or above limit is retried. After 64 rejected draws, or a failed fill, the result is
  // 0, the same as for bound 0 or 1.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::uint64_t value = 0;
    if (!fill(std::span(reinterpret_cast<unsigned char*>(&value), sizeof value))) {
      return 0;
    }
    if (value < limit) {
      return value % bound;
    }
  }
  return 0;
}

bool SeededRandom::fill(std::span<unsigned char> out) {
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  while (done < out.size()) {
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // When a request is not a multiple of eight bytes, the rest of the last output is discarded;
    // it is not carried into the next call.
    const std::size_t n = std::min(sizeof z, out.size() - done);
    std::memcpy(out.data() + done, &z, n);
    done += n;
  }
  return true;
}

}  // namespace bw
