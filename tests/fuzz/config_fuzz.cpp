// config.json as the agent reads it at start: arbitrary bytes as the file,
// loaded over the defaults, then saved and loaded again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/json.h"

namespace {
std::filesystem::path folder() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto path = base / ("bw-fuzz-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bw;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The decoder over a parsed document, and the round trip through the file
  // encoding.
  if (auto document = json::parse(text)) {
    config::Record record = config::Defaults();
    bw::ignore(config::Decode(*document, record), "fuzz");
    const std::string encoded = config::EncodeFile(record);
    auto again = json::parse(encoded);
    if (!again) {
      __builtin_trap();  // what the agent writes it must read back
    }
    config::Record reread = config::Defaults();
    if (!config::Decode(*again, reread)) {
      __builtin_trap();
    }
    (void)config::HasConsent(record);
    (void)config::HeartbeatSeconds(record);
    (void)config::HealthPollSeconds(record);
    (void)config::SecurityServices(record);
    (void)config::DeviceClass(record);
  }

  // The file as `Load` finds it.
  const auto path = folder() / "config.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  (void)config::Load(path);
  return 0;
}
