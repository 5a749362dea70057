#include "platform/clock.h"

#include <ctime>
#include <mutex>

namespace ps5x::platform {

std::optional<LocalTime> LocalTimeOf(int64_t unixSeconds) {
  const std::time_t t = std::time_t(unixSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

LocalTime LocalTimeNow() { return LocalTimeOf(int64_t(std::time(nullptr))).value_or(LocalTime{}); }

int StandardOffsetHours() {
  static std::once_flag tzOnce;
  std::call_once(tzOnce, [] { tzset(); });
  // `timezone` is seconds west of UTC, the bias of standard time.
  const long biasMinutes = timezone / 60;
  return int(-biasMinutes / 60);
}

}  // namespace ps5x::platform
