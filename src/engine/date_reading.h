// Dates as feeds and job sites write them, read into one form (ISODATE().
//
// ReadDate answers "YYYY-MM-DD" for a date in any of these forms, or "" for
// anything else:
//   - ISO 8601 and its W3C profile, as Atom and Dublin Core write them:
//     2024-06-28, 2024-06, 2024, 20240628, 2024-06-28T09:00:00Z,
//     2024-06-28 09:00:00.123+02:00, 20240628T090000-0500;
//   - RFC 822, 1123 and 850 (RSS): Fri, 28 Jun 2024 09:00:00 GMT, with or
//     without the day's name, a two-digit year (70 to 99 in the 1900s, the
//     rest in the 2000s), seconds, a zone (GMT, UT, UTC, Z, the US zones, a
//     military letter, +HHMM or +HH:MM), dashes (28-Jun-24);
//   - asctime (Fri Jun 28 09:00:00 2024) and the month before the day
//     (June 28, 2024);
//   - 28/06/2024, 28.06.2024 and 28-06-2024 (day first unless the day would be
//     above 12 while the month is not), and 2024/06/28.
// Month and day names in English, of any case, in full or cut to three
// letters ("Sept" too). A date with a time and a zone is the day in UTC
// (2024-06-28T23:30:00-05:00 is 2024-06-29); a time without a zone counts as
// UTC. A day that does not exist in its month is no date.
//
// Pure; any thread; linear in the length.
#pragma once

#include <string>
#include <string_view>

namespace ps5x::engine {

std::string ReadDate(std::string_view text);

}  // namespace ps5x::engine
