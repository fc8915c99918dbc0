// bw-mmdb-build: turns the CSV range lists of the IP data packages into the
// MaxMind DB files carried in the agent.
//
//   bw-mmdb-build country|asn --out FILE --source-version VERSION CSV...
//
// country: rows "first,last,CC" become {"country": {"iso_code": "CC"}}.
// asn:     rows "first,last,number,organisation" become
//          {"autonomous_system_number": number,
//           "autonomous_system_organization": organisation}.
// Rows are applied in order; where ranges overlap the later row wins.

#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/files.h"
#include "core/text.h"
#include "mmdb_writer.h"

namespace {

using bw::Result;
using bw::mmdb::Uint128;

// Chooses how many CSV fields a row needs and which record it writes.
enum class Kind { Country, Asn };

struct Options {
  Kind kind = Kind::Country;
  std::string out;
  std::string sourceVersion;
  std::vector<std::string> inputs;
};

// Reads argv[1] as the kind, then walks the rest. "--out" and "--source-version" take the next
// argument, and a repeat overwrites the earlier value. Any other "--" word is an error. Everything
// else is an input file, kept in the order given, which is the order rows are applied.
Result<Options> parseArgs(int argc, char** argv) {
  Options options;
  if (argc < 2) {
    return bw::fail("usage: bw-mmdb-build country|asn --out FILE --source-version VERSION CSV...");
  }
  const std::string_view kind = argv[1];
  if (kind == "country") {
    options.kind = Kind::Country;
  } else if (kind == "asn") {
    options.kind = Kind::Asn;
  } else {
    return bw::failf("unknown database kind {}", bw::quote(kind));
  }
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A value-taking option with nothing after it falls through to the unknown-option error.
    if ((arg == "--out" || arg == "--source-version") && i + 1 < argc) {
      (arg == "--out" ? options.out : options.sourceVersion) = argv[++i];
    } else if (arg.starts_with("--")) {
      return bw::failf("unknown option {}", arg);
    } else {
      options.inputs.emplace_back(arg);
    }
  }
  // An empty source version is allowed; it makes the build time 0 and leaves the description
  // ending in an empty version.
  if (options.out.empty() || options.inputs.empty()) {
    return bw::fail("--out and at least one CSV file are required");
  }
  return options;
}

// The fields of one CSV line; fields may be quoted, with "" for a quote.
Result<std::vector<std::string>> splitCsv(std::string_view line) {
  // Starts with one empty field so each comma opens the next; "a,,b" gives three fields, the
  // middle one empty. Quotes may open mid-field and are dropped, so "x ""y""",z gives x "y" and z.
  // No spaces are trimmed.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"') {
        fields.back().push_back(c);
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        fields.back().push_back('"');
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  if (quoted) {
    return bw::fail("unterminated quote");
  }
  return fields;
}

struct Address {
  Uint128 value = 0;
  bool v4 = false;
};

Result<Address> parseAddress(const std::string& text) {
  Address out;
  std::uint8_t bytes[16] = {};
  out.v4 = text.find(':') == std::string::npos;
  if (inet_pton(out.v4 ? AF_INET : AF_INET6, text.c_str(), bytes) != 1) {
    return bw::failf("bad address {}", bw::quote(text));
  }
  for (int i = 0; i < (out.v4 ? 4 : 16); ++i) {
    out.value = (out.value << 8) | bytes[i];
  }
  return out;
}

// Steps through the text one decoded character at a time; a negative code point marks a bad
// sequence. Empty text counts as valid.
bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = bw::decodeUtf8(text.substr(i));
    if (c.codePoint < 0) {
      return false;
    }
    i += c.length;
  }
  return true;
}

