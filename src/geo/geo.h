#pragma once
// Where a remote peer is and who operates it, from the two IP databases
// carried in the executable: the country database (DB-IP IP-to-Country Lite)
// and the autonomous-system database (DB-IP IP-to-ASN Lite in its
// GeoLite2-ASN compatible form).
//
// Each database is opened from its byte block by the first lookup that needs
// it, once per process; a failure to open is remembered and every later
// lookup on that database answers empty or 0. Lookups are safe from any
// thread and never fail: an address that does not parse, is not in the
// database or whose record cannot be decoded gives empty text or 0.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "geo/mmdb.h"

namespace bw::geo {

// The ISO 3166 two-letter country code of `address`, or "".
std::string Country(std::string_view address);
// The name of the organisation operating the address's autonomous system, or "".
std::string Org(std::string_view address);
// The autonomous system number of the address, or 0.
std::uint32_t ASN(std::string_view address);

// `Org` and `ASN` of one address from a single search, for callers that
// want both.
struct ASInfo {
  std::string Org;
  std::uint32_t ASN = 0;
  friend bool operator==(const ASInfo&, const ASInfo&) = default;
};
ASInfo LookupAS(std::string_view address);

// The same lookups against a given database.
std::string countryIn(const Reader* db, std::string_view address);
std::string orgIn(const Reader* db, std::string_view address);
std::uint32_t asnIn(const Reader* db, std::string_view address);
ASInfo lookupASIn(const Reader* db, std::string_view address);

// The databases carried in the executable, as byte blocks.
std::span<const std::uint8_t> countryDatabaseBytes();
std::span<const std::uint8_t> asnDatabaseBytes();

// Lets go of the pages of the carried databases that lookups (and opening,
// which indexes the tree) brought into this process's memory. They are
// read-only pages of the executable's file: a later lookup maps the few it
// needs again, with the same content, from the page cache. Safe while
// lookups run on other threads.
void releaseDatabasePages();

// A database opened on first use, once, from the bytes its source gives;
// the reader, or the error met, is kept for the life of the object.
class LazyDatabase {
 public:
  explicit LazyDatabase(std::function<std::span<const std::uint8_t>()> source) : source_(std::move(source)) {}

  // The open reader, or null when opening failed.
  [[nodiscard]] const Reader* get() const;
  // The error met when opening, if any (opens first when needed).
  [[nodiscard]] std::optional<Error> error() const;

 private:
  void open() const;

  std::function<std::span<const std::uint8_t>()> source_;
  mutable std::once_flag once_;
  mutable std::optional<Result<Reader>> reader_;
};

// The process-wide databases behind `Country`, `Org` and `ASN`.
const LazyDatabase& countryDatabase();
const LazyDatabase& asnDatabase();

}  // namespace bw::geo
