#include "platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/message_loop.h"
#include "support/content_coding.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "support/thread_probe.h"
#include "support/tinyproxy.h"
#include "support/tls_test_files.h"

namespace ps5x::platform {
namespace {

using namespace std::chrono_literals;
using test::HeaderList;
using test::HttpExchange;
using test::LoopbackHttpServer;
using test::Reply;

enum class Verb { kGet, kPost, kHead };

// Runs one request; answers the HTTP error it ended with, if any.
std::optional<EHttpError> Request(HttpClient& c, Verb verb = Verb::kGet) {
  try {
    switch (verb) {
      case Verb::kGet: c.Get(); break;
      case Verb::kPost: c.Post(); break;
      case Verb::kHead: c.Head(); break;
    }
  } catch (const EHttpError& e) {
    return e;
  }
  return std::nullopt;
}

// Records the client's events in order, with what the client showed at each.
struct EventLog {
  std::vector<std::string> events;  // consecutive DocData blocks count once
  size_t blocks = 0;
  std::string data;                 // the blocks, concatenated
  bool appended_first = true;       // each block was in ResponseBody when fired
  std::vector<std::string> header;  // RcvdHeader() at OnHeaderEnd
  int status_at_header_end = -1;

  HttpClient& c;
  explicit EventLog(HttpClient& client) : c(client) {
    c.OnHeaderEnd = [this] {
      events.push_back("HeaderEnd");
      header = c.RcvdHeader();
      status_at_header_end = c.StatusCode();
    };
    c.OnDocBegin = [this] { events.push_back("DocBegin"); };
    c.OnDocData = [this](const char* d, size_t n) {
      if (events.empty() || events.back() != "DocData") events.push_back("DocData");
      ++blocks;
      data.append(d, n);
      appended_first = appended_first && c.ResponseBody == data;
    };
    c.OnDocEnd = [this] { events.push_back("DocEnd"); };
    c.OnLocationChange = [this] { events.push_back("LocationChange"); };
  }
  ~EventLog() {
    c.OnHeaderEnd = c.OnDocBegin = c.OnDocEnd = c.OnLocationChange = nullptr;
    c.OnDocData = nullptr;
  }
};

using Events = std::vector<std::string>;
const Events kWholeBody = {"HeaderEnd", "DocBegin", "DocData", "DocEnd"};

// A loopback port on which nothing listens: bound, never listening, kept
// until the object goes, so no one else can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// CPU time the calling thread has used so far.
std::chrono::microseconds ThreadCpuTime() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A host name the resolver rejects without asking anyone: a label longer
// than 63 characters, under the reserved .invalid domain.
std::string UnresolvableHost() { return std::string(70, 'q') + ".invalid"; }

// ---------------------------------------------------------------------------
// Requests as the server receives them

TEST(HttpClientRequest, GetSendsUrlQueryAgentAndCookieOnlyWhenSet) {
  struct Case {
    std::string agent, cookie;
  };
  const Case cases[] = {
      {"PS5X/A2.0", ""},
      {"", "id=5;sess=ab c;"},
      {"Agent \x80\xFF", "a=1;"},
  };
  LoopbackHttpServer server;
  server.Route("/search", Reply(200, "OK", "found"));
  HttpClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.agent + " | " + k.cookie);
    const size_t before = server.RequestCount();
    c.URL = server.Url("/search?what=clerk&where=a+b");
    c.Agent = k.agent;
    c.Cookie = k.cookie;
    c.ResponseBody.clear();
    EXPECT_FALSE(Request(c));
    EXPECT_EQ(c.StatusCode(), 200);
    EXPECT_EQ(c.ResponseBody, "found");
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/search?what=clerk&where=a+b");
    EXPECT_EQ(r.Header("User-Agent"), k.agent.empty() ? std::nullopt : std::optional(k.agent));
    EXPECT_EQ(r.Header("Cookie"), k.cookie.empty() ? std::nullopt : std::optional(k.cookie));
    EXPECT_EQ(r.HeaderCount("Cookie"), k.cookie.empty() ? 0u : 1u);
    EXPECT_NE(r.Header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);  // coded bodies are undone
    EXPECT_EQ(r.body, "");
  }
}

