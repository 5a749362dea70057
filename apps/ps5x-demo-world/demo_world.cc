#include "demo_world.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "postings.h"

namespace ps5x::demo {

namespace {

constexpr int kBoardALimit = 50;  // board A lists at most this many, no paging
constexpr int kBoardBLimit = 40;  // board B likewise
constexpr int kBoardCPageSize = 20;
constexpr int kFeedLimit = 30;
constexpr size_t kMaxSessions = 10000;  // board B forgets the oldest beyond this

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string IsoDate(const Date& d) { return std::to_string(d.year) + "-" + Two(d.month) + "-" + Two(d.day); }

// Zeller's congruence, for the RSS date's day name.
const char* DayName(const Date& d) {
  static const char* const kDays[] = {"Sat", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri"};
  int m = d.month, y = d.year;
  if (m < 3) {
    m += 12;
    --y;
  }
  const int k = y % 100, j = y / 100;
  return kDays[(d.day + 13 * (m + 1) / 5 + k + k / 4 + j / 4 + 5 * j) % 7];
}

void Pause(int units, const Options& options) {
  if (units > 0 && options.delayUnitMs > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(units * options.delayUnitMs));
}

std::string Param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// Percent-encoding for the links the boards write into their own pages.
std::string UrlEncode(std::string_view s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head>\n<body>\n" + body +
         "\n</body></html>\n";
}

void Html(httplib::Response& res, const std::string& html) { res.set_content(html, "text/html; charset=utf-8"); }

void PostingPage(httplib::Response& res, const Posting* p) {
  if (!p) {
    res.status = 404;
    Html(res, Page("Not found", "<p>This posting is no longer available.</p>"));
    return;
  }
  Html(res, Page(Escape(p->title), "<h1>" + Escape(p->title) + "</h1>\n<p class=\"company\">" + Escape(p->company) +
                                       "</p>\n<p class=\"place\">" + Escape(p->place) + "</p>\n<p>Posted " +
                                       IsoDate(p->posted) + "</p>\n<p>" + Escape(p->summary) + "</p>"));
}

int PostingId(const httplib::Request& req, size_t match) {
  try {
    return std::stoi(req.matches[match].str());
  } catch (...) {
    return -1;
  }
}

// Board A: a plain GET form and one list of results.
void InstallBoardA(httplib::Server& server, const Postings& postings, const Options& options) {
  server.Get("/a/", [](const httplib::Request&, httplib::Response& res) {
    Html(res, Page("Jobfinder A",
                   "<h1>Jobfinder A</h1>\n"
                   "<form action=\"/a/search\" method=\"get\">\n"
                   "<label>Job title <input type=\"text\" name=\"q\" maxlength=\"60\"></label>\n"
                   "<label>Town <input type=\"text\" name=\"l\" maxlength=\"40\"></label>\n"
                   "<input type=\"submit\" value=\"Search\">\n</form>"));
  });
  server.Get("/a/search", [&postings, options](const httplib::Request& req, httplib::Response& res) {
    Pause(1, options);
    const auto found = postings.Search(kBoardA, Param(req, "q"), Param(req, "l"));
    std::string body = "<h1>Jobfinder A</h1>\n<p class=\"count\">" + std::to_string(found.size()) + " jobs found</p>\n";
    if (found.empty()) body += "<p class=\"none\">Sorry, no jobs match your search.</p>\n";
    int shown = 0;
    for (const Posting* p : found) {
      if (shown++ == kBoardALimit) break;
      body += "<div class=\"result\">\n<h2><a href=\"/a/job/" + std::to_string(p->id) + "\">" + Escape(p->title) +
              "</a></h2>\n<span class=\"co\">" + Escape(p->company) + "</span> - <span class=\"loc\">" +
              Escape(p->place) + "</span>\n<span class=\"date\">" + std::to_string(p->posted.day) + " " +
              kMonths[p->posted.month - 1] + " " + std::to_string(p->posted.year) + "</span>\n</div>\n";
    }
    Html(res, Page("Jobfinder A - results", body));
  });
  server.Get(R"(/a/job/(\d+))", [&postings](const httplib::Request& req, httplib::Response& res) {
    PostingPage(res, postings.Find(PostingId(req, 1)));
  });
}

// Board B: the search runs only inside a session. The form page hands out the
// cookie; the POST stores the search in the session and relocates to its
// result list, which checks the cookie again.
class BoardB {
 public:
  BoardB(const Postings& postings, const Options& options) : postings_(postings), options_(options) {}

  void Install(httplib::Server& server) {
    server.Get("/b/", [this](const httplib::Request&, httplib::Response& res) {
      const std::string token = NewSession();
      res.set_header("Set-Cookie", "bsess=" + token + "; Path=/b/; HttpOnly");
      Html(res, Page("Careers Board B",
                     "<h1>Careers Board B</h1>\n"
                     "<form name=\"find\" action=\"/b/find\" method=\"post\">\n"
                     "<input type=\"hidden\" name=\"form\" value=\"quick\">\n"
                     "Keywords: <input name=\"kw\" size=\"30\">\n"
                     "Town or city: <input name=\"town\" size=\"20\">\n"
                     "<input type=\"submit\" name=\"go\" value=\"Find\">\n</form>"));
    });
    server.Post("/b/find", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string token = SessionOf(req);
      if (token.empty()) return Expired(res);
      httplib::Params form = req.params;
      if (form.empty()) httplib::detail::parse_query_text(req.body, form);
      auto value = [&](const char* name) {
        auto it = form.find(name);
        return it == form.end() ? std::string() : it->second;
      };
      const int n = Remember(token, value("kw"), value("town"));
      if (n < 0) return Expired(res);
      res.status = 302;
      res.set_header("Location", "/b/list?n=" + std::to_string(n));
      Html(res, Page("Moved", "<p>See <a href=\"/b/list?n=" + std::to_string(n) + "\">your results</a>.</p>"));
    });
    server.Get("/b/list", [this](const httplib::Request& req, httplib::Response& res) {
      Pause(3, options_);
      const std::string token = SessionOf(req);
      Search search;
      if (token.empty() || !Recall(token, std::atoi(Param(req, "n").c_str()), &search)) return Expired(res);
      const auto found = postings_.Search(kBoardB, search.what, search.where);
      std::string body = "<h1>Careers Board B</h1>\n";
      if (found.empty()) {
        body += "<p class=\"empty\">No vacancies matched.</p>\n";
      } else {
        body +=
            "<table class=\"vacancies\">\n<tr><th>Vacancy</th><th>Employer</th><th>Location</th>"
            "<th>Posted</th></tr>\n";
        int shown = 0;
        for (const Posting* p : found) {
          if (shown++ == kBoardBLimit) break;
          body += "<tr class=\"vacancy\"><td class=\"t\"><a href=\"/b/vacancy?id=" + std::to_string(p->id) + "\">" +
                  Escape(p->title) + "</a></td><td class=\"e\">" + Escape(p->company) + "</td><td class=\"p\">" +
                  Escape(p->place) + "</td><td class=\"d\">" + IsoDate(p->posted) + "</td></tr>\n";
        }
        body += "</table>\n";
      }
      Html(res, Page("Careers Board B - vacancies", body));
    });
    server.Get("/b/vacancy", [this](const httplib::Request& req, httplib::Response& res) {
      PostingPage(res, postings_.Find(std::atoi(Param(req, "id").c_str())));
    });
  }

 private:
  struct Search {
    std::string what, where;
  };

  static void Expired(httplib::Response& res) {
    res.status = 403;
    Html(res, Page("Session expired", "<p>Your session has expired. Please <a href=\"/b/\">start again</a>.</p>"));
  }

  static std::string SessionOf(const httplib::Request& req) {
    const std::string cookies = req.get_header_value("Cookie");
    const size_t at = cookies.find("bsess=");
    if (at == std::string::npos) return {};
    const size_t start = at + 6;
    const size_t end = cookies.find_first_of("; ", start);
    return cookies.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  std::string NewSession() {
    std::lock_guard lock(mutex_);
    if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
    const uint32_t n = ++counter_;
    const std::string token = "s" + std::to_string(n) + "x" + std::to_string((n * 2654435761u) % 100000);
    sessions_[token];
    return token;
  }

  int Remember(const std::string& token, std::string what, std::string where) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return -1;
    it->second.push_back({std::move(what), std::move(where)});
    return int(it->second.size()) - 1;
  }

  bool Recall(const std::string& token, int n, Search* out) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end() || n < 0 || n >= int(it->second.size())) return false;
    *out = it->second[size_t(n)];
    return true;
  }

