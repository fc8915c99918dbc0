// The reader against the MaxMind DB format's own test corpus: the lookups and
// metadata mmdblookup reports for it, the JSON sources the test databases
// were generated from, and the databases that are broken on purpose.

#include "geo/mmdb.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "geo/geo.h"
#include "mmdb_support.h"

namespace bw::geo {
namespace {

namespace fs = std::filesystem;
using testing::corpusDir;
using testing::describe;
using testing::loadBytes;

// Drops the first line as a header and skips blank lines. A missing file yields no rows rather
// than an error.
std::vector<std::vector<std::string>> readTsv(const fs::path& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) {
      continue;
    }
    std::vector<std::string> row;
    for (const auto field : split(line, '\t')) {
      row.emplace_back(field);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// One opened corpus file; the bytes stay alive with the reader.
struct Opened {
  // openFile returns Opened through unique_ptr, so storing it in a map never moves the vector the
  // reader was opened over.
  std::vector<std::uint8_t> bytes;
  // Starts out as a failure, so an Opened that was never opened reports an error rather than a
  // reader.
  Result<Reader> reader = fail("not opened");
};

std::unique_ptr<Opened> openFile(const fs::path& path) {
  auto opened = std::make_unique<Opened>();
  opened->bytes = loadBytes(path);
  // The reader is opened over the member vector after it has been filled, not over a temporary.
  opened->reader = Reader::open(opened->bytes);
  return opened;
}

// Follows mmdblookup's path words (map keys, array indexes) through a value.
const Value* follow(const Value& root, const std::vector<std::string_view>& path) {
  // A map step looks up the word as a key, and an array step parses it as a decimal index. A word
  // that is not a number leaves the index at zero. A miss, or a scalar reached before the path
  // ends, returns nullptr. An empty path returns the root itself.
  const Value* at = &root;
  for (const auto word : path) {
    if (at->type == DataType::Map) {
      at = at->find(word);
    } else if (at->type == DataType::Array) {
      std::size_t index = 0;
      std::from_chars(word.data(), word.data() + word.size(), index);
      at = index < at->array.size() ? &at->array[index] : nullptr;
    } else {
      return nullptr;
    }
    if (at == nullptr) {
      return nullptr;
    }
  }
  return at;
}

class CorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(corpusDir())) {
      GTEST_SKIP() << "no test corpus at " << corpusDir();
    }
  }
};

TEST_F(CorpusTest, LookupsAnswerWhatMmdblookupReports) {
  // Many rows share a database, so each file is opened once and cached by name.
  std::map<std::string, std::unique_ptr<Opened>> files;
  int checked = 0;
  for (const auto& row : readTsv(corpusDir() / "verified-lookups.tsv")) {
    ASSERT_EQ(row.size(), 5u);
    // The columns are: file, address, path words separated by spaces ('-' for the root), expected
    // prefix length, and the described value or NOT_FOUND.
    const auto& [file, ipText, pathText, prefixText, expected] = std::tie(row[0], row[1], row[2], row[3], row[4]);
    SCOPED_TRACE(file + " " + ipText + " " + pathText);
    auto& opened = files[file];
    if (!opened) {
      opened = openFile(corpusDir() / "test-data" / file);
    }
    ASSERT_TRUE(opened->reader.has_value()) << opened->reader.error().message();
    const auto ip = parseIp(ipText);
    ASSERT_TRUE(ip.has_value());
    const auto entry = opened->reader->lookup(*ip);
    ASSERT_TRUE(entry.has_value()) << entry.error().message();
    std::vector<std::string_view> path;
    if (pathText != "-") {
      path = split(pathText, ' ');
    }
    // NOT_FOUND covers two cases: the address has no record, or the record exists but the path
    // leads nowhere. Only the second case checks the prefix length.
    if (expected == "NOT_FOUND" && !entry->has_value()) {
      ++checked;
      continue;
    }
    ASSERT_TRUE(entry->has_value());
    EXPECT_EQ(std::to_string((*entry)->prefixLength), prefixText);
    const auto record = opened->reader->decode(**entry);
    ASSERT_TRUE(record.has_value()) << record.error().message();
    const Value* value = follow(*record, path);
    if (expected == "NOT_FOUND") {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(describe(*value), expected);
    }
    ++checked;
  }
  // A floor on the number of checked rows, so a missing or truncated table fails instead of
  // passing with nothing checked.
  EXPECT_GT(checked, 60);
}

