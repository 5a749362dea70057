// The demo world: a small set of job boards, two job feeds, the vendor's
// documents and an update source, all on one loopback HTTP server, so that
// Pellar Scout can be shown and tested end to end without the Internet.
//
//   /a/            board A: a GET search form; /a/search?q=&l= lists results
//   /b/            board B: a POST form; the form page sets a session cookie,
//                  POST /b/find answers 302 to /b/list?n=N, which needs the
//                  same cookie (403 without it)
//   /c/            board C: a search form with select boxes for place and
//                  category; /c/jobs?what=&place=&cat=&page=N shows 20 a page
//                  with a "next" link
//   /feeds/rss?q=&l=                     RSS 2.0
//   /feeds/atom?keywords=&location=      Atom
//   /test.txt      "SUCCESS" (the vendor's connection test document)
//   /help          the vendor's help page
//   /update/...    files of the update folder given at start
//   POST /control/postings   (only with InstallControl, --control) adds a
//                  posting; fields title, company, place, category, date
//                  (YYYY-MM-DD), sources (any of a b c rss atom, blanks or
//                  commas between); answers the new posting's id
//
// Each board answers its result pages after a delay of its own (a multiple of
// Options::delayUnitMs), so a page that searches them side by side fills in
// source by source, as it does against real sites.
#pragma once

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace ps5x::demo {

class Postings;

struct Options {
  int delayUnitMs = 100;  // board A waits 1 unit, C 2, B 3, RSS 1, Atom 4
  std::string updateDir;  // served under /update/; empty: /update/ answers 404
  std::string baseUrl;    // "http://127.0.0.1:PORT", for absolute links in the feeds
};

// Installs every route on the server except the /update/ folder, which the
// caller mounts (it can fail). `postings` must outlive the routes;
// `options` is copied. The result is the state the routes share (board B's
// sessions): keep it as long as the server runs.
std::shared_ptr<void> InstallRoutes(httplib::Server& server, const Postings& postings, const Options& options);

// The control route above, for tests that change the world while it runs.
// The server listens on loopback only.
void InstallControl(httplib::Server& server, Postings& postings);

}  // namespace ps5x::demo
