// Signed commands: `Verify` of a signed directive per second on one core,
// beside `openssl speed -seconds 3 ed25519` (verify column) run on the same
// core in the same process run, in alternating rounds; and
// `Handle` end to end with the SQLite ledger (synchronous FULL), recording
// each outcome as the directive loop does.
//
// Reports "verify_per_s", "openssl_verify_per_s" and "vs_openssl" (the ratio)
// for Verify, all per second of CPU time as openssl counts them, and the
// time per directive for Handle (wall time includes the ledger's fsyncs).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sched.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command/guard.h"
#include "command/verify.h"
#include "crypto/crypto.h"

namespace {

namespace fs = std::filesystem;
using bw::command::SignedDirective;

double gOpensslVerifyPerSecond = 0;  // the run before the benchmarks

// RFC 8032 section 7.1, test 1.
constexpr unsigned char kSeed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                     0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                     0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

struct Signer {
  Signer() : key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, sizeof kSeed), EVP_PKEY_free) {
    publicKey.resize(32);
    std::size_t length = 32;
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &length);
  }
  SignedDirective sign(SignedDirective d) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const std::string message = bw::command::CanonicalBytes(d);
    std::string signature(64, '\0');
    std::size_t length = 64;
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    d.Sig = bw::crypto::encodeBase64(signature);
    return d;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
  std::string publicKey;
};

const Signer& signer() {
  static const Signer s;
  return s;
}

SignedDirective typical(std::string id, std::uint64_t counter) {
  return SignedDirective{
      .DirectiveID = std::move(id),
      .TargetAgentGUID = "5f0c6a2e-8d7b-4c1a-9e3f-2b6d8a4c1e90",
      .EnrollEpoch = 3,
      .Counter = counter,
      .Nonce = "b3f1c2d4e5a6978812345678",
      .IssuedAt = "2026-01-01T00:00:00Z",
      .Expiry = "2099-01-01T00:10:00Z",
      .Action = "suspend",
      .Args = R"({"reason":"suspicious beaconing","ticket":"INC-20417"})",
      .Target = {.PID = 4242, .StartTimeUnixMs = 1765000050000,
                 .ImageSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", .Name = "worker"},
      .Sig = {}};
}

// CPU time of this thread: openssl speed counts verifications per second of
// its own CPU time, so the comparison is made on CPU time too.
double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The verify column of `openssl speed -seconds 3 ed25519`, or 0.
double opensslVerifyPerSecond() {
  FILE* pipe = ::popen("openssl speed -seconds 3 ed25519 2>/dev/null", "r");
  if (pipe == nullptr) {
    return 0;
  }
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  ::pclose(pipe);
  std::istringstream lines(out);
  std::string line;
  double verify = 0;
  while (std::getline(lines, line)) {
    if (line.find("Ed25519") == std::string::npos || line.find("EdDSA") == std::string::npos) {
      continue;
    }
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      char* end = nullptr;
      const double value = std::strtod(word.c_str(), &end);
      if (end != word.c_str() && *end == '\0') {
        verify = value;  // the last number of the line
      }
    }
  }
  return verify;
}