  const Postings& postings_;
  const Options options_;
  std::mutex mutex_;
  uint32_t counter_ = 0;                                 // guarded by mutex_
  std::map<std::string, std::vector<Search>> sessions_;  // guarded by mutex_
};

// Board C: select boxes for place and category, results 20 a page.
void InstallBoardC(httplib::Server& server, const Postings& postings, const Options& options) {
  auto form = [](const std::string& what, const std::string& place, const std::string& cat) {
    std::string html =
        "<form id=\"search\" action=\"/c/jobs\" method=\"get\">\n"
        "<input type=\"text\" name=\"what\" value=\"" +
        Escape(what) +
        "\">\n"
        "<select name=\"place\">\n<option value=\"\"" +
        (place.empty() ? " selected" : "") + ">Any place</option>\n";
    for (const std::string& p : Postings::Places())
      html += "<option value=\"" + Lower(p) + "\"" + (Lower(place) == Lower(p) ? " selected" : "") + ">" + p +
              "</option>\n";
    html += "</select>\n<select name=\"cat\">\n<option value=\"all\" selected>All categories</option>\n";
    for (const std::string& c : Postings::Categories())
      html +=
          "<option value=\"" + Lower(c) + "\"" + (Lower(cat) == Lower(c) ? " selected" : "") + ">" + c + "</option>\n";
    html += "</select>\n<input type=\"submit\" name=\"go\" value=\"Find jobs\">\n</form>\n";
    return html;
  };
  server.Get("/c/", [form](const httplib::Request&, httplib::Response& res) {
    Html(res, Page("Board C", "<h1>Board C</h1>\n" + form("", "", "")));
  });
  server.Get("/c/jobs", [&postings, options, form](const httplib::Request& req, httplib::Response& res) {
    Pause(2, options);
    const std::string what = Param(req, "what"), place = Param(req, "place"), cat = Param(req, "cat");
    int page = std::atoi(Param(req, "page").c_str());
    if (page < 1) page = 1;
    // The place comes from the select box, so it must name a place exactly.
    std::string where;
    for (const std::string& p : Postings::Places())
      if (Lower(p) == Lower(place)) where = p;
    if (!place.empty() && where.empty()) where = "\x01";  // matches nothing
    const auto found = postings.Search(kBoardC, what, where, cat);
    const int first = (page - 1) * kBoardCPageSize;
    std::string body = "<h1>Board C</h1>\n" + form(what, place, cat);
    if (found.empty()) {
      body += "<div class=\"noresults\">There are no jobs matching your criteria.</div>\n";
    } else {
      const int last = std::min(int(found.size()), first + kBoardCPageSize);
      body += "<p class=\"range\">Jobs " + std::to_string(std::min(first + 1, last)) + " to " + std::to_string(last) +
              " of " + std::to_string(found.size()) + "</p>\n<ul class=\"jobs\">\n";
      for (int i = first; i < last; ++i) {
        const Posting* p = found[size_t(i)];
        body += "<li class=\"job\"><a class=\"title\" href=\"/c/job/" + std::to_string(p->id) + "\">" +
                Escape(p->title) + "</a>\n <span class=\"company\">" + Escape(p->company) +
                "</span>\n <span class=\"place\">" + Escape(p->place) + "</span>\n <span class=\"posted\">" +
                Two(p->posted.day) + "/" + Two(p->posted.month) + "/" + std::to_string(p->posted.year) +
                "</span>\n</li>\n";
      }
      body += "</ul>\n";
      if (last < int(found.size()))
        body += "<a class=\"next\" href=\"/c/jobs?what=" + UrlEncode(what) + "&amp;place=" + UrlEncode(place) +
                "&amp;cat=" + UrlEncode(cat) + "&amp;page=" + std::to_string(page + 1) + "\">Next page</a>\n";
    }
    Html(res, Page("Board C - jobs", body));
  });
  server.Get(R"(/c/job/(\d+))", [&postings](const httplib::Request& req, httplib::Response& res) {
    PostingPage(res, postings.Find(PostingId(req, 1)));
  });
}