TEST(HttpClientRequest, PostSendsBodyAsFormDataAndHeadAsksForNoBody) {
  LoopbackHttpServer server;
  server.Route("/form", Reply(200, "OK", "thanks"));
  HttpClient c;
  c.URL = server.Url("/form");
  // A body over 1 KiB: no "Expect: 100-continue" round trip may delay it.
  c.RequestBody = "a=1&b=2&text=" + std::string(3000, 'x') + "\x80\xB6";
  EXPECT_FALSE(Request(c, Verb::kPost));
  EXPECT_EQ(c.ResponseBody, "thanks");

  c.ResponseBody.clear();
  EventLog log(c);
  EXPECT_FALSE(Request(c, Verb::kHead));
  EXPECT_EQ(c.ResponseBody, "");
  EXPECT_EQ(log.events, (Events{"HeaderEnd", "DocBegin", "DocEnd"}));

  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, c.RequestBody);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(reqs[0].Header("Expect"));
  EXPECT_EQ(reqs[1].method, "HEAD");
  EXPECT_EQ(reqs[1].body, "");
}

// ---------------------------------------------------------------------------
// Answers: header, body, status

TEST(HttpClientAnswer, ErrorStatusDeliversBodyThenThrowsCodeAndReason) {
  struct Case {
    int status;
    std::string reason, body;
  };
  const Case cases[] = {
      {404, "Not Found", "no such page"},
      {500, "Internal Server Error", "it broke"},
      {503, "Busy Right Now", ""},
  };
  LoopbackHttpServer server;
  HttpClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    server.Route("/e", Reply(k.status, k.reason, k.body));
    c.URL = server.Url("/e");
    c.ResponseBody.clear();
    EventLog log(c);
    const auto err = Request(c);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code(), k.status);
    EXPECT_EQ(err->Reason(), k.reason);
    EXPECT_EQ(std::string(err->what()), std::to_string(k.status) + ": " + k.reason);
    EXPECT_EQ(c.StatusCode(), k.status);
    EXPECT_EQ(c.ReasonPhrase(), k.reason);
    EXPECT_EQ(c.ResponseBody, k.body);
    EXPECT_EQ(log.events, k.body.empty() ? (Events{"HeaderEnd", "DocBegin", "DocEnd"}) : kWholeBody);
  }
}

TEST(HttpClientAnswer, HeaderLinesAreTheFinalHeaderAtHeaderEnd) {
  struct Case {
    std::string name;
    std::string answer;  // raw bytes the server sends
    std::vector<std::string> header;
    std::string body;
  };
  const Case cases[] = {
      {"plain",
       "HTTP/1.1 200 OK\r\nX-Test: one\r\nSet-Cookie: id=5; path=/\r\nContent-Length: 4\r\n\r\nbody",
       {"HTTP/1.1 200 OK", "X-Test: one", "Set-Cookie: id=5; path=/", "Content-Length: 4"},
       "body"},
      {"interim 100 ignored",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       {"HTTP/1.1 201 Created", "Content-Length: 2"},
       "ok"},
      {"3xx without Location is an ordinary answer",
       "HTTP/1.1 300 Multiple Choices\r\nContent-Length: 5\r\n\r\nchose",
       {"HTTP/1.1 300 Multiple Choices", "Content-Length: 5"},
       "chose"},
      {"HTTP/1.0, body until close",
       "HTTP/1.0 200 Fine\r\nServer: t\r\n\r\nto the end",
       {"HTTP/1.0 200 Fine", "Server: t"},
       "to the end"},
  };
  LoopbackHttpServer server;
  HttpClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    server.Route("/h", [&](HttpExchange& ex) { ex.Send(k.answer); });
    c.URL = server.Url("/h");
    c.ResponseBody.clear();
    EventLog log(c);
    EXPECT_FALSE(Request(c));
    EXPECT_EQ(log.header, k.header);
    EXPECT_EQ(c.RcvdHeader(), k.header);
    EXPECT_EQ(log.status_at_header_end, c.StatusCode());
    EXPECT_EQ(log.events, kWholeBody);
    EXPECT_EQ(c.ResponseBody, k.body);
  }
}

