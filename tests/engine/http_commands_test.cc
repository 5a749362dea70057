// HTTP.GET, HTTP.POST and HTTP.HEAD run by real machine threads against
// servers on 127.0.0.1 (and a real tinyproxy), with the events the machine
// raised and its Http variables as they stood when each command finished.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "engine/engine_fixtures.h"
#include "engine/limits.h"
#include "engine/machine_harness.h"
#include "engine/machine_http.h"
#include "engine/work_limits.h"
#include "platform/text.h"
#include "support/content_coding.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"
#include "support/tls_test_files.h"

namespace ps5x::engine {
namespace {

using namespace std::chrono_literals;
using test::HeaderList;
using test::HttpExchange;
using test::LoopbackHttpServer;
using test::Reply;
using testing::Event;
using testing::Messages;
using testing::RunMachine;
using testing::RunOptions;
using testing::Script;
using testing::TempFolder;

using Strings = std::vector<std::string>;

// A host that cannot be resolved without asking any outside server: a label
// longer than 63 characters under .invalid.
const std::string kUnresolvableHost = std::string(70, 'x') + ".invalid";

// A loopback port on which nothing listens: bound but never listening, and
// kept bound while the object lives, so a connection to it is refused.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback port");
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The Http variables of the machine at each "HttpDone".
using Snapshot = std::map<std::string, std::string>;

const char* const kSnapshotNames[] = {"Http.ErrorCode", "Http.Source", "Http.Cookie",          "Http.URL",
                                      "Http.Headers",   "Http.Length", "Http.BytesTransfered", "Http.Parameters"};

struct RunResult {
  std::vector<Event> events;
  std::vector<Snapshot> done;  // one per "HttpDone"

  // Types of the events, HttpData collapsed: a body may arrive in any number
  // of blocks.
  Strings Types() const {
    Strings out;
    for (const auto& e : events)
      if (e.type != "HttpData" || out.empty() || out.back() != "HttpData") out.push_back(e.type);
    return out;
  }
  const Snapshot& Last() const {
    static const Snapshot kNone;
    return done.empty() ? kNone : done.back();
  }
  std::string Var(const std::string& name) const {
    auto it = Last().find(name);
    return it == Last().end() ? std::string() : it->second;
  }
};

// Script text from lines.
std::string Assign(const std::string& name, const std::string& value) { return name + " := \"" + value + "\";"; }

class HttpCommands : public ::testing::Test {
 protected:
  TempFolder folder;
  TMachineRepository repo{folder.path()};
  LoopbackHttpServer server;

