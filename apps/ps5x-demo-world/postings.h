// The demo world's data: a fixed set of job postings made from a seeded
// generator, so every run (and every test) sees the same postings in the same
// order. The five demo sources each carry a share of them; a posting appears
// on two sources, as real postings appear on several boards. One posting
// more, written by hand, has an employer with accents (one beyond
// Windows-1252), a comma, quotes and an ampersand, for the pages' handling
// of such texts (the CSV export, the charset conversions). A test may add
// postings while the world runs (the control route of --control), to show
// that a watched search notices them.
//
// Threading: any number of request threads may search, find and add at once
// (a reader-writer lock). Postings are never removed or moved, so a pointer
// a search or a find returned stays valid for the life of the set.
#pragma once

#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ps5x::demo {

// The five sources of the demo world, in the order of their bits in
// Posting::sources.
enum Source : int { kBoardA = 0, kBoardB, kBoardC, kRssFeed, kAtomFeed, kSourceCount };

// How many postings the generator makes; the hand-written one comes after
// them.
inline constexpr int kPostingCount = 500;

struct Date {
  int year, month, day;  // month 1..12
};

struct Posting {
  int id;  // 1000 + position in the set
  std::string title;
  std::string company;   // UTF-8; may hold "&" and quotes, escape it for HTML and XML
  std::string place;     // one of Places()
  std::string category;  // one of Categories()
  Date posted;
  std::string summary;
  unsigned sources;  // bit (1 << Source) set when the source lists it
};

class Postings {
 public:
  // Builds the whole set from the fixed seed.
  Postings();

  const Posting* Find(int id) const;
  // Adds a posting (its id is the next free one) and answers its id.
  int Add(Posting posting);

  // Postings of one source whose title holds `what` and whose place holds
  // `where` (both ASCII, case ignored, empty matches all), newest first.
  // `category` (exact, case ignored; empty or "all" for any) narrows further.
  std::vector<const Posting*> Search(Source source, std::string_view what, std::string_view where,
                                     std::string_view category = {}) const;

  static const std::vector<std::string>& Places();
  static const std::vector<std::string>& Categories();

 private:
  mutable std::shared_mutex mutex_;
  std::deque<Posting> all_;  // guarded by mutex_
};

// ASCII-only helpers for the boards (titles and places are plain ASCII;
// bytes beyond ASCII pass unchanged).
std::string Lower(std::string_view s);
bool ContainsNoCase(std::string_view haystack, std::string_view needle);
// "&", "<", ">" and the double quote as entities.
std::string Escape(std::string_view s);

}  // namespace ps5x::demo
