// Lookups on the IP databases carried in the agent, beside libmaxminddb on
// the same files, and the memory and size they cost.
//
// The first benchmark measures resident memory, so it runs before anything
// else touches the databases.

#include <arpa/inet.h>
#include <maxminddb.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "geo/geo.h"

namespace {

using bw::geo::ASN;
using bw::geo::Country;
using bw::geo::Org;

// 16,384 addresses; every benchmark indexes with i modulo this count, so it cycles through the
// same list.
constexpr std::size_t kAddressCount = 1 << 14;

// Public-looking addresses: three in four IPv4, the rest IPv6 in 2000::/3.
const std::vector<std::string>& addresses() {
  // Built once on first use with a fixed seed, so every run and every benchmark sees the same
  // addresses.
  static const std::vector<std::string> list = [] {
    std::mt19937_64 random(42);
    std::vector<std::string> out;
    out.reserve(kAddressCount);
    char text[INET6_ADDRSTRLEN];
    for (std::size_t i = 0; i < kAddressCount; ++i) {
      std::uint8_t bytes[16];
      for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
      }
      // Indexes 0, 1 and 2 of every four become IPv4 and index 3 becomes IPv6, which gives the
      // three-in-four mix.
      if (i % 4 != 3) {
        // The first octet falls in 1..223 because bytes[0] % 223 is 0..222; for example, 0 gives 1
        // and 222 gives 223. Only the first four bytes are read for IPv4.
        bytes[0] = static_cast<std::uint8_t>(1 + bytes[0] % 223);
        inet_ntop(AF_INET, bytes, text, sizeof text);
      } else {
        // Keeps the low four bits and sets 0x20, so the first byte is 0x20..0x2f; for example,
        // 0xa7 becomes 0x27.
        bytes[0] = static_cast<std::uint8_t>(0x20 | (bytes[0] & 0x0f));
        inet_ntop(AF_INET6, bytes, text, sizeof text);
      }
      out.emplace_back(text);
    }
    return out;
  }();
  return list;
}

// This process's current resident set in KiB, read from /proc, or -1 if no VmRSS line is found.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      // stol skips the spaces after the tag and stops at the unit.
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// Wraps one libmaxminddb database opened by memory-mapping its file; ok reports whether the open
// succeeded, and the destructor closes only a database that opened. Copying is deleted so the
// handle is closed exactly once.
class Peer {
 public:
  explicit Peer(const char* path) { ok_ = MMDB_open(path, MMDB_MODE_MMAP, &db_) == MMDB_SUCCESS; }
  ~Peer() {
    if (ok_) {
      MMDB_close(&db_);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }

  // The lookup the way libmaxminddb is usually called: from text.
  MMDB_lookup_result_s fromText(const std::string& address) {
    int gaiError = 0;
    int error = 0;
    return MMDB_lookup_string(&db_, address.c_str(), &gaiError, &error);
  }

  // From a parsed socket address (the text parsed with inet_pton).
  MMDB_lookup_result_s fromSockaddr(const std::string& address) {
    sockaddr_storage storage{};
    // Any colon marks the text as IPv6; everything else is parsed as IPv4 into the zeroed storage.
    if (address.find(':') == std::string::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      inet_pton(AF_INET, address.c_str(), &in->sin_addr);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    }
    int error = 0;
    return MMDB_lookup_sockaddr(&db_, reinterpret_cast<sockaddr*>(&storage), &error);
  }

 private:
  MMDB_s db_{};
  bool ok_ = false;
};

// The country iso_code of a lookup, or an empty string when nothing matched or the field is
// absent.
std::string countryOf(MMDB_lookup_result_s result) {
  MMDB_entry_data_s data{};
  if (!result.found_entry || MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS ||
      !data.has_data) {
    return {};
  }
  // The value is not NUL-terminated in the mapped data, so its length comes from data_size.
  return std::string(data.utf8_string, data.data_size);
}

// Reads both AS fields from a single lookup result; a missing field leaves an empty string or 0.
std::pair<std::string, std::uint32_t> orgAsnOf(MMDB_lookup_result_s result) {
  std::pair<std::string, std::uint32_t> out;
  if (!result.found_entry) {
    return out;
  }
  // data is reused for the number once the organisation has been copied out.
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&result.entry, &data, "autonomous_system_organization", nullptr) == MMDB_SUCCESS &&
      data.has_data) {
    out.first.assign(data.utf8_string, data.data_size);
  }
  if (MMDB_get_value(&result.entry, &data, "autonomous_system_number", nullptr) == MMDB_SUCCESS && data.has_data) {
    out.second = data.uint32;
  }
  return out;
}

// A function-local static, so the file is opened on the first call; in the first benchmark that
// call comes after the carried-database readings.
Peer& countryPeer() {
  static Peer peer(BW_GEO_COUNTRY_MMDB);
  return peer;
}

Peer& asnPeer() {
  static Peer peer(BW_GEO_ASN_MMDB);
  return peer;
}

