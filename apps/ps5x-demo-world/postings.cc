#include "postings.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace ps5x::demo {

namespace {

// The seed and generator fix the data set; changing either changes what the
// whole-script tests and the end-to-end test expect.
constexpr uint32_t kSeed = 20240628u;
constexpr Date kNewestDate{2024, 6, 28};
constexpr int kOldestAgeDays = 45;

// xorshift32: tiny, portable and the same on every machine (the standard
// library's distributions are not).
class Generator {
 public:
  explicit Generator(uint32_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  int Below(int n) { return int(Next() % uint32_t(n)); }

 private:
  uint32_t state_;
};

struct TitleKind {
  const char* title;
  const char* category;
};

constexpr std::array<TitleKind, 20> kTitles{{
    {"Accounts Clerk", "Office"},
    {"Filing Clerk", "Office"},
    {"Shipping Clerk", "Logistics"},
    {"Office Clerk", "Office"},
    {"Warehouse Operative", "Logistics"},
    {"Forklift Driver", "Logistics"},
    {"Delivery Driver", "Logistics"},
    {"Staff Nurse", "Health"},
    {"Care Assistant", "Health"},
    {"Software Developer", "IT"},
    {"Web Developer", "IT"},
    {"Data Analyst", "IT"},
    {"Sales Assistant", "Retail"},
    {"Store Manager", "Retail"},
    {"Chef", "Hospitality"},
    {"Kitchen Porter", "Hospitality"},
    {"Receptionist", "Office"},
    {"Electrician", "Trades"},
    {"Plumber", "Trades"},
    {"Teaching Assistant", "Education"},
}};

constexpr std::array<const char*, 16> kCompanies{
    "Acme Ltd",          "Barlow & Finch",   "Northwind Traders", "Redfern Logistics",
    "Castle Care",       "Bluebell Foods",   "Harbour Health",    "Kestrel Software",
    "Millstone Retail",  "Oakridge Schools", "Pennant Builders",  "Quayside Hotels",
    "Riverside Council", "Summit Analytics", "Thornbury Stores",  "Wexford & Daughters",
};

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

Date DaysBefore(Date d, int days) {
  while (days-- > 0) {
    if (--d.day == 0) {
      if (--d.month == 0) {
        d.month = 12;
        --d.year;
      }
      d.day = DaysIn(d.year, d.month);
    }
  }
  return d;
}

bool Newer(const Date& a, const Date& b) {
  if (a.year != b.year) return a.year > b.year;
  if (a.month != b.month) return a.month > b.month;
  return a.day > b.day;
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
  return Lower(haystack).find(Lower(needle)) != std::string::npos;
}

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

const std::vector<std::string>& Postings::Places() {
  static const std::vector<std::string> places{"Bath",    "Bristol", "Cardiff",    "Derby",   "Exeter",
                                               "Glasgow", "Leeds",   "Manchester", "Norwich", "York"};
  return places;
}

const std::vector<std::string>& Postings::Categories() {
  static const std::vector<std::string> categories{"Education", "Health", "Hospitality", "IT",
                                                   "Logistics", "Office", "Retail",      "Trades"};
  return categories;
}

Postings::Postings() {
  Generator g(kSeed);
  for (int i = 0; i < kPostingCount; ++i) {
    Posting p;
    p.id = 1000 + i;
    const TitleKind& kind = kTitles[size_t(g.Below(int(kTitles.size())))];
    p.title = kind.title;
    p.category = kind.category;
    p.company = kCompanies[size_t(g.Below(int(kCompanies.size())))];
    p.place = Places()[size_t(g.Below(int(Places().size())))];
    p.posted = DaysBefore(kNewestDate, g.Below(kOldestAgeDays));
    const int first = g.Below(kSourceCount);
    const int second = (first + 1 + g.Below(kSourceCount - 1)) % kSourceCount;
    p.sources = (1u << first) | (1u << second);
    p.summary = p.company + " is looking for a " + Lower(p.title) + " in " + p.place + ". Reference " +
                std::to_string(p.id) + ".";
    all_.push_back(std::move(p));
  }
  // The hand-written posting: the newest of all, on board A (the fastest
  // source) and the Atom feed (the slowest), so its row arrives last yet
  // belongs at the top, and it is the same posting on both.
  Posting p;
  p.id = 1000 + kPostingCount;
  p.title = "Accounts Clerk";
  p.category = "Office";
  p.company = "\u0141\u00f3d\u017a Caf\u00e9, \"Zo\u00eb\" & Co";
  p.place = "York";
  p.posted = kNewestDate;
  p.sources = (1u << kBoardA) | (1u << kAtomFeed);
  p.summary = "The caf\u00e9 is looking for an accounts clerk in York. Reference " + std::to_string(p.id) + ".";
  all_.push_back(std::move(p));
}

int Postings::Add(Posting posting) {
  std::unique_lock lock(mutex_);
  posting.id = 1000 + int(all_.size());
  all_.push_back(std::move(posting));
  return all_.back().id;
}

const Posting* Postings::Find(int id) const {
  std::shared_lock lock(mutex_);
  const int index = id - 1000;
  if (index < 0 || index >= int(all_.size())) return nullptr;
  return &all_[size_t(index)];
}

std::vector<const Posting*> Postings::Search(Source source, std::string_view what, std::string_view where,
                                             std::string_view category) const {
  std::vector<const Posting*> found;
  std::shared_lock lock(mutex_);
  const bool anyCategory = category.empty() || Lower(category) == "all";
  for (const Posting& p : all_) {
    if (!(p.sources & (1u << source))) continue;
    if (!ContainsNoCase(p.title, what) || !ContainsNoCase(p.place, where)) continue;
    if (!anyCategory && Lower(p.category) != Lower(category)) continue;
    found.push_back(&p);
  }
  // Newest first; the stable sort keeps the data set's order among equal dates.
  std::stable_sort(found.begin(), found.end(),
                   [](const Posting* a, const Posting* b) { return Newer(a->posted, b->posted); });
  return found;
}

}  // namespace ps5x::demo
