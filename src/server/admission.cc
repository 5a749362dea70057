#include "server/admission.h"

#include <vector>

#include "platform/text.h"

namespace ps5x::server {

namespace {

// Compares in time that depends only on the lengths, so that the answer's
// timing tells nothing about how much of a guessed key was right.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Whether one of the pairs named name has the value secret.
bool PairHolds(std::string_view pairs, std::string_view name, std::string_view secret) {
  bool found = false;
  while (!pairs.empty()) {
    const size_t amp = pairs.find('&');
    const std::string_view pair = pairs.substr(0, amp);
    pairs = amp == std::string_view::npos ? std::string_view() : pairs.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name && SameSecret(pair.substr(eq + 1), secret))
      found = true;
  }
  return found;
}

bool OwnOrigin(std::string_view origin, std::string_view port) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || !platform::SameText(origin.substr(0, kScheme.size()), kScheme)) return false;
  const std::string_view host = origin.substr(kScheme.size());
  if (!LocalHostName(host)) return false;
  // LocalHostName allows a ":port" of digits; it must be ours (80 when none).
  const size_t colon = host.rfind(':');
  const bool hasPort = colon != std::string_view::npos && host.substr(colon).find(']') == std::string_view::npos;
  return hasPort ? host.substr(colon + 1) == port : port == "80";
}

}  // namespace

bool FromAnotherOrigin(std::string_view text, std::string_view port) {
  const std::vector<std::string> sites = HeaderValues(text, "sec-fetch-site");
  bool sameOrigin = !sites.empty();
  for (const std::string& site : sites) {
    if (platform::SameText(site, "cross-site") || platform::SameText(site, "same-site")) return true;
    if (!platform::SameText(site, "same-origin")) sameOrigin = false;
  }
  // Our pages send no Referer (Referrer-Policy: no-referrer), and a browser
  // then names the origin of their forms "null": that counts as ours only
  // when the browser itself says the request came from the same origin.
  for (const std::string& origin : HeaderValues(text, "origin"))
    if (!OwnOrigin(origin, port) && !(origin == "null" && sameOrigin)) return true;
  return false;
}

Admission AdmitRequest(std::string_view text, const ParsedRequest& request, std::string_view key,
                       std::string_view port) {
  if (FromAnotherOrigin(text, port)) return Admission::kForeign;
  if (PairHolds(request.CookiePairs, kKeyCookie, key)) return Admission::kAdmitted;
  if (platform::SameText(request.RequestPath, kLaunchPath) && PairHolds(request.QueryString, kKeyParameter, key))
    return Admission::kLaunch;
  return Admission::kNoKey;
}

std::string WithoutPair(std::string_view pairs, std::string_view name) {
  std::string out;
  while (!pairs.empty()) {
    const size_t amp = pairs.find('&');
    const std::string_view pair = pairs.substr(0, amp == std::string_view::npos ? pairs.size() : amp + 1);
    pairs.remove_prefix(pair.size());
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) out += pair;
  }
  return out;
}

std::string KeyCookieLine(std::string_view key) {
  std::string line = "Set-Cookie: ";
  line += kKeyCookie;
  line += '=';
  line += key;
  line += "; HttpOnly; SameSite=Strict; Path=/";
  return line;
}

std::string RefusalPage(Admission reason) {
  const std::string_view says =
      reason == Admission::kForeign
          ? "<p>This request came from another web site or another program, so Pellar Scout did nothing with "
            "it.</p>"
          : "<p>Open Pellar Scout from its launch address, which it prints when it starts, or with "
            "<i>Restart Pellar Scout</i> in the menu of its tray icon. Nothing was done for this request.</p>";
  std::string page =
      "<!DOCTYPE html>\r\n<html lang=\"en\"><head><meta charset=\"windows-1252\"><title>Pellar Scout</title>"
      "</head>\r\n<body><h1>Pellar Scout</h1>\r\n";
  page += says;
  page += "\r\n</body></html>\r\n";
  return page;
}

}  // namespace ps5x::server
