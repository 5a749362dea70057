#include "server/http_response.h"

#include <cstdio>

#include "platform/text.h"

namespace ps5x::server {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kHeaderEnd = "\n\r\n";

std::tm Gmt(std::time_t instant) {
  std::tm tm{};
  gmtime_r(&instant, &tm);
  return tm;
}

}  // namespace

std::string HttpDate(std::time_t instant) {
  const std::tm tm = Gmt(instant);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string LastModifiedLine(std::time_t instant) {
  const std::tm tm = Gmt(instant);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Last-Modified: %s, %02d %s %04d 00:00:00 GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900);
  return buf;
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
