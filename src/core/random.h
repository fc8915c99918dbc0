#pragma once
// A source of random bytes: the cryptographic one lives in the crypto
// component; tests use the seeded one for repeatable runs.

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace bw {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out`; false when the source failed (nothing usable was written).
  [[nodiscard]] virtual bool fill(std::span<unsigned char> out) = 0;

  // `n` random bytes, or empty when the source failed.
  [[nodiscard]] std::string bytes(std::size_t n);
  // A uniformly distributed value in [0, bound) (bound > 0); 0 on failure.
  [[nodiscard]] std::uint64_t below(std::uint64_t bound);
};

// Repeatable bytes from a 64-bit seed (splitmix64). Not for secrets.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  [[nodiscard]] bool fill(std::span<unsigned char> out) override;

 private:
  std::mutex mutex_;
  std::uint64_t state_;
};

}  // namespace bw