  RunResult Execute(const std::string& script, std::function<void(TMachineThread&, const Event&)> onEvent = {}) {
    RunResult run;
    RunOptions options;
    options.onEvent = [&](TMachineThread& sender, const Event& e) {
      if (e.type == "HttpDone") {
        Snapshot s;
        for (const char* name : kSnapshotNames)
          s[name] = repo.GetVariable(sender.Item().Id, sender.Item().ParentId, name);
        run.done.push_back(std::move(s));
      }
      if (onEvent) onEvent(sender, e);
    };
    run.events = RunMachine(repo, script, options);
    return run;
  }
};

// ---- The request as sent ------------------------------------------------

TEST_F(HttpCommands, RequestsCarryUrlParametersBodyAndTheirEvent) {
  server.SetFallback(Reply(200, "OK", "fine"));
  struct Case {
    const char* command;
    const char* path;        // Http.URL is the server's base and this
    const char* parameters;  // Http.Parameters
    const char* method;
    const char* target;  // as the server received it
    const char* body;
    const char* eventType;
    std::string eventMessage;  // after the base URL
  } cases[] = {
      {"HTTP.GET", "/s?", "q=a b", "GET", "/s?q=a+b", "", "HttpGET", "/s?q=a+b"},
      {"HTTP.GET", "/s", "?x=1 2 3&y=%41", "GET", "/s?x=1+2+3&y=%41", "", "HttpGET", "/s?x=1+2+3&y=%41"},
      {"HTTP.POST", "/p", "a=1&b=2", "POST", "/p", "a=1&b=2", "HttpPOST", "/p >>> a=1&b=2"},
      {"HTTP.POST", "/p", "t=a b", "POST", "/p", "t=a+b", "HttpPOST", "/p >>> t=a+b"},
      {"HTTP.HEAD", "/h?", "k=v w", "HEAD", "/h?k=v+w", "", "HttpHEAD", "/h?k=v+w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.path);
    const size_t before = server.RequestCount();
    auto run = Execute(Script({Assign("Http.URL", server.BaseUrl() + c.path), Assign("Http.Parameters", c.parameters),
                               std::string(c.command) + ";"}));
    ASSERT_EQ(server.RequestCount(), before + 1);
    const auto request = server.Requests().back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.body, c.body);
    if (std::string(c.method) == "POST") {
      EXPECT_EQ(request.Header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
    }
    EXPECT_EQ(Messages(run.events, c.eventType), Strings{server.BaseUrl() + c.eventMessage});
    EXPECT_EQ(run.Var("Http.ErrorCode"), "0");
    EXPECT_EQ(run.Var("Http.Source"), std::string(c.method) == "HEAD" ? "" : "fine\r\n");
  }
}

TEST_F(HttpCommands, PlainGetRaisesEveryEventInOrder) {
  server.Route("/hello", Reply(200, "OK", "hello", {{"X-Extra", "1"}}));
  auto run = Execute(Script({Assign("Http.URL", server.Url("/hello")), "HTTP.GET;", "Output Http.Source;"}));
  const std::string headers = "HTTP/1.1 200 OK\r\nX-Extra: 1\r\nContent-Length: 5\r\nConnection: close\r\n";
  EXPECT_EQ(run.events, (std::vector<Event>{{"Start", ""},
                                            {"HttpStart", ""},
                                            {"HttpGET", server.Url("/hello")},
                                            {"HttpHeader", headers},
                                            {"HttpOpen", ""},
                                            {"HttpData", "5 (100%)"},
                                            {"HttpClose", ""},
                                            {"HttpDone", ""},
                                            {"Output", "hello\r\n"},
                                            {"Done", "200"}}));
  EXPECT_EQ(run.Var("Http.Headers"), headers);
  EXPECT_EQ(run.Var("Http.Length"), "5");
  EXPECT_EQ(run.Var("Http.BytesTransfered"), "5");
}

TEST_F(HttpCommands, UserAgentFallsBackToSocketThenToTheDefault) {
  server.SetFallback(Reply(200, "OK", ""));
  struct Case {
    const char* httpAgent;
    const char* socketAgent;
    const char* sent;
  } cases[] = {
      {"", "", "PS5X/A2.0"},
      {"", "Socket Agent/1", "Socket Agent/1"},
      {"Http Agent/2", "Socket Agent/1", "Http Agent/2"},
      {"Http Agent/2", "", "Http Agent/2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.httpAgent) + "|" + c.socketAgent);
    Execute(Script({Assign("Http.UserAgent", c.httpAgent), Assign("Socket.UserAgent", c.socketAgent),
                    Assign("Http.URL", server.Url("/ua")), "HTTP.GET;"}));
    EXPECT_EQ(server.Requests().back().Header("User-Agent").value_or("<none>"), c.sent);
  }
}

// ---- Cookies and relocations ---------------------------------------------

TEST_F(HttpCommands, SetCookieAccumulatesAndGoesWithTheNextRequest) {
  server.Route("/c", Reply(200, "OK", "", {{"Set-Cookie", "id=5; path=/"}, {"Set-Cookie", "nosemicolon=1"}}));
  auto run = Execute(Script({Assign("Http.URL", server.Url("/c")), "HTTP.GET;", "HTTP.GET;"}));
  ASSERT_EQ(run.done.size(), 2u);
  EXPECT_EQ(run.done[0]["Http.Cookie"], "id=5;");
  EXPECT_EQ(run.done[1]["Http.Cookie"], "id=5;id=5;");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].HeaderCount("Cookie"), 0u);
  EXPECT_EQ(requests[1].Header("Cookie").value_or(""), "id=5;");
}

TEST_F(HttpCommands, RelocationsAreFollowedByTheMachine) {
  LoopbackHttpServer other;
  other.Route("/other", Reply(200, "OK", "elsewhere"));
  server.Route("/next", Reply(200, "OK", "arrived"));
  server.Route("/a/b", Reply(302, "Found", "moved body", {{"Location", "/next"}, {"Set-Cookie", "s=abc; path=/"}}));
  server.Route("/abs", Reply(301, "Moved Permanently", "", {{"Location", other.Url("/other")}}));
  server.Route("/q", Reply(302, "Found", "", {{"Location", "/next"}}));
  server.Route("/twice", Reply(303, "See Other", "", {{"Location", "/a/b"}}));
  struct Case {
    const char* command;
    std::string url;
    const char* parameters;
    Strings wantTargets;  // what the server(s) received, in order
    Strings wantMethods;
    std::string finalUrl;  // Http.URL afterwards
    std::string source;
    size_t moved;
  } cases[] = {
      {"HTTP.GET", server.Url("/a/b"), "", {"/a/b", "/next"}, {"GET", "GET"}, server.Url("/next"), "arrived\r\n", 1},
      {"HTTP.GET", server.Url("/abs"), "", {"/abs", "/other"}, {"GET", "GET"}, other.Url("/other"), "elsewhere\r\n", 1},
      // A query of the first URL does not reach the relocation's path.
      {"HTTP.GET",
       server.Url("/q?"),
       "x=1",
       {"/q?x=1", "/next"},
       {"GET", "GET"},
       server.Url("/next"),
       "arrived\r\n",
       1},
      {"HTTP.POST",
       server.Url("/a/b"),
       "f=1",
       {"/a/b", "/next"},
       {"POST", "GET"},
       server.Url("/next"),
       "arrived\r\n",
       1},
      {"HTTP.GET",
       server.Url("/twice"),
       "",
       {"/twice", "/a/b", "/next"},
       {"GET", "GET", "GET"},
       server.Url("/next"),
       "arrived\r\n",
       2},
      // A HEAD only learns where it was sent.
      {"HTTP.HEAD", server.Url("/a/b"), "", {"/a/b"}, {"HEAD"}, server.Url("/next"), "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.url);
    std::vector<test::RecordedRequest> seen;
    const size_t s0 = server.RequestCount(), o0 = other.RequestCount();
    auto run = Execute(
        Script({Assign("Http.URL", c.url), Assign("Http.Parameters", c.parameters), std::string(c.command) + ";"}));
    auto all = server.Requests();
    seen.assign(all.begin() + ptrdiff_t(s0), all.end());
    auto fromOther = other.Requests();
    seen.insert(seen.end(), fromOther.begin() + ptrdiff_t(o0), fromOther.end());
    Strings targets, methods;
    for (const auto& r : seen) {
      targets.push_back(r.target);
      methods.push_back(r.method);
    }
    EXPECT_EQ(targets, c.wantTargets);
    EXPECT_EQ(methods, c.wantMethods);
    if (seen.size() > 1) {
      EXPECT_EQ(seen[1].body, "");
    }
    EXPECT_EQ(Messages(run.events, "HttpMoved").size(), c.moved);
    EXPECT_EQ(run.Var("Http.URL"), c.finalUrl);
    EXPECT_EQ(run.Var("Http.Parameters"), "");
    EXPECT_EQ(run.Var("Http.ErrorCode"), "0");
    EXPECT_EQ(run.Var("Http.Source"), c.source);
    EXPECT_TRUE(Messages(run.events, "HttpError").empty());
  }
}

TEST_F(HttpCommands, CookiesOfARelocationAnswerGoWithTheRetry) {
  server.Route("/login", Reply(302, "Found", "", {{"Set-Cookie", "s=abc; path=/"}, {"Location", "/home"}}));
  server.Route("/home", Reply(200, "OK", "welcome", {{"Set-Cookie", "t=2; path=/"}}));
  auto run = Execute(Script({Assign("Http.Cookie", "pre=1;"), Assign("Http.URL", server.Url("/login")), "HTTP.GET;"}));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Cookie").value_or(""), "pre=1;");
  EXPECT_EQ(requests[1].Header("Cookie").value_or(""), "pre=1;s=abc;");
  EXPECT_EQ(run.Var("Http.Cookie"), "pre=1;s=abc;t=2;");
  // The relocation answer's header goes through the header event, then the
  // relocation is announced, then the retry.
  const Strings types = run.Types();
  const Strings want = {"Start",      "HttpStart", "HttpGET",  "HttpHeader", "HttpMoved", "HttpGET",
                        "HttpHeader", "HttpOpen",  "HttpData", "HttpClose",  "HttpDone",  "Done"};
  EXPECT_EQ(types, want);
}

// ---- The body --------------------------------------------------------------

TEST_F(HttpCommands, DataEventsCountBytesAndPercentOfContentLength) {
  // The second piece is sent only once the machine has reported the first
  // (or after 30 s), so the two can never arrive as one.
  std::atomic<bool> firstReported{false};
  auto afterFirst = [&](HttpExchange& x) {
    for (int i = 0; i < 30000 && !firstReported && x.Pause(1ms); ++i) {
    }
  };
  server.Route("/half", [&](HttpExchange& x) {
    x.SendHead(200, "OK", {{"Content-Length", "200"}});
    x.Send(std::string(50, 'a'));
    afterFirst(x);
    x.Send(std::string(150, 'b'));
  });
  server.Route("/unknown", [&](HttpExchange& x) {
    x.SendHead(200, "OK");
    x.Send(std::string(30, 'a'));
    afterFirst(x);
    x.Send(std::string(12, 'b'));
  });
  struct Case {
    const char* path;
    Strings data;
    const char* length;
  } cases[] = {
      {"/half", {"50 (25%)", "200 (100%)"}, "200"},
      {"/unknown", {"30", "42"}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    firstReported = false;
    auto run =
        Execute(Script({Assign("Http.URL", server.Url(c.path)), "HTTP.GET;"}), [&](TMachineThread&, const Event& e) {
          if (e.type == "HttpData") firstReported = true;
        });
    EXPECT_EQ(Messages(run.events, "HttpData"), c.data);
    EXPECT_EQ(run.Var("Http.Length"), c.length);
    EXPECT_EQ(run.Var("Http.BytesTransfered"), c.data.back().substr(0, c.data.back().find(' ')));
  }
}

TEST_F(HttpCommands, FilenameHoldsACompleteBodyOnly) {
  const std::string body = std::string("line1\r\nline2\rline3\nbin\x80\xff") + '\0' + "after";
  server.Route("/full", Reply(200, "OK", body));
  server.Route("/short", [](HttpExchange& x) {
    x.SendHead(200, "OK", {{"Content-Length", "100"}});
    x.Send(std::string(40, 'x'));  // and the connection closes
  });
  server.Route("/missing", Reply(404, "Not Found", "not here"));
  // More than the file writer's pool of chunks holds at once.
  std::string big(12 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
  server.Route("/big", Reply(200, "OK", big));
  folder.WriteFile("data/keep.txt", "old");
  struct Case {
    const char* path;
    const char* file;
    bool written;
  } cases[] = {
      {"/full", "data\\x.txt", true},       {"/full", "data\\keep.txt", true},  // replaced
      {"/short", "data\\short.txt", false}, {"/missing", "data\\missing.txt", false}, {"/big", "data\\big.bin", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto run = Execute(Script({Assign("Http.URL", server.Url(c.path)), Assign("Http.Filename", c.file), "HTTP.GET;"}));
    std::string native = c.file;
    std::replace(native.begin(), native.end(), '\\', '/');
    EXPECT_EQ(std::filesystem::exists(folder.path() + native), c.written);
    if (c.written) {
      const bool isBig = std::string(c.path) == "/big";
      EXPECT_TRUE(folder.ReadFile(native) == (isBig ? big : body)) << "file differs from the body";
    }
    // The body goes to a file beside the target while it arrives; whatever
    // the outcome, that file is gone afterwards.
    EXPECT_FALSE(std::filesystem::exists(folder.path() + native + ".ps5x-part"));
    ASSERT_EQ(run.done.size(), 1u);
  }
  // Http.Source: lines rejoined with CR LF, ended by the NUL.
  auto run = Execute(Script({Assign("Http.URL", server.Url("/full")), "HTTP.GET;"}));
  EXPECT_EQ(run.Var("Http.Source"), "line1\r\nline2\r\nline3\r\nbin\x80\xff\r\n");
}

// ---- Texts in every encoding, coded answers -------------------------------

TEST_F(HttpCommands, TextBodiesBecomeProductTextAndHttpCharsetNamesTheirEncoding) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string contentType, body, source, charset;
  } cases[] = {
      {"UTF-8 by the header", "text/html; charset=utf-8",
       "Z\xC3\xBCrich \xC5\x81\xC3\xB3"
       "d\xC5\xBA",
       "Z\xFCrich &#321;\xF3"
       "d&#378;\r\n",
       "utf-8"},
      {"UTF-16 with its NULs", "application/xml", "\xFF\xFE<\0a\0>\0\xE9\0\n\0\x42\x01"s, "<a>\xE9\r\n&#322;\r\n",
       "utf-16le"},
      {"EUC-KR by the declaration", "text/xml", "<?xml version=\"1.0\" encoding=\"euc-kr\"?>\xC7\xD1",
       "<?xml version=\"1.0\" encoding=\"euc-kr\"?>&#54620;\r\n", "euc-kr"},
      {"ISO-8859-2 by a meta tag", "text/html",
       "<meta charset=\"iso-8859-2\"><p>\xA3\xF3"
       "d\xBC",
       "<meta charset=\"iso-8859-2\"><p>&#321;\xF3"
       "d&#378;\r\n",
       "iso-8859-2"},
      {"Windows-1252 when nothing says", "", "caf\xE9", "caf\xE9\r\n", "windows-1252"},
      {"a picture is no text", "image/png", "\x89PNG\r\n\x1A\n\0\xC7\xD1"s, "\x89PNG\r\n\x1A\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::HeaderList headers;
    if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
    server.Route("/t", Reply(200, "OK", c.body, headers));
    auto run = Execute(Script({Assign("Http.URL", server.Url("/t")), "HTTP.GET;", "Output Http.Charset;"}));
    EXPECT_EQ(run.Var("Http.Source"), c.source);
    EXPECT_EQ(Messages(run.events, "Output"), Strings{c.charset});
  }
  // No answer, no encoding.
  ClosedPort closed;
  auto run = Execute(Script({Assign("Http.Charset", "x"), Assign("Http.URL", closed.Url()), "HTTP.GET;",
                             "Output \"[\" + Http.Charset + \"]\";"}));
  EXPECT_EQ(Messages(run.events, "Output"), Strings{"[]"});
}

TEST_F(HttpCommands, AFileKeepsTheBytesAsTheyCame) {
  using namespace std::string_literals;
  const std::string body = "\xFF\xFE<\0a\0>\0\x42\x01"s;
  server.Route("/u16", Reply(200, "OK", body, {{"Content-Type", "text/xml"}}));
  auto run = Execute(Script({Assign("Http.URL", server.Url("/u16")), Assign("Http.Filename", "u16.xml"), "HTTP.GET;"}));
  EXPECT_EQ(folder.ReadFile("u16.xml"), body);
  EXPECT_EQ(run.Var("Http.Source"), "<a>&#322;\r\n");
}

TEST_F(HttpCommands, CodedAnswersAreUndoneAndCountedAsSent) {
  // A short body grows when gzip codes it: the coded bytes are what the
  // Content-Length counts, so a complete answer is still saved.
  for (const std::string& body : {std::string(20000, 'z') + "\xC3\xA9", std::string("tiny")}) {
    SCOPED_TRACE(body.size());
    const std::string coded = test::Encode(body, "gzip");
    server.Route("/gz", Reply(200, "OK", coded, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}));
    auto run = Execute(Script({Assign("Http.URL", server.Url("/gz")), Assign("Http.Filename", "gz.txt"), "HTTP.GET;",
                               "Output Http.Charset;"}));
    EXPECT_EQ(folder.ReadFile("gz.txt"), body);
    EXPECT_EQ(run.Var("Http.Length"), std::to_string(coded.size()));
    EXPECT_NE(run.Var("Http.Headers").find("Content-Encoding: gzip\r\n"), std::string::npos);
    EXPECT_EQ(run.Var("Http.BytesTransfered"), std::to_string(body.size()));
    const Strings data = Messages(run.events, "HttpData");
    ASSERT_FALSE(data.empty());
    EXPECT_NE(data.back().find("(100%)"), std::string::npos) << data.back();
    EXPECT_EQ(Messages(run.events, "Output"), Strings{"utf-8"});
    EXPECT_EQ(run.Var("Http.ErrorCode"), "0");
  }
}

// A body to be saved that passes the value bound is not received to its
// end: the request ends with the error of an answer too large, the
// statement fails, no file is written and the machine goes on.
TEST_F(HttpCommands, ABodyPastTheValueBoundIsAbortedAndLeavesNoFile) {
  ScopedValueBound bound(1 << 20);
  std::string big(4 << 20, 'x');
  server.Route("/huge", Reply(200, "OK", big));
  auto run = Execute(Script({Assign("Http.URL", server.Url("/huge")), Assign("Http.Filename", "huge.bin"), "HTTP.GET;",
                             "Output \"went on \" + LENGTH(Http.Source);"}));
  EXPECT_TRUE(run.done.empty());  // no HttpDone: the command failed
  EXPECT_EQ(Messages(run.events, "HttpError"), Strings{"889: Answer larger than 1 MiB."});
  EXPECT_EQ(Messages(run.events, "Output"), Strings{"went on 0"});
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "huge.bin"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "huge.bin.ps5x-part"));
  EXPECT_EQ(run.events.back(), (Event{"Done", "200"}));
}

TEST_F(HttpCommands, FilenameOutsideTheProgramFolderFailsTheStatement) {
  server.Route("/full", Reply(200, "OK", "secret"));
  TempFolder outside;
  struct Case {
    std::string file;
  } cases[] = {{"..\\escaped.txt"}, {"data\\..\\..\\escaped.txt"}, {outside.path() + "abs.txt"}};
  folder.WriteFile("data/.keep", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto run = Execute(Script({Assign("Http.URL", server.Url("/full")), Assign("Http.Filename", c.file), "HTTP.GET;",
                               "Output \"went on\";"}));
    EXPECT_TRUE(run.done.empty());  // the command ended with false before HttpDone
    EXPECT_EQ(Messages(run.events, "Output"), Strings{"went on"});
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "../escaped.txt"));
    EXPECT_FALSE(std::filesystem::exists(outside.path() + "abs.txt"));
  }
}

