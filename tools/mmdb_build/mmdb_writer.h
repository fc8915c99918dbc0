#pragma once
// Writes databases in the MaxMind DB format: an IPv6 search tree with 24-bit
// records in which IPv4 networks sit under ::/96 and the IPv4-mapped range
// ::ffff:0:0/96 leads to the same subtree, a data section in which repeated
// text is stored once and pointed to, and the metadata map.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

namespace bw::mmdb {

__extension__ using Uint128 = unsigned __int128;

// The encoder of the data section (and of the metadata).
class DataWriter {
 public:
  // `shareText`: text of four bytes or more that was written before becomes a
  // pointer to the earlier copy.
  explicit DataWriter(bool shareText = true) : shareText_(shareText) {}

  [[nodiscard]] std::uint32_t offset() const { return static_cast<std::uint32_t>(out_.size()); }
  [[nodiscard]] const std::string& bytes() const { return out_; }

  void map(std::uint32_t pairs);
  void array(std::uint32_t items);
  void text(std::string_view value);
  void uint16(std::uint16_t value);
  void uint32(std::uint32_t value);
  void uint64(std::uint64_t value);

 private:
  void control(int type, std::uint32_t size);
  void pointer(std::uint32_t target);
  void unsignedInt(int type, std::uint64_t value);

  bool shareText_;
  std::string out_;
  std::unordered_map<std::string, std::uint32_t> texts_;
};

struct DatabaseInfo {
  std::string databaseType;
  std::string description;  // English
  std::uint64_t buildEpoch = 0;
};

class TreeWriter {
 public:
  TreeWriter();

  // Gives every address from `first` to `last` (inclusive) the record at
  // `dataOffset` of the data section. IPv4 ranges are passed as values below
  // 2^32 with `v4` set. A later range replaces an earlier one where they
  // overlap.
  Result<void> insertRange(Uint128 first, Uint128 last, bool v4, std::uint32_t dataOffset);

  // The whole file: tree, separator, `data`, metadata.
  Result<std::string> finish(const std::string& data, const DatabaseInfo& info);

  [[nodiscard]] std::size_t nodeCount() const { return written_; }

 private:
  using Ref = std::uint32_t;  // 0: no data; top bit set: data offset; else node index

  void insertPrefix(Uint128 network, int length, Ref value);
  Ref compact(Ref ref);
  void aliasIpv4Mapped();

  std::vector<std::pair<Ref, Ref>> nodes_;
  std::size_t written_ = 0;
};

}  // namespace bw::mmdb
