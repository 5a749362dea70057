// The server against real loopback connections: exact response bytes, script
// pages streaming, queries and cookies reaching a page's variables, late
// packets, the Host and path checks, clients that go away, HALT and SHUTDOWN
// from pages, many clients at once, and more clients than threads.
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "support/loopback_http_server.h"

namespace ps5x::server {
namespace {

using testing::Exchange;

class Server : public testing::ServerFixture {};

// Responses are dated 2026-12-13 23:59:59 GMT, a Sunday: the last second of
// a day, so an Expires one second later falls on the next.
constexpr std::time_t kLateSunday = 1797206399;

// Every header below is written out byte for byte; "PORT" stands for the
// port the system gave the server.
std::string WithPort(std::string text, uint16_t port) {
  for (size_t at; (at = text.find("PORT")) != std::string::npos;) text.replace(at, 4, std::to_string(port));
  return text;
}

TEST_F(Server, ResourcesCarryTheExactBytesOfTheirTypeRow) {
  server->Values().SetClock([] { return kLateSunday; });
  const std::string jpeg("\xFF\xD8\x00\x10JFIF\x00\x01", 10);
  folder.AddEntries("html.pak", {{"logo.jpg", jpeg},
                                 {"a.gif", "GIF89a"},
                                 {"d.xml", "<x/>"},
                                 {"d.csv", "a,b\r\n"},
                                 {"s.js", "var x;"},
                                 {"style.css", "body{}"},
                                 {"logo.svg", "<svg/>"},
                                 {"dot.png", "\x89PNG"},
                                 {"favicon.ico", "ICO"},
                                 {"f.woff2", "wOF2"},
                                 {"notes.txt", "hello"},
                                 {"blob.bin", "0123"},
                                 {"empty.css", ""},
                                 {"plain.htm", "<p>$who$</p>\r\n<i>x</i>"}});
  pm->Repository().SetVariable(-1, -1, "who", "Ann");
  const std::string start =
      "HTTP/1.0 200 OK\nServer: Pellar Scout/2.0B7\nDate: Sun, 13 Dec 2026 23:59:59 GMT\n"
      "X-Frame-Options: DENY\nContent-Security-Policy: frame-ancestors 'none'\nReferrer-Policy: no-referrer\n";
  struct Case {
    std::string path;
    std::string header;  // after the Date line
    std::string body;
  };
  const Case cases[] = {
      {"html/logo.jpg",
       "Content-Location: http://localhost:PORT/html/logo.jpg\nContent-Length: 10\n"
       "Last-Modified: Sun, 13 Dec 2026 00:00:00 GMT\nContent-Type: image/jpeg\n\r\n",
       jpeg},
      {"html/a.gif",
       "Content-Location: http://localhost:PORT/html/a.gif\nContent-Length: 6\n"
       "Last-Modified: Sun, 13 Dec 2026 00:00:00 GMT\nContent-Type: image/gif\n\r\n",
       "GIF89a"},
      {"html/d.xml",
       "Content-Location: http://localhost:PORT/html/d.xml\nContent-Length: 4\nContent-Type: text/xml\n\r\n", "<x/>"},
      {"html/d.csv",
       "Content-Location: http://localhost:PORT/html/d.csv\nContent-Length: 5\nContent-Type: text/csv\n\r\n",
       "a,b\r\n"},
      {"html/s.js",
       "Content-Location: http://localhost:PORT/html/s.js\nContent-Length: 6\nContent-Type: text/javascript\n\r\n",
       "var x;"},
      {"html/style.css",
       "Content-Location: http://localhost:PORT/html/style.css\nContent-Length: 6\n"
       "Last-Modified: Sun, 13 Dec 2026 00:00:00 GMT\nContent-Type: text/css\n\r\n",
       "body{}"},
      {"html/logo.svg",
       "Content-Location: http://localhost:PORT/html/logo.svg\nContent-Length: 6\n"
       "Last-Modified: Sun, 13 Dec 2026 00:00:00 GMT\nContent-Type: image/svg+xml\n\r\n",
       "<svg/>"},
      {"html/dot.png",
       "Content-Location: http://localhost:PORT/html/dot.png\nContent-Length: 4\n"
       "Last-Modified: Sun, 13 Dec 2026 00:00:00 GMT\nContent-Type: image/png\n\r\n",
       "\x89PNG"},
      {"html/favicon.ico",
       "Content-Location: http://localhost:PORT/html/favicon.ico\nContent-Length: 3\n"
       "Last-Modified: Sun, 13 Dec 2026 00:00:00 GMT\nContent-Type: image/x-icon\n\r\n",
       "ICO"},
      {"html/f.woff2",
       "Content-Location: http://localhost:PORT/html/f.woff2\nContent-Length: 4\n"
       "Last-Modified: Sun, 13 Dec 2026 00:00:00 GMT\nContent-Type: font/woff2\n\r\n",
       "wOF2"},
      {"html/notes.txt",
       "Content-Location: http://localhost:PORT/html/notes.txt\nContent-Length: 5\n"
       "Last-Modified: Sun, 13 Dec 2026 00:00:00 GMT\nContent-Type: text/plain\n\r\n",
       "hello"},
      // No type row: octet-stream, without Last-Modified.
      {"html/blob.bin",
       "Content-Location: http://localhost:PORT/html/blob.bin\nContent-Length: 4\n"
       "Content-Type: application/octet-stream\n\r\n",
       "0123"},
      // Empty and missing entries alike: length 0 and no body.
      {"html/empty.css",
       "Content-Location: http://localhost:PORT/html/empty.css\nContent-Length: 0\n"
       "Last-Modified: Sun, 13 Dec 2026 00:00:00 GMT\nContent-Type: text/css\n\r\n",
       ""},
      {"html/missing.gif",
       "Content-Location: http://localhost:PORT/html/missing.gif\nContent-Length: 0\n"
       "Last-Modified: Sun, 13 Dec 2026 00:00:00 GMT\nContent-Type: image/gif\n\r\n",
       ""},
      // A page without a script: expanded, its lines ended with CR LF, and
      // its length that of the expanded text.
      {"html/plain.htm",
       "Content-Location: http://localhost:PORT/html/plain.htm\nContent-Length: 22\n"
       "Last-Modified: Sun, 13 Dec 2026 00:00:00 GMT\nContent-Type: text/html\n\r\n",
       "<p>Ann</p>\r\n<i>x</i>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Get(c.path), start + WithPort(c.header, Port()) + c.body);
  }
  EXPECT_TRUE(Logged(">>>html/d.xml?"));
}

// A resource that is no page, once in the repository's cache, is answered by
// its connection thread alone: the second request of each path is made from
// this (the main) thread, which meanwhile serves no synchronised call, so
// only that way can answer it. Its bytes are those of the first answer,
// which came the main thread's way; the log line and the WELCOME.JPG rule
// still happen, on the main thread, afterwards.
TEST_F(Server, CachedResourcesAreServedWithoutTheMainThreadAndWithTheSameBytes) {
  server->Values().SetClock([] { return kLateSunday; });
  int launcherClosed = 0;
  server->Hooks.closeLauncherWindows = [&] { ++launcherClosed; };
  const std::string jpeg("\xFF\xD8\x00\x10JFIF\x00\x01", 10);
  folder.AddEntries("html.pak", {{"logo.jpg", jpeg},
                                 {"style.css", "body{}"},
                                 {"welcome.jpg", "JPG"},
                                 {"blob.bin", std::string(3000, 'b')},
                                 {"big.png", std::string(600'000, 'p')}});
  struct Case {
    std::string target;
    std::string body;
    std::string logLine;
  };
  const Case cases[] = {
      {"html/logo.jpg", jpeg, ">>>html/logo.jpg?"},
      {"html/style.css?v=2&x=", "body{}", ">>>html/style.css?v=2&x=&"},
      {"html/welcome.jpg", "JPG", ">>>html/welcome.jpg?"},
      {"HTML/Blob.bin", std::string(3000, 'b'), ">>>HTML/Blob.bin?"},
      // More than a socket takes at once: sent in several writes.
      {"html/big.png", std::string(600'000, 'p'), ">>>html/big.png?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string request = "GET /" + c.target + " HTTP/1.0\r\nHost: localhost\r\n" + KeyCookie() + "\r\n";
    const std::string first = Request({request});
    ASSERT_TRUE(first.ends_with("\n\r\n" + c.body)) << first;
    const std::string again = Exchange(Port(), {request});
    EXPECT_EQ(again, first);
    EXPECT_TRUE(testing::PumpUntil([&] { return LoggedTimes(c.logLine) == 2; }, 10000));
  }
  EXPECT_EQ(launcherClosed, 2);
}

// Pages and scripts are expanded and run on the main thread every time,
// however often they have been loaded: a page answered from the cache by
// its connection thread would show its "$who$" unexpanded, or a script its
// text.
TEST_F(Server, PagesAndScriptsAlwaysTakeTheMainThreadsWay) {
  folder.AddEntries("html.pak", {{"plain.htm", "<p>$who$</p>"}, {"x.htm.css", "i{$who$}"}});
  folder.AddEntries("ws.pak", {{"echo.ws", "Output \"echo \" + who;\r\n"}});
  for (const char* who : {"Ann", "Bob"}) {
    SCOPED_TRACE(who);
    pm->Repository().SetVariable(-1, -1, "who", who);
    EXPECT_TRUE(Get("html/plain.htm").ends_with(std::string("<p>") + who + "</p>\r\n"));
    EXPECT_TRUE(Get("html/x.htm.css").ends_with(std::string("i{") + who + "}\r\n"));
    EXPECT_NE(Get("ws/echo.ws").find(std::string("\r\necho ") + who + "\r\n"), std::string::npos);
  }
}

// Every check a request passes before its resource is loaded holds for a
// resource the connection thread would answer from the cache: without the
// run's key, from another origin or host, or outside the program's folders,
// it gets the refusal page or no answer, and nothing is logged for it.
TEST_F(Server, ACachedResourceIsRefusedAsAnyOtherWithoutTheKey) {
  folder.AddEntries("html.pak", {{"style.css", "body{}"}});
  ASSERT_TRUE(Get("html/style.css").ends_with("body{}"));  // now in the cache
  const std::string key = server->Key();
  const std::string host = "Host: localhost\r\n";
  struct Case {
    std::string request;
    std::string answerStart;  // "" : no answer at all
  };
  const Case cases[] = {
      {"GET /html/style.css HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.0 403 Forbidden\n"},
      {"GET /html/style.css HTTP/1.1\r\n" + host + "Cookie: ps5xkey=" + key.substr(1) + "0\r\n\r\n",
       "HTTP/1.0 403 Forbidden\n"},
      {"GET /html/style.css?key=" + key + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.0 403 Forbidden\n"},
      {"GET /html/style.css HTTP/1.1\r\n" + host + KeyCookie() + "Origin: http://attacker.example\r\n\r\n",
       "HTTP/1.0 403 Forbidden\n"},
      {"GET /html/style.css HTTP/1.1\r\n" + host + KeyCookie() + "Sec-Fetch-Site: cross-site\r\n\r\n",
       "HTTP/1.0 403 Forbidden\n"},
      {"GET /html/style.css HTTP/1.1\r\nHost: attacker.example\r\n" + KeyCookie() + "\r\n", ""},
      {"GET /html/../html/style.css HTTP/1.1\r\n" + host + KeyCookie() + "\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // From this thread, which serves no synchronised call: a refusal needs
    // none.
    const std::string r = Exchange(Port(), {c.request});
    EXPECT_TRUE(r.starts_with(c.answerStart)) << r;
    if (c.answerStart.empty()) {
      EXPECT_EQ(r, "");
    }
    EXPECT_EQ(r.find("body{}"), std::string::npos) << r;
  }
  // What the connection threads post runs in order: once the line of a
  // request after them is there, any line of theirs would be too.
  EXPECT_TRUE(
      Exchange(Port(), {"GET /html/style.css?after HTTP/1.0\r\n" + host + KeyCookie() + "\r\n"}).ends_with("body{}"));
  EXPECT_TRUE(testing::PumpUntil([&] { return Logged(">>>html/style.css?after&"); }, 10000));
  EXPECT_EQ(LoggedTimes(">>>html/style.css?"), 1);
  EXPECT_FALSE(LoggedPrefix(">>>html/style.css?key") || LoggedPrefix(">>>html/../"));
}

// A request line without " HTTP/" is the whole request: the connection is
// closed (its path is empty: no answer) as soon as the line has come, not
// at the header's deadline, which is set far beyond the wait here.
TEST_F(Server, ARequestLineWithoutVersionIsClosedAtOnce) {
  folder.AddEntries("html.pak", {{"d.xml", "<x/>"}});
  server->Values().SetHeaderTimeoutMs(120'000);
  for (const char* line : {"GET /html/d.xml\r\n", "GET /html/d.xml\n", "POST /html/d.xml\r\n", "GET /\r\n"}) {
    SCOPED_TRACE(line);
    const int fd = testing::Connect(Port());
    ASSERT_GE(fd, 0);
    ::send(fd, line, std::strlen(line), MSG_NOSIGNAL);
    // Waits for the server's close, at most a sixth of the header deadline.
    std::string received;
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      received.append(buf, size_t(n));
    }
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(received, "");
  }
  EXPECT_TRUE(Get("html/d.xml").ends_with("<x/>"));
}

// The page sends "one", then waits until the client opens a gate (a global
// variable), which the client does only once "one" has reached it: a server
// that held the page's output back until its end would never let "one"
// through before "two".
TEST_F(Server, ScriptPageStreamsEveryChunkInOrderWithoutContentLength) {
  folder.AddEntries("html.pak", {{"page.htm",
                                  "<p>A</p><PELLARSCRIPT>\r\nOutput \"one\";\r\nWHILE gate = \"\" DO\r\n"
                                  "SLEEP 10;\r\nOutput \"two\";\r\nOutput \"three\";\r\n</PELLARSCRIPT><p>Z</p>"}});
  server->Values().SetClock([] { return kLateSunday; });
  std::string response, beforeGate;
  std::atomic<bool> done{false};
  std::thread client([&] {
    const int fd = testing::Connect(Port());
    const std::string req = "GET /html/page.htm?x=1 HTTP/1.0\r\nHost: localhost\r\n" + KeyCookie() + "\r\n";
    ::send(fd, req.data(), req.size(), 0);
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      response.append(buf, size_t(n));
      if (beforeGate.empty() && response.find("one\r\n") != std::string::npos) {
        beforeGate = response;
        pm->Repository().SetVariable(-1, -1, "gate", "open");
      }
    }
    ::close(fd);
    done = true;
  });
  testing::PumpUntil([&] { return done.load(); }, 60000);
  client.join();
  EXPECT_EQ(response,
            "HTTP/1.0 200 OK\nServer: Pellar Scout/2.0B7\nDate: Sun, 13 Dec 2026 23:59:59 GMT\n"
            "X-Frame-Options: DENY\nContent-Security-Policy: frame-ancestors 'none'\nReferrer-Policy: no-referrer\n"
            "Expires: Mon, 14 Dec 2026 00:00:00 GMT\nContent-Type: text/html\n\r\n"
            "<p>A</p>\r\none\r\ntwo\r\nthree\r\n<p>Z</p>\r\n\r\n");
  EXPECT_EQ(response.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(beforeGate.ends_with("one\r\n")) << "\"one\" came while the page still waited: " << beforeGate;
  EXPECT_EQ(server->SessionCount(), 0u);
}

// The request's own pairs become Query. variables; cookies become Cookie.
// ones and never Query. ones (a page on another port of this machine can set
// cookies here); the key's cookie reaches no variable at all.
TEST_F(Server, QueriesCookiesAndTheEnvironmentReachThePage) {
  folder.AddEntries("html.pak",
                    {{"vars.htm",
                      "<PELLARSCRIPT>\r\nOutput Query.a;\r\nOutput Query.x;\r\nOutput Query.p + \"/\" + "
                      "Query.q;\r\nOutput Query.who;\r\nOutput Cookie.who + \"/\" + Cookie.zz + \"/\" + "
                      "Cookie.ps5xkey + \"/\" + Query.ps5xkey;\r\nOutput ps5xaid;\r\nOutput ps5xbrowser;\r\n"
                      "Output ps5xpath;\r\nOutput Query;\r\nOutput Socket.ProxyHost;\r\nOutput ps5xmethod;\r\n"
                      "Output LENGTH(ps5xtoken);\r\n</PELLARSCRIPT>"}});
  server->RefId = "4711";
  server->Hooks.applyProxySettings = [this](engine::TMachineItem& item) {
    pm->Repository().SetVariable(item.Id, -1, "Socket.ProxyHost", "proxy.test");
  };
  const std::string response =
      Request({"GET /html/vars.htm?a=1&a=2&x=%41+b&=5&sub=p%3D1%26q%3D2&who=q HTTP/1.0\r\nHost: localhost\r\n"
               "User-Agent: Probe/1.0\r\nCookie: who=c; ps5xkey=" +
               server->Key() + "; zz=9\r\n\r\n"});
  const std::string body = response.substr(response.find("\n\r\n") + 3);
  EXPECT_EQ(body, std::string("\r\n1\xB6"
                              "2\r\nA b\r\n1/2\r\nq\r\nc/9//\r\n4711\r\nProbe/1.0\r\n") +
                      folder.path() +
                      "\r\na=1&a=2&x=%41+b&=5&sub=p%3D1%26q%3D2&who=q&\r\nproxy.test\r\nGET\r\n32\r\n\r\n\r\n");
  EXPECT_EQ(server->Values().LastUserAgent(), "Probe/1.0");
  EXPECT_FALSE(LoggedPrefix(">>>html/vars.htm?a=1&a=2&x=%41+b&=5&sub=p%3D1%26q%3D2&who=q&ps5xkey"));
}

TEST_F(Server, LatePacketsArriveWhole) {
  folder.AddEntries("html.pak", {{"form.htm", "<PELLARSCRIPT>\r\nOutput Query.a + \"/\" + Query.b;\r\n</PELLARSCRIPT>"},
                                 {"d.xml", "<x/>"}});
  // The POST's body in a second packet, after the header's blank line.
  std::string r = Request(
      {"POST /html/form.htm HTTP/1.0\r\nHost: localhost\r\n" + KeyCookie() + "Content-Length: 7\r\n\r\n", "a=1&b=2"},
      300);
  EXPECT_NE(r.find("\r\n1/2\r\n"), std::string::npos) << r;
  // A header that arrives in pieces is read on to its blank line.
  r = Request({"GET /html/d.xml HTT", "P/1.0\r\nHost: local", "host\r\n" + KeyCookie() + "\r\n"}, 200);
  EXPECT_TRUE(r.ends_with("Content-Type: text/xml\n\r\n<x/>")) << r;
  // A POST whose body never comes runs with an empty query (after 10 s).
  r = Request({"POST /html/form.htm HTTP/1.0\r\nHost: localhost\r\n" + KeyCookie() + "\r\n"});
  EXPECT_TRUE(r.starts_with("HTTP/1.0 200 OK\n")) << r;
  EXPECT_NE(r.find("\r\n/\r\n"), std::string::npos) << r;
}

TEST_F(Server, ForeignHostsAndPathsOutsideTheFolderGetNoAnswer) {
  folder.AddEntries("html.pak", {{"d.xml", "<x/>"}});
  folder.WriteFile("secret.txt", "top secret");
  const std::string cases[] = {
      "GET /html/d.xml HTTP/1.0\r\nHost: attacker.example:64000\r\n\r\n",
      "GET /html/d.xml HTTP/1.0\r\nHost: localhost.attacker.example\r\n\r\n",
      "GET /html/../secret.txt HTTP/1.0\r\nHost: localhost\r\n\r\n",
      "GET /html\\..\\..\\etc\\passwd HTTP/1.0\r\n\r\n",
      "GET //etc/passwd HTTP/1.0\r\n\r\n",
      std::string("GET /html/d.xml\0 HTTP/1.0\r\n\r\n", 29),
      "GET / HTTP/1.0\r\n\r\n",
      "DELETE /html/d.xml HTTP/1.0\r\n\r\n",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(Request({c}), "");
  }
  EXPECT_NE(Get("html/d.xml").find("<x/>"), std::string::npos);  // the server still answers
}

TEST_F(Server, ClientThatGoesAwayDuringAPageLeavesNothingBehind) {
  folder.AddEntries("html.pak", {{"slow.htm",
                                  "<PELLARSCRIPT>\r\nOutput \"start\";\r\nSLEEP 600;\r\nOutput \"late\";\r\n"
                                  "</PELLARSCRIPT>"},
                                 {"d.xml", "<x/>"}});
  std::atomic<bool> gone{false};
  std::thread client([&] {
    const int fd = testing::Connect(Port());
    const std::string req = "GET /html/slow.htm HTTP/1.0\r\nHost: localhost\r\n" + KeyCookie() + "\r\n";
    ::send(fd, req.data(), req.size(), 0);
    char buf[256];
    ::recv(fd, buf, sizeof buf, 0);  // the header, then away
    ::close(fd);
    gone = true;
  });
  testing::PumpUntil([&] { return gone.load(); });
  client.join();
  EXPECT_TRUE(testing::PumpUntil([&] { return server->SessionCount() == 0 && pm->Idle(); }, 10000));
  EXPECT_NE(Get("html/d.xml").find("<x/>"), std::string::npos);
}

// Four pages whose sources drip a byte now and then are left by their
// browsers: every machine of theirs ends at once (the dripping connections
// are closed), so that a healthy search that follows gets its machine slots,
// while a search the program started itself (no page) is untouched and runs
// to its end.
TEST_F(Server, PagesLeftByTheirBrowserAbortTheirMachinesAndFreeTheirSlots) {
  test::LoopbackHttpServer site;
  std::atomic<int> dripsOpened{0}, dripsClosed{0};
  std::atomic<bool> releaseBackground{false};
  site.Route("/drip", [&](test::HttpExchange& x) {
    ++dripsOpened;
    x.SendHead(200, "OK", {{"Content-Type", "text/html"}});
    while (x.Send("x") && x.Pause(std::chrono::milliseconds(200))) {
    }
    ++dripsClosed;
  });
  site.Route("/background", [&](test::HttpExchange& x) {
    x.SendHead(200, "OK", {{"Content-Type", "text/html"}});
    while (!releaseBackground && x.Send("b") && x.Pause(std::chrono::milliseconds(50))) {
    }
  });
  site.Route("/fine", test::Reply(200, "OK", "fine"));
  const auto fetch = [&](const std::string& path) {
    return "Http.URL := \"" + site.Url(path) + "\";\r\nHttp.TimeOut := 0;\r\nHTTP.GET;\r\n";
  };
  folder.AddEntries("ws.pak", {{"drip.ws", fetch("/drip") + "Output \"dripped\";\r\n"},
                               {"fine.ws", fetch("/fine") + "Output Http.Source;\r\n"}});
  folder.AddEntries("html.pak", {{"drip.htm", "<PELLARSCRIPT>\r\nTHREAD \"ws\\drip.ws\";\r\n</PELLARSCRIPT>"},
                                 {"fine.htm", "<PELLARSCRIPT>\r\nTHREAD \"ws\\fine.ws\";\r\n</PELLARSCRIPT>"}});

  // Slots for the program's own search, the four pages and their four
  // sources: all taken once they run.
  pm->MaxThreads = 9;
  auto background = pm->NewItem();
  background->Script = platform::SplitLines(fetch("/background") + "WRITE LENGTH(Http.Source) AS \"bg.txt\";\r\n");
  pm->Enqueue(std::move(background));
  ASSERT_TRUE(testing::PumpUntil([&] { return site.RequestCount() == 1; }));

  // Each client reads the page's header and, once every source drips, goes
  // as a closed tab does.
  std::atomic<bool> leave{false};
  std::atomic<int> gone{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&] {
      const int fd = testing::Connect(Port());
      const std::string req = "GET /html/drip.htm HTTP/1.1\r\nHost: localhost\r\n" + KeyCookie() + "\r\n";
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[256];
      ::recv(fd, buf, sizeof buf, 0);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!leave && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10);  // the page's own lines, if any, are not read
      }
      ::close(fd);
      ++gone;
    });
  const bool dripping = testing::PumpUntil([&] { return dripsOpened == 4; });
  leave = true;
  ASSERT_TRUE(testing::PumpUntil([&] { return gone == 4; }));
  for (auto& c : clients) c.join();
  ASSERT_TRUE(dripping) << dripsOpened << " drips";
  const auto left = std::chrono::steady_clock::now();
  // Without the aborts the drips would run until their whole-answer deadline.
  ASSERT_TRUE(testing::PumpUntil([&] { return dripsClosed == dripsOpened && server->SessionCount() == 0; }, 10000));
  const auto freed = std::chrono::steady_clock::now();
  std::printf("slots of 4 abandoned pages free %lld ms after they were left\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(freed - left).count()));

  const std::string r = Get("html/fine.htm");
  EXPECT_NE(r.find("fine\r\n"), std::string::npos) << r;
  EXPECT_EQ(folder.ReadFile("bg.txt"), "");  // the program's own search still runs
  releaseBackground = true;
  ASSERT_TRUE(testing::PumpUntil([&] { return !folder.ReadFile("bg.txt").empty(); }));
  EXPECT_NE(folder.ReadFile("bg.txt"), "0");
  EXPECT_TRUE(LoggedPrefix(">>>Page of machine "));
}

// The child loops until it is aborted (or, a thousand rounds later, until
// the loop guard gives up and it says "never"); the page halts all once the
// child has told it that it runs.
TEST_F(Server, HaltAllFromAPageAbortsEveryMachine) {
  folder.AddEntries("ws.pak", {{"sleeper.ws",
                                "started := \"yes\";\r\nWHILE started = \"yes\" DO\r\nSLEEP 10;\r\n"
                                "Output \"never\";\r\n"}});
  folder.AddEntries("html.pak", {{"halt.htm",
                                  "<PELLARSCRIPT>\r\nstarted := \"no\";\r\nTHREAD \"ws\\sleeper.ws\";\r\n"
                                  "WHILE started = \"no\" DO\r\nSLEEP 10;\r\n"
                                  "Output \"halting\";\r\nHALT all;\r\n</PELLARSCRIPT>"}});
  const std::string r = Get("html/halt.htm");
  EXPECT_NE(r.find("halting"), std::string::npos) << r;
  EXPECT_EQ(r.find("never"), std::string::npos) << r;
  EXPECT_TRUE(LoggedPrefix("-1.") && LoggedPrefix("1.2>>> Aborted"));
}

TEST_F(Server, ShutdownCountsOnlyFromAPageAndGrandchildOutputIsDropped) {
  folder.AddEntries("ws.pak", {{"child.ws", "Output \"child\";\r\nTHREAD \"ws\\grandchild.ws\";\r\n"},
                               {"grandchild.ws", "Output \"grandchild\";\r\n"}});
  folder.AddEntries("html.pak", {{"family.htm", "<PELLARSCRIPT>\r\nTHREAD \"ws\\child.ws\";\r\n</PELLARSCRIPT>"},
                                 {"bye.htm", "<PELLARSCRIPT>\r\nSHUTDOWN;\r\n</PELLARSCRIPT>"}});
  // A machine of no page asks for SHUTDOWN: ignored.
  auto item = pm->NewItem();
  item->Script = {"SHUTDOWN;"};
  pm->Enqueue(std::move(item));
  const std::string r = Get("html/family.htm");
  EXPECT_NE(r.find("child\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("grandchild"), std::string::npos) << r;
  testing::PumpUntil([&] { return pm->Idle(); }, 5000);
  EXPECT_FALSE(shutdownSeen);
  Get("html/bye.htm");
  EXPECT_TRUE(shutdownSeen);
}

TEST_F(Server, ConcurrencyManyPagesAndResourcesAtOnceAllComplete) {
  folder.AddEntries("html.pak", {{"count.htm",
                                  "<PELLARSCRIPT>\r\nFOR i := 1 TO 21 DO\r\n  Output Query.n + \"-\" + i;\r\n"
                                  "</PELLARSCRIPT>"},
                                 {"d.xml", std::string(3000, 'x')}});
  constexpr int kClients = 24;
  std::vector<std::string> results(kClients);
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      const std::string target = i % 3 == 0 ? "html/d.xml" : "html/count.htm?n=" + std::to_string(i);
      results[size_t(i)] =
          Exchange(Port(), {"GET /" + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + KeyCookie() + "\r\n"});
      ++done;
    });
  testing::PumpUntil([&] { return done == kClients; }, 60000);
  for (auto& c : clients) c.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    if (i % 3 == 0) {
      EXPECT_TRUE(results[size_t(i)].ends_with(std::string(3000, 'x')));
      continue;
    }
    std::string want;
    for (int k = 1; k <= 20; ++k) want += std::to_string(i) + "-" + std::to_string(k) + "\r\n";
    EXPECT_NE(results[size_t(i)].find(want), std::string::npos) << results[size_t(i)];
  }
  EXPECT_TRUE(Logged(">>>New Thread Spawned"));
  EXPECT_TRUE(LoggedPrefix(">>>Thread "));
}

// Clients the kernel has connected to this process's listeners on port that
// no accept has taken yet (TCP_INFO of a listening socket counts them), or
// -1 when the process has no listener there.
int AcceptQueue(uint16_t port) {
  int waiting = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_storage address{};
    size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    const uint16_t bound = address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                                         : reinterpret_cast<sockaddr_in&>(address).sin_port;
    tcp_info info{};
    size = sizeof info;
    if (ntohs(bound) != port || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) continue;
    waiting = std::max(waiting, 0) + int(info.tcpi_unacked);  // a listener's accept queue
  }
  return waiting;
}

// Every connection thread busy with a slow client (each from a loopback
// address of its own, so that no client has more than its share of reading
// connections): the next client is taken
// off the kernel's queue and waits for a free thread, no thread beyond the
// limit is made, and the first thread to finish takes the next client (the
// server must never stop accepting after reaching its limit). Afterwards the
// idle threads shrink to the cache.
TEST_F(Server, ClientsBeyondTheThreadLimitWaitForAFreeThread) {
  folder.AddEntries("html.pak", {{"d.xml", "<d/>"}});
  constexpr int kLimit = kMaxConnectionThreads;
  const std::string head = "GET /html/d.xml HTTP/1.0\r\nHost: 127.0.0.1\r\n" + KeyCookie();
  // The held clients send their header's end only at the test's end: minutes
  // on a loaded machine, not the seconds a real client is given.
  server->Values().SetHeaderTimeoutMs(300'000);
  TServerSocket& socket = server->Socket();
  bool limitReached = false, extraTaken = false;
  int threadsWhileWaiting = -1;
  std::string firstAnswer, extraAnswer;
  std::vector<std::string> laterAnswers;
  std::atomic<bool> done{false};
  // Polls until done() holds (bounded by a minute: starting hundreds of
  // threads on a loaded machine under a sanitizer takes a while).
  auto waitFor = [](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  std::thread driver([&] {
    std::vector<int> held;
    for (int i = 0; i < kLimit; ++i) {
      const int fd = testing::Connect(Port(), uint32_t(1 + i));
      if (fd < 0) break;
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);  // the blank line is still to come
      held.push_back(fd);
    }
    limitReached = waitFor([&] { return socket.ConnectionThreads() == kLimit && AcceptQueue(Port()) == 0; });
    // One client more: connected by the kernel, then taken by the listener,
    // which must wait for a thread instead of making one.
    const int extra = testing::Connect(Port());
    const std::string request = head + "\r\n";
    ::send(extra, request.data(), request.size(), MSG_NOSIGNAL);
    extraTaken = waitFor([&] { return AcceptQueue(Port()) == 0; });
    threadsWhileWaiting = socket.ConnectionThreads();
    if (!held.empty()) {
      ::send(held[0], "\r\n", 2, MSG_NOSIGNAL);
      firstAnswer = testing::ReadToEnd(held[0]);
    }
    extraAnswer = testing::ReadToEnd(extra);
    ::close(extra);
    for (size_t i = 1; i < held.size(); ++i) ::send(held[i], "\r\n", 2, MSG_NOSIGNAL);
    for (size_t i = 1; i < held.size(); ++i) laterAnswers.push_back(testing::ReadToEnd(held[i]));
    for (int fd : held) ::close(fd);
    done = true;
  });
  testing::PumpUntil([&] { return done.load(); }, 180000);
  driver.join();
  EXPECT_TRUE(limitReached);
  EXPECT_TRUE(extraTaken);
  EXPECT_EQ(threadsWhileWaiting, kLimit);
  EXPECT_TRUE(firstAnswer.ends_with("<d/>")) << firstAnswer;
  EXPECT_TRUE(extraAnswer.ends_with("<d/>")) << extraAnswer;
  ASSERT_EQ(laterAnswers.size(), size_t(kLimit - 1));
  for (const auto& answer : laterAnswers) EXPECT_TRUE(answer.ends_with("<d/>")) << answer;
  // The threads left: those cached idle, and the one accepting.
  EXPECT_TRUE(testing::PumpUntil([&] { return socket.ConnectionThreads() <= kThreadCacheSize + 1; }));
  EXPECT_TRUE(Get("html/d.xml").ends_with("<d/>"));  // and the server still accepts
}

// The run's key: only the launch address (with the key) or a request with
// the key's cookie is served, and only when no other origin or site sent it.
// A refused request gets the short page and nothing is loaded or run.
TEST_F(Server, OnlyTheUsersOwnBrowserSessionIsServed) {
  server->Values().SetClock([] { return kLateSunday; });
  folder.AddEntries("html.pak", {{"launch.html", "<title>L</title>"},
                                 {"run.htm", "<PELLARSCRIPT>\r\nWRITE \"ran\" AS \"ran.txt\";\r\n</PELLARSCRIPT>"}});
  folder.AddEntries("ws.pak", {{"run.ws", "WRITE \"ran\" AS \"ran.txt\";\r\n"}});
  const std::string key = server->Key();
  ASSERT_EQ(key.size(), 32u);
  const std::string port = std::to_string(Port());
  const std::string host = "Host: localhost:" + port + "\r\n";
  const std::string cookie = KeyCookie();
  const std::string refusedStart =
      "HTTP/1.0 403 Forbidden\nServer: Pellar Scout/2.0B7\nDate: Sun, 13 Dec 2026 23:59:59 GMT\n"
      "X-Frame-Options: DENY\nContent-Security-Policy: frame-ancestors 'none'\nReferrer-Policy: no-referrer\n";
  struct Case {
    std::string request;
    const char* says;  // what the refusal page tells
  };
  const Case refused[] = {
      {"GET /html/run.htm HTTP/1.1\r\n" + host + "\r\n", "launch address"},
      {"GET /ws/run.ws HTTP/1.1\r\n" + host + "\r\n", "launch address"},
      {"GET /html/run.htm HTTP/1.1\r\n" + host + "Cookie: ps5xkey=" + key.substr(1) + "0\r\n\r\n", "launch address"},
      // The key in an address counts only for the launch page, and only whole.
      {"GET /html/run.htm?key=" + key + " HTTP/1.1\r\n" + host + "\r\n", "launch address"},
      {"GET /html/launch.html?key=" + key + "x HTTP/1.1\r\n" + host + "\r\n", "launch address"},
      {"GET /html/launch.html?key= HTTP/1.1\r\n" + host + "\r\n", "launch address"},
      // A cookie named like the key does not stand for it.
      {"GET /html/run.htm HTTP/1.1\r\n" + host + "Cookie: key=" + key + "\r\n\r\n", "launch address"},
      // With the key, but sent by another origin or site.
      {"GET /html/run.htm HTTP/1.1\r\n" + host + cookie + "Origin: http://attacker.example\r\n\r\n",
       "another web site"},
      {"POST /html/run.htm HTTP/1.1\r\n" + host + cookie + "Origin: http://localhost:1\r\n\r\na=1", "another web site"},
      {"POST /html/run.htm HTTP/1.1\r\n" + host + cookie + "Origin: null\r\n\r\na=1", "another web site"},
      {"GET /ws/run.ws HTTP/1.1\r\n" + host + cookie + "Sec-Fetch-Site: cross-site\r\n\r\n", "another web site"},
      {"GET /html/run.htm HTTP/1.1\r\n" + host + cookie + "sec-fetch-site: same-site\r\n\r\n", "another web site"},
      {"GET /html/launch.html?key=" + key + " HTTP/1.1\r\n" + host + "Sec-Fetch-Site: cross-site\r\n\r\n",
       "another web site"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.request);
    const std::string r = Request({c.request});
    EXPECT_TRUE(r.starts_with(refusedStart)) << r;
    EXPECT_NE(r.find(c.says), std::string::npos) << r;
    EXPECT_EQ(r.find("Set-Cookie"), std::string::npos);
  }
  EXPECT_FALSE(LoggedPrefix(">>>html/") || LoggedPrefix(">>>ws/"));  // nothing was even loaded
  testing::PumpUntil([&] { return pm->Idle(); }, 2000);
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "ran.txt"));

  // The launch address sets the cookie; its key reaches neither the log nor
  // a page.
  const std::string launch =
      Request({"GET /html/launch.html?key=" + key + " HTTP/1.1\r\n" + host + "Sec-Fetch-Site: none\r\n\r\n"});
  EXPECT_EQ(launch, WithPort("HTTP/1.0 200 OK\nServer: Pellar Scout/2.0B7\nDate: Sun, 13 Dec 2026 23:59:59 GMT\n"
                             "X-Frame-Options: DENY\nContent-Security-Policy: frame-ancestors 'none'\n"
                             "Referrer-Policy: no-referrer\n"
                             "Set-Cookie: ps5xkey=" +
                                 key +
                                 "; HttpOnly; SameSite=Strict; Path=/\n"
                                 "Content-Location: http://localhost:PORT/html/launch.html\nContent-Length: 18\n"
                                 "Last-Modified: Sun, 13 Dec 2026 00:00:00 GMT\nContent-Type: text/html\n\r\n"
                                 "<title>L</title>\r\n",
                             Port()));
  EXPECT_TRUE(Logged(">>>html/launch.html?"));
  // The cookie, with this server's own origin, runs the page.
  const std::string own = Request({"POST /html/run.htm HTTP/1.1\r\n" + host + cookie +
                                   "Origin: http://localhost:" + port + "\r\nSec-Fetch-Site: same-origin\r\n\r\na=1"});
  EXPECT_TRUE(own.starts_with("HTTP/1.0 200 OK\n")) << own;
  EXPECT_TRUE(std::filesystem::exists(folder.path() + "ran.txt"));
  EXPECT_EQ(server->LaunchURL(), "http://localhost:" + port + "/html/launch.html?key=" + key);
}

// The update runs in the update phase only: its script is never run because
// a request named it, however the path is spelled; other scripts run.
TEST_F(Server, TheUpdateScriptIsNeverRunByARequest) {
  server->ScriptsNotRun = {"ws\\update.ws"};
  folder.AddEntries("ws.pak", {{"update.ws", "WRITE \"ran\" AS \"update.txt\";\r\nOutput \"updating\";\r\n"},
                               {"other.ws", "Output \"other\";\r\n"}});
  for (const char* path : {"ws/update.ws", "WS/Update.WS", "./ws/update.ws", "ws//update.ws", "ws/./update.ws"}) {
    SCOPED_TRACE(path);
    const std::string r = Get(path);
    EXPECT_NE(r.find("Content-Length: 0\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("updating"), std::string::npos) << r;
  }
  EXPECT_NE(Get("ws/other.ws").find("other\r\n"), std::string::npos);
  testing::PumpUntil([&] { return pm->Idle(); }, 2000);
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "update.txt"));
}

// The rule against idle connections counts only those waiting on their
// client: a connection whose request has come and waits for its thread (a
// burst of a page's pictures on a busy machine) is never cut, and does not
// let idle ones stay beyond the limit either.
TEST(ServerSocket, OnlyConnectionsWaitingOnTheirClientAreCut) {
  constexpr int kLimit = kMaxReadingPerClient;
  const ConnectionState idle{"A", true, false}, arrived{"A", true, true}, answering{"A", false, false},
      other{"B", true, false};
  auto make = [](std::initializer_list<std::pair<int, ConnectionState>> runs) {
    std::vector<ConnectionState> out;
    for (const auto& [n, state] : runs) out.insert(out.end(), size_t(n), state);
    return out;
  };
  struct Case {
    const char* what;
    std::vector<ConnectionState> connections;
    int cut;
  };
  const Case cases[] = {
      {"at the limit", make({{kLimit, idle}}), -1},
      {"one idle too many: the oldest goes", make({{kLimit + 1, idle}}), 0},
      {"requests that came do not count", make({{kLimit, arrived}, {kLimit, idle}}), -1},
      {"nor are they cut", make({{3, arrived}, {kLimit + 1, idle}}), 3},
      {"nor are answers", make({{2, answering}, {kLimit, idle}, {5, answering}}), -1},
      {"another client's do not count", make({{kLimit, other}, {kLimit, idle}}), -1},
      {"another client's are not cut", make({{2, other}, {kLimit + 1, idle}}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ConnectionToCut(c.connections, "A"), c.cut);
  }
}

// A local program that opens hundreds of connections and sends nothing
// holds only a few threads: the browser's request, from the same address,
// is answered before the first of them reaches its header deadline (without
// the per-client bound every thread would wait for that deadline first).
// The deadline is set long here, so that a slow machine's seconds of
// connecting cannot pass for the wait the bound prevents.
TEST_F(Server, AnIdleFloodFromOneClientDoesNotDelayARealRequest) {
  folder.AddEntries("html.pak", {{"d.xml", "<d/>"}});
  constexpr int kFlood = 300;
  constexpr int kDeadlineMs = 30'000;
  server->Values().SetHeaderTimeoutMs(kDeadlineMs);
  std::string answer;
  int opened = 0;
  std::chrono::steady_clock::duration took{};
  std::atomic<bool> done{false};
  std::thread driver([&] {
    std::vector<int> idle;
    const auto floodStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; ++i) {
      const int fd = testing::Connect(Port());
      if (fd >= 0) idle.push_back(fd);
    }
    opened = int(idle.size());
    answer = Exchange(Port(), {"GET /html/d.xml HTTP/1.0\r\nHost: localhost\r\n" + KeyCookie() + "\r\n"});
    took = std::chrono::steady_clock::now() - floodStart;
    for (int fd : idle) ::close(fd);
    done = true;
  });
  testing::PumpUntil([&] { return done.load(); }, 3 * kDeadlineMs);
  driver.join();
  EXPECT_EQ(opened, kFlood);
  EXPECT_TRUE(answer.ends_with("<d/>")) << answer;
  EXPECT_LT(took, std::chrono::milliseconds(kDeadlineMs));
}

}  // namespace
}  // namespace ps5x::server