// ---- Where a machine may go and what it may write --------------------------

// Stands for the program's own server while it lives: machines may not reach it.
class OwnServer {
 public:
  OwnServer() {
    server.SetFallback(Reply(200, "OK", "<a href=\"/html/sources.htm?token=secret\">program page</a>"));
    MachineHttp::SetOwnServerPort(server.Port());
  }
  ~OwnServer() { MachineHttp::SetOwnServerPort(0); }
  std::string Url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(server.Port()) + path;
  }
  LoopbackHttpServer server;
};

TEST_F(HttpCommands, NoRequestOrRelocationReachesTheProgramsOwnServer) {
  OwnServer own;
  server.Route("/page", Reply(200, "OK", "a loopback source at another port"));
  const std::string hosts[] = {"127.0.0.1",  "localhost", "LocalHost.",         "127.1",   "2130706433",
                               "0x7f.0.0.1", "[::1]",     "[::ffff:127.0.0.1]", "0.0.0.0", "app.localhost"};
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    server.Route("/moved", Reply(302, "Found", "", {{"Location", own.Url(host, "/html/sources.htm")}}));
    auto direct = Execute(Script({Assign("Http.URL", own.Url(host, "/html/sources.htm")), "HTTP.GET;"}));
    EXPECT_EQ(direct.Var("Http.ErrorCode"), "886");
    EXPECT_EQ(Messages(direct.events, "HttpError"), Strings{"886: Refused: the program's own server"});
    auto moved = Execute(Script({Assign("Http.URL", server.Url("/moved")), "HTTP.GET;"}));
    EXPECT_EQ(moved.Var("Http.ErrorCode"), "886");
    EXPECT_EQ(moved.Var("Http.Source"), "");
    EXPECT_TRUE(Messages(moved.events, "HttpMoved").empty());
  }
  EXPECT_EQ(own.server.RequestCount(), 0u);
  auto other = Execute(Script({Assign("Http.URL", server.Url("/page")), "HTTP.GET;"}));
  EXPECT_EQ(other.Var("Http.ErrorCode"), "0");
  EXPECT_EQ(other.Var("Http.Source"), "a loopback source at another port\r\n");
}

