/*
 * Reads a binary IP database held in one byte block. Reader::open finds the metadata after the
 * last marker near the end and decodes it through Section. It then splits what comes before into
 * the search tree, a separator and the data section, and indexes where the first 16 bits of IPv4
 * addresses lead. Reader::lookup walks the tree bit by bit to an Entry holding a data offset and
 * prefix length. text, unsignedInt and decode then read fields at that offset through Section,
 * which bounds every offset by its section and limits nesting depth and value counts.
 */
#include "geo/mmdb.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/text.h"

namespace bw::geo {
namespace {

constexpr std::string_view kMetadataMarker = "\xab\xcd\xefMaxMind.com";
// Metadata is looked for only within this many bytes at the end of the block.
constexpr std::size_t kMaxMetadataSize = 128 * 1024;
// Bytes between the search tree and the data section. Record values count them, so lookup
// subtracts this as well as the node count.
constexpr std::uint32_t kSeparatorSize = 16;
// Deeper nesting than this is taken as a damaged (or hostile) database.
constexpr int kMaxDepth = 512;
// The most values one full decode may produce; pointers can make a small
// record expand without bound.
constexpr std::size_t kMaxDecodedValues = 1 << 20;
// Bits of an IPv4 address resolved by the index built at open.
constexpr int kIndexBits = 16;

// The head of one field: its type, its size (bytes, pairs or items; for a
// pointer the target offset) and where its payload starts.
struct Field {
  DataType type = DataType::End;
  std::uint32_t size = 0;
  std::uint32_t payload = 0;
};

// Reads n bytes as an unsigned big-endian number, and n of 0 gives 0. Every caller passes 8 or
// fewer, so no byte shifts out.
std::uint64_t bigEndian(const std::uint8_t* p, std::uint32_t n) {
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    value = (value << 8) | p[i];
  }
  return value;
}

bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Single-byte characters pass one by one. Longer sequences go to decodeUtf8, and a negative
    // code point rejects the text.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto c = decodeUtf8(text.substr(i));
    if (c.codePoint < 0) {
      return false;
    }
    i += c.length;
  }
  return true;
}

