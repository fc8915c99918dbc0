#pragma once
// Time as the agent writes it: RFC 3339 text in UTC with "Z" in documents and
// log lines, whole Unix seconds in databases, hour-minute-second text such as
// "20m0s" for durations.

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bw {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time, RFC 3339 in UTC with whole seconds: "2026-03-01T08:15:00Z".
std::string nowISO();

// `t` in UTC with whole seconds (the fraction is dropped) and "Z".
std::string formatRFC3339(SysTime t);

// `t` in the local time zone with the fraction of a second (trailing zeros
// dropped) and the numeric offset, "Z" for UTC: "2026-03-01T09:15:00.25+01:00".
std::string formatRFC3339NanoLocal(SysTime t);

// Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction of up to nine
// digits, then "Z" or a numeric offset "+HH:MM" / "-HH:MM". Fields out of
// range (month 13, February 30, hour 24, offset above 23:59) are errors.
Result<SysTime> parseRFC3339(std::string_view text);

// `t` moved by whole calendar days in the local time zone: the same local
// time of day on the moved date, whatever daylight-saving change lies
// between (24-hour days when the local time cannot be worked out).
SysTime addLocalDays(SysTime t, int days);
// The hour of the day (0-23) of `t` in the local time zone.
int localHour(SysTime t);

// A duration as hours, minutes and seconds with unit letters: "0s", "1.5s",
// "20m0s", "1h1m0s", "-2m30s"; below one second in ms, µs or ns ("250ms").
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace bw
