// The databases carried in the executable: built as intended, read in
// place, answering what their CSV sources list and what libmaxminddb
// answers on the same files.

#include "geo/geo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <maxminddb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/text.h"
#include "mmdb_support.h"

namespace bw::geo {
namespace {

using testing::loadBytes;
// One number wide enough for a whole IPv6 address, so that source ranges can be compared and their
// midpoints taken; __extension__ keeps pedantic warnings about __int128 quiet.
__extension__ using Uint128 = unsigned __int128;

TEST(EmbeddedDatabasesTest, AreTheBuiltFilesCarriedByteForByte) {
  struct Case {
    std::span<const std::uint8_t> carried;
    std::filesystem::path built;
  };
  // Each carried block is compared with the file the build produced. The size assertion ends the
  // test before memcmp could read past the shorter buffer.
  for (const Case& tc : {Case{countryDatabaseBytes(), testing::builtCountryPath()},
                         Case{asnDatabaseBytes(), testing::builtAsnPath()}}) {
    const auto bytes = loadBytes(tc.built);
    ASSERT_EQ(tc.carried.size(), bytes.size()) << tc.built;
    EXPECT_EQ(std::memcmp(tc.carried.data(), bytes.data(), bytes.size()), 0) << tc.built;
  }
}

TEST(EmbeddedDatabasesTest, OpenWithTheirLayout) {
  struct Case {
    const LazyDatabase& db;
    const char* type;
    std::span<const std::uint8_t> bytes;
  };
  // Both databases are expected as format 2 with 24-bit records and an IPv6 tree; the type strings
  // are the ones each file's metadata carries.
  for (const Case& tc : {Case{countryDatabase(), "DBIP-Country-Lite", countryDatabaseBytes()},
                         Case{asnDatabase(), "DBIP-ASN-Lite (compat=GeoLite2-ASN)", asnDatabaseBytes()}}) {
    const Reader* reader = tc.db.get();
    ASSERT_NE(reader, nullptr) << tc.db.error()->message();
    EXPECT_EQ(reader->metadata().databaseType, tc.type);
    EXPECT_EQ(reader->metadata().recordSize, 24);
    EXPECT_EQ(reader->metadata().ipVersion, 6);
    EXPECT_EQ(reader->metadata().formatMajor, 2);
    EXPECT_GT(reader->metadata().buildEpoch, 1700000000u);
    EXPECT_FALSE(tc.db.error().has_value());
    // A second get returns the same reader, so the database is opened once and kept; the lookup
    // below then shows its answers point into the carried bytes.
    EXPECT_EQ(tc.db.get(), reader);
    // Answers are read from the carried block itself, not from a copy.
    const auto entry = reader->lookup(*parseIp("8.8.8.8"));
    ASSERT_TRUE(entry && *entry);
    const auto text = reader->text(**entry, {"country", "iso_code"});
    const auto org = reader->text(**entry, {"autonomous_system_organization"});
    // The country file has iso_code and the ASN file has the organisation, so whichever path
    // yields text is the one checked; empty means neither did.
    const auto found = text && *text ? **text : (org && *org ? **org : std::string_view());
    ASSERT_FALSE(found.empty());
    const auto* at = reinterpret_cast<const std::uint8_t*>(found.data());
    // A pointer range check: the text view must lie wholly inside the carried block.
    EXPECT_TRUE(at >= tc.bytes.data() && at + found.size() <= tc.bytes.data() + tc.bytes.size());
  }
}

// How many of the whole pages within `bytes` are mapped into this process now.
std::size_t residentPages(std::span<const std::uint8_t> bytes) {
  // Only whole pages are counted: the start is rounded up and the end rounded down to a page. With
  // 4096-byte pages, start 5000 and size 10000, first = (5000 + 4095) / 4096 = 2 and last = 15000
  // / 4096 = 3, so the single page 8192..12287 is checked.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (start + page - 1) / page;
  const std::uintptr_t last = (start + bytes.size()) / page;
  std::vector<std::uint64_t> entries(last > first ? last - first : 0);
  // pagemap holds one 64-bit entry per virtual page, so a page's entry sits at its page number
  // times 8; bit 63 set means the page is present. Failing to open or a short read counts as none
  // resident.
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  const auto size = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
  const bool read = ::pread(fd, entries.data(), static_cast<std::size_t>(size), static_cast<off_t>(first * 8)) == size;
  ::close(fd);
  return read ? static_cast<std::size_t>(
                    std::count_if(entries.begin(), entries.end(), [](std::uint64_t e) { return (e >> 63) != 0; }))
              : 0;
}

// Answers are taken first. Then the release must leave no whole page of either block resident, the
// same answers must come back, and those lookups must fault the pages back in.
TEST(EmbeddedDatabasesTest, ReleasedPagesComeBackWithTheSameContent) {
  std::vector<std::string> addresses = {"8.8.8.8", "1.1.1.1", "2001:4860:4860::8888", "::ffff:9.9.9.9"};
  // A fixed seed gives the same 200 addresses each run; the first octet 1 + n % 222 stays within
  // 1..222.
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    addresses.push_back(fmt::format("{}.{}.{}.{}", 1 + random() % 222, random() % 256, random() % 256, random() % 256));
  }
  const auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& address : addresses) {
      const auto as = LookupAS(address);
      // Country, organisation and number are joined with "|", so one string comparison covers all
      // three lookups.
      out.push_back(Country(address) + "|" + as.Org + "|" + std::to_string(as.ASN));
    }
    return out;
  };
  const auto before = answers();
  for (const auto bytes : {countryDatabaseBytes(), asnDatabaseBytes()}) {
    EXPECT_GT(residentPages(bytes), 0U);
  }
  releaseDatabasePages();
  for (const auto bytes : {countryDatabaseBytes(), asnDatabaseBytes()}) {
    EXPECT_EQ(residentPages(bytes), 0U);
  }
  EXPECT_EQ(answers(), before);
  for (const auto bytes : {countryDatabaseBytes(), asnDatabaseBytes()}) {
    EXPECT_GT(residentPages(bytes), 0U);
  }

  // Released while other threads look up: every answer stays the same.
  std::atomic<bool> stop{false};
  // Each reader thread loops until stop is set and counts any pass whose answers differ from the
  // first ones.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (answers() != before) {
          ++wrong;
        }
      }
    });
  }
  // Fifty releases with yields between them, so that releases fall among the other threads'
  // lookups.
  for (int i = 0; i < 50; ++i) {
    releaseDatabasePages();
    std::this_thread::yield();
  }
  stop = true;
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // After every release the country block still matches the built file byte for byte.
  const auto built = loadBytes(testing::builtCountryPath());
  ASSERT_EQ(countryDatabaseBytes().size(), built.size());
  EXPECT_EQ(std::memcmp(countryDatabaseBytes().data(), built.data(), built.size()), 0);
}