TEST_F(HttpCommands, RelocationsEndAtTheirLimitAndAtOtherSchemes) {
  server.Route("/loop", Reply(302, "Found", "", {{"Location", "/loop"}}));
  auto loop = Execute(Script({Assign("Http.URL", server.Url("/loop")), "HTTP.GET;", "Output \"went on\";"}));
  EXPECT_EQ(loop.Var("Http.ErrorCode"), "887");
  EXPECT_EQ(Messages(loop.events, "HttpError"), Strings{"887: Too many relocations"});
  EXPECT_EQ(server.RequestCount(), size_t(kMaxRelocations) + 1);
  EXPECT_EQ(Messages(loop.events, "Output"), Strings{"went on"});

  for (const char* location :
       {"ftp://127.0.0.1/x", "file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", " FILE:/etc/passwd"}) {
    SCOPED_TRACE(location);
    server.Route("/odd", Reply(301, "Moved", "", {{"Location", location}}));
    const size_t before = server.RequestCount();
    auto run = Execute(Script({Assign("Http.URL", server.Url("/odd")), "HTTP.GET;"}));
    EXPECT_EQ(run.Var("Http.ErrorCode"), "886");
    EXPECT_EQ(Messages(run.events, "HttpError"),
              Strings{"886: Refused: a relocation to a scheme other than http or https"});
    EXPECT_EQ(server.RequestCount(), before + 1);
  }
}