TEST(HttpClientAnswer, BodyBytesArriveUnchangedBlockByBlock) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += char(i);
  struct Case {
    std::string name;
    std::vector<std::string> blocks;  // each sent once the client has handed on data since the last
    HeaderList headers;
    std::string body;   // as the client must deliver it
    size_t min_blocks;  // pieces held back so arrive as blocks of their own
  };
  const std::string big(300000, '\xB6');
  const Case cases[] = {
      {"every byte value",
       {all_bytes, std::string("\r\n\r\0x", 5), all_bytes},
       {{"Content-Length", std::to_string(2 * 256 + 5)}, {"Content-Type", "text/html; charset=utf-8"}},
       all_bytes + std::string("\r\n\r\0x", 5) + all_bytes,
       3},
      {"chunked",
       {"5\r\nhello\r\n", "6\r\n world\r\n", "0\r\n\r\n"},
       {{"Transfer-Encoding", "chunked"}},
       "hello world",
       2},
      {"large, in blocks", {big.substr(0, 100000), big.substr(100000)}, {{"Content-Length", "300000"}}, big, 2},
  };
  LoopbackHttpServer server;
  HttpClient c;
  std::atomic<size_t> handed_on{0};  // OnDocData calls of the current request
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    handed_on = 0;
    server.Route("/b", [&](HttpExchange& ex) {
      ex.SendHead(200, "OK", k.headers);
      for (size_t i = 0; i < k.blocks.size(); ++i) {
        // Piece i waits (10 s at most) until the client has handed on data
        // i times: however the threads are scheduled, a client that streams
        // cannot then join the pieces into one block.
        for (int w = 0; w < 10000 && handed_on < i; ++w) ex.Pause(1ms);
        ex.Send(k.blocks[i]);
      }
    });
    c.URL = server.Url("/b");
    c.ResponseBody.clear();
    EventLog log(c);
    auto logged = c.OnDocData;
    c.OnDocData = [&](const char* d, size_t n) {
      logged(d, n);
      ++handed_on;
    };
    EXPECT_FALSE(Request(c));
    EXPECT_EQ(c.ResponseBody, k.body);
    EXPECT_EQ(log.data, k.body);
    EXPECT_TRUE(log.appended_first);
    EXPECT_GE(log.blocks, k.min_blocks);
    EXPECT_EQ(log.events, kWholeBody);
  }
}

// A spool with a bound on what memory holds: a body past it goes to the
// file whole and is delivered whole, while ResponseBody never holds more
// than the bound (an announced length reserves no more room than it); a
// body within it is held whole as ever.
TEST(HttpClientAnswer, ASpoolWithABoundHoldsNoMoreOfTheBodyThanThat) {
  constexpr size_t kHeld = 256 << 10;
  std::string big;
  for (size_t i = 0; big.size() < (3 << 20) + 11; ++i) big += std::to_string(i) + ',';
  LoopbackHttpServer server;
  test::TempDir folder("ps5x-spool-");
  HttpClient c;
  for (const std::string& body : {big, std::string(kHeld - 1, 's')}) {
    SCOPED_TRACE(body.size());
    server.Route("/d", Reply(200, "OK", body));
    c.URL = server.Url("/d");
    c.ResponseBody.clear();
    const std::string target = folder.File("download.bin");
    ASSERT_TRUE(c.SpoolBodyTo(target, kHeld));
    EventLog log(c);
    size_t most = 0, room = 0;
    auto logged = c.OnDocData;
    c.OnDocData = [&](const char* d, size_t n) {
      logged(d, n);
      most = std::max(most, c.ResponseBody.size());
      room = std::max(room, c.ResponseBody.capacity());
    };
    auto header = c.OnHeaderEnd;
    c.OnHeaderEnd = [&] {
      header();
      c.ReserveBody(body.size());
    };
    EXPECT_FALSE(Request(c));
    const bool whole = body.size() <= kHeld;
    EXPECT_EQ(c.BodyHeldWhole(), whole);
    EXPECT_EQ(c.ResponseBody.size() == body.size(), whole);
    EXPECT_LE(most, kHeld);
    EXPECT_LE(room, kHeld);
    EXPECT_TRUE(log.data == body);  // every byte delivered once, in order
    EXPECT_TRUE(c.KeepSpooledBody(target));
    EXPECT_TRUE(test::ReadFile(target) == body);
    EXPECT_TRUE(c.BodyHeldWhole());  // the spool has ended
  }
}

