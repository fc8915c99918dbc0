#pragma once
// A reader of the MaxMind DB format that searches a database in place, over
// bytes it does not own (the blocks carried in the executable, or a file the
// caller has loaded). Every offset read from the database is checked against
// the section it points into, so a damaged database yields errors, never a
// read outside the bytes.
//
// A `Reader` is immutable once opened and may be used from any number of
// threads at once.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "geo/ip.h"

namespace bw::geo {

// The type numbers of the data section.
enum class DataType : std::uint8_t {
  Pointer = 1,
  String = 2,
  Double = 3,
  Bytes = 4,
  Uint16 = 5,
  Uint32 = 6,
  Map = 7,
  Int32 = 8,
  Uint64 = 9,
  Uint128 = 10,
  Array = 11,
  Container = 12,
  End = 13,
  Boolean = 14,
  Float = 15,
};

// A fully decoded value of the data section.
struct Value {
  DataType type = DataType::Map;
  std::string bytes;             // String, Bytes
  std::uint64_t uint = 0;        // Uint16..Uint64, the low half of Uint128, Boolean
  std::uint64_t uintHigh = 0;    // the high half of Uint128
  std::int32_t int32 = 0;        // Int32
  double real = 0;               // Double, Float
  std::vector<std::pair<std::string, Value>> map;
  std::vector<Value> array;

  // The value under `key` of a map, or null.
  [[nodiscard]] const Value* find(std::string_view key) const;

  // Defined below, where `Value` is complete: a vector of pairs holding the
  // type being defined cannot be copied or destroyed before that (clang
  // with libstdc++ refuses it).
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
};
inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

struct Metadata {
  std::uint32_t nodeCount = 0;
  std::uint16_t recordSize = 0;
  std::uint16_t ipVersion = 0;
  std::string databaseType;
  std::uint16_t formatMajor = 0;
  std::uint16_t formatMinor = 0;
  std::uint64_t buildEpoch = 0;
  std::vector<std::string> languages;
  std::vector<std::pair<std::string, std::string>> description;
};

// The record an address leads to: its place in the data section and the
// length of the network it was found in (counted in the tree's bits).
struct Entry {
  std::uint32_t offset = 0;
  int prefixLength = 0;
};

class Reader {
 public:
  // Checks the metadata and the section sizes. `bytes` must outlive the
  // reader and stay unchanged.
  static Result<Reader> open(std::span<const std::uint8_t> bytes);

  [[nodiscard]] const Metadata& metadata() const { return metadata_; }

  // The record for `ip`, or nothing when the database has none. An IPv6
  // address in an IPv4 database has none. A search that leaves the tree or
  // lands outside the data section is an error.
  [[nodiscard]] Result<std::optional<Entry>> lookup(const IpAddr& ip) const;

  // The text found by following `path` (map keys) from the record, or
  // nothing when a key is missing or a step is not a map. A value of another
  // type, or text that is not valid UTF-8, is an error.
  [[nodiscard]] Result<std::optional<std::string_view>> text(
      Entry entry, std::initializer_list<std::string_view> path) const;
  // As `text`, for an unsigned integer of up to 64 bits.
  [[nodiscard]] Result<std::optional<std::uint64_t>> unsignedInt(
      Entry entry, std::initializer_list<std::string_view> path) const;

  // The whole record, decoded.
  [[nodiscard]] Result<Value> decode(Entry entry) const;

 private:
  Reader() = default;

  std::span<const std::uint8_t> tree_;
  std::span<const std::uint8_t> data_;
  Metadata metadata_;
  // Built at open (320 KiB): for each value of an IPv4 address's first 16
  // bits, the record they lead to and how many of them it took.
  std::vector<std::uint32_t> ipv4Index_;
  std::vector<std::uint8_t> ipv4IndexDepth_;
  int ipv4StartDepth_ = 0;  // 96 in an IPv6 tree, less when ::/96 is one record
};

}  // namespace bw::geo