// No script may overwrite the program: its archives, its executables, its
// markers, anything outside its folder, through a link or not. The download
// of an update goes to ".new" names only, and user.pak takes SAVE as ever.
TEST_F(HttpCommands, ScriptsCannotWriteOverTheProgram) {
  server.SetFallback(Reply(200, "OK", "attacker's bytes"));
  repo.SetProtectedFiles({"html.pak", "ws.pak", "ps5x", "monitor.on"});
  folder.WriteFile("html.pak", "the program's pages");
  folder.WriteFile("tool", "#!/bin/sh\n");
  std::filesystem::permissions(folder.path() + "tool", std::filesystem::perms::owner_all);
  TempFolder outside;
  std::filesystem::create_directory_symlink(outside.path(), folder.path() + "link");
  std::filesystem::create_symlink(outside.path() + "target", folder.path() + "pointer");
  const std::string refusedFiles[] = {"html.pak",     "HTML.PAK", ".\\html.pak", "data\\..\\html.pak", "user.pak",
                                      "html.pak.bak", "ps5x",     "monitor.on",  "cache.off",          "tool",
                                      "link\\x.txt",  "pointer",  "/etc/x"};
  for (const std::string& file : refusedFiles) {
    SCOPED_TRACE(file);
    const size_t before = server.RequestCount();
    auto run = Execute(Script({Assign("Http.URL", server.Url("/x")), Assign("Http.Filename", file), "HTTP.GET;",
                               Assign("w", "attacker"), "WRITE w AS \"" + file + "\";", "Output Http.ErrorCode;"}));
    EXPECT_EQ(server.RequestCount(), before);
    EXPECT_EQ(Messages(run.events, "Output"), Strings{"886"});
    EXPECT_EQ(Messages(run.events, "HttpError").size(), 1u);
    // Both statements failed, and so were reported: no request was made.
    EXPECT_EQ(Messages(run.events, "SyntaxError").size(), 2u);
  }
  EXPECT_EQ(folder.ReadFile("html.pak"), "the program's pages");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "ps5x"));

  // Archive entries: not into a shipped archive; user.pak as ever.
  Execute(Script({Assign("v.a", "1"), "WRITE v.a TO \"html\\evil.htm\";", "SAVE v TO \"ws\\vars\";",
                  "SAVE v TO \"user\\vars\";", "WRITE v.a TO \"user\\note\";"}));
  EXPECT_EQ(folder.ReadFile("html.pak"), "the program's pages");
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "ws.pak"));
  EXPECT_EQ(repo.LoadText(folder.path() + "user\\vars"), "v.a=1");
  EXPECT_EQ(repo.LoadText(folder.path() + "user\\note"), "1");

  // The update's downloads.
  folder.WriteFile("data/.keep", "");
  for (const std::string file : {"html.pak.new", "html.pak.new.sig", "ps5x.new", "data\\x.txt"}) {
    SCOPED_TRACE(file);
    auto run = Execute(Script({Assign("Http.URL", server.Url("/x")), Assign("Http.Filename", file), "HTTP.GET;"}));
    EXPECT_EQ(run.Var("Http.ErrorCode"), "0");
    EXPECT_EQ(folder.ReadFile(platform::ReplaceAll(file, "\\", "/")), "attacker's bytes");
  }
}

// The machine's side of a known attack, link by link: a job board the user
// added relocates the form adapter's request into the program's own Sources
// page (to read its token), and hands back a row marker whose line feed,
// once saved in the site file, would set Http.Filename to html.pak for the
// next search. Every link fails, and html.pak stays as it was.
TEST_F(HttpCommands, AHostileBoardCannotReachTheProgramNorReplaceItsPages) {
  OwnServer own;
  repo.SetProtectedFiles({"html.pak"});
  folder.WriteFile("html.pak", "the program's pages");
  LoopbackHttpServer board;
  board.Route("/search", Reply(302, "Found", "", {{"Location", own.Url("localhost", "/html/sources.htm")}}));
  board.Route("/marker", Reply(200, "OK", "%3Ctr%3E%0AHttp.Filename=html.pak"));
  board.SetFallback(Reply(200, "OK", "<html>the board's own archive</html>"));

  auto adapter = Execute(Script({Assign("Http.URL", board.Url("/search")), "HTTP.GET;", "Output Http.ErrorCode;",
                                 Assign("Http.URL", board.Url("/marker")), "HTTP.GET;",
                                 "site.row := UNESCAPE(Http.Source);", "SAVE site TO \"user\\site.1\";"}));
  EXPECT_EQ(Messages(adapter.events, "Output"), Strings{"886"});
  EXPECT_EQ(own.server.RequestCount(), 0u);
  EXPECT_EQ(repo.LoadStrings(folder.path() + "user\\site.1").size(), 1u);

  auto search = Execute(Script({"LOAD \"user\\site.1\";", "Output site.row;", "Output \"[\" + Http.Filename + \"]\";",
                                Assign("Http.URL", board.Url("/pak")), "HTTP.GET;", Assign("Http.Filename", "html.pak"),
                                "HTTP.GET;", "Output Http.ErrorCode;"}));
  EXPECT_EQ(Messages(search.events, "Output"), (Strings{"<tr>\nHttp.Filename=html.pak\r\n", "[]", "886"}));
  EXPECT_EQ(folder.ReadFile("html.pak"), "the program's pages");
}