TEST(HttpClientAnswer, CodedBodiesAreAskedForAndUndoneWithTheHeaderAsSent) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "line " + std::to_string(i) + " of a feed\r\n";
  body += std::string("\0\xFF\x80", 3);  // bytes pass as they are
  LoopbackHttpServer server;
  HttpClient c;
  for (const char* coding : {"gzip", "deflate", "raw-deflate", "br"}) {
    SCOPED_TRACE(coding);
    const std::string coded = test::Encode(body, coding);
    const std::string label = std::string(coding) == "raw-deflate" ? "deflate" : coding;
    server.Route("/c", Reply(200, "OK", coded, {{"Content-Encoding", label}}));
    c.URL = server.Url("/c");
    c.ResponseBody.clear();
    EventLog log(c);
    EXPECT_FALSE(Request(c));
    EXPECT_EQ(c.ResponseBody, body);
    EXPECT_EQ(log.data, body);
    EXPECT_EQ(log.events, kWholeBody);
    EXPECT_EQ(c.BodyBytesOnWire(), int64_t(coded.size()));
    EXPECT_NE(std::find(c.RcvdHeader().begin(), c.RcvdHeader().end(), "Content-Encoding: " + label),
              c.RcvdHeader().end());
    EXPECT_NE(
        std::find(c.RcvdHeader().begin(), c.RcvdHeader().end(), "Content-Length: " + std::to_string(coded.size())),
        c.RcvdHeader().end());
    const auto accepted = server.Requests().back().Header("Accept-Encoding");
    ASSERT_TRUE(accepted);
    EXPECT_NE(accepted->find("gzip"), std::string::npos);
    EXPECT_NE(accepted->find("deflate"), std::string::npos);
    EXPECT_NE(accepted->find("br"), std::string::npos);  // Debian's libcurl has brotli
  }
  // A body without a coding counts itself.
  server.Route("/p", Reply(200, "OK", "plain"));
  c.URL = server.Url("/p");
  c.ResponseBody.clear();
  EXPECT_FALSE(Request(c));
  EXPECT_EQ(c.ResponseBody, "plain");
  EXPECT_EQ(c.BodyBytesOnWire(), 5);
}

TEST(HttpClientAnswer, CodedBodyThatCannotBeUndoneEndsLikeABrokenConnection) {
  LoopbackHttpServer server;
  HttpClient c;
  std::string broken = test::Encode(std::string(5000, 'x'), "gzip");
  broken[broken.size() / 2] ^= 0x5A;
  for (const auto& [coding, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"gzip", broken}, {"gzip", "not gzip at all"}, {"br", "\xFF\xFF\xFF\xFF"}}) {
    SCOPED_TRACE(coding + ": " + bytes.substr(0, 8));
    server.Route("/x", Reply(200, "OK", bytes, {{"Content-Encoding", coding}}));
    c.URL = server.Url("/x");
    c.ResponseBody.clear();
    const auto error = Request(c);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Code(), 404);
    EXPECT_FALSE(error->Reason().empty());
  }
}

// ---------------------------------------------------------------------------
// Connection failures

