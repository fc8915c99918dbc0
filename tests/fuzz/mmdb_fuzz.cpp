// The geolocation database reader over arbitrary bytes as a database: open,
// then look up a few addresses and decode what they lead to.
#include <cstddef>
#include <cstdint>
#include <span>

#include "geo/geo.h"
#include "geo/ip.h"
#include "geo/mmdb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bw::geo;
  auto reader = Reader::open(std::span<const std::uint8_t>(data, size));
  if (!reader) {
    return 0;
  }
  static const char* const kAddresses[] = {"1.1.1.1", "8.8.8.8", "0.0.0.0", "255.255.255.255", "10.0.0.1",
                                           "2001:4860:4860::8888", "::", "::ffff:1.2.3.4"};
  for (const char* text : kAddresses) {
    const auto ip = parseIp(text);
    if (!ip) {
      continue;
    }
    auto entry = reader->lookup(*ip);
    if (!entry || !*entry) {
      continue;
    }
    (void)reader->decode(**entry);
    (void)reader->text(**entry, {"country", "iso_code"});
    (void)reader->unsignedInt(**entry, {"autonomous_system_number"});
  }
  (void)countryIn(&*reader, "1.1.1.1");
  (void)lookupASIn(&*reader, "2001:db8::1");
  return 0;
}