void BM_Verify(benchmark::State& state) {
  const SignedDirective d = signer().sign(typical("dir-1", 1));
  const bw::SysTime now = bw::systemClock().now();
  for (auto _ : state) {
    auto verdict = bw::command::Verify(signer().publicKey, d.TargetAgentGUID, now, d);
    benchmark::DoNotOptimize(verdict);
    if (!verdict) {
      state.SkipWithError("directive refused");
      return;
    }
  }
  state.counters["verify_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["openssl_verify_per_s"] = gOpensslVerifyPerSecond;
  if (gOpensslVerifyPerSecond > 0) {
    state.counters["vs_openssl"] = benchmark::Counter(
        static_cast<double>(state.iterations()) / gOpensslVerifyPerSecond, benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_Verify)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

// The signature step alone on the same canonical bytes, for reference.
void BM_Ed25519Only(benchmark::State& state) {
  const SignedDirective d = signer().sign(typical("dir-1", 1));
  const std::string message = bw::command::CanonicalBytes(d);
  const std::string signature = *bw::crypto::decodeBase64(d.Sig);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bw::crypto::verifyEd25519(signer().publicKey, message, signature));
  }
  state.counters["verify_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ed25519Only)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

// Handle with the SQLite ledger plus the ledger record of the outcome, per
// directive. Directives are signed beforehand.
void BM_HandleSqliteLedger(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "bw-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const fs::path dir = pattern;
  constexpr int kPrepared = 4096;
  std::vector<SignedDirective> directives;
  directives.reserve(kPrepared);
  for (int i = 0; i < kPrepared; ++i) {
    directives.push_back(signer().sign(typical(fmt::format("dir-{}", i), static_cast<std::uint64_t>(i) + 1)));
  }
  auto guard = bw::command::newServiceGuard(bw::crypto::encodeBase64(signer().publicKey),
                                            directives.front().TargetAgentGUID, dir / "command.db", {},
                                            [](std::int64_t, std::string_view) { return false; }, bw::systemClock());
  if (!guard) {
    state.SkipWithError("no guard");
    return;
  }
  const bw::command::TargetResolver resolve = [](std::int64_t) {
    return bw::command::ObservedProcess{
        .Found = true, .CreatedMs = 1765000050000, .Name = "worker", .ExePath = "/usr/bin/worker", .Publisher = {}};
  };
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == directives.size()) {
      state.SkipWithError("ran out of prepared directives");
      break;
    }
    const SignedDirective& d = directives[next++];
    const auto decision = (*guard)->Handle(resolve, d);
    if (!decision.proceed) {
      state.SkipWithError("directive refused");
      break;
    }
    (void)(*guard)->ledger().RecordResult(d.DirectiveID, {false, d.Action, "process actions are only supported on Windows"});
  }
  (void)(*guard)->ledger().Close();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_HandleSqliteLedger)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Verifications of the typical directive per second of this thread's CPU
// time, over about `seconds` of it.
double verifyRate(double seconds) {
  const SignedDirective d = signer().sign(typical("dir-1", 1));
  const bw::SysTime now = bw::systemClock().now();
  const double started = threadCpuSeconds();
  std::int64_t count = 0;
  double spent = 0;
  while (spent < seconds) {
    for (int i = 0; i < 256; ++i) {
      auto verdict = bw::command::Verify(signer().publicKey, d.TargetAgentGUID, now, d);
      benchmark::DoNotOptimize(verdict);
    }
    count += 256;
    spent = threadCpuSeconds() - started;
  }
  return static_cast<double>(count) / spent;
}

}  // namespace

int main(int argc, char** argv) {
  // One core for this process and the openssl child alike.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  ::sched_setaffinity(0, sizeof one, &one);
  benchmark::Initialize(&argc, argv);
  gOpensslVerifyPerSecond = opensslVerifyPerSecond();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // On a shared machine one run of each says little: alternate three runs of
  // openssl with three of Verify (3 s of CPU each) and compare the medians.
  std::vector<double> theirs, ours;
  for (int round = 0; round < 3; ++round) {
    theirs.push_back(opensslVerifyPerSecond());
    ours.push_back(verifyRate(3.0));
    std::printf("round %d: openssl speed ed25519 verify %.0f/s, Verify %.0f/s of CPU (%.3f x)\n", round + 1,
                theirs.back(), ours.back(), theirs.back() > 0 ? ours.back() / theirs.back() : 0.0);
  }
  std::sort(theirs.begin(), theirs.end());
  std::sort(ours.begin(), ours.end());
  std::printf("median: openssl %.0f/s, Verify %.0f/s = %.3f x openssl\n", theirs[1], ours[1],
              theirs[1] > 0 ? ours[1] / theirs[1] : 0.0);
  return 0;
}