// Answers come only for exact address text. Host names, brackets, surrounding spaces, zone ids,
// short or out-of-range forms, and the private and loopback addresses listed all give empty text
// and number 0. An IPv4-mapped form answers like the plain address.
TEST(LookupTest, AnswersOnlyForAddressTextAsGiven) {
  const std::string us = Country("8.8.8.8");
  EXPECT_EQ(us.size(), 2u);
  EXPECT_EQ(Country("::ffff:8.8.8.8"), us);
  EXPECT_NE(Org("8.8.8.8"), "");
  EXPECT_NE(ASN("8.8.8.8"), 0u);
  EXPECT_EQ(Org("::ffff:8.8.8.8"), Org("8.8.8.8"));
  EXPECT_EQ(Country("2001:4860:4860::8888").size(), 2u);
  for (const char* text : {"example.com", "[2001:db8::1]", "10.1.2.3", "192.168.0.1", "127.0.0.1", "::1",
                           " 8.8.8.8", "8.8.8.8 ", "fe80::1%eth0", "8.8.8", "", "999.1.1.1"}) {
    EXPECT_EQ(Country(text), "") << text;
    EXPECT_EQ(Org(text), "") << text;
    EXPECT_EQ(ASN(text), 0u) << text;
  }
}

TEST(LazyDatabaseTest, OpensOnceUnderConcurrentFirstUse) {
  const auto bytes = loadBytes(testing::builtCountryPath());
  std::atomic<int> opened{0};
  // The loader counts its calls: eight threads calling get at once must run it once and all
  // receive the same reader.
  const LazyDatabase db([&] {
    ++opened;
    return std::span<const std::uint8_t>(bytes);
  });
  std::vector<std::thread> threads;
  std::vector<const Reader*> seen(8);
  std::vector<std::string> answers(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = db.get();
      answers[i] = countryIn(seen[i], "8.8.8.8");
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(opened.load(), 1);
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(seen[i], nullptr);
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(answers[i], Country("8.8.8.8"));
  }
}

