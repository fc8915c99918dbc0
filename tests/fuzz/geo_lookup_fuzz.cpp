// Arbitrary address text against the databases carried in the executable,
// and the address and network parsers on their own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "geo/geo.h"
#include "geo/ip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bw::geo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)Country(text);
  const ASInfo as = LookupAS(text);
  if (as.ASN != ASN(text) || as.Org != Org(text)) {
    __builtin_trap();  // one search and two must agree
  }
  (void)parsePrefix(text);
  // The first 17 bytes as an address in binary form (16 bytes, then the
  // family), searched and decoded in both embedded databases.
  if (size >= 17) {
    IpAddr ip;
    for (std::size_t i = 0; i < 16; ++i) {
      ip.bytes[i] = data[i];
    }
    ip.v4 = (data[16] & 1) != 0;
    for (const LazyDatabase* db : {&countryDatabase(), &asnDatabase()}) {
      const Reader* reader = db->get();
      if (reader == nullptr) {
        __builtin_trap();  // the carried databases always open
      }
      auto entry = reader->lookup(ip);
      if (!entry) {
        __builtin_trap();  // the carried databases have no broken records
      }
      if (*entry) {
        if (!reader->decode(**entry)) {
          __builtin_trap();
        }
      }
    }
  }
  return 0;
}
