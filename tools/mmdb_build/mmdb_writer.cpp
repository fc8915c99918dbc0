/*
 * Builds a database file in three parts that finish joins. DataWriter appends typed values (maps,
 * arrays, strings, unsigned integers and pointers) behind control bytes, and stores a repeated
 * string once. TreeWriter keeps a binary trie over 128-bit addresses; each leaf holds a data
 * offset tagged with the top bit. finish collapses halves that hold the same value, points the
 * IPv4-mapped prefix at the IPv4 subtree, and numbers the nodes it can reach. It then writes
 * 24-bit records, 16 zero bytes, the data section and the metadata. Callers write records first,
 * insert ranges with their offsets, then call finish once.
 */
#include "mmdb_writer.h"

#include <algorithm>

namespace bw::mmdb {
namespace {

// Type codes go in the top three bits of a control byte; codes above 7 (uint64, array) need an
// extension byte.
constexpr int kPointer = 1;
constexpr int kString = 2;
constexpr int kUint16 = 5;
constexpr int kUint32 = 6;
constexpr int kMap = 7;
constexpr int kUint64 = 9;
constexpr int kArray = 11;

// A Ref with this bit set is a data offset rather than a node index; insertRange rejects any
// offset that would reach this bit.
constexpr std::uint32_t kDataBit = 0x80000000u;
// Largest value a 24-bit record can hold; finish checks node count plus separator plus data size
// against it.
constexpr std::uint64_t kMaxRecord = (1u << 24) - 1;
// Written between the data section and the metadata map.
constexpr std::string_view kMetadataMarker = "\xab\xcd\xefMaxMind.com";

// Bit i counts from the most significant end of the 128 bits, which is the order the tree is
// walked from the root.
int bitAt(Uint128 value, int i) { return static_cast<int>((value >> (127 - i)) & 1); }

// Zero gives 128, which insertRange must lower before it shifts by that amount.
int trailingZeros(Uint128 value) {
  const auto low = static_cast<std::uint64_t>(value);
  if (low != 0) {
    return __builtin_ctzll(low);
  }
  const auto high = static_cast<std::uint64_t>(value >> 64);
  return high == 0 ? 128 : 64 + __builtin_ctzll(high);
}

}  // namespace

// ---- Data section -----------------------------------------------------------

void DataWriter::control(int type, std::uint32_t size) {
  // Small types fill the top three bits of the first byte; larger types leave them 0 and put type
  // minus 7 in a following byte. Sizes below 29 fit the low five bits; 29, 30 or 31 announce one,
  // two or three more bytes holding the size minus 29, 285 or 65821. Size 100 becomes 29 plus the
  // byte 71.
  std::uint8_t first = 0;
  std::string extension;
  if (type <= 7) {
    first = static_cast<std::uint8_t>(type << 5);
  } else {
    extension.push_back(static_cast<char>(type - 7));
  }
  std::string sizeBytes;
  if (size < 29) {
    first |= static_cast<std::uint8_t>(size);
  } else if (size < 285) {
    first |= 29;
    sizeBytes.push_back(static_cast<char>(size - 29));
  } else if (size < 65821) {
    first |= 30;
    const std::uint32_t rest = size - 285;
    sizeBytes.push_back(static_cast<char>(rest >> 8));
    sizeBytes.push_back(static_cast<char>(rest));
  } else {
    first |= 31;
    const std::uint32_t rest = size - 65821;
    sizeBytes.push_back(static_cast<char>(rest >> 16));
    sizeBytes.push_back(static_cast<char>(rest >> 8));
    sizeBytes.push_back(static_cast<char>(rest));
  }
  out_.push_back(static_cast<char>(first));
  out_ += extension;
  out_ += sizeBytes;
}

void DataWriter::pointer(std::uint32_t target) {
  // The control byte carries a two-bit length selector and three value bits; each longer form
  // subtracts the range the shorter ones cover. Target 300 becomes selector 0, bits 1 and byte 44;
  // target 2048 becomes selector 1 with value 0.
  const auto put = [&](std::uint32_t control, std::uint32_t value, int bytes) {
    out_.push_back(static_cast<char>((kPointer << 5) | control));
    for (int i = bytes - 1; i >= 0; --i) {
      out_.push_back(static_cast<char>(value >> (8 * i)));
    }
  };
  if (target < 2048) {
    put(target >> 8, target & 0xff, 1);
  } else if (target < 526336) {
    const std::uint32_t v = target - 2048;
    put((1 << 3) | (v >> 16), v & 0xffff, 2);
  } else if (target < 134744064) {
    const std::uint32_t v = target - 526336;
    put((2 << 3) | (v >> 24), v & 0xffffff, 3);
  } else {
    // The four-byte form leaves the low three bits 0 and writes the full target.
    put(3 << 3, target, 4);
  }
}

void DataWriter::map(std::uint32_t pairs) { control(kMap, pairs); }
void DataWriter::array(std::uint32_t items) { control(kArray, items); }

void DataWriter::text(std::string_view value) {
  // Only strings of four bytes or more are shared. The map keeps the offset where the first copy's
  // control byte starts, taken before that copy is written, so later copies become pointers to it.
  if (shareText_ && value.size() >= 4) {
    const auto [it, fresh] = texts_.try_emplace(std::string(value), offset());
    if (!fresh) {
      pointer(it->second);
      return;
    }
  }
  control(kString, static_cast<std::uint32_t>(value.size()));
  out_ += value;
}

void DataWriter::unsignedInt(int type, std::uint64_t value) {
  int bytes = 0;
  // Writes the fewest big-endian bytes: 0 takes none and 300 takes two (1 and 44).
  while (bytes < 8 && (value >> (8 * bytes)) != 0) {
    ++bytes;
  }
  control(type, static_cast<std::uint32_t>(bytes));
  for (int i = bytes - 1; i >= 0; --i) {
    out_.push_back(static_cast<char>(value >> (8 * i)));
  }
}

void DataWriter::uint16(std::uint16_t value) { unsignedInt(kUint16, value); }
void DataWriter::uint32(std::uint32_t value) { unsignedInt(kUint32, value); }
void DataWriter::uint64(std::uint64_t value) { unsignedInt(kUint64, value); }

// ---- Search tree ------------------------------------------------------------

TreeWriter::TreeWriter() { nodes_.emplace_back(0, 0); }

// Walks length-1 bits from the root, following nodes and creating one wherever the path is empty
// or meets a leaf, then sets the record for the last bit. Whatever was below that record, leaf or
// subtree, is replaced; this is how a later row wins.
void TreeWriter::insertPrefix(Uint128 network, int length, Ref value) {
  Ref node = 0;
  for (int depth = 0; depth < length - 1; ++depth) {
    const int bit = bitAt(network, depth);
    const Ref child = bit ? nodes_[node].second : nodes_[node].first;
    if (child != 0 && (child & kDataBit) == 0) {
      node = child;
      continue;
    }
    // A leaf on the way splits into a node whose halves both keep its value.
    const auto fresh = static_cast<Ref>(nodes_.size());
    // The new node copies the old child into both halves, so addresses outside the new prefix keep
    // their earlier value (0 stays no data).
    nodes_.emplace_back(child, child);
    (bit ? nodes_[node].second : nodes_[node].first) = fresh;
    node = fresh;
  }
  (bitAt(network, length - 1) ? nodes_[node].second : nodes_[node].first) = value;
}

// Splits the range into aligned power-of-two blocks and inserts each as a prefix. For example, 10
// to 13 becomes 10 to 11 (size 1, prefix length 127) and then 12 to 13, since 12 to 15 would
// overrun.
Result<void> TreeWriter::insertRange(Uint128 first, Uint128 last, bool v4, std::uint32_t dataOffset) {
  if (first > last) {
    return fail("range ends before it starts");
  }
  if (v4 && last > 0xffffffffu) {
    return fail("IPv4 range beyond 32 bits");
  }
  if (dataOffset >= kDataBit) {
    return fail("data section too large");
  }
  const Uint128 all = ~Uint128{0};
  while (true) {
    // The largest block that starts at `first` and ends within the range.
    int size = trailingZeros(first);
    // size == 128 is tested first, so 1 << 128 is never evaluated; only a first address of 0 has
    // 128 trailing zeros.
    while (size > 0 && (size == 128 || first + ((Uint128{1} << size) - 1) > last)) {
      // A block of all 2^128 addresses would need a prefix of length 0, which insertPrefix cannot
      // place.
      if (size == 128 && first == 0 && last == all) {
        return fail("a range may not cover every address");
      }
      --size;
    }
    insertPrefix(first, 128 - size, kDataBit | dataOffset);
    const Uint128 end = first + ((Uint128{1} << size) - 1);
    // Testing end >= last also stops before first = end + 1 could wrap past the top address.
    if (end >= last) {
      return {};
    }
    first = end + 1;
  }
}

// Compacts the children first. A node whose halves are the same leaf, or both empty, is then
// replaced by that value; two adjacent /25 blocks with one offset collapse into their /24. Dropped
// nodes stay in nodes_ but are no longer reachable, so they are never numbered.
TreeWriter::Ref TreeWriter::compact(Ref ref) {
  if ((ref & kDataBit) != 0 || ref == 0) {
    return ref;
  }
  const Ref left = compact(nodes_[ref].first);
  const Ref right = compact(nodes_[ref].second);
  nodes_[ref] = {left, right};
  const bool leaves = (left == 0 || (left & kDataBit) != 0);
  return leaves && left == right ? left : ref;
}

void TreeWriter::aliasIpv4Mapped() {
  // The record reached by 96 zero bits: the IPv4 subtree (or its one value).
  Ref node = 0;
  Ref ipv4 = 0;
  // Follows 96 zero bits and stops early at a leaf or empty record, whose value then stands for
  // every IPv4 address.
  for (int depth = 0; depth < 96; ++depth) {
    ipv4 = nodes_[node].first;
    if (ipv4 == 0 || (ipv4 & kDataBit) != 0) {
      break;
    }
    node = ipv4;
  }
  // Runs after compact, so the subtree it shares is already in its final form.
  insertPrefix(Uint128{0xffff} << 32, 96, ipv4);
}

Result<std::string> TreeWriter::finish(const std::string& data, const DatabaseInfo& info) {
  // Halves that lead to the same value become that value.
  const Ref rootLeft = compact(nodes_[0].first);
  const Ref rootRight = compact(nodes_[0].second);
  nodes_[0] = {rootLeft, rootRight};
  aliasIpv4Mapped();

  // Number the reachable nodes depth first; the IPv4 subtree, reached twice,
  // is numbered once.
  std::vector<std::uint32_t> number(nodes_.size(), UINT32_MAX);
  std::vector<Ref> order;
  std::vector<Ref> stack{0};
  while (!stack.empty()) {
    const Ref ref = stack.back();
    stack.pop_back();
    if (number[ref] != UINT32_MAX) {
      continue;
    }
    number[ref] = static_cast<std::uint32_t>(order.size());
    order.push_back(ref);
    // The right child is pushed first so the left is numbered next, giving pre-order numbers with
    // the root as 0.
    for (const Ref child : {nodes_[ref].second, nodes_[ref].first}) {
      if (child != 0 && (child & kDataBit) == 0) {
        stack.push_back(child);
      }
    }
  }
  written_ = order.size();
  const std::uint64_t count = order.size();
  // The largest record is count + 16 + the last data offset. With 1000 nodes, data offset 0 is
  // stored as 1016.
  if (count + 16 + data.size() > kMaxRecord) {
    return failf("{} nodes and {} data bytes do not fit 24-bit records", count, data.size());
  }

  std::string out;
  out.reserve(count * 6 + 16 + data.size() + 512);
  const auto recordValue = [&](Ref ref) -> std::uint64_t {
    // An empty record points at node_count, which readers take as no data.
    if (ref == 0) {
      return count;
    }
    if ((ref & kDataBit) != 0) {
      return count + 16 + (ref & ~kDataBit);
    }
    return number[ref];
  };
  // Each node is two 3-byte big-endian records, left then right, hence six bytes per node in the
  // reserve.
  for (const Ref ref : order) {
    for (const Ref child : {nodes_[ref].first, nodes_[ref].second}) {
      const std::uint64_t value = recordValue(child);
      out.push_back(static_cast<char>(value >> 16));
      out.push_back(static_cast<char>(value >> 8));
      out.push_back(static_cast<char>(value));
    }
  }
  // Data offsets are counted from after these 16 zero bytes, which matches count + 16 in
  // recordValue.
  out.append(16, '\0');
  out += data;
  out += kMetadataMarker;

  // Metadata is written without string sharing, so every key appears in full; map(9) must match
  // the nine pairs that follow.
  DataWriter meta(false);
  meta.map(9);
  meta.text("binary_format_major_version");
  meta.uint16(2);
  meta.text("binary_format_minor_version");
  meta.uint16(0);
  meta.text("build_epoch");
  meta.uint64(info.buildEpoch);
  meta.text("database_type");
  meta.text(info.databaseType);
  meta.text("description");
  meta.map(1);
  meta.text("en");
  meta.text(info.description);
  meta.text("ip_version");
  // The tree is always IPv6, with IPv4 held under ::/96.
  meta.uint16(6);
  meta.text("languages");
  meta.array(1);
  meta.text("en");
  meta.text("node_count");
  meta.uint32(static_cast<std::uint32_t>(count));
  meta.text("record_size");
  meta.uint16(24);
  out += meta.bytes();
  return out;
}

}  // namespace bw::mmdb
