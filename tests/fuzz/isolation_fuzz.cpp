// The isolation state file isolation.json: decoded, written back and decoded
// again (it must come back the same), and recovered from disk by an isolator
// whose network hooks only answer, so that the file reader, its size limit
// and the recovery decisions all see the bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "enforce/isolate.h"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "bw-fuzz-isolation-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) {
      std::abort();
    }
    return std::filesystem::path(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bw::enforce;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto state = decodeIsolationState(text)) {
    const std::string written = encodeIsolationState(*state);
    auto again = decodeIsolationState(written);
    if (!again || !(*again == *state)) {
      std::abort();  // the file the agent writes must read back as written
    }
  }

  const auto path = scratch() / "isolation.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  static bw::FakeClock clock;  // 2026-01-01T00:00:00Z
  const auto done = [] { return Result{.OK = true, .Action = {}, .PID = 0, .ExePath = {}, .Message = {}}; };
  IsolatorHooks hooks{
      .isolate = [done](const std::string&, const std::vector<std::string>&) { return done(); },
      .unIsolate = [done](const std::string&) { return done(); },
      .resolve = [](const std::string&) -> bw::Result<std::vector<std::string>> { return std::vector<std::string>{}; },
      .probe = [](const std::string&, int) { return false; },
      .priorPolicy = [] { return std::string("allow"); },
      .executable = [] { return std::string("/usr/bin/brackenwatch-agent"); },
  };
  Isolator isolator(IsolatorSettings{.statePath = path, .clock = &clock, .hooks = std::move(hooks)});
  isolator.recover();
  isolator.tick();
  return 0;
}
