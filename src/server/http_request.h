// Reading of the one request a browser connection carries, as pure functions
// of the request text (fuzzed: tests/server/request_fuzzer.cc).
//
// The server speaks HTTP/1.0 in the product's own simple way: the text is the
// bytes read up to the first NUL; the user agent, the cookies, the method, the
// path and the query are found by substring searches in it, not by a general
// HTTP parser. The rules, in the order HandleConnection applies them:
//   - "User-Agent:" (exact case): the value starts 12 characters after the
//     first character of the name and ends before the next CR LF (empty
//     without one).
//   - "COOKIE:" in any case: the value starts 8 characters after the name's
//     first character and ends before the next CR LF; a ";" is added when it
//     does not end in one; then each "name=value;" (leading blanks of the
//     name removed) becomes the pair "name=value&".
//   - "GET /" anywhere in the upper-cased text makes a GET (tested first),
//     else "POST /" a POST, else there is no path. The path follows that text
//     up to the first " HTTP/" (none: empty path). A GET's "?" splits off the
//     query, which gets a trailing "&" and loses one leading "&".
//   - A POST's query is the last non-empty line of the text, unless that line
//     holds ": " (a header: the body did not come with the header) and the
//     body is read once more (ApplyPostBody).
//   - The cookie pairs are kept apart from the query: a page of another
//     port of this machine can set cookies that the browser then sends here,
//     so a cookie must never pass for a field the user submitted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/limits.h"

namespace ps5x::server {

struct ParsedRequest {
  std::string RequestPath;               // without the leading "/"; empty: no answer
  std::string QueryString;               // "a=1&b=2&": the request's own pairs, never cookies
  std::string CookiePairs;               // "a=1&b=2&" from the Cookie header
  std::optional<std::string> UserAgent;  // set when the text holds "User-Agent:"
  bool IsPost = false;
  bool NeedsBody = false;  // a POST whose body must be read again
};

// The request text of a read buffer: its bytes up to the first NUL.
std::string_view RequestText(std::string_view bytes);

// True when the text holds the blank line that ends a header (CR LF CR LF,
// LF LF or LF CR LF).
bool HeaderComplete(std::string_view text);

// True when nothing more of the request is to come: its header is complete,
// or its request line (the first line that is not empty) has ended (LF)
// without " HTTP/" (exact case). Such a line is a request of the oldest form,
// which has no header: it is whole when its line ends, and reading stops
// there instead of waiting for the header's deadline.
bool RequestComplete(std::string_view text);

ParsedRequest ParseRequest(std::string_view text);

// The POST body from the text of the second read: its last non-empty line
// followed by "&" (one leading "&" removed). An empty text (the body never
// came) leaves an empty query.
void ApplyPostBody(ParsedRequest& request, std::string_view secondText);

// ---- Checks that keep other sites and other folders out ------------------

// The values of every header of that name (any case) in the header block,
// blanks around them removed, in their order.
std::vector<std::string> HeaderValues(std::string_view text, std::string_view name);

// Whether a Host value names this machine: "localhost" (any case),
// "127.0.0.1" or "[::1]", each with or without ":port".
bool LocalHostName(std::string_view value);

// True when every Host header of the header block names this machine:
// "localhost" (any case), "127.0.0.1" or "[::1]", each with or without
// ":port". A request without a Host header passes (HTTP/1.0 clients may
// omit it; browsers, through which a foreign page could reach us, never do).
bool HostAllowed(std::string_view text);

// True when a requested path may reach the repository: not absolute (no
// leading "/" or "\"), without a ".." component (either separator), without
// a NUL, CR or LF byte.
bool PathAllowed(std::string_view requestPath);

}  // namespace ps5x::server
