// The exact bytes of the server's response headers, as pure functions of the
// instant the request was taken at (one instant per response: every date in
// it derives from the same time_t).
//
// Header lines end in a single LF; the header ends with the bytes LF CR LF
// (the last line's LF, then CR LF). The status is "HTTP/1.0 200 OK", except
// for a refused request ("HTTP/1.0 403 Forbidden").
//
//   resource:     status, Server, Date, the safety lines, [extra line,]
//                 Content-Location, Content-Length, [Last-Modified,]
//                 Content-Type, LF CR LF, then the bytes
//   script page:  status, Server, Date, the safety lines, Expires (one second
//                 later), Content-Type: text/html, LF CR LF, then the page's
//                 output (no Content-Length: the end of the page is the end
//                 of the connection)
//   refusal:      403 status, Server, Date, the safety lines,
//                 Content-Length, Content-Type: text/html, LF CR LF, the page
//
// The safety lines (kSafetyHeaderLines) are in every answer: no page of the
// program may be shown inside another site's frame, where that site could
// make the user click the program's buttons, and no address of ours (the
// launch address carries the run's key) may leave as a Referer.
#pragma once

#include <cstddef>
#include <ctime>
#include <iterator>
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
//
// The first six rows are the product's own table, kept in their order: the
// matches are on substrings anywhere in the path, so "x.html" is ".HTM",
// "x.json" is ".JS" (text/javascript, on purpose) and "a.jpg.htm" is ".JPG".
// The rows after them are what the shipped pages use and what a browser
// insists on: it refuses a stylesheet served as application/octet-stream on a
// standards-mode page (the page then shows unstyled) and draws no SVG picture
// served so; the other rows give pictures, icons, fonts and plain text their
// own types instead of leaving them to a browser's guess. Each of them
// carries the Last-Modified line like the pictures.
//
// What must stay true when a row is added: the new substring is looked for
// only after every earlier one, so a path is served by the new row only when
// no earlier substring occurs in it. For the names the rows are meant for,
// none does: ".CSS" does not contain ".CSV" or ".JS" (the letters after the
// dot differ), and ".SVG", ".PNG", ".ICO", ".WOFF2" and ".TXT" share no
// earlier substring either. Only names with several dots can fall to an
// earlier row ("a.js.css" is text/javascript, "a.htm.txt" text/html), which
// no shipped file has. A row whose substring contains an earlier one
// (".JSX" after ".JS") would never be reached: the check below refuses it.
struct ContentTypeRow {
  std::string_view Substring;
  bool LastModified;
  std::string_view ContentType;
};
inline constexpr ContentTypeRow kContentTypes[] = {
    {".JPG", true, "image/jpeg"},   {".GIF", true, "image/gif"},     {".XML", false, "text/xml"},
    {".CSV", false, "text/csv"},    {".HTM", true, "text/html"},     {".JS", false, "text/javascript"},
    {".CSS", true, "text/css"},     {".SVG", true, "image/svg+xml"}, {".PNG", true, "image/png"},
    {".ICO", true, "image/x-icon"}, {".WOFF2", true, "font/woff2"},  {".TXT", true, "text/plain"},
};
// No row is hidden for its own extension by an earlier row.
constexpr bool EveryContentTypeRowReachable() {
  for (size_t later = 0; later < std::size(kContentTypes); ++later)
    for (size_t earlier = 0; earlier < later; ++earlier)
      if (kContentTypes[later].Substring.find(kContentTypes[earlier].Substring) != std::string_view::npos) return false;
  return true;
}
static_assert(EveryContentTypeRowReachable(), "a type row's substring contains an earlier row's");
inline constexpr std::string_view kUnknownContentType = "application/octet-stream";

inline constexpr std::string_view kSafetyHeaderLines =
    "X-Frame-Options: DENY\n"
    "Content-Security-Policy: frame-ancestors 'none'\n"
    "Referrer-Policy: no-referrer\n";

// Status (200), Server and Date lines, then the safety lines.
std::string ResponseHeaderStart(std::time_t instant);

// The whole header of a script page.
std::string ScriptPageHeader(std::time_t instant);

// The whole header of a resource of contentLength bytes. extraLine, when not
// empty, is one more header line (without its line end) after the safety
// lines: the launch page's Set-Cookie.
std::string ResourceHeader(std::time_t instant, std::string_view serverHost, std::string_view serverPort,
                           std::string_view requestPath, size_t contentLength, std::string_view extraLine = {});

// The whole answer to a refused request: header and page.
std::string RefusalResponse(std::time_t instant, std::string_view page);

}  // namespace ps5x::server