TEST_F(CorpusTest, MetadataMatchesMmdblookup) {
  for (const auto& row : readTsv(corpusDir() / "verified-metadata.tsv")) {
    SCOPED_TRACE(row[0]);
    const auto opened = openFile(corpusDir() / "test-data" / row[0]);
    // OPEN_FAILS rows carry fewer columns, which is why the seven-column check comes only after
    // them.
    if (row[1] == "OPEN_FAILS") {
      EXPECT_FALSE(opened->reader.has_value());
      continue;
    }
    ASSERT_EQ(row.size(), 7u);
    ASSERT_TRUE(opened->reader.has_value()) << opened->reader.error().message();
    const auto& meta = opened->reader->metadata();
    EXPECT_EQ(std::to_string(meta.nodeCount), row[1]);
    EXPECT_EQ(std::to_string(meta.recordSize), row[2]);
    EXPECT_EQ(std::to_string(meta.ipVersion), row[3]);
    // The version is compared as "major.minor" text, for example "2.0".
    EXPECT_EQ(fmt::format("{}.{}", meta.formatMajor, meta.formatMinor), row[4]);
    EXPECT_EQ(std::to_string(meta.buildEpoch), row[5]);
    EXPECT_EQ(meta.databaseType, row[6]);
  }
}

TEST_F(CorpusTest, MetadataReadThroughPointersAndDescriptions) {
  const auto opened = openFile(corpusDir() / "test-data" / "MaxMind-DB-test-metadata-pointers.mmdb");
  ASSERT_TRUE(opened->reader.has_value()) << opened->reader.error().message();
  const auto& meta = opened->reader->metadata();
  EXPECT_EQ(meta.databaseType, "Lots of pointers in metadata");
  EXPECT_FALSE(meta.languages.empty());
  EXPECT_FALSE(meta.description.empty());
}

// The test databases hold exactly the records of the JSON they were built
// from: each listed network's first address finds the record of the last
// listed network that contains it (a later network replaces an earlier one).
TEST_F(CorpusTest, TestDatabasesHoldTheirSourceRecords) {
  int files = 0;
  // Each JSON source with a matching .mmdb in test-data is checked. Sources without one are
  // skipped.
  for (const auto& source : fs::directory_iterator(corpusDir() / "source-data")) {
    const auto mmdb = corpusDir() / "test-data" / (source.path().stem().string() + ".mmdb");
    if (!fs::exists(mmdb)) {
      continue;
    }
    SCOPED_TRACE(mmdb.filename().string());
    std::ifstream in(source.path());
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto document = json::parse(content);
    ASSERT_TRUE(document.has_value());
    struct Network {
      IpPrefix prefix;
      nlohmann::json record;
    };
    std::vector<Network> networks;
    // The source is an array of objects, each mapping prefix text to a record.
    for (const auto& item : *document) {
      for (const auto& [key, record] : item.items()) {
        auto prefix = parsePrefix(key);
        ASSERT_TRUE(prefix.has_value()) << key;
        networks.push_back({*prefix, record});
      }
    }
    const auto opened = openFile(mmdb);
    ASSERT_TRUE(opened->reader.has_value()) << opened->reader.error().message();
    for (const auto& network : networks) {
      const Network* best = nullptr;
      // Every network contains its own first address, so best is never null. Scanning the whole
      // list keeps the last containing network, which is how a later entry overrides an earlier
      // one.
      for (const auto& other : networks) {
        if (other.prefix.contains(network.prefix.addr)) {
          best = &other;
        }
      }
      ASSERT_NE(best, nullptr);
      const auto entry = opened->reader->lookup(network.prefix.addr);
      ASSERT_TRUE(entry.has_value() && entry->has_value()) << "no record at the start of a listed network";
      const auto record = opened->reader->decode(**entry);
      ASSERT_TRUE(record.has_value()) << record.error().message();
      EXPECT_EQ(testing::toJson(*record), best->record);
    }
    ++files;
  }
  // At least ten source files must have been compared.
  EXPECT_GE(files, 10);
}

