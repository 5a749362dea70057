#include "engine/date_reading.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "platform/text.h"

namespace ps5x::engine {

namespace {

using platform::IsDigit;
using platform::IsLetter;

struct Fields {
  int year = 0, month = 0, day = 0;
  bool hasTime = false;
  int hour = 0, minute = 0;
  bool hasZone = false;
  int offsetMinutes = 0;  // the zone's offset east of UTC
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads exactly n digits at s[i] (i moves on); -1 when they are not there.
int Digits(std::string_view s, size_t& i, size_t n) {
  if (i + n > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!IsDigit(s[i + k])) return -1;
    v = v * 10 + (s[i + k] - '0');
  }
  i += n;
  return v;
}

int ExpandYear(int year, size_t digits) {
  if (digits > 2) return year;
  return year >= 70 ? 1900 + year : 2000 + year;
}

// "+HH:MM", "+HHMM", "+HH" at s[i]; false when it is none.
bool ReadOffset(std::string_view s, size_t& i, int& minutes) {
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  const int sign = s[i] == '-' ? -1 : 1;
  size_t k = i + 1;
  const int h = Digits(s, k, 2);
  if (h < 0) return false;
  int m = 0;
  if (k < s.size() && s[k] == ':') ++k;
  if (k + 2 <= s.size() && IsDigit(s[k])) m = Digits(s, k, 2);
  if (m < 0 || h > 23 || m > 59) return false;
  minutes = sign * (h * 60 + m);
  i = k;
  return true;
}

// ISO 8601 / W3C-DTF: the whole text.
std::optional<Fields> ReadIso(std::string_view s) {
  Fields f;
  size_t i = 0;
  f.year = Digits(s, i, 4);
  if (f.year < 0) return std::nullopt;
  f.month = f.day = 1;
  if (i < s.size() && s[i] == '-') {
    ++i;
    f.month = Digits(s, i, 2);
    if (f.month < 0) return std::nullopt;
    if (i < s.size() && s[i] == '-') {
      ++i;
      f.day = Digits(s, i, 2);
      if (f.day < 0) return std::nullopt;
    }
  } else if (i < s.size() && IsDigit(s[i])) {
    f.month = Digits(s, i, 2);
    f.day = Digits(s, i, 2);
    if (f.month < 0 || f.day < 0) return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ') && i + 1 < s.size() && IsDigit(s[i + 1])) {
    ++i;
    f.hour = Digits(s, i, 2);
    if (i < s.size() && s[i] == ':') ++i;
    f.minute = Digits(s, i, 2);
    if (f.hour < 0 || f.minute < 0) return std::nullopt;
    if (i < s.size() && s[i] == ':') ++i;
    if (i < s.size() && IsDigit(s[i]) && Digits(s, i, 2) < 0) return std::nullopt;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
    f.hasTime = true;
    while (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
      ++i;
      f.hasZone = true;
    } else if (ReadOffset(s, i, f.offsetMinutes)) {
      f.hasZone = true;
    } else if (platform::StartsWithText(s.substr(i), "UTC") || platform::StartsWithText(s.substr(i), "GMT")) {
      i += 3;
      f.hasZone = true;
    }
  }
  if (i != s.size()) return std::nullopt;
  return f;
}

int MonthOf(std::string_view word) {
  static constexpr std::string_view kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                                 "july",    "august",   "september", "october", "november", "december"};
  if (word.size() < 3) return 0;
  const std::string w = platform::LowerCase(word);
  for (int m = 0; m < 12; ++m)
    if (kMonths[m].starts_with(w)) return m + 1;
  return 0;
}

// Offset of a zone written as a word, in minutes; nullopt when unknown.
std::optional<int> ZoneWord(std::string_view word) {
  struct Zone {
    std::string_view name;
    int hours;
  };
  static constexpr Zone kZones[] = {{"gmt", 0},  {"ut", 0},   {"utc", 0},  {"z", 0},    {"est", -5}, {"edt", -4},
                                    {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  const std::string w = platform::LowerCase(word);
  for (const Zone& z : kZones)
    if (z.name == w) return z.hours * 60;
  // RFC 822's military zones: A to M but J are -1 to -12, N to Y +1 to +12.
  if (w.size() == 1 && w[0] >= 'a' && w[0] <= 'y' && w[0] != 'j') {
    const char c = w[0];
    if (c <= 'i') return -(c - 'a' + 1) * 60;
    if (c <= 'm') return -(c - 'a') * 60;
    return (c - 'n' + 1) * 60;
  }
  return std::nullopt;
}

// Dates with the month as a word: RFC 822, 850, 1123, asctime and the like.
std::optional<Fields> ReadWords(std::string_view s) {
  Fields f;
  std::vector<std::pair<int, size_t>> numbers;  // value, digits
  bool pm = false, am = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (IsLetter(c)) {
      const size_t start = i;
      while (i < s.size() && IsLetter(s[i])) ++i;
      const std::string_view word = s.substr(start, i - start);
      if (f.month == 0 && MonthOf(word) > 0) {
        f.month = MonthOf(word);
      } else if (platform::SameText(word, "pm")) {
        pm = true;
      } else if (platform::SameText(word, "am")) {
        am = true;
      } else if (f.hasTime && !f.hasZone) {
        if (auto z = ZoneWord(word)) {
          f.hasZone = true;
          f.offsetMinutes = *z;
          // "GMT-0200", as JavaScript writes dates: the offset is the zone.
          size_t k = i;
          if (*z == 0 && ReadOffset(s, k, f.offsetMinutes)) i = k;
        }
      }
      continue;  // day names, "of", "at" ... say nothing
    }
    if (IsDigit(c)) {
      const size_t start = i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      const size_t digits = i - start;
      if (i < s.size() && s[i] == ':' && digits <= 2 && !f.hasTime) {
        size_t k = start;
        f.hour = Digits(s, k, digits);
        k = i + 1;
        f.minute = Digits(s, k, 2);
        if (f.minute < 0) return std::nullopt;
        if (k < s.size() && s[k] == ':') {
          ++k;
          if (Digits(s, k, 2) < 0) return std::nullopt;
        }
        if (k < s.size() && s[k] == '.')
          for (++k; k < s.size() && IsDigit(s[k]);) ++k;
        f.hasTime = true;
        i = k;
        continue;
      }
      if (digits > 4) return std::nullopt;
      int v = 0;
      for (size_t k = start; k < i; ++k) v = v * 10 + (s[k] - '0');
      numbers.emplace_back(v, digits);
      continue;
    }
    if ((c == '+' || c == '-') && f.hasTime && !f.hasZone) {
      size_t k = i;
      if (ReadOffset(s, k, f.offsetMinutes)) {
        f.hasZone = true;
        i = k;
        continue;
      }
    }
    ++i;  // blanks, commas, dashes, dots, brackets
  }
  if (f.month == 0) return std::nullopt;
  // The day is the first number of one or two digits, the year a number of
  // four digits, else the next one.
  int day = -1, year = -1;
  size_t yearDigits = 0;
  for (const auto& [v, digits] : numbers) {
    if (digits == 4 && year < 0) {
      year = v;
      yearDigits = 4;
    } else if (digits <= 2 && day < 0) {
      day = v;
    } else if (digits <= 2 && year < 0) {
      year = v;
      yearDigits = digits;
    }
  }
  if (day < 0 || year < 0) return std::nullopt;
  f.day = day;
  f.year = ExpandYear(year, yearDigits);
  if (f.hasTime) {
    if (pm && f.hour < 12) f.hour += 12;
    if (am && f.hour == 12) f.hour = 0;
    if (f.hour > 23 || f.minute > 59) return std::nullopt;
  }
  return f;
}

// 28/06/2024, 28.06.2024, 28-06-2024, 2024/06/28 (a time after them is
// passed over).
std::optional<Fields> ReadNumeric(std::string_view s) {
  int n[3];
  size_t digits[3];
  size_t i = 0;
  char sep = 0;
  for (int k = 0; k < 3; ++k) {
    const size_t start = i;
    int v = 0;
    while (i < s.size() && IsDigit(s[i]) && i - start < 4) v = v * 10 + (s[i++] - '0');
    digits[k] = i - start;
    if (digits[k] == 0 || (i < s.size() && IsDigit(s[i]))) return std::nullopt;
    n[k] = v;
    if (k < 2) {
      if (i >= s.size() || (s[i] != '/' && s[i] != '.' && s[i] != '-')) return std::nullopt;
      if (sep != 0 && s[i] != sep) return std::nullopt;
      sep = s[i++];
    }
  }
  if (i < s.size() && !IsBlank(s[i])) return std::nullopt;
  Fields f;
  if (digits[0] == 4) {
    f.year = n[0], f.month = n[1], f.day = n[2];
    if (digits[1] > 2 || digits[2] > 2) return std::nullopt;
  } else {
    if (digits[0] > 2 || digits[1] > 2 || digits[2] == 3) return std::nullopt;
    f.day = n[0], f.month = n[1];
    if (f.month > 12 && f.day <= 12) std::swap(f.day, f.month);
    f.year = ExpandYear(n[2], digits[2]);
  }
  return f;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a civil date, and back (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = int(yoe + era * 400 + (m <= 2));
}

std::string Format(Fields f) {
  if (f.month < 1 || f.month > 12 || f.year < 1 || f.year > 9999) return {};
  if (f.day < 1 || f.day > DaysIn(f.month, f.year)) return {};
  if (f.hasTime && (f.hour > 24 || f.minute > 59)) return {};
  if (f.hasTime && f.hasZone) {
    const int64_t minutes = f.hour * 60 + f.minute - f.offsetMinutes;
    const int64_t shift = minutes >= 0 ? minutes / 1440 : -((1439 - minutes) / 1440);
    CivilFromDays(DaysFromCivil(f.year, f.month, f.day) + shift, f.year, f.month, f.day);
    if (f.year < 1 || f.year > 9999) return {};
  }
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", f.year, f.month, f.day);
  return out;
}

}  // namespace

std::string ReadDate(std::string_view text) {
  const std::string_view s = Trim(text);
  if (s.empty() || s.size() > 200) return {};
  if (auto f = ReadIso(s)) return Format(*f);
  if (auto f = ReadNumeric(s)) return Format(*f);
  if (auto f = ReadWords(s)) return Format(*f);
  return {};
}

}  // namespace ps5x::engine