// Reads fields of one section (the data section, or the metadata with its
// own pointer base). All offsets are relative to the section.
class Section {
 public:
  explicit Section(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The top three bits of the control byte are the type. 0 there means 7 plus the next byte, so
  // extended byte 1 gives type 8. An extended byte of 0, or a type past Float, is refused.
  Result<Field> head(std::uint32_t offset) const {
    if (offset >= bytes_.size()) {
      return fail("data offset beyond the data section");
    }
    const std::uint8_t control = bytes_[offset++];
    auto type = static_cast<unsigned>(control >> 5);
    if (type == 0) {
      if (offset >= bytes_.size()) {
        return fail("truncated extended type");
      }
      const unsigned extended = bytes_[offset++];
      type = 7 + extended;
      if (extended == 0 || type > static_cast<unsigned>(DataType::Float)) {
        return failf("invalid extended type {}", extended);
      }
    }
    Field field;
    field.type = static_cast<DataType>(type);
    if (field.type == DataType::Pointer) {
      // Bits 3 and 4 give 1 to 4 more bytes, and the low three bits top the 1-to-3-byte forms.
      // Each longer form starts where the shorter ones end: 1 byte spans 11 bits (0 to 2047), 2
      // bytes start at 2048 and span 19 bits, so 3 bytes start at 2048 + 524288 = 526336. The
      // 4-byte form ignores the low bits.
      const std::uint32_t extra = ((control >> 3) & 3) + 1;
      // Here offset is at most the section size, so the subtraction cannot wrap.
      if (bytes_.size() - offset < extra) {
        return fail("truncated pointer");
      }
      const std::uint64_t low = bigEndian(&bytes_[offset], extra);
      const std::uint64_t high = control & 7;
      std::uint64_t target = 0;
      switch (extra) {
        case 1: target = (high << 8) | low; break;
        case 2: target = ((high << 16) | low) + 2048; break;
        case 3: target = ((high << 24) | low) + 526336; break;
        default: target = low; break;
      }
      if (target >= bytes_.size()) {
        return fail("pointer beyond the data section");
      }
      // For a pointer, size carries the target offset and payload the first byte after the
      // pointer.
      field.size = static_cast<std::uint32_t>(target);
      field.payload = offset + extra;
      return field;
    }
    // Sizes 0 to 28 are literal. 29, 30 and 31 read one, two or three more bytes onto a base past
    // the shorter forms: 29 + 256 = 285, 285 + 65536 = 65821. Size 30 followed by 0x01 0x00 gives
    // 285 + 256 = 541.
    std::uint32_t size = control & 0x1f;
    if (size >= 29) {
      const std::uint32_t extra = size - 28;
      if (bytes_.size() - offset < extra) {
        return fail("truncated size");
      }
      static constexpr std::uint32_t kBase[] = {29, 285, 65821};
      size = kBase[extra - 1] + static_cast<std::uint32_t>(bigEndian(&bytes_[offset], extra));
      offset += extra;
    }
    field.size = size;
    field.payload = offset;
    return field;
  }

  // The field at `offset`, with a pointer followed to its target (which must
  // not be a pointer itself).
  Result<Field> resolved(std::uint32_t offset) const {
    auto field = head(offset);
    if (!field || field->type != DataType::Pointer) {
      return field;
    }
    // Only one level is followed, so a chain of pointers is reported as damage.
    field = head(field->size);
    if (field && field->type == DataType::Pointer) {
      return fail("pointer to a pointer");
    }
    return field;
  }

  // Bytes of the payload, checked to lie within the section.
  Result<std::string_view> payload(const Field& field) const {
    // Written as a subtraction so a large size cannot overflow. head never returns a payload
    // offset past the section end, so this cannot wrap either.
    if (bytes_.size() - field.payload < field.size) {
      return fail("field runs past the data section");
    }
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()) + field.payload, field.size);
  }

  // The offset just after the field at `offset` (a pointer counts as its own
  // bytes; maps and arrays include their content).
  Result<std::uint32_t> skip(std::uint32_t offset, int depth) const {
    if (depth > kMaxDepth) {
      return fail("data nested too deeply");
    }
    auto field = head(offset);
    if (!field) {
      return std::unexpected(field.error());
    }
    // Pointers are not followed, so only their own bytes are passed over. A boolean keeps its
    // value in the size and has no payload.
    switch (field->type) {
      case DataType::Pointer:
      case DataType::Boolean:
      case DataType::End:
        return field->payload;
      case DataType::Map:
      case DataType::Array: {
        std::uint64_t items = field->size;
        if (field->type == DataType::Map) {
          // A map of n pairs holds 2n fields, key and value alternating. Counting in 64 bits keeps
          // the doubling from wrapping.
          items *= 2;
        }
        std::uint32_t next = field->payload;
        for (std::uint64_t i = 0; i < items; ++i) {
          auto after = skip(next, depth + 1);
          if (!after) {
            return after;
          }
          next = *after;
        }
        return next;
      }
      default: {
        // The payload is checked to lie within the section before it is stepped over.
        auto bytes = payload(*field);
        if (!bytes) {
          return std::unexpected(bytes.error());
        }
        return field->payload + field->size;
      }
    }
  }

  // A map key: text, directly or through a pointer. Returns the key and the
  // offset of its value.
  Result<std::pair<std::string_view, std::uint32_t>> key(std::uint32_t offset) const {
    auto field = head(offset);
    if (!field) {
      return std::unexpected(field.error());
    }
    // When the key is a pointer, its value follows the pointer's own bytes, not the text it points
    // to.
    std::uint32_t next = field->payload + field->size;
    if (field->type == DataType::Pointer) {
      next = field->payload;
      field = resolved(offset);
      if (!field) {
        return std::unexpected(field.error());
      }
    }
    if (field->type != DataType::String) {
      return fail("map key is not text");
    }
    auto text = payload(*field);
    if (!text) {
      return std::unexpected(text.error());
    }
    return std::pair{*text, next};
  }

  // Follows `path` through nested maps from the field at `offset`.
  Result<std::optional<Field>> locate(std::uint32_t offset, std::initializer_list<std::string_view> path) const {
    auto field = resolved(offset);
    if (!field) {
      return std::unexpected(field.error());
    }
    // Each path part needs a map. A non-map or a missing key gives no field rather than an error,
    // while damaged data is an error. Keys are compared in stored order, and each unmatched value
    // is skipped.
    for (const auto wanted : path) {
      if (field->type != DataType::Map) {
        return std::nullopt;
      }
      std::uint32_t next = field->payload;
      bool found = false;
      for (std::uint32_t i = 0; i < field->size; ++i) {
        auto entry = key(next);
        if (!entry) {
          return std::unexpected(entry.error());
        }
        if (entry->first == wanted) {
          field = resolved(entry->second);
          if (!field) {
            return std::unexpected(field.error());
          }
          found = true;
          break;
        }
        auto after = skip(entry->second, 1);
        if (!after) {
          return std::unexpected(after.error());
        }
        next = *after;
      }
      if (!found) {
        return std::nullopt;
      }
    }
    return *field;
  }

  Result<std::uint64_t> unsignedValue(const Field& field) const {
    // Uint128 is refused here. The limit is the type's byte width, and a shorter payload is read
    // as a smaller number, so size 0 gives 0.
    std::uint32_t limit = 0;
    switch (field.type) {
      case DataType::Uint16: limit = 2; break;
      case DataType::Uint32: limit = 4; break;
      case DataType::Uint64: limit = 8; break;
      default: return failf("expected an unsigned integer, found type {}", static_cast<int>(field.type));
    }
    if (field.size > limit) {
      return fail("integer too long for its type");
    }
    auto bytes = payload(field);
    if (!bytes) {
      return std::unexpected(bytes.error());
    }
    return bigEndian(reinterpret_cast<const std::uint8_t*>(bytes->data()), field.size);
  }

  Result<std::string_view> textValue(const Field& field) const {
    if (field.type != DataType::String) {
      return failf("expected text, found type {}", static_cast<int>(field.type));
    }
    auto bytes = payload(field);
    // A payload error passes through unchanged. Only text lying within the section is checked for
    // UTF-8.
    if (bytes && !validUtf8(*bytes)) {
      return fail("text is not valid UTF-8");
    }
    return bytes;
  }

  // Decodes the whole value at `offset`; `budget` counts the values left.
  Result<Value> decode(std::uint32_t offset, int depth, std::size_t& budget) const {
    if (depth > kMaxDepth) {
      return fail("data nested too deeply");
    }
    // The budget is shared by the whole recursion and drops once per value. A map reached again
    // through pointers is therefore counted each time it is decoded.
    if (budget == 0) {
      return fail("record expands too far");
    }
    --budget;
    auto field = resolved(offset);
    if (!field) {
      return std::unexpected(field.error());
    }
    Value out;
    out.type = field->type;
    switch (field->type) {
      case DataType::String:
      case DataType::Bytes: {
        auto bytes = payload(*field);
        if (!bytes) {
          return std::unexpected(bytes.error());
        }
        out.bytes.assign(*bytes);
        return out;
      }
      case DataType::Uint16:
      case DataType::Uint32:
      case DataType::Uint64: {
        auto value = unsignedValue(*field);
        if (!value) {
          return std::unexpected(value.error());
        }
        out.uint = *value;
        return out;
      }
      case DataType::Uint128: {
        auto bytes = payload(*field);
        if (!bytes) {
          return std::unexpected(bytes.error());
        }
        if (field->size > 16) {
          return fail("integer too long for its type");
        }
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
        // Up to 8 trailing bytes form uint and any leading bytes form uintHigh, so a 10-byte
        // payload gives 2 bytes high and 8 low.
        const std::uint32_t lowBytes = std::min<std::uint32_t>(field->size, 8);
        out.uintHigh = bigEndian(p, field->size - lowBytes);
        out.uint = bigEndian(p + field->size - lowBytes, lowBytes);
        return out;
      }
      case DataType::Int32: {
        auto bytes = payload(*field);
        if (!bytes) {
          return std::unexpected(bytes.error());
        }
        if (field->size > 4) {
          return fail("integer too long for its type");
        }
        const auto raw = static_cast<std::uint32_t>(
            bigEndian(reinterpret_cast<const std::uint8_t*>(bytes->data()), field->size));
        // Fewer than four bytes are zero-extended, so only a four-byte payload can be negative. FF
        // FF FF FE gives -2, while FF FE gives 65534.
        out.int32 = static_cast<std::int32_t>(raw);
        return out;
      }
      case DataType::Double:
      case DataType::Float: {
        const std::uint32_t width = field->type == DataType::Double ? 8 : 4;
        auto bytes = payload(*field);
        if (!bytes) {
          return std::unexpected(bytes.error());
        }
        if (field->size != width) {
          return failf("floating-point value of {} bytes", field->size);
        }
        const auto bits = bigEndian(reinterpret_cast<const std::uint8_t*>(bytes->data()), width);
        // A float's 32 bits are reinterpreted as float, then widened to double.
        out.real = width == 8 ? std::bit_cast<double>(bits)
                              : static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
        return out;
      }
      case DataType::Boolean:
        if (field->size > 1) {
          return fail("boolean of more than one bit");
        }
        // A boolean's value is its size, 0 or 1.
        out.uint = field->size;
        return out;
      case DataType::Map: {
        std::uint32_t next = field->payload;
        for (std::uint32_t i = 0; i < field->size; ++i) {
          auto entry = key(next);
          if (!entry) {
            return std::unexpected(entry.error());
          }
          // The value is decoded with pointers followed, then skipped without following them to
          // find the next key.
          auto value = decode(entry->second, depth + 1, budget);
          if (!value) {
            return value;
          }
          auto after = skip(entry->second, depth + 1);
          if (!after) {
            return std::unexpected(after.error());
          }
          next = *after;
          out.map.emplace_back(std::string(entry->first), std::move(*value));
        }
        return out;
      }
      case DataType::Array: {
        std::uint32_t next = field->payload;
        for (std::uint32_t i = 0; i < field->size; ++i) {
          auto value = decode(next, depth + 1, budget);
          if (!value) {
            return value;
          }
          auto after = skip(next, depth + 1);
          if (!after) {
            return std::unexpected(after.error());
          }
          next = *after;
          out.array.push_back(std::move(*value));
        }
        return out;
      }
      case DataType::Pointer:
      case DataType::Container:
      case DataType::End:
        // These cannot stand as values, because resolved has already followed one pointer.
        break;
    }
    return failf("unexpected type {} in a record", static_cast<int>(field->type));
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Where the metadata starts: just after the last marker within the final
// 128 KiB.
std::optional<std::size_t> findMetadata(std::span<const std::uint8_t> bytes) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Only the last kMaxMetadataSize bytes are searched, and the last marker is taken so an earlier
  // copy in the data does not count. The result is the offset just after the marker.
  const std::size_t from = all.size() > kMaxMetadataSize ? all.size() - kMaxMetadataSize : 0;
  const auto at = all.substr(from).rfind(kMetadataMarker);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  return from + at + kMetadataMarker.size();
}

