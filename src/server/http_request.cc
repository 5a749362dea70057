#include "server/http_request.h"

#include <vector>

#include "platform/paths.h"
#include "platform/text.h"

namespace ps5x::server {

using platform::UpperCase;

namespace {

constexpr std::string_view kCRLF = "\r\n";

// The text from start up to the first CR LF after it; empty when there is
// none (as the product reads a header value).
std::string ValueUpToCRLF(std::string_view text, size_t start) {
  if (start > text.size()) return {};
  const size_t end = text.find(kCRLF, start);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(start, end - start));
}

// "q&" with one leading "&" removed: the form every query takes.
std::string QueryForm(std::string_view q) {
  std::string out(q);
  out += '&';
  if (out[0] == '&') out.erase(0, 1);
  return out;
}

// The last line that is not empty (CR LF, CR and LF end lines), or nullopt.
std::optional<std::string> LastLine(std::string_view text) {
  std::vector<std::string> lines = platform::SplitLines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return std::nullopt;
  return lines.back();
}

std::string CookiePairs(std::string_view text, const std::string& upper) {
  const size_t at = upper.find("COOKIE:");
  if (at == std::string::npos) return {};
  std::string value = ValueUpToCRLF(text, at + 8);
  if (!value.empty() && value.back() != ';') value += ';';
  std::string pairs;
  while (value.find(';') != std::string::npos) {
    const size_t eq = value.find('=');  // npos: an empty name, nothing removed
    std::string name = eq == std::string::npos ? std::string() : value.substr(0, eq);
    size_t blanks = 0;
    while (blanks < name.size() && name[blanks] == ' ') ++blanks;
    name.erase(0, blanks);
    if (eq != std::string::npos) value.erase(0, eq + 1);
    const size_t semi = value.find(';');
    const std::string cookie = semi == std::string::npos ? value : value.substr(0, semi);
    // Invariant: every pass removes through a ";", so the loop ends.
    value.erase(0, semi == std::string::npos ? value.size() : semi + 1);
    pairs += name;
    pairs += '=';
    pairs += cookie;
    pairs += '&';
  }
  return pairs;
}

// The path after the method's "GET /" or "POST /" at position at of the
// upper-cased text, up to the first " HTTP/" (exact case); empty without one.
std::string PathAfter(std::string_view text, size_t start) {
  const size_t end = text.find(" HTTP/", start);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(start, end - start));
}

}  // namespace

// Whether a Host value names this machine.
bool LocalHostName(std::string_view value) {
  std::string_view host = value;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      for (char c : rest.substr(1))
        if (!platform::IsDigit(c)) return false;
    }
    return host == "[::1]";
  }
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    for (char c : host.substr(colon + 1))
      if (!platform::IsDigit(c)) return false;
    host = host.substr(0, colon);
  }
  return platform::SameText(host, "localhost") || host == "127.0.0.1";
}

std::string_view RequestText(std::string_view bytes) {
  const size_t nul = bytes.find('\0');
  return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

bool HeaderComplete(std::string_view text) {
  return text.find("\r\n\r\n") != std::string_view::npos || text.find("\n\n") != std::string_view::npos ||
         text.find("\n\r\n") != std::string_view::npos;
}

bool RequestComplete(std::string_view text) {
  if (HeaderComplete(text)) return true;
  size_t start = 0;
  while (start < text.size() && (text[start] == '\r' || text[start] == '\n')) ++start;
  const size_t end = text.find('\n', start);
  if (end == std::string_view::npos) return false;  // the request line is still coming
  return text.substr(start, end - start).find(" HTTP/") == std::string_view::npos;
}

ParsedRequest ParseRequest(std::string_view text) {
  ParsedRequest r;
  const std::string upper = UpperCase(text);

  if (const size_t ua = text.find("User-Agent:"); ua != std::string_view::npos)
    r.UserAgent = ValueUpToCRLF(text, ua + 12);

  r.CookiePairs = CookiePairs(text, upper);

  if (const size_t get = upper.find("GET /"); get != std::string::npos) {
    r.RequestPath = PathAfter(text, get + 5);
    if (const size_t q = r.RequestPath.find('?'); q != std::string::npos) {
      r.QueryString = QueryForm(std::string_view(r.RequestPath).substr(q + 1));
      r.RequestPath.erase(q);
    }
  } else if (const size_t post = upper.find("POST /"); post != std::string::npos) {
    r.IsPost = true;
    r.RequestPath = PathAfter(text, post + 6);
    // Invariant: the text holds "POST /", so it has a non-empty line.
    const std::string last = LastLine(text).value_or(std::string());
    if (last.find(": ") != std::string::npos)
      r.NeedsBody = true;
    else
      r.QueryString = QueryForm(last);
  }
  return r;
}

void ApplyPostBody(ParsedRequest& request, std::string_view secondText) {
  request.NeedsBody = false;
  const std::optional<std::string> last = LastLine(secondText);
  request.QueryString = last ? QueryForm(*last) : std::string();
}

std::vector<std::string> HeaderValues(std::string_view text, std::string_view name) {
  // The header block: the lines after the request line, up to a blank line.
  // Lines end as SplitLines ends them (CR, LF or CR LF), walked in place:
  // every request is looked at three times.
  std::vector<std::string> values;
  bool requestLine = true;
  for (size_t start = 0; start < text.size();) {
    size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    const std::string_view line = text.substr(start, end - start);
    start = end + (text.substr(end, 2) == kCRLF ? 2 : 1);
    if (requestLine) {
      requestLine = false;
      continue;
    }
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !platform::SameText(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    values.emplace_back(value);
  }
  return values;
}

bool HostAllowed(std::string_view text) {
  for (const std::string& value : HeaderValues(text, "host"))
    if (!LocalHostName(value)) return false;
  return true;
}

bool PathAllowed(std::string_view requestPath) {
  if (!requestPath.empty() && (requestPath.front() == '/' || requestPath.front() == '\\')) return false;
  if (requestPath.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  return !platform::HasParentStep(requestPath);
}

}  // namespace ps5x::server