// Resident memory of this process before and after 100,000 lookups of each
// kind, first with the carried databases, then with libmaxminddb mapping
// the same files; and the size of the agent executable.
void BM_ResidentAfter100kLookups(benchmark::State& state) {
  // Each 100,000-lookup loop goes round the 16,384 addresses about six times.
  const auto& list = addresses();
  for (auto _ : state) {
    // Both carried-database readings are taken before either libmaxminddb peer is opened, so their
    // difference covers the agent's own lookups alone.
    const long before = residentKiB();
    for (std::size_t i = 0; i < 100000; ++i) {
      const auto& address = list[i % list.size()];
      benchmark::DoNotOptimize(Country(address));
      benchmark::DoNotOptimize(Org(address));
      benchmark::DoNotOptimize(ASN(address));
    }
    const long after = residentKiB();
    Peer& country = countryPeer();
    Peer& asn = asnPeer();
    // If either database fails to open, the benchmark ends with an error before any counter is
    // set.
    if (!country.ok() || !asn.ok()) {
      state.SkipWithError("libmaxminddb cannot open the built databases");
      return;
    }
    // Taken after both peers are open, so the cost of opening stays outside the libmaxminddb
    // growth.
    const long peerBefore = residentKiB();
    for (std::size_t i = 0; i < 100000; ++i) {
      const auto& address = list[i % list.size()];
      benchmark::DoNotOptimize(countryOf(country.fromText(address)));
      // A single libmaxminddb lookup supplies both the organisation and the number, whereas the
      // agent above makes separate Org and ASN calls.
      benchmark::DoNotOptimize(orgAsnOf(asn.fromText(address)));
    }
    const long peerAfter = residentKiB();
    state.counters["rss_before_kib"] = static_cast<double>(before);
    state.counters["rss_after_kib"] = static_cast<double>(after);
    state.counters["rss_growth_kib"] = static_cast<double>(after - before);
    state.counters["libmaxminddb_growth_kib"] = static_cast<double>(peerAfter - peerBefore);
  }
  // Set outside the loop; agent_bytes is left out if stat fails.
  struct stat info {};
  if (stat(BW_AGENT_BINARY, &info) == 0) {
    state.counters["agent_bytes"] = static_cast<double>(info.st_size);
  }
  // The sum of both databases embedded in the agent, for comparison with the files libmaxminddb
  // maps.
  state.counters["carried_db_bytes"] =
      static_cast<double>(bw::geo::countryDatabaseBytes().size() + bw::geo::asnDatabaseBytes().size());
}
// One iteration only: the before and after readings describe a process that has not yet touched
// the databases, which is true only of the first pass.
BENCHMARK(BM_ResidentAfter100kLookups)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Country(benchmark::State& state) {
  const auto& list = addresses();
  std::size_t i = 0;
  for (auto _ : state) {
    // One address per iteration, so items processed equals the iteration count.
    benchmark::DoNotOptimize(Country(list[i++ % kAddressCount]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Country);

void BM_OrgAsn(benchmark::State& state) {
  const auto& list = addresses();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& address = list[i++ % kAddressCount];
    benchmark::DoNotOptimize(Org(address));
    benchmark::DoNotOptimize(ASN(address));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrgAsn);

// Both from one search, as libmaxminddb is called below.
void BM_LookupAS(benchmark::State& state) {
  const auto& list = addresses();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bw::geo::LookupAS(list[i++ % kAddressCount]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupAS);

void BM_LibmaxminddbCountry(benchmark::State& state) {
  const auto& list = addresses();
  // Uses the same static peer that the first benchmark opened.
  Peer& peer = countryPeer();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(countryOf(peer.fromText(list[i++ % kAddressCount])));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibmaxminddbCountry);

// One lookup, two values: cheaper than the agent's two calls.
void BM_LibmaxminddbOrgAsn(benchmark::State& state) {
  const auto& list = addresses();
  Peer& peer = asnPeer();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orgAsnOf(peer.fromText(list[i++ % kAddressCount])));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibmaxminddbOrgAsn);

void BM_LibmaxminddbCountrySockaddr(benchmark::State& state) {
  const auto& list = addresses();
  Peer& peer = countryPeer();
  std::size_t i = 0;
  for (auto _ : state) {
    // Unlike BM_LibmaxminddbCountry, this includes the inet_pton parse inside the timed loop, so
    // comparing the two shows the cost of the text path against the socket-address path.
    benchmark::DoNotOptimize(countryOf(peer.fromSockaddr(list[i++ % kAddressCount])));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibmaxminddbCountrySockaddr);

void BM_LibmaxminddbOrgAsnSockaddr(benchmark::State& state) {
  const auto& list = addresses();
  Peer& peer = asnPeer();
  std::size_t i = 0;
  for (auto _ : state) {
    // The socket-address counterpart of BM_LibmaxminddbOrgAsn, with one lookup for both AS fields.
    benchmark::DoNotOptimize(orgAsnOf(peer.fromSockaddr(list[i++ % kAddressCount])));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibmaxminddbOrgAsnSockaddr);

}  // namespace

BENCHMARK_MAIN();