void InstallFeeds(httplib::Server& server, const Postings& postings, const Options& options) {
  server.Get("/feeds/rss", [&postings, options](const httplib::Request& req, httplib::Response& res) {
    Pause(1, options);
    const auto found = postings.Search(kRssFeed, Param(req, "q"), Param(req, "l"));
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<rss version=\"2.0\" xmlns:job=\"urn:pellar-scout:demo:job\">\n<channel>\n"
        "<title>Demo RSS jobs</title>\n<link>" +
        options.baseUrl +
        "/feeds/</link>\n"
        "<description>Jobs matching your search</description>\n";
    int shown = 0;
    for (const Posting* p : found) {
      if (shown++ == kFeedLimit) break;
      const Date& d = p->posted;
      const std::string link = options.baseUrl + "/feeds/job/" + std::to_string(p->id);
      xml += "<item>\n<title>" + Escape(p->title) + "</title>\n<link>" + link + "</link>\n<guid>" + link +
             "</guid>\n<pubDate>" + DayName(d) + ", " + Two(d.day) + " " + kMonths[d.month - 1] + " " +
             std::to_string(d.year) + " 09:00:00 GMT</pubDate>\n<job:company>" + Escape(p->company) +
             "</job:company>\n<job:location>" + Escape(p->place) + "</job:location>\n<description>" +
             Escape(p->summary) + "</description>\n</item>\n";
    }
    xml += "</channel>\n</rss>\n";
    res.set_content(xml, "application/rss+xml; charset=utf-8");
  });
  server.Get("/feeds/atom", [&postings, options](const httplib::Request& req, httplib::Response& res) {
    Pause(4, options);
    const auto found = postings.Search(kAtomFeed, Param(req, "keywords"), Param(req, "location"));
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n"
        "<title>Demo Atom jobs</title>\n<id>urn:pellar-scout:demo:atom</id>\n<updated>2024-06-28T09:00:00Z</updated>\n";
    int shown = 0;
    for (const Posting* p : found) {
      if (shown++ == kFeedLimit) break;
      xml += "<entry>\n<title type=\"text\">" + Escape(p->title) + "</title>\n<link rel=\"alternate\" href=\"" +
             options.baseUrl + "/feeds/job/" + std::to_string(p->id) +
             "\"/>\n<id>urn:pellar-scout:demo:job:" + std::to_string(p->id) + "</id>\n<updated>" + IsoDate(p->posted) +
             "T09:00:00Z</updated>\n<author><name>" + Escape(p->company) + "</name></author>\n<category term=\"" +
             Escape(p->place) + "\" label=\"Location\"/>\n<summary>" + Escape(p->summary) + "</summary>\n</entry>\n";
    }
    xml += "</feed>\n";
    res.set_content(xml, "application/atom+xml; charset=utf-8");
  });
  server.Get(R"(/feeds/job/(\d+))", [&postings](const httplib::Request& req, httplib::Response& res) {
    PostingPage(res, postings.Find(PostingId(req, 1)));
  });
}