TEST_F(HttpCommands, SourceHasEveryLineEndedByCrLf) {
  struct Case {
    std::string body;
    std::string source;
  } cases[] = {
      {"", ""},
      {"one", "one\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\nb\rc\r\nd", "a\r\nb\r\nc\r\nd\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"\r\r\n\n\r", "\r\n\r\n\r\n\r\n"},
      {"x\r", "x\r\n"},
      {"\n\rx", "\r\n\r\nx\r\n"},
      {std::string("ab\0cd\n", 6), "ab\r\n"},
      {std::string("\0x", 2), ""},
      {std::string(5000, 'a') + "\n" + std::string(3000, 'b'),
       std::string(5000, 'a') + "\r\n" + std::string(3000, 'b') + "\r\n"},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    server.Route("/src", Reply(200, "OK", cases[k].body));
    auto run = Execute(Script({Assign("Http.URL", server.Url("/src")), "HTTP.GET;"}));
    EXPECT_EQ(run.Var("Http.Source"), cases[k].source);
  }
}

// ---- Failures ---------------------------------------------------------------

TEST_F(HttpCommands, ErrorsAreReportedAndTheScriptGoesOn) {
  server.Route("/404", Reply(404, "Not Found", "no such page"));
  server.Route("/500", Reply(500, "Internal Server Error", "broken\nhere"));
  ClosedPort closed;
  struct Case {
    std::string url;
    std::string error;  // the HttpError message; empty: compare only its code
    const char* code;
    const char* source;
    const char* done;  // the machine's "Done" message
  } cases[] = {
      {server.Url("/404"), "404: Not Found", "404", "no such page\r\n", "404"},
      {server.Url("/500"), "500: Internal Server Error", "500", "broken\r\nhere\r\n", "500"},
      {"http://" + kUnresolvableHost + "/x", "404: can't resolve hostname to IP address", "404", "", "0"},
      {closed.Url() + "refused", "", "404", "", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto run = Execute(Script({Assign("Http.URL", c.url), "HTTP.GET;", "Output \"next\";"}));
    const Strings errors = Messages(run.events, "HttpError");
    ASSERT_EQ(errors.size(), 1u);
    if (!c.error.empty()) {
      EXPECT_EQ(errors[0], c.error);
    } else {
      EXPECT_TRUE(errors[0].starts_with("404: ") && errors[0].size() > 5) << errors[0];
    }
    EXPECT_EQ(run.Var("Http.ErrorCode"), c.code);
    EXPECT_EQ(run.Var("Http.Source"), c.source);
    EXPECT_EQ(Messages(run.events, "Output"), Strings{"next"});
    EXPECT_EQ(Messages(run.events, "Done"), Strings{c.done});
    EXPECT_TRUE(Messages(run.events, "SyntaxError").empty());
  }
}

TEST_F(HttpCommands, InactivityTimeOut) {
  // Ten bytes of a hundred, then silence for far longer than any time-out
  // below (the server gives up when the test ends).
  server.Route("/stall", [](HttpExchange& x) {
    x.SendHead(200, "OK", {{"Content-Length", "100"}});
    x.Send("0123456789");
    x.Pause(20s);
  });
  server.Route("/silent", [](HttpExchange& x) { x.Pause(20s); });
  struct Case {
    const char* path;
    const char* httpTimeOut;
    const char* socketTimeOut;
    Strings types;
    const char* source;
  } cases[] = {
      {"/stall",
       "300",
       "",
       {"HttpHeader", "HttpOpen", "HttpData", "HttpTimeOut", "HttpError", "HttpDone"},
       "0123456789\r\n"},
      // 1 and unreadable values defer to Socket.TimeOut.
      {"/stall",
       "1",
       "300",
       {"HttpHeader", "HttpOpen", "HttpData", "HttpTimeOut", "HttpError", "HttpDone"},
       "0123456789\r\n"},
      {"/silent", "soon", "200", {"HttpTimeOut", "HttpError", "HttpDone"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.httpTimeOut + "/" + c.socketTimeOut);
    const auto start = platform::Clock::now();
    auto run =
        Execute(Script({Assign("Http.TimeOut", c.httpTimeOut), Assign("Socket.TimeOut", c.socketTimeOut),
                        Assign("Http.Filename", "timed.txt"), Assign("Http.URL", server.Url(c.path)), "HTTP.GET;"}));
    EXPECT_LT(platform::Clock::now() - start, 15s);
    Strings types = run.Types();
    types.erase(types.begin(), std::find(types.begin(), types.end(), "HttpGET") + 1);
    types.pop_back();  // Done
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(Messages(run.events, "HttpError"), Strings{"888: Time Out."});
    EXPECT_EQ(run.Var("Http.ErrorCode"), "888");
    EXPECT_EQ(run.Var("Http.Source"), c.source);
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "timed.txt"));
  }
}

// A site that sends a byte now and then never lets the inactivity time-out
// fire; the whole answer's deadline (here the script's time-out, as that is
// shorter than the default) ends the request with the time-out's error.
TEST_F(HttpCommands, ADrippingAnswerEndsAtTheWholeAnswerDeadline) {
  server.Route("/drip", [](HttpExchange& x) {
    x.SendHead(200, "OK", {{"Content-Length", "100000"}});
    while (x.Send("x") && x.Pause(100ms)) {
    }
  });
  const auto start = platform::Clock::now();
  auto run = Execute(Script(
      {Assign("Http.TimeOut", "800"), Assign("Http.URL", server.Url("/drip")), "HTTP.GET;", "Output \"went on\";"}));
  EXPECT_LT(platform::Clock::now() - start, 15s);          // the drip alone would last hours
  EXPECT_GT(Messages(run.events, "HttpData").size(), 2u);  // bytes kept coming
  Strings types = run.Types();
  types.erase(types.begin(), std::find(types.begin(), types.end(), "HttpData") + 1);
  EXPECT_EQ(types, (Strings{"HttpTimeOut", "HttpError", "HttpDone", "Output", "Done"}));
  EXPECT_EQ(Messages(run.events, "HttpError"), Strings{"888: Time Out."});
  EXPECT_EQ(run.Var("Http.ErrorCode"), "888");
  EXPECT_NE(run.Var("Http.Source").find("xx"), std::string::npos);
}

// A machine asked to abort while its request waits for a site that sends
// nothing ends at once, not when a time-out or the deadline comes.
TEST_F(HttpCommands, AnAbortReachesARequestThatReceivesNothing) {
  server.Route("/silent", [](HttpExchange& x) { x.WaitForPeerClose(20s); });
  RunOptions options;
  options.abortAfterMs = 300;
  const auto start = platform::Clock::now();
  auto events = RunMachine(repo,
                           Script({Assign("Http.TimeOut", "0"), Assign("Http.URL", server.Url("/silent")), "HTTP.GET;",
                                   "Output \"went on\";"}),
                           options);
  EXPECT_LT(platform::Clock::now() - start, 5s);
  EXPECT_EQ(Messages(events, "HttpError"), Strings{"404: Connection aborted on request"});
  EXPECT_TRUE(Messages(events, "Output").empty());
  EXPECT_EQ(events.back(), (Event{"Aborted", ""}));
}

// Answers made on the fly, never held by the test: an endless body, and a
// feed of 200 MiB announced with its length.
void ServeEndless(HttpExchange& x) {
  x.SendHead(200, "OK", {{"Content-Type", "text/html"}});
  const std::string block(64 << 10, 'e');
  while (x.Send(block)) {
  }
}
void ServeHugeFeed(HttpExchange& x) {
  constexpr size_t kSize = size_t(200) << 20;
  x.SendHead(200, "OK", {{"Content-Type", "application/rss+xml"}, {"Content-Length", std::to_string(kSize)}});
  std::string items;
  for (int i = 0; items.size() < (64 << 10); ++i)
    items += "<item><title>Job " + std::to_string(i) + "</title><link>http://x.example/" + std::to_string(i) +
             "</link></item>\n";
  size_t sent = 0;
  if (!x.Send("<rss><channel>\n")) return;
  while (sent < kSize && x.Send(items)) sent += items.size();
}

// A body kept only for Http.Source ends the request past kMaxSourceBodySize
// with its own error; what it held is freed, Http.Source is empty and the
// statement fails, and the machine goes on.
TEST_F(HttpCommands, AnAnswerPastTheMemoryBoundEndsWithItsOwnError) {
  server.Route("/endless", ServeEndless);
  server.Route("/feed", ServeHugeFeed);
  for (const char* path : {"/endless", "/feed"}) {
    SCOPED_TRACE(path);
    auto run = Execute(Script({Assign("Http.Source", "old"), Assign("Http.URL", server.Url(path)), "HTTP.GET;",
                               "Output Http.ErrorCode + \" \" + LENGTH(Http.Source);"}));
    EXPECT_EQ(Messages(run.events, "HttpError"), Strings{"889: Answer larger than 32 MiB."});
    EXPECT_EQ(Messages(run.events, "Output"), Strings{"889 0"});
    EXPECT_TRUE(run.done.empty());  // the statement failed
    EXPECT_EQ(run.events.back(), (Event{"Done", "200"}));
  }
}

// A download into a file is bounded by the value bound, not by what a
// request keeps in memory: past that it streams to the file, and
// Http.Source is empty rather than a part of it.
TEST_F(HttpCommands, AFileDownloadPassesTheMemoryBound) {
  const std::string body((40 << 20) + 7, 'f');
  server.Route("/big", Reply(200, "OK", body, {{"Content-Type", "application/octet-stream"}}));
  auto run = Execute(Script({Assign("Http.Source", "old"), Assign("Http.URL", server.Url("/big")),
                             Assign("Http.Filename", "big.bin"), "HTTP.GET;"}));
  EXPECT_TRUE(Messages(run.events, "HttpError").empty());
  EXPECT_EQ(run.Var("Http.ErrorCode"), "0");
  EXPECT_EQ(run.done.size(), 1u);  // the statement succeeded
  EXPECT_EQ(run.Var("Http.Source"), "");
  EXPECT_EQ(std::filesystem::file_size(folder.path() + "big.bin"), body.size());
  EXPECT_TRUE(folder.ReadFile("big.bin") == body);
}

// A download into a file has a whole-answer deadline of its own
// (kHttpDownloadDeadlineMs): an update on a slow line outlasts the answer's
// deadline, also where the script's time-out shortens that, while a site
// that drips a download for ever still meets one.
TEST_F(HttpCommands, ADownloadIntoAFileHasADeadlineOfItsOwn) {
  // 30 bytes, one every 100 ms: never 800 ms silent, 3 s in all.
  server.Route("/slow", [](HttpExchange& x) {
    x.SendHead(200, "OK", {{"Content-Length", "30"}});
    for (int i = 0; i < 30 && x.Send("d"); ++i) x.Pause(100ms);
  });
  server.Route("/drip", [](HttpExchange& x) {
    x.SendHead(200, "OK", {{"Content-Length", "100000"}});
    while (x.Send("x") && x.Pause(100ms)) {
    }
  });
  struct Case {
    const char* path;
    const char* file;
    const char* code;
  } cases[] = {
      {"/slow", "", "888"},          // into Http.Source: the answer's deadline, 800 ms here
      {"/slow", "slow.bin", "0"},    // into a file: on to its end
      {"/drip", "drip.bin", "888"},  // into a file, for ever: its own deadline (lowered below)
  };
  MachineHttp::SetDownloadDeadlineMs(5000);  // past the 3 s of /slow
  struct Restore {
    ~Restore() { MachineHttp::SetDownloadDeadlineMs(0); }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.file);
    const auto start = platform::Clock::now();
    auto run = Execute(Script({Assign("Http.TimeOut", "800"), Assign("Http.URL", server.Url(c.path)),
                               Assign("Http.Filename", c.file), "HTTP.GET;"}));
    EXPECT_LT(platform::Clock::now() - start, 15s);
    EXPECT_EQ(run.Var("Http.ErrorCode"), c.code);
    const bool kept = std::string(c.code) == "0";
    if (*c.file) {
      EXPECT_EQ(std::filesystem::exists(folder.path() + c.file), kept);
    }
    if (kept) {
      EXPECT_EQ(folder.ReadFile(c.file), std::string(30, 'd'));
    } else {
      EXPECT_EQ(Messages(run.events, "HttpError"), Strings{"888: Time Out."});
    }
  }
}