TEST_F(CorpusTest, CountryAndAsnLookupsOnTheTestDatabases) {
  const auto country = openFile(corpusDir() / "test-data" / "GeoIP2-Country-Test.mmdb");
  const auto asn = openFile(corpusDir() / "test-data" / "GeoLite2-ASN-Test.mmdb");
  ASSERT_TRUE(country->reader.has_value());
  ASSERT_TRUE(asn->reader.has_value());
  const Reader* c = &*country->reader;
  const Reader* a = &*asn->reader;
  struct Case {
    const char* ip;
    const char* country;
  };
  for (const Case& tc : std::initializer_list<Case>{{"81.2.69.160", "GB"},
                                                    {"2.125.160.216", "GB"},
                                                    {"216.160.83.56", "US"},
                                                    {"2001:218::1", "JP"},
                                                    {"::ffff:81.2.69.160", "GB"},
                                                    {"10.0.0.1", ""},
                                                    {"[2001:218::1]", ""},
                                                    {"example.com", ""},
                                                    {" 81.2.69.160", ""},
                                                    {"", ""}}) {
    EXPECT_EQ(countryIn(c, tc.ip), tc.country) << tc.ip;
  }
  EXPECT_EQ(asnIn(a, "1.128.0.0"), 1221u);
  EXPECT_EQ(orgIn(a, "1.128.0.0"), "Telstra Pty Ltd");
  EXPECT_EQ(orgIn(a, "12.81.92.5"), "AT&T Services");
  EXPECT_EQ(asnIn(a, "216.160.83.56"), 209u);
  EXPECT_EQ(orgIn(a, "216.160.83.56"), "");  // the record has no organisation
  EXPECT_EQ(asnIn(a, "2600:6000::1"), 237u);
  EXPECT_EQ(orgIn(a, "2001:1700::1"), "Sunrise Communications AG");
  EXPECT_EQ(asnIn(a, "10.0.0.1"), 0u);
  // A database of another layout answers nothing, without failing.
  EXPECT_EQ(countryIn(a, "1.128.0.0"), "");
  // The country database has no ASN field, so it answers zero. A null reader answers empty.
  EXPECT_EQ(asnIn(c, "81.2.69.160"), 0u);
  EXPECT_EQ(countryIn(nullptr, "81.2.69.160"), "");
}

// The broken-pointers database may or may not reach a record for this address, so decoding is
// checked only when one is found. The broken-double database must find its record and then refuse
// to decode it.
TEST_F(CorpusTest, BrokenRecordsAreErrors) {
  const auto pointers = openFile(corpusDir() / "test-data" / "MaxMind-DB-test-broken-pointers-24.mmdb");
  ASSERT_TRUE(pointers->reader.has_value());
  const auto entry = pointers->reader->lookup(*parseIp("1.1.1.16"));
  if (entry && *entry) {
    EXPECT_FALSE(pointers->reader->decode(**entry).has_value());
  }
  const auto dbl = openFile(corpusDir() / "test-data" / "GeoIP2-City-Test-Broken-Double-Format.mmdb");
  ASSERT_TRUE(dbl->reader.has_value());
  const auto city = dbl->reader->lookup(*parseIp("2.125.160.216"));
  ASSERT_TRUE(city && *city);
  EXPECT_FALSE(dbl->reader->decode(**city).has_value());
}

// Addresses that reach every part of a small test database.
std::vector<IpAddr> probeAddresses() {
  // The fixed addresses cover both ends of each family and the 1.1.1.x area. They are followed by
  // 2000 seeded random addresses that alternate IPv4 and IPv6. IPv4 addresses zero every byte
  // after the fourth. Every fourth address, always an IPv4 one, starts with 1.
  std::vector<IpAddr> out;
  for (const char* text : {"1.1.1.1", "1.1.1.16", "1.1.1.32", "0.0.0.0", "255.255.255.255", "::", "::1",
                           "::ffff:1.1.1.1", "2001::1", "::1:ffff:ffff", "::2:0:58", "81.2.69.160",
                           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}) {
    out.push_back(*parseIp(text));
  }
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    IpAddr ip;
    ip.v4 = i % 2 == 0;
    for (auto& byte : ip.bytes) {
      byte = static_cast<std::uint8_t>(random());
    }
    if (ip.v4) {
      std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
      ip.bytes[0] = i % 4 == 0 ? 1 : ip.bytes[0];
    }
    out.push_back(ip);
  }
  return out;
}

