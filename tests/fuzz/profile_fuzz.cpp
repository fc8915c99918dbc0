// Profile documents as the dashboard imports them: the body reader, both
// import modes over a configuration, and the export of the result, which
// must read back as the same profile.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/profile.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bw;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto document = json::parse(text)) {
    (void)config::DecodeProfile(*document);
  }
  const auto profile = config::ReadProfileBody(text);
  if (!profile) {
    (void)config::ErrorWord(profile.error());
    return 0;
  }
  for (const std::string_view mode : {std::string_view("merge"), std::string_view("replace")}) {
    config::Record record = config::Defaults();
    config::applyProfile(record, mode, *profile);
    const config::Profile exported = config::ExportProfile(record);
    const std::string encoded = json::compact(config::EncodeProfile(exported));
    const auto back = config::ReadProfileBody(encoded);
    if (!back || !(*back == exported)) {
      __builtin_trap();  // an exported profile must import as itself
    }
    (void)json::file(config::Encode(record));
  }
  return 0;
}
