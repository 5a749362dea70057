// Wall-clock time in the local time zone.
//
// Calendar fields are computed per call (localtime_r): nothing process-wide
// (a date format, a shared buffer) is changed, so any thread may call these
// at any time.
#pragma once

#include <cstdint>
#include <optional>

namespace ps5x::platform {

struct LocalTime {
  int year = 0;    // e.g. 2026
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60
};

// The local calendar time of a moment given as seconds since 1970-01-01 UTC;
// nothing when the system cannot represent it.
std::optional<LocalTime> LocalTimeOf(int64_t unixSeconds);
// The local calendar time now.
LocalTime LocalTimeNow();
// Offset of local standard time from UTC in whole hours (east positive),
// daylight saving not applied.
int StandardOffsetHours();

}  // namespace ps5x::platform
