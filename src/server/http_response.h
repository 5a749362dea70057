// The exact bytes of the server's response headers, as pure functions of the
// instant the request was taken at (one instant per response: every date in
// it derives from the same time_t).
//
// Header lines end in a single LF; the header ends with the bytes LF CR LF
// (the last line's LF, then CR LF). The status is always "HTTP/1.0 200 OK".
//
//   resource:     status, Server, Date, Content-Location, Content-Length,
//                 [Last-Modified,] Content-Type, LF CR LF, then the bytes
//   script page:  status, Server, Date, Expires (one second later),
//                 Content-Type: text/html, LF CR LF, then the page's output
//                 (no Content-Length: the end of the page is the end of the
//                 connection)
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace ps5x::server {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t instant);

// "Last-Modified: Sun, 06 Nov 1994 00:00:00 GMT": the start of the instant's
// GMT day (the product reports every page and picture as changed today).
std::string LastModifiedLine(std::time_t instant);

// The type rows chosen by substrings of the upper-cased path, in this order;
// the first that occurs decides. A path matching none is served as
// application/octet-stream without a Last-Modified line.
struct ContentTypeRow {
  std::string_view Substring;
  bool LastModified;
  std::string_view ContentType;
};
inline constexpr ContentTypeRow kContentTypes[] = {
    {".JPG", true, "image/jpeg"}, {".GIF", true, "image/gif"},  {".XML", false, "text/xml"},
    {".CSV", false, "text/csv"},  {".HTM", true, "text/html"},  {".JS", false, "text/javascript"},
};
inline constexpr std::string_view kUnknownContentType = "application/octet-stream";

// Status, Server and Date lines.
std::string ResponseHeaderStart(std::time_t instant);

// The whole header of a script page.
std::string ScriptPageHeader(std::time_t instant);

// The whole header of a resource of contentLength bytes.
std::string ResourceHeader(std::time_t instant, std::string_view serverHost, std::string_view serverPort,
                           std::string_view requestPath, size_t contentLength);

}  // namespace ps5x::server
