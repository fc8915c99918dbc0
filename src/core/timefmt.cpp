/*
 * Converts between `SysTime` nanosecond time points and the agent's text forms: RFC 3339 in UTC or
 * in the local zone, and hour-minute-second durations. The UTC functions use only std::chrono
 * calendar types. The local-zone functions go through localtime_r and mktime on whole seconds and
 * carry the sub-second part across unchanged. parseRFC3339 checks every fixed-position field with
 * the file-local `digits` helper before any calendar arithmetic, so every malformed input gets the
 * same "not RFC 3339" message and only the year-span check reports "out of range".
 */
#include "core/timefmt.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace bw {

std::string formatRFC3339(SysTime t) {
  using namespace std::chrono;
  // floor, not truncation, so a time before 1970 still splits into a valid day and a non-negative
  // time of day: 0.5 s before the epoch prints as 1969-12-31T23:59:59Z, not 1970-01-01T00:00:00Z.
  const auto seconds = floor<std::chrono::seconds>(t);
  const auto days = floor<std::chrono::days>(seconds);
  const year_month_day date{days};
  const hh_mm_ss clock{seconds - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

// The UTC instant is shifted by the zone's offset and printed by formatRFC3339, so the fields show
// local wall time; the "Z" is then replaced by the fraction and the numeric offset.
std::string formatRFC3339NanoLocal(SysTime t) {
  using namespace std::chrono;
  const auto whole = floor<std::chrono::seconds>(t);
  const std::time_t unix = whole.time_since_epoch().count();
  std::tm local{};
  ::localtime_r(&unix, &local);
  const long offset = local.tm_gmtoff;
  std::string text = formatRFC3339(SysTime(whole + std::chrono::seconds(offset)));
  text.pop_back();  // the "Z" of the shifted UTC text
  if (const auto nanos = (t - whole).count(); nanos != 0) {
    // `nanos` lies in 0..999999999 and is padded to nine digits before trailing zeros go:
    // 250000000 gives "25", so the text ends ".25".
    std::string digits = fmt::format("{:09}", nanos);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  if (offset == 0) {
    return text + "Z";
  }
  // The sign is taken apart from the magnitude so that half-hour zones come out right: an offset
  // of -19800 s is 330 minutes, written "-05:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

SysTime addLocalDays(SysTime t, int days) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t when = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) {
    return t + std::chrono::days(days);
  }
  // mktime normalises an out-of-range day of the month, so adding 40 days to the 25th rolls into
  // the following months.
  local.tm_mday += days;
  local.tm_isdst = -1;  // the moved date decides its own daylight-saving time
  const std::time_t moved = std::mktime(&local);
  if (moved == static_cast<std::time_t>(-1)) {
    return t + std::chrono::days(days);
  }
  // tm holds whole seconds only, so the sub-second part of `t` is added back.
  return SysTime{std::chrono::seconds(moved)} + (t - seconds);
}

int localHour(SysTime t) {
  const std::time_t when =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm local{};
  // A failing conversion gives 0, the same as any time in the first hour after midnight.
  return ::localtime_r(&when, &local) != nullptr ? local.tm_hour : 0;
}

std::string nowISO() {
  // The fraction of the current second is dropped by formatRFC3339.
  return formatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

namespace {

// Reads exactly `width` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t width, int& out) {
  // At most four digits are read, so `value` cannot overflow; `out` is written only on success,
  // and a sign or blank is refused.
  if (pos + width > text.size()) {
    return false;
  }
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

Result<SysTime> parseRFC3339(std::string_view text) {
  using namespace std::chrono;
  const auto bad = [&] { return fail("parsing time " + std::string("\"").append(text) + "\": not RFC 3339"); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The year check runs first and does its own bounds check; the length of at least 20 (the
  // shortest form, "YYYY-MM-DDTHH:MM:SSZ") makes every fixed index up to 19 readable, including
  // `text[pos]` below.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return bad();
  }
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() refuses month 0 or 13 and days past the month's end, such as February 29 in a year
  // that is not a leap year; second 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t fraction = 0;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth fraction digit is an error rather than being rounded.
      if (pos - start >= 9) {
        return bad();
      }
      fraction = fraction * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) {
      return bad();
    }
    // The digits read are scaled to nanoseconds: ".25" gives 25, width 2, times ten seven times,
    // which is 250000000.
    for (std::size_t width = pos - start; width < 9; ++width) {
      fraction *= 10;
    }
  }
  std::int64_t offsetSeconds = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int offsetHours = 0, offsetMinutes = 0;
    // `digits` already ensures the two hour digits exist; the `pos + 3` check keeps the ':' read
    // in range.
    if (!digits(text, pos + 1, 2, offsetHours) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return bad();
    }
    // The offset is subtracted from the written time below: "12:00:00+05:30" is 06:30:00 UTC.
    offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) {
    return bad();
  }
  // Whole seconds first (any four-digit year fits): `SysTime` counts
  // nanoseconds in 64 bits (1677-09-21 to 2262-04-11), so a time is taken
  // only when its UTC year is one of the whole years inside that span. The
  // year is the UTC one, not the written one, so that every time taken is
  // taken again once written back in UTC.
  const auto whole = sys_days{date} + hours{hour} + minutes{minute} + seconds{second} - seconds{offsetSeconds};
  const std::chrono::year utcYear = year_month_day{std::chrono::floor<days>(whole)}.year();
  if (utcYear < std::chrono::year{1678} || utcYear > std::chrono::year{2261}) {
    return fail("parsing time " + std::string("\"").append(text) + "\": out of range");
  }
  // The fraction is below one second, so adding it after the year check keeps the result inside
  // the span.
  return SysTime{whole} + nanoseconds{fraction};
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t raw = duration.count();
  if (raw == 0) {
    return "0s";
  }
  const bool negative = raw < 0;
  // Negating through unsigned keeps the magnitude of the most negative count (2^63) representable.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(raw) : static_cast<std::uint64_t>(raw);

  // value / 10^precision with trailing zeros of the fraction removed.
  const auto decimal = [](std::uint64_t value, int precision) {
    std::uint64_t scale = 1;
    for (int i = 0; i < precision; ++i) {
      scale *= 10;
    }
    std::string text = std::to_string(value / scale);
    std::uint64_t fraction = value % scale;
    if (fraction == 0) {
      return text;
    }
    // The fraction is zero-padded to `precision` digits, so its leading zeros survive: 1005000 ns
    // at precision 6 gives "005000", trimmed to "005", i.e. "1.005ms".
    std::string digits = fmt::format("{:0{}}", fraction, precision);
    digits.erase(digits.find_last_not_of('0') + 1);
    return text + "." + digits;
  };

  std::string out = negative ? "-" : "";
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (magnitude < kSecond) {
    if (magnitude < 1'000) {
      return out + decimal(magnitude, 0) + "ns";
    }
    if (magnitude < 1'000'000) {
      return out + decimal(magnitude, 3) + "\u00b5s";
    }
    return out + decimal(magnitude, 6) + "ms";
  }
  const std::uint64_t totalSeconds = magnitude / kSecond;
  // The seconds part joins the seconds under a minute with the nanosecond rest: 3661.5 s gives
  // "1.5s", then 61 minutes give "1h1m1.5s"; a whole hour prints "1h0m0s".
  const std::string seconds = decimal((totalSeconds % 60) * kSecond + magnitude % kSecond, 9) + "s";
  const std::uint64_t totalMinutes = totalSeconds / 60;
  if (totalMinutes == 0) {
    return out + seconds;
  }
  const std::uint64_t hours = totalMinutes / 60;
  if (hours == 0) {
    return out + std::to_string(totalMinutes) + "m" + seconds;
  }
  return out + std::to_string(hours) + "h" + std::to_string(totalMinutes % 60) + "m" + seconds;
}

}  // namespace bw