TEST(HttpClientFailure, NoConnectionEndsWith404AndReason) {
  LoopbackHttpServer server;
  server.Route("/ok", Reply(200, "OK", "x"));
  RefusingPort refusing;
  const std::string refused_port = std::to_string(refusing.Port());
  struct Case {
    std::string name, url, proxy, proxy_port;
    std::string reason;  // exact, or "" for libcurl's text
  };
  const Case cases[] = {
      {"unresolvable host", "http://" + UnresolvableHost() + "/x", "", "", HttpClient::kUnresolvedReason},
      {"unresolvable proxy", server.Url("/ok"), UnresolvableHost(), "8080", HttpClient::kUnresolvedReason},
      {"connection refused", "http://127.0.0.1:" + refused_port + "/x", "", "", ""},
      {"proxy refuses", server.Url("/ok"), "127.0.0.1", refused_port, ""},
  };
  HttpClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.URL = server.Url("/ok");  // a good answer first: the status must go back to 0
    c.Proxy = "";
    ASSERT_FALSE(Request(c));
    ASSERT_EQ(c.StatusCode(), 200);

    c.URL = k.url;
    c.Proxy = k.proxy;
    c.ProxyPort = k.proxy_port;
    c.ResponseBody.clear();
    EventLog log(c);
    const auto err = Request(c);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code(), 404);
    if (!k.reason.empty()) {
      EXPECT_EQ(err->Reason(), k.reason);
    } else {  // libcurl's own text, which names the port it could not reach
      EXPECT_NE(err->Reason(), HttpClient::kUnresolvedReason);
      EXPECT_NE(err->Reason().find(refused_port), std::string::npos) << err->Reason();
    }
    EXPECT_EQ(c.StatusCode(), 0);
    EXPECT_TRUE(log.events.empty());
    c.Proxy = "";
  }
}

// ---------------------------------------------------------------------------
// Abort and the thread's messages during the wait

TEST(HttpClientWait, TimersFireWhileTheServerStallsAndOneMayAbort) {
  LoopbackHttpServer server;
  std::atomic<bool> peer_closed{false};
  server.Route("/stall", [&](HttpExchange& ex) {
    ex.SendHead(200, "OK", {{"Content-Length", "100000"}});
    ex.Send("first part");
    peer_closed = ex.WaitForPeerClose(10s);
  });
  HttpClient c;
  c.URL = server.Url("/stall");
  EventLog log(c);
  // The ticker fires every 10 ms while the request waits; the aborter ends
  // the request at its first turn (every 300 ms) once the ticker has fired
  // a few times, however late a loaded machine runs the thread.
  int ticks = 0;
  Timer ticker([&] { ++ticks; }, 10);
  Timer aborter(
      [&] {
        if (ticks >= 5) c.Abort();
      },
      300);
  ticker.SetEnabled(true);
  aborter.SetEnabled(true);
  const auto cpu_start = ThreadCpuTime();
  const auto wall_start = Clock::now();
  const auto err = Request(c);
  const auto cpu_used = ThreadCpuTime() - cpu_start;
  const auto wall_used = Clock::now() - wall_start;
  // The wait sleeps between events instead of spinning.
  EXPECT_LT(cpu_used, wall_used / 3) << "cpu " << cpu_used.count() << " us";
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code(), 404);
  EXPECT_EQ(err->Reason(), "Connection aborted on request");
  EXPECT_GE(ticks, 5);  // the request waited in the thread's pump
  EXPECT_EQ(c.ResponseBody, "first part");
  EXPECT_EQ(log.events, (Events{"HeaderEnd", "DocBegin", "DocData"}));  // no DocEnd
  EXPECT_EQ(c.StatusCode(), 200);
  server.Stop();
  EXPECT_TRUE(peer_closed) << "the abort must close the connection";
}

TEST(HttpClientWait, AbortFromDocDataEndsTheDownload) {
  LoopbackHttpServer server;
  std::atomic<bool> peer_closed{false};
  server.Route("/big", [&](HttpExchange& ex) {
    ex.SendHead(200, "OK", {{"Content-Length", "10000000"}});
    ex.Send(std::string(50000, 'd'));
    peer_closed = ex.WaitForPeerClose(10s);
  });
  HttpClient c;
  c.URL = server.Url("/big");
  EventLog log(c);
  size_t blocks = 0;
  c.OnDocData = [&](const char*, size_t) {
    if (++blocks == 1) c.Abort();
  };
  const auto err = Request(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code(), 404);
  EXPECT_EQ(err->Reason(), HttpClient::kAbortedReason);
  EXPECT_EQ(blocks, 1u) << "no block may follow the abort";
  EXPECT_LT(c.ResponseBody.size(), 10000000u);
  EXPECT_EQ(log.events, (Events{"HeaderEnd", "DocBegin"}));
  server.Stop();
  EXPECT_TRUE(peer_closed);
}

