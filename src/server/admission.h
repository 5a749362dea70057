// Who may use the local server: the user's own browser session, and nothing
// else on this machine.
//
// The server listens on loopback, where every local program and every web
// page the user's browser shows can reach it; a page of any site can make the
// browser send a request here, and a page on another port of this machine
// counts for the browser as the same site and shares our cookies' host. So a
// request is admitted only when both hold (the rule local notebook servers
// use to protect themselves):
//   1. It names no other origin. An Origin header, when present, must be this
//      server's own: "http://" with localhost, 127.0.0.1 or [::1] and our
//      port, or "null" together with "Sec-Fetch-Site: same-origin" (a form
//      of our own pages, which send no Referer, is named so). A
//      Sec-Fetch-Site header must not be "cross-site" or "same-site"
//      ("same-origin" and "none", a typed address or a bookmark, pass).
//   2. It carries the run's key: the cookie kKeyCookie with the key, or, for
//      the launch page alone, the query pair "key=KEY" of the launch address
//      that the program prints at start and opens from the tray's menu. The
//      launch page's answer sets the cookie (HttpOnly, SameSite=Strict,
//      Path=/), so the browser carries it on every later request.
// Everything else is refused with a short page, and nothing is loaded or run.
// The key never reaches a page: its query pair and its cookie are removed
// before the request's pairs become variables or reach the log.
//
// Pure functions of the request text (fuzzed with the request reader).
#pragma once

#include <string>
#include <string_view>

#include "server/http_request.h"

namespace ps5x::server {

// The cookie that carries the run's key, and the launch address's pair.
inline constexpr std::string_view kKeyCookie = "ps5xkey";
inline constexpr std::string_view kKeyParameter = "key";
// The page that takes the key from its address and sets the cookie.
inline constexpr std::string_view kLaunchPath = "html/launch.html";

enum class Admission {
  kAdmitted,  // carries the key's cookie
  kLaunch,    // the launch address with the right key: admitted, the answer sets the cookie
  kNoKey,     // neither: refused
  kForeign,   // another origin asked: refused
};

// The decision for a parsed request; key is the run's key (an empty key
// admits nothing), port the server's port as decimal text.
Admission AdmitRequest(std::string_view text, const ParsedRequest& request, std::string_view key,
                       std::string_view port);

// True when an Origin or Sec-Fetch-Site header shows that another origin or
// site sent the request (rule 1 above).
bool FromAnotherOrigin(std::string_view text, std::string_view port);

// Pairs ("a=1&b=2&") without those named name (exact case).
std::string WithoutPair(std::string_view pairs, std::string_view name);

// The header line (without its line end) that sets the key's cookie.
std::string KeyCookieLine(std::string_view key);

// The HTML of the short page a refused request gets.
std::string RefusalPage(Admission reason);

}  // namespace ps5x::server