Result<Metadata> readMetadata(const Value& map) {
  if (map.type != DataType::Map) {
    return fail("metadata is not a map");
  }
  Metadata out;
  // Reads one unsigned metadata value of an exact type into the field's own type. A missing
  // optional key leaves the field as it was.
  const auto number = [&](std::string_view key, DataType type, auto& field, bool required) -> Result<void> {
    const Value* value = map.find(key);
    if (value == nullptr) {
      return required ? failf("metadata lacks {}", key) : Result<void>{};
    }
    if (value->type != type) {
      return failf("metadata {} has the wrong type", key);
    }
    field = static_cast<std::remove_reference_t<decltype(field)>>(value->uint);
    return {};
  };
  // All six calls run while the list is built, before any check, and the first failure in list
  // order is reported.
  for (auto check : {number("node_count", DataType::Uint32, out.nodeCount, true),
                     number("record_size", DataType::Uint16, out.recordSize, true),
                     number("ip_version", DataType::Uint16, out.ipVersion, true),
                     number("binary_format_major_version", DataType::Uint16, out.formatMajor, true),
                     number("binary_format_minor_version", DataType::Uint16, out.formatMinor, true),
                     number("build_epoch", DataType::Uint64, out.buildEpoch, true)}) {
    if (!check) {
      return std::unexpected(check.error());
    }
  }
  const Value* type = map.find("database_type");
  if (type == nullptr || type->type != DataType::String) {
    return fail("metadata lacks database_type");
  }
  out.databaseType = type->bytes;
  if (const Value* languages = map.find("languages"); languages != nullptr) {
    if (languages->type != DataType::Array) {
      return fail("metadata languages is not an array");
    }
    for (const auto& language : languages->array) {
      if (language.type != DataType::String) {
        return fail("metadata language is not text");
      }
      out.languages.push_back(language.bytes);
    }
  }
  if (const Value* description = map.find("description"); description != nullptr) {
    if (description->type != DataType::Map) {
      return fail("metadata description is not a map");
    }
    for (const auto& [language, text] : description->map) {
      if (text.type != DataType::String) {
        return fail("metadata description is not text");
      }
      out.description.emplace_back(language, text.bytes);
    }
  }
  if (out.formatMajor != 2) {
    return failf("unsupported format version {}", out.formatMajor);
  }
  // Only the three record sizes that record and recordOf decode are admitted.
  if (out.recordSize != 24 && out.recordSize != 28 && out.recordSize != 32) {
    return failf("unsupported record size {}", out.recordSize);
  }
  if (out.ipVersion != 4 && out.ipVersion != 6) {
    return failf("unsupported IP version {}", out.ipVersion);
  }
  return out;
}