TEST(HttpClientConcurrency, CallPostedFromAnotherThreadRunsDuringTheWait) {
  LoopbackHttpServer server;
  server.Route("/stall", [&](HttpExchange& ex) {
    ex.SendHead(200, "OK", {{"Content-Length", "100"}});
    ex.WaitForPeerClose(10s);
  });
  HttpClient c;
  c.URL = server.Url("/stall");
  auto& queue = MessageQueue::Current();
  std::atomic<bool> posted{false};
  Clock::time_point posted_at;
  const pid_t waiter = test::ThisThread();
  std::thread poster([&] {
    server.WaitForRequests(1, 5s);
    // Once libcurl's own early timers (connection set-up) have passed, the
    // wait polls for up to its 5 s safety net: only the post can wake it
    // sooner.
    const auto deadline = Clock::now() + 30s;
    while (!test::BlockedInPoll(waiter, 2500) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(test::BlockedInPoll(waiter, 2500)) << "the request never settled into its long wait";
    posted_at = Clock::now();
    posted = true;
    queue.Post([&] { c.Abort(); });
  });
  const auto err = Request(c);
  const auto ended_at = Clock::now();
  poster.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Reason(), HttpClient::kAbortedReason);
  ASSERT_TRUE(posted);
  // The post wakes the wait at once (the wait's own safety-net wake-up is 5 s).
  EXPECT_LT(ended_at - posted_at, 2500ms);
}

TEST(HttpClientWait, CallPostedBeforeTheRequestRunsInItsWait) {
  LoopbackHttpServer server;
  server.Route("/stall", [&](HttpExchange& ex) {
    ex.SendHead(200, "OK", {{"Content-Length", "100"}});
    ex.WaitForPeerClose(10s);
  });
  HttpClient c;
  c.URL = server.Url("/stall");
  bool ran_during_request = false;
  MessageQueue::Current().Post([&] {
    ran_during_request = c.Busy();
    c.Abort();
  });
  const auto started = Clock::now();
  const auto err = Request(c);
  EXPECT_TRUE(ran_during_request);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Reason(), HttpClient::kAbortedReason);
  EXPECT_LT(Clock::now() - started, 2500ms);  // not left to the 5 s safety net
}

TEST(HttpClientWait, RelocationHandsOverUntilAnAbort) {
  LoopbackHttpServer server;
  server.Route("/old", Reply(302, "Found", "moved away", {{"Location", "/new"}, {"Set-Cookie", "s=1; path=/"}}));
  HttpClient c;
  c.URL = server.Url("/old");
  EventLog log(c);
  int relocation_timer_fired = 0;
  Timer relocation(
      [&] {
        ++relocation_timer_fired;
        relocation.SetEnabled(false);
        c.Abort();
      },
      50);
  c.OnLocationChange = [&] {
    log.events.push_back("LocationChange");
    relocation.SetEnabled(true);
  };
  const auto started = Clock::now();
  const auto err = Request(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code(), 404);
  EXPECT_EQ(err->Reason(), HttpClient::kAbortedReason);
  EXPECT_EQ(relocation_timer_fired, 1);
  EXPECT_GE(Clock::now() - started, 50ms) << "the request must wait for the abort";
  EXPECT_EQ(log.events, (Events{"HeaderEnd", "LocationChange"}));
  EXPECT_EQ(log.header, (std::vector<std::string>{"HTTP/1.1 302 Found", "Location: /new", "Set-Cookie: s=1; path=/",
                                                  "Content-Length: 10", "Connection: close"}));
  EXPECT_EQ(c.StatusCode(), 302);
  EXPECT_EQ(c.ResponseBody, "") << "a relocation answer's body is not delivered";
  EXPECT_EQ(server.RequestCount(), 1u) << "the client does not follow by itself";

  // Abort straight from the location-change event ends the request as well,
  // and the client is free for the next request.
  c.OnLocationChange = [&] { c.Abort(); };
  const auto again = Request(c);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Reason(), HttpClient::kAbortedReason);

  // Without an abort the wait ends at its bound, with a reason of its own.
  c.OnLocationChange = nullptr;
  c.RelocationWaitLimit = 200ms;
  const auto unattended_start = Clock::now();
  const auto unattended = Request(c);
  ASSERT_TRUE(unattended);
  EXPECT_EQ(unattended->Code(), 404);
  EXPECT_EQ(unattended->Reason(), HttpClient::kRelocationNotTakenReason);
  EXPECT_GE(Clock::now() - unattended_start, 200ms);
}

