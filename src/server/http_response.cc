#include "server/http_response.h"

#include "platform/text.h"

namespace ps5x::server {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kHeaderEnd = "\n\r\n";

std::tm Gmt(std::time_t instant) {
  std::tm tm{};
  gmtime_r(&instant, &tm);
  return tm;
}

// value in decimal, at least width digits (leading zeros), as "%0*d" writes
// a value that is not negative. Every answer dates itself twice, so this
// is done by hand rather than by the printf family.
void AppendNumber(std::string& out, int value, int width) {
  char digits[12];
  int n = 0;
  for (unsigned v = value < 0 ? 0u : unsigned(value); v > 0 || n == 0; v /= 10) digits[n++] = char('0' + v % 10);
  while (n < width) digits[n++] = '0';
  while (n > 0) out += digits[--n];
}

// "Sun, 06 Nov 1994" of the instant's GMT date.
void AppendDay(std::string& out, const std::tm& tm) {
  out += kDays[tm.tm_wday];
  out += ", ";
  AppendNumber(out, tm.tm_mday, 2);
  out += ' ';
  out += kMonths[tm.tm_mon];
  out += ' ';
  AppendNumber(out, tm.tm_year + 1900, 4);
}

}  // namespace

std::string HttpDate(std::time_t instant) {
  const std::tm tm = Gmt(instant);
  std::string out;
  out.reserve(32);
  AppendDay(out, tm);
  out += ' ';
  AppendNumber(out, tm.tm_hour, 2);
  out += ':';
  AppendNumber(out, tm.tm_min, 2);
  out += ':';
  AppendNumber(out, tm.tm_sec, 2);
  out += " GMT";
  return out;
}

std::string LastModifiedLine(std::time_t instant) {
  const std::tm tm = Gmt(instant);
  std::string out = "Last-Modified: ";
  AppendDay(out, tm);
  out += " 00:00:00 GMT";
  return out;
}

namespace {

std::string HeaderStart(std::string_view status, std::time_t instant) {
  std::string h(status);
  h += "\nServer: Pellar Scout/2.0B7\nDate: ";
  h += HttpDate(instant);
  h += '\n';
  h += kSafetyHeaderLines;
  return h;
}

}  // namespace

std::string ResponseHeaderStart(std::time_t instant) { return HeaderStart("HTTP/1.0 200 OK", instant); }

std::string RefusalResponse(std::time_t instant, std::string_view page) {
  std::string h = HeaderStart("HTTP/1.0 403 Forbidden", instant);
  h += "Content-Length: ";
  h += std::to_string(page.size());
  h += "\nContent-Type: text/html";
  h += kHeaderEnd;
  h += page;
  return h;
}

std::string ScriptPageHeader(std::time_t instant) {
  std::string h = ResponseHeaderStart(instant);
  h += "Expires: ";
  h += HttpDate(instant + 1);
  h += "\nContent-Type: text/html";
  h += kHeaderEnd;
  return h;
}

std::string ResourceHeader(std::time_t instant, std::string_view serverHost, std::string_view serverPort,
                           std::string_view requestPath, size_t contentLength, std::string_view extraLine) {
  std::string h = ResponseHeaderStart(instant);
  if (!extraLine.empty()) {
    h += extraLine;
    h += '\n';
  }
  h += "Content-Location: http://";
  h += serverHost;
  h += ':';
  h += serverPort;
  h += '/';
  h += requestPath;
  h += "\nContent-Length: ";
  h += std::to_string(contentLength);
  h += '\n';
  const std::string upper = platform::UpperCase(requestPath);
  const ContentTypeRow* row = nullptr;
  for (const auto& r : kContentTypes) {
    if (upper.find(r.Substring) != std::string::npos) {
      row = &r;
      break;
    }
  }
  if (row && row->LastModified) {
    h += LastModifiedLine(instant);
    h += '\n';
  }
  h += "Content-Type: ";
  h += row ? row->ContentType : kUnknownContentType;
  h += kHeaderEnd;
  return h;
}

}  // namespace ps5x::server
