// Request reading, the safety checks, the response headers and the Query.
// variables of a page, as pure functions.
#include "server/http_request.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "engine/machine_repository.h"
#include "server/admission.h"
#include "server/http_response.h"
#include "server/page_server.h"

namespace ps5x::server {
namespace {

TEST(HttpRequest, PathQueryCookiesAndMethodFollowTheProductsRules) {
  struct Case {
    const char* text;
    const char* path;
    const char* query;
    bool needsBody;
    const char* cookies = "";
  };
  const Case cases[] = {
      {"GET /html/launch.html?x=1 HTTP/1.0\r\n\r\n", "html/launch.html", "x=1&", false},
      {"GET /html/a.htm? HTTP/1.0\r\n\r\n", "html/a.htm", "", false},
      {"GET /html/a.htm?&x=1 HTTP/1.0\r\n\r\n", "html/a.htm", "x=1&", false},
      // Cookies are kept apart: they never pass for the request's own pairs.
      {"GET /a.htm?x=3 HTTP/1.0\r\nCookie: a=1; b=2\r\n\r\n", "a.htm", "x=3&", false, "a=1&b=2&"},
      {"GET /a.htm HTTP/1.0\r\nCookie: a=1\r\n\r\n", "a.htm", "", false, "a=1&"},
      {"GET /a.htm HTTP/1.0\r\ncOOKIE: a=1;\r\n\r\n", "a.htm", "", false, "a=1&"},  // any case
      // A cookie segment without "=" takes the next "=" further on.
      {"GET /a.htm HTTP/1.0\r\nCookie: a;b=1\r\n\r\n", "a.htm", "", false, "a;b=1&"},
      // "GET /" is tested first and anywhere; lower case counts too.
      {"POST /x HTTP/1.0\r\nReferer: GET /y HTTP/1.0\r\n\r\n", "y", "", false},
      {"get /low.htm HTTP/1.0\r\n\r\n", "low.htm", "", false},
      // No " HTTP/": an HTTP/0.9 line has no path. "/" alone has none either.
      {"GET /html/a.htm\r\n\r\n", "", "", false},
      {"GET / HTTP/1.0\r\n\r\n", "", "", false},
      {"GET /?x=1 HTTP/1.0\r\n\r\n", "", "x=1&", false},
      {"HEAD /a.htm HTTP/1.0\r\n\r\n", "", "", false},
      // POST: the last line is the body unless it is a header line.
      {"POST /f.htm?q=1 HTTP/1.0\r\nHost: localhost\r\n\r\na=1&b=2", "f.htm?q=1", "a=1&b=2&", false},
      {"POST /f.htm HTTP/1.0\r\nHost: localhost\r\n\r\n", "f.htm", "", true},
      {"POST /f.htm HTTP/1.0\r\nCookie: c=3\r\n\r\n&a=1\r\n\r\n", "f.htm", "a=1&", false, "c=3&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedRequest r = ParseRequest(c.text);
    EXPECT_EQ(r.RequestPath, c.path);
    EXPECT_EQ(r.QueryString, c.query);
    EXPECT_EQ(r.NeedsBody, c.needsBody);
    EXPECT_EQ(r.CookiePairs, c.cookies);
  }
}

TEST(HttpRequest, LateBodyIsTheLastLineOfTheSecondRead) {
  ParsedRequest r = ParseRequest("POST /f.htm HTTP/1.0\r\nCookie: c=3\r\n\r\n");
  ASSERT_TRUE(r.NeedsBody);
  ApplyPostBody(r, "ignored\r\nx=1&y=2\r\n");
  EXPECT_EQ(r.QueryString, "x=1&y=2&");
  ParsedRequest never = ParseRequest("POST /f.htm HTTP/1.0\r\nCookie: c=3\r\n\r\n");
  ApplyPostBody(never, "");  // the body never came
  EXPECT_EQ(never.QueryString, "");
}

// Rule 1 of the local server (admission.h), as a table: who sent the request
// (Origin, Sec-Fetch-Site) and whether it carries the run's key.
TEST(Admission, OnlyTheKeyedSessionOfThisOriginIsAdmitted) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string cookie = "Cookie: x=1; ps5xkey=" + key + "\r\n";
  struct Case {
    std::string text;
    Admission want;
  };
  const Case cases[] = {
      {"GET /html/a.htm HTTP/1.1\r\n" + cookie + "\r\n", Admission::kAdmitted},
      {"GET /html/a.htm HTTP/1.1\r\n\r\n", Admission::kNoKey},
      {"GET /html/a.htm HTTP/1.1\r\nCookie: ps5xkey=" + key.substr(0, 31) + "\r\n\r\n", Admission::kNoKey},
      {"GET /html/a.htm HTTP/1.1\r\nCookie: ps5xkey=\r\n\r\n", Admission::kNoKey},
      {"GET /html/a.htm HTTP/1.1\r\nCookie: PS5XKEY=" + key + "\r\n\r\n", Admission::kNoKey},
      // Two cookies of that name (one planted by a page on another port):
      // the right one still admits.
      {"GET /html/a.htm HTTP/1.1\r\nCookie: ps5xkey=planted; ps5xkey=" + key + "\r\n\r\n", Admission::kAdmitted},
      {"GET /html/launch.html?key=" + key + " HTTP/1.1\r\n\r\n", Admission::kLaunch},
      {"GET /HTML/Launch.html?a=1&key=" + key + "&b=2 HTTP/1.1\r\n\r\n", Admission::kLaunch},
      {"GET /html/launch.html?key=" + key + "0 HTTP/1.1\r\n\r\n", Admission::kNoKey},
      {"GET /html/a.htm?key=" + key + " HTTP/1.1\r\n\r\n", Admission::kNoKey},
      {"POST /html/launch.html HTTP/1.1\r\n\r\nkey=" + key, Admission::kLaunch},       // the pair from a body too
      {"POST /html/launch.html?key=" + key + " HTTP/1.1\r\n\r\n", Admission::kNoKey},  // a POST's path keeps its "?"
      // The origin: ours at our port only; the site: not another one.
      {"POST /a.htm HTTP/1.1\r\nOrigin: http://localhost:64123\r\n" + cookie + "\r\n", Admission::kAdmitted},
      {"POST /a.htm HTTP/1.1\r\nOrigin: http://127.0.0.1:64123\r\n" + cookie + "\r\n", Admission::kAdmitted},
      {"POST /a.htm HTTP/1.1\r\nOrigin: http://[::1]:64123\r\n" + cookie + "\r\n", Admission::kAdmitted},
      {"POST /a.htm HTTP/1.1\r\nOrigin: http://localhost:64124\r\n" + cookie + "\r\n", Admission::kForeign},
      {"POST /a.htm HTTP/1.1\r\nOrigin: http://localhost\r\n" + cookie + "\r\n", Admission::kForeign},
      {"POST /a.htm HTTP/1.1\r\nOrigin: https://localhost:64123\r\n" + cookie + "\r\n", Admission::kForeign},
      {"POST /a.htm HTTP/1.1\r\nOrigin: http://localhost.attacker.example:64123\r\n" + cookie + "\r\n",
       Admission::kForeign},
      {"POST /a.htm HTTP/1.1\r\nOrigin: null\r\n" + cookie + "\r\n", Admission::kForeign},
      // "null" is what a browser names our own forms (we send no Referer):
      // ours only when the browser says the request is same-origin.
      {"POST /a.htm HTTP/1.1\r\nOrigin: null\r\nSec-Fetch-Site: same-origin\r\n" + cookie + "\r\n",
       Admission::kAdmitted},
      {"POST /a.htm HTTP/1.1\r\nOrigin: null\r\nSec-Fetch-Site: cross-site\r\n" + cookie + "\r\n", Admission::kForeign},
      {"POST /a.htm HTTP/1.1\r\nOrigin: null\r\nSec-Fetch-Site: none\r\n" + cookie + "\r\n", Admission::kForeign},
      {"POST /a.htm HTTP/1.1\r\nOrigin: null\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Site: none\r\n" + cookie +
           "\r\n",
       Admission::kForeign},
      {"POST /a.htm HTTP/1.1\r\nOrigin: \r\n" + cookie + "\r\n", Admission::kForeign},
      {"GET /a.htm HTTP/1.1\r\nSec-Fetch-Site: same-origin\r\n" + cookie + "\r\n", Admission::kAdmitted},
      {"GET /a.htm HTTP/1.1\r\nSec-Fetch-Site: none\r\n" + cookie + "\r\n", Admission::kAdmitted},
      {"GET /a.htm HTTP/1.1\r\nSec-Fetch-Site: same-site\r\n" + cookie + "\r\n", Admission::kForeign},
      {"GET /a.htm HTTP/1.1\r\nSEC-FETCH-SITE: Cross-Site\r\n" + cookie + "\r\n", Admission::kForeign},
      {"GET /html/launch.html?key=" + key + " HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", Admission::kForeign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AdmitRequest(c.text, ParseRequest(c.text), key, "64123"), c.want);
  }
  // An empty key admits nothing, not even an empty cookie.
  const std::string empty = "GET /a.htm HTTP/1.1\r\nCookie: ps5xkey=\r\n\r\n";
  EXPECT_EQ(AdmitRequest(empty, ParseRequest(empty), "", "64123"), Admission::kNoKey);
  // On port 80 an origin may leave its port out.
  const std::string on80 = "POST /a.htm HTTP/1.1\r\nOrigin: http://localhost\r\n" + cookie + "\r\n";
  EXPECT_EQ(AdmitRequest(on80, ParseRequest(on80), key, "80"), Admission::kAdmitted);
}

TEST(Admission, TheKeyIsTakenOutOfThePairsAPageSees) {
  EXPECT_EQ(WithoutPair("a=1&key=K&b=2&key=L&", "key"), "a=1&b=2&");
  EXPECT_EQ(WithoutPair("key=K&", "key"), "");
  EXPECT_EQ(WithoutPair("keys=1&akey=2&KEY=3&", "key"), "keys=1&akey=2&KEY=3&");
  EXPECT_EQ(WithoutPair("a=1&b", "key"), "a=1&b");
  EXPECT_EQ(KeyCookieLine("abc"), "Set-Cookie: ps5xkey=abc; HttpOnly; SameSite=Strict; Path=/");
}

TEST(HttpRequest, UserAgentOnlyInItsExactCaseAndUpToCRLF) {
  EXPECT_EQ(ParseRequest("GET /a HTTP/1.0\r\nUser-Agent: Moz/5 (X)\r\n\r\n").UserAgent, "Moz/5 (X)");
  EXPECT_FALSE(ParseRequest("GET /a HTTP/1.0\r\nuser-agent: Moz\r\n\r\n").UserAgent.has_value());
  EXPECT_EQ(ParseRequest("GET /a HTTP/1.0\r\nUser-Agent: Moz").UserAgent, "");  // no CR LF after it
}

TEST(HttpRequest, TextEndsAtNulAndHeaderEndIsFound) {
  EXPECT_EQ(RequestText(std::string_view("GET /a\0 HTTP/1.0", 16)), "GET /a");
  EXPECT_TRUE(HeaderComplete("GET /a HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(HeaderComplete("GET /a HTTP/1.0\n\n"));
  EXPECT_FALSE(HeaderComplete("GET /a HTTP/1.0\r\nHost: x\r\n"));
}

// A request line without " HTTP/" has no header to wait for; one with it
// waits for the header's blank line.
TEST(HttpRequest, ARequestLineWithoutHttpVersionIsCompleteWhenItEnds) {
  struct Case {
    const char* text;
    bool complete;
  };
  const Case cases[] = {
      {"GET /a\r\n", true},
      {"GET /a\n", true},
      {"\r\nGET /a\r\n", true},  // empty lines before the request line
      {"POST /a\r\n", true},
      {"GET /a http/1.0\r\n", true},  // the version is looked for in its exact case
      {"GET /a", false},              // the line has not ended
      {"GET /a\r", false},
      {"\r\n", false},
      {"", false},
      {"GET /a HTTP/1.0\r\n", false},  // a header follows
      {"GET /a HTTP/1.0\r\nHost: x\r\n", false},
      {"GET /a HTTP/1.0\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RequestComplete(c.text), c.complete);
  }
}

TEST(HttpRequestSafety, ForeignHostsAreRefused) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:64123", true},
      {"127.0.0.1", true},
      {"127.0.0.1:80", true},
      {"[::1]", true},
      {"[::1]:64001", true},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.example", false},
      {"localhost:80x", false},
      {"[::2]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostAllowed(std::string("GET /a HTTP/1.0\r\nHost: ") + c.host + "\r\n\r\n"), c.allowed);
  }
  EXPECT_TRUE(HostAllowed("GET /a HTTP/1.0\r\n\r\n"));  // HTTP/1.0 without Host
  // Header lines end with CR LF, LF or a CR alone; the block ends at the
  // first empty line, and the request line is never a header.
  EXPECT_EQ(HeaderValues("Host: a\r\nHost: b\nx: 1\rHOST:  c \r\n\r\nHost: d\r\n", "host"),
            (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(HeaderValues("GET / HTTP/1.0\r\nOrigin: o", "origin"), (std::vector<std::string>{"o"}));
  EXPECT_EQ(HeaderValues("GET / HTTP/1.0\n\nOrigin: o", "origin"), (std::vector<std::string>{}));
  EXPECT_FALSE(HostAllowed("GET /a HTTP/1.0\r\nHost: localhost\r\nhost: evil.example\r\n\r\n"));
  // A "Host:" line in a POST body is not a header.
  EXPECT_TRUE(HostAllowed("POST /a HTTP/1.0\r\n\r\nHost: evil.example"));
}

TEST(HttpRequestSafety, PathsOutsideTheProgramFolderAreRefused) {
  EXPECT_TRUE(PathAllowed("html/launch.html"));
  EXPECT_TRUE(PathAllowed("html/a..b.htm"));
  for (const char* bad : {"../etc/passwd", "html/../../x", "html\\..\\x", "..", "/etc/passwd", "\\x", "a\r\nb"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PathAllowed(bad));
  }
  EXPECT_FALSE(PathAllowed(std::string_view("a\0b", 3)));
}

// 2026-12-13 23:59:59 GMT, a Sunday.
constexpr std::time_t kLateSunday = 1797206399;

TEST(HttpResponse, DatesComeFromOneInstantInGmt) {
  EXPECT_EQ(HttpDate(kLateSunday), "Sun, 13 Dec 2026 23:59:59 GMT");
  EXPECT_EQ(HttpDate(kLateSunday + 1), "Mon, 14 Dec 2026 00:00:00 GMT");
  EXPECT_EQ(LastModifiedLine(kLateSunday), "Last-Modified: Sun, 13 Dec 2026 00:00:00 GMT");
  // Single digits are written with their leading zero.
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(LastModifiedLine(784111777), "Last-Modified: Sun, 06 Nov 1994 00:00:00 GMT");
  EXPECT_EQ(ScriptPageHeader(kLateSunday),
            "HTTP/1.0 200 OK\nServer: Pellar Scout/2.0B7\nDate: Sun, 13 Dec 2026 23:59:59 GMT\n"
            "X-Frame-Options: DENY\nContent-Security-Policy: frame-ancestors 'none'\nReferrer-Policy: no-referrer\n"
            "Expires: Mon, 14 Dec 2026 00:00:00 GMT\nContent-Type: text/html\n\r\n");
  // A refused request: the short page with its length, and the same safety
  // lines as every answer.
  EXPECT_EQ(RefusalResponse(kLateSunday, "<p>no</p>"),
            "HTTP/1.0 403 Forbidden\nServer: Pellar Scout/2.0B7\nDate: Sun, 13 Dec 2026 23:59:59 GMT\n"
            "X-Frame-Options: DENY\nContent-Security-Policy: frame-ancestors 'none'\nReferrer-Policy: no-referrer\n"
            "Content-Length: 9\nContent-Type: text/html\n\r\n<p>no</p>");
}

TEST(HttpResponse, ContentTypeRowsInTheirOrder) {
  const std::string start =
      "HTTP/1.0 200 OK\nServer: Pellar Scout/2.0B7\nDate: Sun, 13 Dec 2026 23:59:59 GMT\n"
      "X-Frame-Options: DENY\nContent-Security-Policy: frame-ancestors 'none'\nReferrer-Policy: no-referrer\n";
  const std::string lm = "Last-Modified: Sun, 13 Dec 2026 00:00:00 GMT\n";
  struct Case {
    const char* path;
    std::string tail;
  };
  const Case cases[] = {
      {"img/logo.jpg", lm + "Content-Type: image/jpeg"},
      {"img/a.GIF", lm + "Content-Type: image/gif"},
      {"d/x.xml", "Content-Type: text/xml"},
      {"d/x.csv", "Content-Type: text/csv"},
      {"html/launch.html", lm + "Content-Type: text/html"},
      {"js/a.json", "Content-Type: text/javascript"},
      {"html/style.css", lm + "Content-Type: text/css"},
      {"images/logo.SVG", lm + "Content-Type: image/svg+xml"},
      {"images/dot.png", lm + "Content-Type: image/png"},
      {"favicon.ico", lm + "Content-Type: image/x-icon"},
      {"fonts/a.woff2", lm + "Content-Type: font/woff2"},
      {"test.txt", lm + "Content-Type: text/plain"},
      // The first row that occurs decides, wherever it occurs.
      {"a.jpg.htm", lm + "Content-Type: image/jpeg"},
      {"a.js.css", "Content-Type: text/javascript"},
      {"my.html/x.css", lm + "Content-Type: text/html"},
      {"x.csv.txt", "Content-Type: text/csv"},
      // Near misses of a row are not it.
      {"img/logo.jpeg", "Content-Type: application/octet-stream"},
      {"fonts/a.woff", "Content-Type: application/octet-stream"},
      {"html/build", "Content-Type: application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(
        ResourceHeader(kLateSunday, "localhost", "64123", c.path, 17),
        start + "Content-Location: http://localhost:64123/" + c.path + "\nContent-Length: 17\n" + c.tail + "\n\r\n");
  }
}

// The files shipped in the program's html and images folders, and every
// address of those folders that a shipped page names (links, forms, the
// stylesheet, addresses written by its scripts): each named file is shipped,
// and each shipped file is served with the type a browser needs for it.
TEST(HttpResponse, ShippedFilesAndTheAddressesOfThePagesGetTheirTypes) {
  // By the end of the name. A file that ends otherwise fails here: give it
  // its type here, and a row in kContentTypes when a browser needs one.
  const std::pair<std::string, std::string> wanted[] = {
      {".htm", "text/html"},
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".svg", "image/svg+xml"},
      {"/build", "application/octet-stream"},  // the update script's build number; no page names it
  };
  auto servedType = [](const std::string& path) {
    const std::string header = ResourceHeader(kLateSunday, "localhost", "64123", path, 1);
    const size_t at = header.find("\nContent-Type: ") + 15;
    return header.substr(at, header.find('\n', at) - at);
  };
  const std::string content = std::string(PS5X_SOURCE_DIR) + "/content/";
  std::set<std::string> shipped;
  for (const char* folder : {"html", "images"})
    for (const auto& entry : std::filesystem::directory_iterator(content + folder))
      shipped.insert(std::string(folder) + "/" + entry.path().filename().string());
  for (const std::string& path : shipped) {
    SCOPED_TRACE(path);
    const auto row =
        std::find_if(std::begin(wanted), std::end(wanted), [&](const auto& w) { return path.ends_with(w.first); });
    if (row == std::end(wanted)) {
      ADD_FAILURE() << "a shipped file without an expected type";
      continue;
    }
    EXPECT_EQ(servedType(path), row->second);
  }

  // Addresses: "/html/" or "/images/" right after a quote, "=", ">" or the
  // comma of a list in a script, up to the first byte that ends an address.
  // The pages are read, and the script every page calls for its head and
  // navigation.
  std::set<std::string> pages = {"ws/page.ws"};
  for (const std::string& path : shipped)
    if (path.starts_with("html/") && path.find(".htm") != std::string::npos) pages.insert(path);
  std::set<std::string> named;
  for (const std::string& path : pages) {
    std::ifstream in(content + path, std::ios::binary);
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* folder : {"/html/", "/images/"})
      for (size_t at = page.find(folder); at != std::string::npos; at = page.find(folder, at + 1)) {
        if (at == 0 || std::string_view("\"'=>,").find(page[at - 1]) == std::string_view::npos) continue;
        const size_t end = page.find_first_of("\"'#?&<>, \r\n", at);
        named.insert(page.substr(at + 1, end - at - 1));
      }
  }
  EXPECT_TRUE(named.contains("html/style.css"));  // the scan finds what every page uses
  for (const std::string& path : named) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(shipped.contains(path)) << "named by a shipped page but not shipped";
  }
}

class QueryVariables : public ::testing::Test {
 protected:
  engine::TMachineRepository repository{"/nonexistent-ps5x-test/"};
  std::string Var(const std::string& name) { return repository.GetVariable(1, -1, name); }
};

TEST_F(QueryVariables, JoinsDecodesSkipsEmptyNamesAndExpandsSub) {
  Server::SetQueryVariables(repository, 1, "a=1&a=2&x=%41+b&=5&sub=p%3D1%26q%3D2&y=%zz%4&");
  EXPECT_EQ(Var("Query.a"),
            "1\xB6"
            "2");
  EXPECT_EQ(Var("Query.x"), "A b");
  EXPECT_EQ(Var("Query.p"), "1");
  EXPECT_EQ(Var("Query.q"), "2");
  EXPECT_EQ(Var("Query.sub"), "");
  EXPECT_EQ(Var("Query."), "");
  EXPECT_EQ(Var("Query.y"), "%zz%4");
}

// A cookie named like a field never joins it (a page on another port of
// this machine could plant one to change what the user submits): cookies
// are Cookie. variables, decoded and joined like query values.
TEST_F(QueryVariables, CookiesNeverPassForFields) {
  const ParsedRequest r = ParseRequest("GET /a.htm?who=q HTTP/1.0\r\nCookie: who=c; new=form; who=%41+d\r\n\r\n");
  Server::SetQueryVariables(repository, 1, r.QueryString);
  Server::SetCookieVariables(repository, 1, r.CookiePairs);
  EXPECT_EQ(Var("Query.who"), "q");
  EXPECT_EQ(Var("Query.new"), "");
  EXPECT_EQ(Var("Cookie.who"),
            "c\xB6"
            "A d");
  EXPECT_EQ(Var("Cookie.new"), "form");
}

TEST_F(QueryVariables, NamesAreNeverEvaluatedAsExpressions) {
  repository.SetVariable(-1, -1, "secret", "hidden");
  Server::SetQueryVariables(repository, 1, "x+secret=1&");
  // The name is the plain text "x secret"; nothing of "secret" is read.
  EXPECT_EQ(Var("Query.x secret"), "1");
}

TEST_F(QueryVariables, NamesIndexingHugeArraysAreDroppedNotBuilt) {
  // Found by fuzzing: "$aBBFB]" is element 0xABBFB, and the store would
  // create all 703 483 elements before it on the main thread.
  Server::SetQueryVariables(repository, 1, "x$ABBFB]=1&y[999999]=2&ok[3]=3&z.1023]=4&");
  EXPECT_EQ(repository.ElementCount(1, -1, "Query.x"), 0);
  EXPECT_EQ(repository.ElementCount(1, -1, "Query.y"), 0);
  EXPECT_EQ(Var("Query.ok[3]"), "3");
  EXPECT_EQ(repository.ElementCount(1, -1, "Query.z"), 1024);
}

TEST_F(QueryVariables, NamesOfThousandsOfComponentsAreDropped) {
  // Found by fuzzing: each component is a node with its full name spelled
  // out, so 14 000 dots cost the main thread seconds.
  Server::SetQueryVariables(repository, 1, std::string(14000, '.') + "x=1&" + "a.b.c[2].d=2&");
  EXPECT_EQ(repository.DumpVariables(1, "", false).find("x="), std::string::npos);
  EXPECT_EQ(Var("Query.a.b.c[2].d"), "2");
}

}  // namespace
}  // namespace ps5x::server