TEST(HttpClientWait, HandlerExceptionEndsTheRequestAndLeavesTheClientUsable) {
  LoopbackHttpServer server;
  server.Route("/ok", Reply(200, "OK", "fine"));
  server.Route("/stall", [&](HttpExchange& ex) {
    ex.SendHead(200, "OK", {{"Content-Length", "100"}});
    ex.WaitForPeerClose(10s);
  });
  HttpClient c;
  struct Case {
    std::string name;
    std::string path;
    std::function<void()> arm;
  };
  std::unique_ptr<Timer> timer;
  const Case cases[] = {
      {"from OnDocData", "/ok",
       [&] { c.OnDocData = [](const char*, size_t) { throw std::runtime_error("handler failed"); }; }},
      {"from OnHeaderEnd", "/ok", [&] { c.OnHeaderEnd = [] { throw std::runtime_error("handler failed"); }; }},
      {"from a timer during the wait", "/stall",
       [&] {
         timer = std::make_unique<Timer>([] { throw std::runtime_error("handler failed"); }, 20);
         timer->SetEnabled(true);
       }},
      {"a nested request", "/ok", [&] { c.OnDocBegin = [&] { c.Get(); }; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.URL = server.Url(k.path);
    k.arm();
    EXPECT_THROW(c.Get(), std::exception);
    EXPECT_FALSE(c.Busy());
    timer.reset();
    c.OnDocData = nullptr;
    c.OnHeaderEnd = nullptr;
    c.OnDocBegin = nullptr;
    c.URL = server.Url("/ok");
    c.ResponseBody.clear();
    EXPECT_FALSE(Request(c));
    EXPECT_EQ(c.ResponseBody, "fine");
  }
}

// ---------------------------------------------------------------------------
// Proxy and TLS

TEST(HttpClientProxy, BasicAuthenticationPassesOrIsRefusedByTheProxy) {
  test::TempDir dir;
  const test::TlsTestFiles files = test::MakeTlsTestFiles(dir.Path());
  LoopbackHttpServer server;
  LoopbackHttpServer tls_server(test::TlsServerFiles{files.cert_file, files.key_file});
  for (auto* s : {&server, &tls_server}) s->Route("/via", Reply(200, "OK", "through the proxy"));
  test::TinyproxyProcess proxy("scout", "s3cret");
  struct Case {
    std::string user, password;
    bool tls, passes;
  };
  const Case cases[] = {
      {"scout", "s3cret", false, true}, {"scout", "wrong", false, false},
      {"", "", false, false},           {"scout", "s3cret", true, true},  // through a CONNECT tunnel
      {"scout", "wrong", true, false},
  };
  HttpClient c;
  c.CAFile = files.ca_file;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user + ":" + k.password + (k.tls ? " https" : " http"));
    LoopbackHttpServer& target = k.tls ? tls_server : server;
    const size_t before = target.RequestCount();
    c.URL = target.Url("/via?x=1");
    c.Proxy = proxy.Host();
    c.ProxyPort = std::to_string(proxy.Port());
    c.ProxyUsername = k.user;
    c.ProxyPassword = k.password;
    c.ResponseBody.clear();
    const auto err = Request(c);
    if (k.passes) {
      EXPECT_FALSE(err) << err->what() << "\n" << proxy.Output();
      EXPECT_EQ(c.ResponseBody, "through the proxy");
      ASSERT_FALSE(c.RcvdHeader().empty());
      EXPECT_EQ(c.RcvdHeader()[0], "HTTP/1.1 200 OK") << "the proxy's CONNECT answer is not the header";
      const auto reqs = target.Requests();
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().target, "/via?x=1");
      EXPECT_FALSE(reqs.back().Header("Proxy-Authorization"));
    } else if (!k.tls) {
      ASSERT_TRUE(err);
      // tinyproxy 1.11 refuses a plain-HTTP request with "401 Unauthorized";
      // others answer "407 Proxy Authentication Required". Either way it is
      // the proxy's own refusal, and the server never sees the request.
      EXPECT_TRUE((err->Code() == 401 && err->Reason() == "Unauthorized") ||
                  (err->Code() == 407 && err->Reason() == "Proxy Authentication Required"))
          << err->what();
      EXPECT_EQ(c.StatusCode(), err->Code());
      EXPECT_NE(c.ResponseBody.find("tinyproxy"), std::string::npos);
      EXPECT_EQ(target.RequestCount(), before);
    } else {
      // A refused tunnel is a connection failure: 404 and libcurl's text.
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code(), 404);
      EXPECT_NE(err->Reason().find("CONNECT"), std::string::npos) << err->Reason();
      EXPECT_EQ(c.StatusCode(), 0);
      EXPECT_EQ(target.RequestCount(), before);
    }
  }
}

