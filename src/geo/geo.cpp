#include "geo/geo.h"

#include <sys/mman.h>
#include <unistd.h>

namespace bw::geo {
namespace {

// Drops this process's mapping of the whole pages within `bytes`, which must
// be read-only pages mapped from a file and never written. The partial pages
// at either end may hold other data and are kept.
void releasePages(std::span<const std::uint8_t> bytes) {
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0 || bytes.empty()) {
    return;
  }
  const auto page = static_cast<std::uintptr_t>(pageSize);
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + bytes.size()) & ~(page - 1);
  if (last > first) {
    // Fails only for a range that is not mapped, which these blocks always are.
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
}

// The record of `address` in `db`, when the address parses and is found.
// An IPv4-mapped IPv6 address is looked up as the IPv4 address it carries.
std::optional<Entry> find(const Reader* db, std::string_view address) {
  if (db == nullptr) {
    return std::nullopt;
  }
  const auto ip = parseIp(address);
  if (!ip) {
    return std::nullopt;
  }
  auto entry = db->lookup(ip->unmap());
  if (!entry) {
    return std::nullopt;
  }
  return *entry;
}

std::string orgOf(const Reader& db, Entry entry) {
  const auto org = db.text(entry, {"autonomous_system_organization"});
  return org && *org ? std::string(**org) : std::string();
}

std::uint32_t asnOf(const Reader& db, Entry entry) {
  const auto number = db.unsignedInt(entry, {"autonomous_system_number"});
  if (!number || !*number || **number > UINT32_MAX) {
    return 0;
  }
  return static_cast<std::uint32_t>(**number);
}

}  // namespace

const Reader* LazyDatabase::get() const {
  open();
  return *reader_ ? &**reader_ : nullptr;
}

std::optional<Error> LazyDatabase::error() const {
  open();
  if (*reader_) {
    return std::nullopt;
  }
  return reader_->error();
}

void LazyDatabase::open() const {
  std::call_once(once_, [this] { reader_.emplace(Reader::open(source_())); });
}

// Never destroyed, so that a lookup on another thread during exit still
// finds its reader.
const LazyDatabase& countryDatabase() {
  static const auto* db = new LazyDatabase(countryDatabaseBytes);
  return *db;
}

const LazyDatabase& asnDatabase() {
  static const auto* db = new LazyDatabase(asnDatabaseBytes);
  return *db;
}

std::string countryIn(const Reader* db, std::string_view address) {
  const auto entry = find(db, address);
  if (!entry) {
    return {};
  }
  const auto code = db->text(*entry, {"country", "iso_code"});
  return code && *code ? std::string(**code) : std::string();
}

std::string orgIn(const Reader* db, std::string_view address) {
  const auto entry = find(db, address);
  return entry ? orgOf(*db, *entry) : std::string();
}

std::uint32_t asnIn(const Reader* db, std::string_view address) {
  const auto entry = find(db, address);
  return entry ? asnOf(*db, *entry) : 0;
}

ASInfo lookupASIn(const Reader* db, std::string_view address) {
  const auto entry = find(db, address);
  if (!entry) {
    return {};
  }
  return {orgOf(*db, *entry), asnOf(*db, *entry)};
}

void releaseDatabasePages() {
  releasePages(countryDatabaseBytes());
  releasePages(asnDatabaseBytes());
}

std::string Country(std::string_view address) { return countryIn(countryDatabase().get(), address); }
std::string Org(std::string_view address) { return orgIn(asnDatabase().get(), address); }
std::uint32_t ASN(std::string_view address) { return asnIn(asnDatabase().get(), address); }
ASInfo LookupAS(std::string_view address) { return lookupASIn(asnDatabase().get(), address); }

}  // namespace bw::geo