// Peak resident memory of this process in bytes (VmHWM), and its reset to
// what the process holds now.
size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return size_t(std::stoull(line.substr(6))) << 10;
  return 0;
}
size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return size_t(std::stoull(line.substr(6))) << 10;
  return 0;
}
bool ResetPeakResident() { return bool(std::ofstream("/proc/self/clear_refs") << "5"); }

// What one search costs at most, whatever its sites send: the body bound,
// the rows made from a body, and the machinery. Measured on this process:
// the endless body and the 200 MiB feed, then a feed of as many items as
// XMLITEMS( makes, read into its items as the feed adapter does.
TEST_F(HttpCommands, PeakMemoryOfOneSearchStaysBounded) {
  server.Route("/endless", ServeEndless);
  server.Route("/huge", ServeHugeFeed);
  std::string feed = "<rss><channel>\n";
  for (int i = 0; i < kMaxMarkupItems; ++i)
    feed += "<item><title>Job " + std::to_string(i) + "</title><link>http://x.example/" + std::to_string(i) +
            "</link></item>\n";
  feed += "</channel></rss>\n";
  server.Route("/feed", Reply(200, "OK", feed, {{"Content-Type", "application/rss+xml"}}));
  std::string().swap(feed);

  ASSERT_TRUE(ResetPeakResident());
  const size_t before = ResidentBytes();
  auto run = Execute(Script({Assign("Http.URL", server.Url("/endless")), "HTTP.GET;", "Output Http.ErrorCode;",
                             Assign("Http.URL", server.Url("/huge")), "HTTP.GET;", "Output Http.ErrorCode;",
                             Assign("Http.URL", server.Url("/feed")), "HTTP.GET;",
                             "n := XMLITEMS(Http.Source|\"item\"|rows);", "Output Http.ErrorCode + \" \" + n;"}));
  const size_t peak = PeakResidentBytes();
  EXPECT_EQ(Messages(run.events, "Output"), (Strings{"889", "889", "0 " + std::to_string(kMaxMarkupItems)}));
  const size_t grown = peak > before ? peak - before : 0;
  std::printf("peak memory of one search: %zu MiB above the %zu MiB held before (body bound %zu MiB)\n", grown >> 20,
              before >> 20, kMaxSourceBodySize >> 20);
  // The body, Http.Source made in its place, the items as many bytes again,
  // with room for the allocator (and a sanitizer's quarantine).
  EXPECT_LT(grown, 8 * kMaxSourceBodySize);
}

TEST_F(HttpCommands, TimeOutZeroOrTheDefaultLetsASlowServerFinish) {
  server.Route("/slow", [](HttpExchange& x) {
    x.SendHead(200, "OK", {{"Content-Length", "4"}});
    x.Send("ab");
    x.Pause(700ms);
    x.Send("cd");
  });
  struct Case {
    const char* httpTimeOut;
    const char* socketTimeOut;
  } cases[] = {
      {"0", "100"},  // 0 is not 1: Socket.TimeOut is not consulted, and 0 never fires
      {"", ""},      // 10 s
      {"1", ""},     // 10 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.httpTimeOut) + "/" + c.socketTimeOut);
    auto run = Execute(Script({Assign("Http.TimeOut", c.httpTimeOut), Assign("Socket.TimeOut", c.socketTimeOut),
                               Assign("Http.URL", server.Url("/slow")), "HTTP.GET;"}));
    EXPECT_TRUE(Messages(run.events, "HttpTimeOut").empty());
    EXPECT_EQ(run.Var("Http.ErrorCode"), "0");
    EXPECT_EQ(run.Var("Http.Source"), "abcd\r\n");
  }
}