TEST(LazyDatabaseTest, RemembersAFailureToOpen) {
  // 4096 copies of one byte carry no metadata marker, so opening fails. The failure is remembered:
  // the second get does not call the loader again, and countryIn on the null reader answers "".
  const std::vector<std::uint8_t> junk(4096, 0x5a);
  int opened = 0;
  const LazyDatabase db([&] {
    ++opened;
    return std::span<const std::uint8_t>(junk);
  });
  EXPECT_EQ(db.get(), nullptr);
  EXPECT_EQ(db.get(), nullptr);
  ASSERT_TRUE(db.error().has_value());
  EXPECT_EQ(db.error()->message(), "no metadata marker");
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(countryIn(db.get(), "8.8.8.8"), "");
}

// ---- The CSV sources --------------------------------------------------------

struct SourceRow {
  Uint128 first = 0;
  Uint128 last = 0;
  bool v4 = false;
  std::string value;  // country code, or "number|organisation"
};

// Splits on commas outside quotes, and a doubled quote inside quotes becomes one quote:
// a,"b,""c""" gives a and b,"c". It starts with one empty field, so an empty line yields one
// field.
std::vector<std::string> csvFields(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back().push_back('"');
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

Uint128 toNumber(const IpAddr& ip) {
  Uint128 value = 0;
  for (int i = 0; i < (ip.v4 ? 4 : 16); ++i) {
    value = (value << 8) | ip.bytes[i];
  }
  return value;
}

// The inverse of toNumber: the lowest byte of the value becomes the last address byte.
std::string toText(Uint128 value, bool v4) {
  std::uint8_t bytes[16];
  const int n = v4 ? 4 : 16;
  for (int i = n - 1; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  char text[INET6_ADDRSTRLEN];
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
  return text;
}

// A row is first address, last address, value. A fourth field, as in the ASN sources, is appended
// as "number|organisation", the same form the ASN test's answer builds. Rows whose addresses do
// not parse are reported and skipped.
std::vector<SourceRow> readSource(const std::filesystem::path& path) {
  std::vector<SourceRow> rows;
  const auto content = readFile(path);
  EXPECT_TRUE(content.has_value()) << path;
  if (!content) {
    return rows;
  }
  for (auto line : split(*content, '\n')) {
    if (line.empty()) {
      continue;
    }
    const auto fields = csvFields(line);
    const auto first = parseIp(fields[0]);
    const auto last = parseIp(fields[1]);
    EXPECT_TRUE(first && last) << line;
    if (!first || !last) {
      continue;
    }
    SourceRow row{toNumber(*first), toNumber(*last), first->v4, fields[2]};
    if (fields.size() == 4) {
      row.value += "|" + fields[3];
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// For the first, last and middle address of every listed range: the value
// of the last row that lists the address (later rows win where ranges
// overlap; the rows are ordered by their first address).
template <class Answer>
void checkEveryRange(const std::vector<std::filesystem::path>& sources, Answer answer) {
  ASSERT_FALSE(sources.empty());
  for (const auto& path : sources) {
    const auto rows = readSource(path);
    // More than 1000 rows keeps an empty or cut-short source from passing unnoticed.
    ASSERT_GT(rows.size(), 1000u) << path;
    int mismatches = 0;
    // At most 10 mismatches are reported per file before moving on.
    for (std::size_t i = 0; i < rows.size() && mismatches < 10; ++i) {
      const auto& row = rows[i];
      // For a row from 10 to 20 the probes are 10, 20 and 10 + (20 - 10) / 2 = 15.
      for (const Uint128 probe : {row.first, row.last, row.first + (row.last - row.first) / 2}) {
        std::size_t owner = i;
        // Because rows are ordered by their first address, the scan stops at the first later row
        // that starts past the probe. Any later row covering the probe takes it over.
        for (std::size_t j = i + 1; j < rows.size() && rows[j].first <= probe; ++j) {
          if (probe <= rows[j].last) {
            owner = j;
          }
        }
        const std::string text = toText(probe, row.v4);
        const std::string got = answer(text);
        if (got != rows[owner].value) {
          ADD_FAILURE() << path.filename() << ": " << text << " gives " << quote(got) << ", listed "
                        << quote(rows[owner].value);
          ++mismatches;
        }
      }
    }
  }
}

TEST(SourceRangesTest, CountryOfEveryListedRange) {
  checkEveryRange(testing::countrySources(), [](const std::string& ip) { return Country(ip); });
}

TEST(SourceRangesTest, AsnAndOrgOfEveryListedRange) {
  checkEveryRange(testing::asnSources(),
                  [](const std::string& ip) { return std::to_string(ASN(ip)) + "|" + Org(ip); });
}

// ---- libmaxminddb on the same files -----------------------------------------

class MaxmindPeer {
 public:
  // Opened as a memory map; opened_ keeps the destructor from closing a database that never
  // opened.
  explicit MaxmindPeer(const std::filesystem::path& path) {
    opened_ = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db_) == MMDB_SUCCESS;
  }
  ~MaxmindPeer() {
    if (opened_) {
      MMDB_close(&db_);
    }
  }
  MaxmindPeer(const MaxmindPeer&) = delete;
  MaxmindPeer& operator=(const MaxmindPeer&) = delete;

  [[nodiscard]] bool opened() const { return opened_; }

  // Found or not, the network length, and the named text and number fields.
  struct Answer {
    bool found = false;
    int prefixLength = 0;
    std::string text;
    std::uint64_t number = 0;
  };

  // Builds a socket address from the first 4 bytes for IPv4 or all 16 for IPv6. The path array has
  // four slots and must end in a null pointer, so textPath can hold at most three keys. The number
  // is taken only when it is stored as a 32-bit unsigned value.
  Answer lookup(const IpAddr& ip, std::initializer_list<const char*> textPath, const char* numberKey) {
    sockaddr_storage storage{};
    if (ip.v4) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      std::memcpy(&in6->sin6_addr, ip.bytes.data(), 16);
    }
    int error = 0;
    MMDB_lookup_result_s result = MMDB_lookup_sockaddr(&db_, reinterpret_cast<sockaddr*>(&storage), &error);
    Answer out;
    if (error != MMDB_SUCCESS || !result.found_entry) {
      return out;
    }
    out.found = true;
    out.prefixLength = result.netmask;
    const char* path[4] = {};
    std::size_t n = 0;
    for (const char* key : textPath) {
      path[n++] = key;
    }
    MMDB_entry_data_s data{};
    if (MMDB_aget_value(&result.entry, &data, path) == MMDB_SUCCESS && data.has_data &&
        data.type == MMDB_DATA_TYPE_UTF8_STRING) {
      out.text.assign(data.utf8_string, data.data_size);
    }
    if (numberKey != nullptr && MMDB_get_value(&result.entry, &data, numberKey, nullptr) == MMDB_SUCCESS &&
        data.has_data && data.type == MMDB_DATA_TYPE_UINT32) {
      out.number = data.uint32;
    }
    return out;
  }

 private:
  MMDB_s db_{};
  bool opened_ = false;
};

// Random addresses: IPv4, IPv6 where the data is (2000::/3), IPv4-mapped
// IPv6 and IPv6 anywhere.
std::vector<IpAddr> randomAddresses(std::size_t count, std::uint64_t seed) {
  // The kind follows i % 4. 0 is IPv4 with the unused bytes zeroed. 1 forces the first byte into
  // 0x20..0x2f, inside 2000::/3. 2 forms ::ffff: plus four random bytes. 3 leaves all 16 bytes
  // random.
  std::mt19937_64 random(seed);
  std::vector<IpAddr> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    IpAddr ip;
    for (auto& byte : ip.bytes) {
      byte = static_cast<std::uint8_t>(random());
    }
    switch (i % 4) {
      case 0:
        ip.v4 = true;
        std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
        break;
      case 1: ip.bytes[0] = static_cast<std::uint8_t>(0x20 | (ip.bytes[0] & 0x0f)); break;
      case 2:
        std::fill(ip.bytes.begin(), ip.bytes.begin() + 10, 0);
        ip.bytes[10] = ip.bytes[11] = 0xff;
        break;
      default: break;
    }
    out.push_back(ip);
  }
  return out;
}

std::string textOf(const IpAddr& ip) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), text, sizeof text);
  return text;
}

