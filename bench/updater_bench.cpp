// Download and verification of a 50 MB release executable from a local HTTPS
// release server, beside `curl -o` followed by `sha256sum` of the same file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "release_server.h"
#include "updater/internal/steps.h"

// The environment handed to each spawned tool, so curl and sha256sum run with the benchmark's own
// variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
// 50,000,000 bytes, used both as the size of the served body and as the byte count reported for
// each iteration.
constexpr std::size_t kSize = 50 * 1000 * 1000;

// Holds the shared fixture: a temporary folder, a release server rooted there, the one body it
// serves, that body's SHA-256 hex digest and its full URL.
struct Setup {
  Setup() {
    std::string pattern = (fs::temp_directory_path() / "bw-updater-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    server = std::make_unique<bw::testing::ReleaseServer>(dir);
    std::string body(kSize, '\0');
    // The fixed seed makes the body the same on every run. The loop writes 8 bytes per draw, and
    // 50,000,000 / 8 = 6,250,000 draws, so every byte is filled.
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
      const auto word = random();
      std::memcpy(body.data() + i, &word, 8);
    }
    // The digest is taken before the body is moved into the server, because the moved-from string
    // can no longer be hashed.
    digest = bw::testing::sha256Hex(body);
    server->serve("/downloads/agent", std::move(body));
    url = server->base() + "/downloads/agent";
  }
  // Removes the folder and everything in it, including both benchmarks' downloaded files.
  ~Setup() { fs::remove_all(dir); }

  fs::path dir;
  std::unique_ptr<bw::testing::ReleaseServer> server;
  std::string digest;
  std::string url;
};

// A function-local static: the first call from either benchmark builds the server, and both then
// share it until the process exits.
Setup& setup() {
  static Setup instance;
  return instance;
}

// Runs `argv` with standard output into `out`; its exit status.
int runTool(const std::vector<std::string>& argv, const fs::path& out) {
  // The pointers refer into `argv`'s strings, which outlive the spawn. The trailing nullptr ends
  // the list as posix_spawnp requires.
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file is opened in the child as its standard output. O_TRUNC makes each run's output
  // replace the last one.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawnp searches PATH for the tool. On a spawn error there is no child to wait for, so
  // the function returns -1 at once.
  const int err = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Gives the exit code after a normal exit, and -1 when the child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_UpdaterDownloadVerify(benchmark::State& state) {
  auto& s = setup();
  bw::updater::Client client;
  client.caFile = s.server->caFile();
  const bw::Context ctx;
  const auto dest = s.dir / "brackenwatch-agent-new";
  for (auto _ : state) {
    auto downloaded = bw::updater::download(ctx, s.url, dest, client);
    // Verification runs only after a successful download. Otherwise the download's own error is
    // carried forward as the result.
    auto verified = downloaded ? bw::updater::verifySHA256(dest, s.digest) : downloaded;
    if (!verified) {
      // Stops at the first failure, so a broken setup reports its reason instead of producing
      // timings.
      state.SkipWithError(verified.error().message().c_str());
      break;
    }
  }
  // With bytes per run fixed, this makes the benchmark library report throughput, for example 10
  // iterations count as 500,000,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_CurlThenSha256sum(benchmark::State& state) {
  auto& s = setup();
  const auto dest = s.dir / "curl-download";
  const auto sums = s.dir / "sha256sum.out";
  for (auto _ : state) {
    // curl writes the body to `dest` because of -o, so its standard output carries nothing needed
    // and goes to /dev/null.
    const int curl = runTool({"curl", "-sS", "--cacert", s.server->caFile(), "-o", dest.string(), s.url}, "/dev/null");
    const int sha = runTool({"sha256sum", dest.string()}, sums);
    // sha256sum prints the hex digest first, so the first whitespace-separated word is what gets
    // compared with the expected digest.
    std::ifstream in(sums);
    std::string digest;
    in >> digest;
    if (curl != 0 || sha != 0 || digest != s.digest) {
      state.SkipWithError("curl or sha256sum failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Both benchmarks measure wall-clock time in milliseconds, each running for at least 3 seconds.
BENCHMARK(BM_UpdaterDownloadVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_CurlThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