void InstallVendor(httplib::Server& server) {
  server.Get("/test.txt",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("SUCCESS\r\n", "text/plain"); });
  server.Get("/help", [](const httplib::Request&, httplib::Response& res) {
    Html(res, Page("Pellar Scout help",
                   "<h1>Pellar Scout help</h1>\n"
                   "<p>This is the vendor's help page of the demo world. The help that comes with the "
                   "program is on its own Help page.</p>\n"
                   "<ul><li>Run <code>ps5x --diagnose</code> and send us its output.</li>\n"
                   "<li>Check the proxy settings with <code>ps5x -c</code>.</li></ul>"));
  });
}

// "2024-06-30" into d; false for anything else.
bool ReadDate(const std::string& text, Date* d) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (text[i] < '0' || text[i] > '9') return false;
  d->year = std::stoi(text.substr(0, 4));
  d->month = std::stoi(text.substr(5, 2));
  d->day = std::stoi(text.substr(8, 2));
  return d->month >= 1 && d->month <= 12 && d->day >= 1 && d->day <= 31;
}

}  // namespace

void InstallControl(httplib::Server& server, Postings& postings) {
  server.Post("/control/postings", [&postings](const httplib::Request& req, httplib::Response& res) {
    static const std::pair<const char*, Source> kNames[] = {
        {"a", kBoardA}, {"b", kBoardB}, {"c", kBoardC}, {"rss", kRssFeed}, {"atom", kAtomFeed}};
    Posting p{};
    p.title = Param(req, "title");
    p.company = Param(req, "company");
    p.place = Param(req, "place");
    p.category = Param(req, "category");
    std::string words = Param(req, "sources");
    for (char& c : words)
      if (c == ',') c = ' ';
    for (size_t at = 0; at < words.size();) {
      const size_t end = std::min(words.find(' ', at), words.size());
      const std::string word = words.substr(at, end - at);
      bool known = word.empty();
      for (const auto& [name, source] : kNames)
        if (word == name) {
          p.sources |= 1u << source;
          known = true;
        }
      if (!known) p.sources = 0;
      at = end + 1;
    }
    if (p.title.empty() || p.sources == 0 || !ReadDate(Param(req, "date"), &p.posted)) {
      res.status = 400;
      res.set_content("title, date (YYYY-MM-DD) and sources (a b c rss atom) are needed\n", "text/plain");
      return;
    }
    p.summary = p.company + " is looking for a " + Lower(p.title) + " in " + p.place + ".";
    res.set_content(std::to_string(postings.Add(std::move(p))) + "\n", "text/plain");
  });
}

std::shared_ptr<void> InstallRoutes(httplib::Server& server, const Postings& postings, const Options& options) {
  InstallBoardA(server, postings, options);
  auto boardB = std::make_shared<BoardB>(postings, options);
  boardB->Install(server);
  InstallBoardC(server, postings, options);
  InstallFeeds(server, postings, options);
  InstallVendor(server);
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    Html(res, Page("Demo world",
                   "<h1>Demo world</h1>\n<ul>\n<li><a href=\"/a/\">Jobfinder A</a> (GET form)</li>\n"
                   "<li><a href=\"/b/\">Careers Board B</a> (POST form with a session)</li>\n"
                   "<li><a href=\"/c/\">Board C</a> (select boxes, 20 a page)</li>\n"
                   "<li><a href=\"/feeds/rss?q=clerk\">RSS feed</a>, <a href=\"/feeds/atom?keywords=clerk\">Atom "
                   "feed</a></li>\n</ul>"));
  });
  return boardB;
}

}  // namespace ps5x::demo