// Every damaged database either fails to open or answers each lookup with a
// record, nothing or an error; the public lookups answer empty. Run under
// the address sanitizer, this also shows no read leaves the bytes.
TEST_F(CorpusTest, DamagedDatabasesNeverCrash) {
  std::vector<fs::path> damaged;
  // Collects every .mmdb under bad-data at any depth, then adds four broken files from test-data.
  for (const auto& item : fs::recursive_directory_iterator(corpusDir() / "bad-data")) {
    if (item.path().extension() == ".mmdb") {
      damaged.push_back(item.path());
    }
  }
  for (const char* name : {"MaxMind-DB-test-broken-pointers-24.mmdb", "MaxMind-DB-test-broken-search-tree-24.mmdb",
                           "GeoIP2-City-Test-Broken-Double-Format.mmdb",
                           "GeoIP2-City-Test-Invalid-Node-Count.mmdb"}) {
    damaged.push_back(corpusDir() / "test-data" / name);
  }
  // Guards against a missing or emptied bad-data tree, which would otherwise pass with nothing
  // tested.
  ASSERT_GE(damaged.size(), 25u);
  const auto probes = probeAddresses();
  for (const auto& path : damaged) {
    SCOPED_TRACE(path.filename().string());
    // An exact-size heap copy, so that a read past the end is caught.
    const auto bytes = loadBytes(path);
    const auto reader = Reader::open(bytes);
    // Failing to open is an accepted outcome; only a database that opens has to get through the
    // lookups.
    if (!reader) {
      continue;
    }
    for (const auto& ip : probes) {
      const auto entry = reader->lookup(ip);
      // Lookup errors and misses are both accepted. Only a found record is decoded and queried,
      // and the results are discarded.
      if (!entry || !*entry) {
        continue;
      }
      (void)reader->decode(**entry);
      (void)reader->text(**entry, {"country", "iso_code"});
      (void)reader->unsignedInt(**entry, {"autonomous_system_number"});
    }
    // The public helpers are run on IPv4 and IPv6 text; only the absence of a crash is tested.
    for (const char* text : {"1.1.1.1", "1.1.1.16", "::1.1.1.1", "2001::1"}) {
      (void)countryIn(&*reader, text);
      (void)orgIn(&*reader, text);
      (void)asnIn(&*reader, text);
    }
  }
}

// Randomly damaged copies of valid databases: whatever the damage, the
// reader answers or reports an error.
TEST_F(CorpusTest, RandomlyDamagedCopiesNeverCrash) {
  std::mt19937_64 random(11);
  const auto probes = probeAddresses();
  for (const char* name : {"MaxMind-DB-test-decoder.mmdb", "GeoLite2-ASN-Test.mmdb", "MaxMind-DB-test-mixed-28.mmdb",
                           "MaxMind-DB-test-metadata-pointers.mmdb"}) {
    const auto original = loadBytes(corpusDir() / "test-data" / name);
    ASSERT_FALSE(original.empty()) << name;
    for (int round = 0; round < 150; ++round) {
      // Each round starts from an intact copy, so damage never builds up across rounds.
      auto bytes = original;
      // One to eight random bytes are overwritten, possibly with their old value.
      const int flips = 1 + static_cast<int>(random() % 8);
      for (int i = 0; i < flips; ++i) {
        bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
      }
      const auto reader = Reader::open(bytes);
      if (!reader) {
        continue;
      }
      // Uses every seventh probe, 288 of the 2013 addresses, to keep the 600 damaged copies quick.
      for (std::size_t i = 0; i < probes.size(); i += 7) {
        const auto entry = reader->lookup(probes[i]);
        if (entry && *entry) {
          (void)reader->decode(**entry);
          (void)reader->text(**entry, {"country", "iso_code"});
          (void)reader->unsignedInt(**entry, {"autonomous_system_number"});
        }
      }
    }
  }
}

TEST_F(CorpusTest, SpecificDamageIsDetected) {
  struct Case {
    const char* file;
    bool opens;
  };
  // The uint64-max epoch is an extreme but valid value, so it must open. The other three files
  // must be refused at open.
  for (const Case& tc : std::initializer_list<Case>{
           {"bad-data/maxminddb-golang/metadata-is-an-uint128.mmdb", false},
           {"bad-data/libmaxminddb/libmaxminddb-metadata-marker-only.mmdb", false},
           {"test-data/GeoIP2-City-Test-Invalid-Node-Count.mmdb", false},
           {"bad-data/libmaxminddb/libmaxminddb-uint64-max-epoch.mmdb", true},
       }) {
    const auto bytes = loadBytes(corpusDir() / tc.file);
    EXPECT_EQ(Reader::open(bytes).has_value(), tc.opens) << tc.file;
  }
  // If the cyclic database opens at all, every record it reaches must be reported as a decode
  // error.
  const auto cyclic = openFile(corpusDir() / "bad-data/maxminddb-golang/cyclic-data-structure.mmdb");
  if (cyclic->reader) {
    for (const auto& ip : probeAddresses()) {
      const auto entry = cyclic->reader->lookup(ip);
      if (entry && *entry) {
        EXPECT_FALSE(cyclic->reader->decode(**entry).has_value());
      }
    }
  }
}

// Empty input, short text, a large all-zero buffer and two short byte strings must all be refused.
TEST(ReaderTest, RejectsBytesThatAreNoDatabase) {
  for (const std::string& text : {std::string(), std::string("hello"), std::string(200000, '\0'),
                                  std::string("\xab\xcd\xefMaxMind.com"),
                                  std::string("\xab\xcd\xefMaxMind.com\xe0", 15)}) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_FALSE(Reader::open(bytes).has_value());
  }
}

}  // namespace
}  // namespace bw::geo
