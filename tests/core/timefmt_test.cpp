#include "core/timefmt.h"

#include <gtest/gtest.h>

#include <regex>

namespace bw {
namespace {

using namespace std::chrono;

TEST(TimeFormat, NowIsoIsUtcWithWholeSeconds) {
  EXPECT_TRUE(std::regex_match(nowISO(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));
  EXPECT_EQ(formatRFC3339(SysTime{seconds{1772352900} + milliseconds{999}}), "2026-03-01T08:15:00Z");
  EXPECT_EQ(formatRFC3339(SysTime{}), "1970-01-01T00:00:00Z");
}

TEST(TimeParse, AcceptsFractionsAndOffsets) {
  const struct {
    const char* text;
    std::int64_t unixNanos;
  } cases[] = {
      {"2026-03-01T08:15:00Z", 1772352900'000000000},
      {"2026-03-01T08:15:00.5Z", 1772352900'500000000},
      {"2026-03-01T08:15:00.123456789Z", 1772352900'123456789},
      {"2026-03-01T10:15:00+02:00", 1772352900'000000000},
      {"2026-03-01T03:45:00-04:30", 1772352900'000000000},
      {"2024-02-29T00:00:00Z", 1709164800'000000000},
      // The first and last whole years a nanosecond count of 64 bits holds.
      {"1678-01-01T00:00:00Z", -9214560000'000000000},
      {"2261-12-31T23:59:59Z", 9214646399'000000000},
      // The range is in UTC: a written year past it is taken when its UTC
      // time falls inside.
      {"2262-01-01T03:00:00+05:00", 9214639200'000000000},
  };
  for (const auto& c : cases) {
    const auto parsed = parseRFC3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->time_since_epoch().count(), c.unixNanos) << c.text;
  }
}

TEST(TimeParse, RejectsAnythingElse) {
  for (const char* text : {"", "2026-03-01", "2026-03-01 08:15:00Z", "2026-03-01T08:15:00", "2026-13-01T00:00:00Z",
                           "2025-02-29T00:00:00Z", "2026-03-01T24:00:00Z", "2026-03-01T08:60:00Z",
                           "2026-03-01T08:15:60Z", "2026-03-01T08:15:00.Z", "2026-03-01T08:15:00.1234567891Z",
                           "2026-03-01T08:15:00+0200", "2026-03-01T08:15:00+24:00", "2026-03-01T08:15:00Zjunk",
                           "26-03-01T08:15:00Z", "2026-3-01T08:15:00Z",
                           // Outside what the nanosecond clock can count: refused, never
                           // wrapped around (found by fuzzing: the conversion overflowed).
                           "1012-01-01T08:00:00+02:00", "0000-01-01T00:00:00Z", "1677-12-31T23:59:59Z",
                           "2262-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z",
                           "2262-06-01T00:00:00Z",
                           // Written inside the range, but not in UTC: written back,
                           // it would not be read again.
                           "2261-12-31T23:59:59-05:00", "1678-01-01T00:30:00+01:00"}) {
    EXPECT_FALSE(parseRFC3339(text).has_value()) << text;
  }
}

TEST(TimeParse, EdgesOfTheRange) {
  EXPECT_TRUE(parseRFC3339("2261-12-31T23:59:59Z").has_value());
  EXPECT_TRUE(parseRFC3339("1678-01-01T00:00:00Z").has_value());
  EXPECT_EQ(parseRFC3339("0001-01-01T00:00:00Z").error().message(),
            "parsing time \"0001-01-01T00:00:00Z\": out of range");
  // Whatever is taken is taken again once written back.
  for (const char* text : {"2262-01-01T03:00:00+05:00", "2261-12-31T23:59:59Z", "1678-01-01T00:00:00Z",
                           "1677-12-31T23:30:00-01:00"}) {
    const auto parsed = parseRFC3339(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_TRUE(parseRFC3339(formatRFC3339(*parsed)).has_value()) << text;
  }
}

TEST(DurationText, HoursMinutesSeconds) {
  const struct {
    nanoseconds in;
    const char* out;
  } cases[] = {
      {nanoseconds{0}, "0s"},
      {minutes{20}, "20m0s"},
      {hours{1} + minutes{1}, "1h1m0s"},
      {hours{2}, "2h0m0s"},
      {seconds{90}, "1m30s"},
      {milliseconds{1500}, "1.5s"},
      {milliseconds{250}, "250ms"},
      {microseconds{3}, "3\u00b5s"},
      {nanoseconds{42}, "42ns"},
      {-seconds{150}, "-2m30s"},
      {hours{26} + seconds{1} + milliseconds{5}, "26h0m1.005s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.in), c.out);
  }
}

}  // namespace
}  // namespace bw