// The record of `node` for `bit` (0 left, 1 right).
template <int RecordSize>
inline std::uint32_t record(const std::uint8_t* tree, std::uint32_t node, int bit) {
  if constexpr (RecordSize == 24) {
    // Each node is 6 bytes: the left record in bytes 0 to 2, the right in 3 to 5.
    const std::uint8_t* p = tree + static_cast<std::size_t>(node) * 6 + bit * 3;
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  } else if constexpr (RecordSize == 28) {
    // The middle byte is shared: its high nibble tops the left record and its low nibble the
    // right. With byte 3 = 0xA5, the left gets 0xA in bits 24 to 27 and the right gets 0x5.
    const std::uint8_t* p = tree + static_cast<std::size_t>(node) * 7;
    if (bit == 0) {
      return ((std::uint32_t{p[3]} & 0xf0) << 20) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
    return ((std::uint32_t{p[3]} & 0x0f) << 24) | (std::uint32_t{p[4]} << 16) | (std::uint32_t{p[5]} << 8) | p[6];
  } else {
    const std::uint8_t* p = tree + static_cast<std::size_t>(node) * 8 + bit * 4;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
}

// Follows the bits of `ip` from bit `from`, starting at `node`; returns the
// first value that is not a node and the number of bits followed.
template <int RecordSize>
std::pair<std::uint32_t, int> walk(const std::uint8_t* tree, std::uint32_t nodeCount, std::uint32_t node,
                                   const IpAddr& ip, int from) {
  const int bits = ip.bitLength();
  int i = from;
  // Stops when the bits run out or a value at or past nodeCount appears. A value still below
  // nodeCount at the end is left for the caller to reject.
  for (; i < bits && node < nodeCount; ++i) {
    node = record<RecordSize>(tree, node, ip.bit(i));
  }
  return {node, i};
}

std::uint32_t recordOf(const Metadata& meta, const std::uint8_t* tree, std::uint32_t node, int bit) {
  switch (meta.recordSize) {
    case 24: return record<24>(tree, node, bit);
    case 28: return record<28>(tree, node, bit);
    // readMetadata admits only 24, 28 and 32, so the default is 32.
    default: return record<32>(tree, node, bit);
  }
}

}  // namespace

// Linear search, where the first of duplicate keys wins.
const Value* Value::find(std::string_view key) const {
  for (const auto& [name, value] : map) {
    if (name == key) {
      return &value;
    }
  }
  return nullptr;
}

Result<Reader> Reader::open(std::span<const std::uint8_t> bytes) {
  const auto metadataStart = findMetadata(bytes);
  if (!metadataStart) {
    return fail("no metadata marker");
  }
  const Section metaSection(bytes.subspan(*metadataStart));
  std::size_t budget = 4096;
  auto metaValue = metaSection.decode(0, 0, budget);
  if (!metaValue) {
    return wrap("metadata", metaValue.error());
  }
  auto metadata = readMetadata(*metaValue);
  if (!metadata) {
    return std::unexpected(metadata.error());
  }
  // Each node holds two records of recordSize bits, that is recordSize / 4 bytes. So 1000 nodes of
  // 24-bit records take 6000 bytes.
  const std::uint64_t treeSize = std::uint64_t{metadata->nodeCount} * metadata->recordSize / 4;
  // Data runs from after the separator up to the start of the marker.
  const std::size_t dataEnd = *metadataStart - kMetadataMarker.size();
  if (treeSize + kSeparatorSize > dataEnd) {
    return failf("node count {} does not fit the file", metadata->nodeCount);
  }
  Reader reader;
  reader.metadata_ = std::move(*metadata);
  reader.tree_ = bytes.subspan(0, treeSize);
  reader.data_ = bytes.subspan(treeSize + kSeparatorSize, dataEnd - treeSize - kSeparatorSize);
  // Entry offsets and Section fields are 32-bit, so larger data could not be addressed.
  if (reader.data_.size() > UINT32_MAX) {
    return fail("data section too large");
  }
  // IPv4 addresses in an IPv6 tree live under ::/96; remember where that is.
  const std::uint32_t count = reader.metadata_.nodeCount;
  const std::uint8_t* tree = reader.tree_.data();
  std::uint32_t start = 0;
  int startDepth = 0;
  // An IPv6 tree reaches IPv4 by taking the 0 branch 96 times. If a leaf comes sooner, startDepth
  // records how far the walk got, and that value then serves every IPv4 address.
  if (reader.metadata_.ipVersion == 6) {
    for (; startDepth < 96 && start < count; ++startDepth) {
      start = recordOf(reader.metadata_, tree, start, 0);
    }
  }
  // Where the first 16 bits of each IPv4 address lead, so that a search
  // starts below the levels every search shares.
  reader.ipv4Index_.resize(std::size_t{1} << kIndexBits);
  reader.ipv4IndexDepth_.resize(std::size_t{1} << kIndexBits);
  struct Step {
    std::uint32_t node;
    int depth;
    std::uint32_t prefix;
  };
  // Depth-first over 16 levels below start. A step at depth 16, or whose value is not a node,
  // fills every slot sharing its prefix. A leaf at depth 3 with prefix 0b101 fills 2^13 slots from
  // 40960.
  std::vector<Step> pending{{start, 0, 0}};
  while (!pending.empty()) {
    const Step step = pending.back();
    pending.pop_back();
    if (step.node < count && step.depth < kIndexBits && count > 0) {
      for (int bit = 0; bit < 2; ++bit) {
        pending.push_back({recordOf(reader.metadata_, tree, step.node, bit), step.depth + 1, (step.prefix << 1) | bit});
      }
      continue;
    }
    const int spread = kIndexBits - step.depth;
    const std::size_t first = std::size_t{step.prefix} << spread;
    std::fill_n(reader.ipv4Index_.begin() + first, std::size_t{1} << spread, step.node);
    std::fill_n(reader.ipv4IndexDepth_.begin() + first, std::size_t{1} << spread,
                static_cast<std::uint8_t>(step.depth));
  }
  reader.ipv4StartDepth_ = startDepth;
  return reader;
}

Result<std::optional<Entry>> Reader::lookup(const IpAddr& ip) const {
  const std::uint32_t count = metadata_.nodeCount;
  if (count == 0) {
    return std::nullopt;
  }
  // An IPv4-only tree holds no IPv6 addresses.
  if (metadata_.ipVersion == 4 && !ip.v4) {
    return std::nullopt;
  }
  std::pair<std::uint32_t, int> found{0, 0};
  int from = 0;
  if (ip.v4) {
    const std::uint32_t v4 = (std::uint32_t{ip.bytes[0]} << 24) | (std::uint32_t{ip.bytes[1]} << 16) |
                             (std::uint32_t{ip.bytes[2]} << 8) | ip.bytes[3];
    const std::size_t top = kIndexBits == 0 ? 0 : v4 >> (32 - kIndexBits);
    found = {ipv4Index_[top], ipv4IndexDepth_[top]};
    from = kIndexBits;
  }
  // A slot holding a node resumes the walk at bit 16. A slot that already holds a leaf keeps its
  // stored depth.
  if (found.first < count) {
    switch (metadata_.recordSize) {
      case 24: found = walk<24>(tree_.data(), count, found.first, ip, from); break;
      case 28: found = walk<28>(tree_.data(), count, found.first, ip, from); break;
      default: found = walk<32>(tree_.data(), count, found.first, ip, from); break;
    }
  }
  if (ip.v4) {
    // Adds the levels above the IPv4 subtree so the length counts bits of the whole tree.
    found.second += ipv4StartDepth_;
  }
  const auto [value, length] = found;
  // A value equal to nodeCount means no record, and values above it point into the data. With
  // nodeCount 1000, value 1020 gives offset 1020 - 1000 - 16 = 4.
  if (value == count) {
    return std::nullopt;
  }
  if (value < count) {
    return fail("search tree deeper than the address");
  }
  const std::uint64_t offset = std::uint64_t{value} - count - kSeparatorSize;
  // The first test keeps the subtraction from wrapping for values that land inside the separator.
  if (std::uint64_t{value} - count < kSeparatorSize || offset >= data_.size()) {
    return fail("search tree points outside the data section");
  }
  return Entry{static_cast<std::uint32_t>(offset), length};
}

Result<std::optional<std::string_view>> Reader::text(Entry entry,
                                                     std::initializer_list<std::string_view> path) const {
  const Section data(data_);
  auto field = data.locate(entry.offset, path);
  if (!field) {
    return std::unexpected(field.error());
  }
  // A path that is missing gives no value. A field that is found but is not valid text is an
  // error.
  if (!*field) {
    return std::nullopt;
  }
  return data.textValue(**field);
}

Result<std::optional<std::uint64_t>> Reader::unsignedInt(Entry entry,
                                                         std::initializer_list<std::string_view> path) const {
  const Section data(data_);
  auto field = data.locate(entry.offset, path);
  if (!field) {
    return std::unexpected(field.error());
  }
  if (!*field) {
    return std::nullopt;
  }
  return data.unsignedValue(**field);
}

Result<Value> Reader::decode(Entry entry) const {
  // A full decode gets the large budget, while metadata in open gets 4096.
  std::size_t budget = kMaxDecodedValues;
  return Section(data_).decode(entry.offset, 0, budget);
}

}  // namespace bw::geo