TEST(DifferentialTest, CountryAgreesWithLibmaxminddb) {
  MaxmindPeer peer(testing::builtCountryPath());
  ASSERT_TRUE(peer.opened());
  const Reader* reader = countryDatabase().get();
  ASSERT_NE(reader, nullptr);
  int found = 0;
  // 200000 addresses from seed 1. Our lookup must never fail, must find exactly when libmaxminddb
  // finds, and must report the same prefix length. Country on the text form must equal its
  // iso_code, which is empty when nothing is found.
  for (const auto& ip : randomAddresses(200000, 1)) {
    const auto theirs = peer.lookup(ip, {"country", "iso_code"}, nullptr);
    const auto ours = reader->lookup(ip);
    ASSERT_TRUE(ours.has_value()) << textOf(ip);
    ASSERT_EQ(ours->has_value(), theirs.found) << textOf(ip);
    if (theirs.found) {
      ++found;
      EXPECT_EQ((*ours)->prefixLength, theirs.prefixLength) << textOf(ip);
    }
    ASSERT_EQ(Country(textOf(ip)), theirs.text) << textOf(ip);
  }
  // More than 100000 hits means at least half the probes reached data, so the comparison covers
  // real records.
  EXPECT_GT(found, 100000);
}

TEST(DifferentialTest, OrgAndAsnAgreeWithLibmaxminddb) {
  MaxmindPeer peer(testing::builtAsnPath());
  ASSERT_TRUE(peer.opened());
  const Reader* reader = asnDatabase().get();
  ASSERT_NE(reader, nullptr);
  int found = 0;
  for (const auto& ip : randomAddresses(200000, 2)) {
    const auto theirs = peer.lookup(ip, {"autonomous_system_organization"}, "autonomous_system_number");
    const auto ours = reader->lookup(ip);
    ASSERT_TRUE(ours.has_value()) << textOf(ip);
    ASSERT_EQ(ours->has_value(), theirs.found) << textOf(ip);
    if (theirs.found) {
      ++found;
      EXPECT_EQ((*ours)->prefixLength, theirs.prefixLength) << textOf(ip);
    }
    const std::string text = textOf(ip);
    ASSERT_EQ(Org(text), theirs.text) << text;
    ASSERT_EQ(ASN(text), theirs.number) << text;
    // The combined lookup must agree with the two separate answers and with libmaxminddb.
    ASSERT_EQ(LookupAS(text), (ASInfo{theirs.text, static_cast<std::uint32_t>(theirs.number)})) << text;
  }
  EXPECT_GT(found, 50000);
}

}  // namespace
}  // namespace bw::geo