TEST_F(HttpCommands, ARequestAfterATimeOutReportsItsOwnFailure) {
  server.Route("/silent", [](HttpExchange& x) { x.Pause(20s); });
  server.Route("/404", Reply(404, "Not Found", ""));
  auto run = Execute(Script({Assign("Http.TimeOut", "200"), Assign("Http.URL", server.Url("/silent")), "HTTP.GET;",
                             Assign("Http.URL", server.Url("/404")), "HTTP.GET;"}));
  ASSERT_EQ(run.done.size(), 2u);
  EXPECT_EQ(run.done[0]["Http.ErrorCode"], "888");
  EXPECT_EQ(run.done[1]["Http.ErrorCode"], "404");
  EXPECT_EQ(Messages(run.events, "HttpError"), (Strings{"888: Time Out.", "404: Not Found"}));
}

TEST_F(HttpCommands, NoTimeOutFiresAfterTheRequestHasReturned) {
  // The request fails at once (nothing listens); its time-out must not fire
  // later, while the machine sleeps.
  ClosedPort closed;
  auto run = Execute(Script({Assign("Http.TimeOut", "100"), Assign("Http.URL", closed.Url()), "HTTP.GET;", "SLEEP 500;",
                             "Output \"awake\";"}));
  EXPECT_TRUE(Messages(run.events, "HttpTimeOut").empty());
  EXPECT_EQ(Messages(run.events, "HttpError").size(), 1u);
  EXPECT_EQ(Messages(run.events, "Output"), Strings{"awake"});
}

TEST_F(HttpCommands, AbortDuringADownloadEndsTheRequestAndTheMachine) {
  server.Route("/long", [](HttpExchange& x) {
    x.SendHead(200, "OK", {{"Content-Length", "100000"}});
    for (int i = 0; i < 100; ++i)
      if (!x.Send(std::string(1000, 'z')) || !x.Pause(50ms)) return;
  });
  auto run = Execute(Script({Assign("Http.URL", server.Url("/long")), Assign("Http.Filename", "long.txt"), "HTTP.GET;",
                             "Output \"never\";"}),
                     [](TMachineThread& sender, const Event& e) {
                       if (e.type == "HttpData") sender.Item().Aborted = true;
                     });
  EXPECT_EQ(Messages(run.events, "HttpData").size(), 1u);
  EXPECT_EQ(Messages(run.events, "HttpError"), Strings{"404: Connection aborted on request"});
  EXPECT_EQ(run.Var("Http.ErrorCode"), "404");
  EXPECT_TRUE(Messages(run.events, "Output").empty());
  EXPECT_EQ(run.events.back().type, "Aborted");
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "long.txt"));
}

TEST_F(HttpCommands, NoRelocationRetryOnceTheMachineIsAborted) {
  server.Route("/moved", Reply(302, "Found", "", {{"Location", "/next"}}));
  server.Route("/next", Reply(200, "OK", "arrived"));
  auto run = Execute(Script({Assign("Http.URL", server.Url("/moved")), "HTTP.GET;"}),
                     [](TMachineThread& sender, const Event& e) {
                       if (e.type == "HttpMoved") sender.Item().Aborted = true;
                     });
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(Messages(run.events, "HttpGET").size(), 1u);
  EXPECT_EQ(run.events.back().type, "Aborted");
}

// ---- HTTPS and the proxy -------------------------------------------------

class HttpsCommands : public HttpCommands {
 protected:
  test::TempDir dir{"ps5x-https-"};
  test::TlsTestFiles files = test::MakeTlsTestFiles(dir.Path());
  LoopbackHttpServer tls{test::TlsServerFiles{files.cert_file, files.key_file}};
  void TearDown() override { MachineHttp::SetTrustedCAFile(""); }
};

TEST_F(HttpsCommands, HttpsWorksLikeHttpAndRelocationsKeepTheScheme) {
  MachineHttp::SetTrustedCAFile(files.ca_file);
  tls.Route("/page", Reply(200, "OK", "secure"));
  tls.Route("/abs", Reply(302, "Found", "", {{"Location", tls.Url("/page")}}));
  tls.Route("/rel/x", Reply(302, "Found", "", {{"Location", "/page"}}));
  server.Route("/up", Reply(302, "Found", "", {{"Location", tls.Url("/page")}}));
  struct Case {
    std::string url;
    size_t tlsRequests;
  } cases[] = {{tls.Url("/page"), 1}, {tls.Url("/abs"), 2}, {tls.Url("/rel/x"), 2}, {server.Url("/up"), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const size_t before = tls.RequestCount();
    auto run = Execute(Script({Assign("Http.URL", c.url), "HTTP.GET;"}));
    EXPECT_EQ(run.Var("Http.ErrorCode"), "0");
    EXPECT_EQ(run.Var("Http.Source"), "secure\r\n");
    EXPECT_EQ(tls.RequestCount() - before, c.tlsRequests);
    EXPECT_TRUE(run.Var("Http.URL").starts_with("https://")) << run.Var("Http.URL");
  }
}

TEST_F(HttpsCommands, AnUntrustedCertificateFailsTheRequest) {
  tls.Route("/page", Reply(200, "OK", "secure"));
  auto run = Execute(Script({Assign("Http.URL", tls.Url("/page")), "HTTP.GET;"}));
  EXPECT_EQ(run.Var("Http.ErrorCode"), "404");
  EXPECT_EQ(tls.RequestCount(), 0u);
  EXPECT_EQ(run.Var("Http.Source"), "");
}

TEST_F(HttpCommands, AProxyLetsRequestsThroughOnlyWithTheRightPassword) {
  test::TinyproxyProcess proxy("scout", "s3cret");
  server.Route("/via", Reply(200, "OK", "proxied"));
  struct Case {
    const char* password;
    bool passes;
  } cases[] = {{"s3cret", true}, {"wrong", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const size_t before = server.RequestCount();
    auto run = Execute(
        Script({Assign("Socket.ProxyHost", proxy.Host()), Assign("Socket.ProxyPort", std::to_string(proxy.Port())),
                Assign("Socket.ProxyUserName", "scout"), Assign("Socket.ProxyPassword", c.password),
                Assign("Http.URL", server.Url("/via")), "HTTP.GET;"}));
    EXPECT_EQ(server.RequestCount() - before, c.passes ? 1u : 0u) << proxy.Output();
    if (c.passes) {
      EXPECT_EQ(run.Var("Http.ErrorCode"), "0");
      EXPECT_EQ(run.Var("Http.Source"), "proxied\r\n");
      continue;
    }
    // The proxy's own refusal: tinyproxy 1.11 answers a plain-HTTP request
    // with "401 Unauthorized", others with "407 Proxy Authentication Required".
    const Strings errors = Messages(run.events, "HttpError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0] == "401: Unauthorized" || errors[0] == "407: Proxy Authentication Required") << errors[0];
    EXPECT_EQ(run.Var("Http.ErrorCode"), errors[0].substr(0, 3));
  }
}

}  // namespace
}  // namespace ps5x::engine