// The build time recorded in the database: the date in the package version
// (its last part, YYYYMMDDHH), so that the same input gives the same file.
std::uint64_t epochOf(std::string_view version) {
  // Without a dot, the whole version is the stamp. A stamp that is not exactly ten digits yields 0
  // rather than an error.
  const auto dot = version.rfind('.');
  const auto stamp = version.substr(dot == std::string_view::npos ? 0 : dot + 1);
  if (stamp.size() != 10 || stamp.find_first_not_of("0123456789") != std::string_view::npos) {
    return 0;
  }
  const auto number = [&](std::size_t at, std::size_t n) {
    int value = 0;
    std::from_chars(stamp.data() + at, stamp.data() + at + n, value);
    return value;
  };
  // timegm reads the fields as UTC, so the result does not depend on the build machine's time
  // zone; minutes and seconds stay 0.
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(4, 2) - 1;
  tm.tm_mday = number(6, 2);
  tm.tm_hour = number(8, 2);
  const std::time_t t = timegm(&tm);
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

// One builder serves a run. addRow writes each distinct record once into the data section and
// hands its offset to the tree; finish then produces the whole file from both.
class Builder {
 public:
  explicit Builder(Kind kind) : kind_(kind) {}

  // Checks the field count, parses both ends and requires them to be the same family before any
  // record is written.
  Result<void> addRow(const std::vector<std::string>& fields) {
    const std::size_t want = kind_ == Kind::Country ? 3 : 4;
    if (fields.size() != want) {
      return bw::failf("{} fields, want {}", fields.size(), want);
    }
    auto first = parseAddress(fields[0]);
    auto last = parseAddress(fields[1]);
    if (!first || !last) {
      // Reports whichever address failed first.
      return std::unexpected(!first ? first.error() : last.error());
    }
    if (first->v4 != last->v4) {
      return bw::fail("range mixes IPv4 and IPv6");
    }
    // The record is written before the range is inserted, so its offset is final when the tree
    // stores it.
    auto offset = kind_ == Kind::Country ? countryRecord(fields[2]) : asnRecord(fields[2], fields[3]);
    if (!offset) {
      return std::unexpected(offset.error());
    }
    ++rows_;
    return tree_.insertRange(first->value, last->value, first->v4, *offset);
  }

  // Takes the build time from the version stamp, so the same CSVs and version give identical
  // bytes.
  Result<std::string> finish(const std::string& sourceVersion) {
    bw::mmdb::DatabaseInfo info;
    info.buildEpoch = epochOf(sourceVersion);
    if (kind_ == Kind::Country) {
      info.databaseType = "DBIP-Country-Lite";
      info.description = fmt::format(
          "IP to Country Lite by DB-IP (https://db-ip.com), CC BY 4.0; ranges from @ip-location-db/dbip-country {}",
          sourceVersion);
    } else {
      info.databaseType = "DBIP-ASN-Lite (compat=GeoLite2-ASN)";
      info.description = fmt::format(
          "IP to ASN Lite by DB-IP (https://db-ip.com) merged with RouteViews and NRO data, CC BY 4.0; ranges from "
          "@ip-location-db/asn {}",
          sourceVersion);
    }
    return tree_.finish(data_.bytes(), info);
  }

  // Counts rows that passed field, address and record checks.
  [[nodiscard]] std::size_t rows() const { return rows_; }
  [[nodiscard]] std::size_t records() const { return records_.size(); }
  // Stays 0 until finish has numbered the nodes.
  [[nodiscard]] std::size_t nodes() const { return tree_.nodeCount(); }

 private:
  // records_ maps each code to the offset where its map was first written. try_emplace takes the
  // current end of the data section before anything is appended. The first "DE" row writes
  // {"country":{"iso_code":"DE"}} there, and later "DE" rows reuse that offset.
  Result<std::uint32_t> countryRecord(const std::string& code) {
    if (code.empty() || !validUtf8(code)) {
      return bw::failf("bad country code {}", bw::quote(code));
    }
    const auto [it, fresh] = records_.try_emplace(code, data_.offset());
    if (fresh) {
      data_.map(1);
      data_.text("country");
      data_.map(1);
      data_.text("iso_code");
      data_.text(code);
    }
    return it->second;
  }

  // The number must be all digits and fit 32 bits; a sign, trailing text or a value above
  // 4294967295 fails.
  Result<std::uint32_t> asnRecord(const std::string& numberText, const std::string& org) {
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(numberText.data(), numberText.data() + numberText.size(), number);
    if (numberText.empty() || ec != std::errc() || end != numberText.data() + numberText.size()) {
      return bw::failf("bad AS number {}", bw::quote(numberText));
    }
    if (!validUtf8(org)) {
      return bw::failf("organisation {} is not UTF-8", bw::quote(org));
    }
    // The newline keeps number and organisation apart in the key, since the number holds only
    // digits.
    const auto [it, fresh] = records_.try_emplace(numberText + '\n' + org, data_.offset());
    if (fresh) {
      // An empty organisation leaves that key out, so the map has one pair instead of two.
      data_.map(org.empty() ? 1 : 2);
      data_.text("autonomous_system_number");
      data_.uint32(number);
      if (!org.empty()) {
        data_.text("autonomous_system_organization");
        data_.text(org);
      }
    }
    return it->second;
  }

  Kind kind_;
  bw::mmdb::DataWriter data_;
  bw::mmdb::TreeWriter tree_;
  std::unordered_map<std::string, std::uint32_t> records_;
  std::size_t rows_ = 0;
};

// Reads each file whole and applies files in order. Line numbers are 1-based and count blank
// lines, so an error names "file:line" as an editor shows it.
Result<void> run(const Options& options) {
  const auto started = std::chrono::steady_clock::now();
  Builder builder(options.kind);
  for (const auto& input : options.inputs) {
    auto content = bw::readFile(input);
    if (!content) {
      return bw::wrap(input, content.error());
    }
    std::size_t lineNumber = 0;
    for (auto line : bw::split(*content, '\n')) {
      ++lineNumber;
      // Strips the carriage return of CRLF files before the blank-line check, so a "\r" alone
      // counts as blank.
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      if (line.empty()) {
        continue;
      }
      auto fields = splitCsv(line);
      // Turns a split error into the same Result<void>, so both kinds of failure get the file:line
      // prefix.
      auto added = fields ? builder.addRow(*fields) : Result<void>(std::unexpected(fields.error()));
      if (!added) {
        return bw::wrap(fmt::format("{}:{}", input, lineNumber), added.error());
      }
    }
  }
  auto file = builder.finish(options.sourceVersion);
  if (!file) {
    return std::unexpected(file.error());
  }
  // A build output: written to a temporary name and renamed, without the
  // cost of forcing it to disk.
  const std::string temporary = options.out + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(file->data(), static_cast<std::streamsize>(file->size()));
    // flush also reports a failed write, since the stream's error state persists.
    if (!out.flush()) {
      return bw::failf("write {}", temporary);
    }
  }
  // rename replaces an existing output in one step, so a reader sees either the old file or the
  // whole new one.
  if (std::rename(temporary.c_str(), options.out.c_str()) != 0) {
    return bw::failf("rename {}: {}", temporary, bw::errnoText(errno));
  }
  // The summary is printed only after the file is in place.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  fmt::print("bw-mmdb-build: {}: {} rows, {} records, {} nodes, {} bytes in {:.2f} s\n", options.out,
             builder.rows(), builder.records(), builder.nodes(), file->size(), took.count());
  return {};
}

}  // namespace

// Returns 1 with the message on stderr for a usage, input or write error, and 0 once the file is
// written.
int main(int argc, char** argv) {
  auto options = parseArgs(argc, argv);
  auto result = options ? run(*options) : Result<void>(std::unexpected(options.error()));
  if (!result) {
    fmt::print(stderr, "bw-mmdb-build: {}\n", result.error().message());
    return 1;
  }
  return 0;
}