TEST(HttpClientTls, CertificateIsVerifiedAgainstTheGivenCA) {
  test::TempDir dir, other_dir;
  const test::TlsTestFiles files = test::MakeTlsTestFiles(dir.Path());
  const test::TlsTestFiles other = test::MakeTlsTestFiles(other_dir.Path());
  LoopbackHttpServer server(test::TlsServerFiles{files.cert_file, files.key_file});
  server.Route("/secure", Reply(200, "OK", "secret"));
  struct Case {
    std::string name, ca_file, host;
    bool passes;
  };
  const Case cases[] = {
      {"trusted CA, address", files.ca_file, "127.0.0.1", true},
      {"trusted CA, name", files.ca_file, "localhost", true},
      {"system CAs only", "", "127.0.0.1", false},
      {"another CA", other.ca_file, "127.0.0.1", false},
  };
  HttpClient c;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.URL = "https://" + k.host + ":" + std::to_string(server.Port()) + "/secure";
    c.CAFile = k.ca_file;
    c.ResponseBody.clear();
    const auto err = Request(c);
    if (k.passes) {
      EXPECT_FALSE(err) << err->what();
      EXPECT_EQ(c.ResponseBody, "secret");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code(), 404);
      EXPECT_NE(err->Reason().find("certificate"), std::string::npos) << err->Reason();
      EXPECT_EQ(c.ResponseBody, "");
    }
  }
  EXPECT_EQ(server.RequestCount(), 2u) << "no request may pass an unverified certificate";
}

}  // namespace
}  // namespace ps5x::platform

namespace ps5x::platform {
namespace {

// The address each connection goes to is checked once resolved, so no name
// and no way of writing an address slips past: "localhost" here resolves to
// the loopback server it names.
TEST(HttpClientAddresses, RefusedAddressesAreNeverConnectedTo) {
  LoopbackHttpServer server;
  server.SetFallback(test::Reply(200, "OK", "reached"));
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string url;
    uint16_t refusedPort;
    bool refuseLocal;
    bool refused;
  } cases[] = {
      {"http://localhost:" + port + "/", server.Port(), false, true},
      {"http://127.0.0.1:" + port + "/", server.Port(), false, true},
      {"http://127.0.0.1:" + port + "/", uint16_t(server.Port() + 1), false, false},
      {"http://localhost:" + port + "/", 0, true, true},
      {"http://127.0.0.1:" + port + "/", 0, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    HttpClient c;
    c.URL = k.url;
    c.RefusedLoopbackPort = k.refusedPort;
    c.RefuseLocalAddresses = k.refuseLocal;
    const size_t before = server.RequestCount();
    std::optional<EHttpError> error;
    try {
      c.Get();
    } catch (const EHttpError& e) {
      error = e;
    }
    EXPECT_EQ(c.AddressRefused(), k.refused);
    EXPECT_EQ(server.RequestCount(), before + (k.refused ? 0 : 1));
    if (k.refused) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->Reason(), HttpClient::kRefusedAddressReason);
    } else {
      EXPECT_FALSE(error);
    }
  }
}

}  // namespace
}  // namespace ps5x::platform
