#include "engine/builtin_functions.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/machine_repository.h"
#include "platform/text.h"

namespace ps5x::engine {
namespace {

class BuiltinFunctions : public ::testing::Test {
 protected:
  TMachineRepository repo{"/app/"};
  std::string Eval(std::string_view e) { return repo.Evaluate(1, -1, e); }
  void Set(std::string_view name, std::string_view value) { repo.SetVariable(1, -1, name, value); }
  std::string Get(std::string_view name) { return repo.GetVariable(1, -1, name); }

  struct Case {
    std::string expr;
    std::string want;
  };
  void ExpectAll(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.expr);
      EXPECT_EQ(Eval(c.expr), c.want);
    }
  }
};

TEST(SplitArguments, DepthCountsEveryParenthesisAndQuotesDoNotProtect) {
  struct SplitCase {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"a|b", {"a", "b"}},
      {"a||b", {"a", "", "b"}},
      {"a|", {"a", ""}},
      {"f(a|b)|c", {"f(a|b)", "c"}},
      {"\"x|y\"|z", {"\"x", "y\"", "z"}},  // a "|" between quotes separates
      {"\"(\"|a", {"\"(\"|a"}},            // a "(" between quotes counts
      {")|a|(", {")", "a", "("}},          // depth below 0 still separates
      {"g(h(1|2)|3)|4|5", {"g(h(1|2)|3)", "4", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = SplitArguments(c.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want);
  }
}

TEST(Similarity, IsTheRoundedRatcliffObershelpMeasureAndZeroPast255Bytes) {
  const std::string a255(255, 'a'), a256(256, 'a');
  struct SimCase {
    std::string a, b;
    int want;
  } cases[] = {
      {"abc", "abd", 67},
      {"abc", "abc", 100},
      {"abc", "xyz", 0},
      {"", "abc", 0},
      {"abc", "", 0},
      {"wikimedia", "wikimania", 78},  // wikim, then ia on the right: 14/18
      {"ab_cdef", "abxcdef", 86},      // cdef, then ab on the left: 12/14
      {"xabcy", "yabcx", 60},          // nothing beside abc matches
      {"ABC", "abc", 0},               // compared as given
      {a255, a255, 100},
      {a256, a256, 0},
      {a255, a256, 0},
      {std::string(21, 'a'), std::string(21, 'a') + std::string(21, 'b'), 67},
      {std::string(21, 'a'), std::string(21, 'a') + std::string(22, 'b'), 66},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.substr(0, 20) + " / " + c.b.substr(0, 20));
    EXPECT_EQ(Similarity(c.a, c.b), c.want);
    EXPECT_EQ(Similarity(c.b, c.a), c.want);
  }
}

TEST(ReplaceMatches, WildcardsAndCaseMatchAndTheScanGoesOnAfterAMatch) {
  struct ReplaceCase {
    const char *text, *find, *with;
    bool ignoreCase;
    const char* want;
  } cases[] = {
      {"abc a1c ABC", "a?c", "x", false, "x x ABC"},
      {"abc a1c ABC", "a?c", "x", true, "x x x"},
      {"aaa", "aa", "b", false, "ba"},  // the scan goes on after a match
      {"abc", "", "z", false, "abc"},   // empty find
      {"abab", "b", "bb", false, "abbabb"},
      {"a?c", "?", "!", false, "!!!"},               // "?" matches any byte, itself too
      {"x\xE9y\xC9", "\xE9", "e", true, "xey\xC9"},  // only A-Z/a-z fold
      {"ab", "abc", "z", false, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.find);
    EXPECT_EQ(ReplaceMatches(c.text, c.find, c.with, c.ignoreCase), c.want);
  }
}

TEST_F(BuiltinFunctions, NamesIgnoreCaseAndTheLastCharacterIsDroppedUnchecked) {
  Set("s", "abcdef");
  ExpectAll({
      {"length(s)", "6"},  // names ignore case
      {"LeNgTh(s)", "6"},
      {"LENGTH(s]", "6"},  // the last character is dropped unchecked
      {"LENGTH(s", "0"},   // ... also when it belongs to the argument
      {"LENGTHS(s)", ""},  // no such name
      {"NOSUCH(1)", ""},
      {"EVAL(", ""},
      {"LENGTH(\"a\"|\"b\")", "5"},         // one-argument functions take "|" as text
      {"SUBSTR(\"(ab|cd)\"|2)", "ab|cd)"},  // "(" in quotes deepens: one argument
  });
}

TEST_F(BuiltinFunctions, TextFunctionsHoldAtPositionsSeparatorsAndMarkupEdges) {
  Set("s", "abcdef");
  Set("p", "s");
  Set("name", "Ann");
  Set("letter", "Dear $name$! Price $5 and $6");
  Set("mixed", "aB\xE9\xC9z");
  Set("x", "2");
  Set("a1", "");
  Set("upA1", "A1");
  ExpectAll({
      {"EVAL(p)", "abcdef"},
      {"EVAL(\"s\"+\">>>\"+\"\"\"c\"\"\")", "def"},
      {"LENGTH(s)", "6"},
      {"LENGTH(nothing)", "0"},
      {"UPPERCASE(mixed)", "AB\xE9\xC9Z"},
      {"LOWERCASE(mixed)", "ab\xE9\xC9z"},
      {"SIMILAR(\"ABC\"|\"abd\")", "67"},  // lower-cased first
      {"SIMILAR(\"abc\"|\"xyz\")", "0"},
      {"SIMILAR(\"abc\")", "0"},
      // SUBSTR
      {"SUBSTR(s|2)", "bcdef"},
      {"SUBSTR(s|0|3)", "abc"},
      {"SUBSTR(s|-3|2)", "ab"},
      {"SUBSTR(s|5|10)", "ef"},
      {"SUBSTR(s|7)", ""},
      {"SUBSTR(s|2|0)", ""},
      {"SUBSTR(s|2|x)", "bc"},    // count is evaluated
      {"SUBSTR(s|x|\"y\")", ""},  // a count that is no number is 0
      {"SUBSTR(s)", "abcdef"},    // from defaults to 1
      // SPLIT
      {"SPLIT(\"a,b,c,\"|\",\"|2)", "c"},
      {"SPLIT(\"a,b,c\"|\",\"|2)", ""},
      {"SPLIT(\"a,b,c\"|\",\"|0)", "a"},
      {"SPLIT(\"a,,c,\"|\",\"|2)", "c"},
      {"SPLIT(\"a::b::\"|\"::\"|1)", "b"},
      {"SPLIT(\"a,b,\"|\"\"|0)", ""},
      {"SPLIT(\"a,b,\"|\",\"|\"-1\")", ""},  // a bare -1 would name a variable
      // REPLACE
      {"REPLACE(\"abc a1c ABC\"|\"a?c\"|\"x\")", "x x ABC"},
      {"REPLACE(\"abc ab AB\"|\"AB\"!|\"y\")", "yc y y"},
      {"REPLACE(\"abc ab AB\"|\"AB\"|\"y\")", "abc ab y"},
      {"REPLACE(s|\"\"|\"z\")", "abcdef"},
      // FIRSTOF
      {"FIRSTOF(empty||s)", ""},  // never reaches s
      {"FIRSTOF(empty|s)", "abcdef"},
      {"FIRSTOF(name|s)", "Ann"},
      {"FIRSTOF()", ""},
      // READ and FILTER
      {"READ(\"no/such/file.txt\")", ""},
      {"FILTER(letter)", "Dear Ann! Price $5 and $6"},
      // CLEAN and its relatives
      {"CLEAN(\"<b>mary-jane o'neil</b> | a\")", "Mary Jane O\\'Neil A"},
      {"CLEAN(\"<b>MARY-JANE smith</b> | 2nd\")", "Mary Jane Smith 2nd"},
      {"CLEAN(\"a\"+#13+#10+\"b\"+#13+\"c\"+#9+\"d/e\\f!g\")", "Ab C D E F G"},
      {"CLEAN(\"x\"+#10+\"y\")", "X\nY"},             // a lone LF stays (and is below "0")
      {"CLEAN(\"\xE9TE \xE9te\")", "\xE9te \xE9te"},  // 0xE9 is no character below "0"
      {"CLEAN(\"  \"\"q\"\" \")", "Q"},
      {"CLEANSPACES(\"  a \"+#13+#10+\" b\"+#13+\"c  \")", "a b c"},
      {"CLEANSPACES(\"a\"+#10+\"b\")", "a\nb"},
      {"CLEANTAGS(\"<p>a\"+#13+#10+\"b</p> >x<y\")", " a b  >x<y"},
      {"CLEANTAGS(\"a>b<c>d\")", "a>b<c>d"},  // a ">" before every "<" ends it
      // ESCAPE / UNESCAPE
      {"ESCAPE(\"a b&c\")", "a+b%26c"},
      {"ESCAPE(\"A-z.0_9+/\xE9\")", "A-z.0_9%2B%2F%E9"},
      {"UNESCAPE(\"a+b%26c\")", "a b&c"},
      {"UNESCAPE(ESCAPE(\"x y\xE9%\"))", "x y\xE9%"},
      {"UNESCAPE(\"%e9%2541\")", "\xE9%41"},  // decoded bytes are not decoded again
      {"UNESCAPE(\"%zz+%4\")", "%zz %4"},
      {"UNESCAPE(\"%+1\")", "%+1"},  // "%" takes its two characters along
  });
}

TEST_F(BuiltinFunctions, ForSetsItsVariable) {
  struct ForCase {
    const char* expr;
    const char* want;
    const char* after;  // value of i afterwards
  } cases[] = {
      {"FOR(i=0|3|i)", "012", "2"},
      {"FOR(i=10|12|i)", "1011", "11"},
      {"FOR(i=5|5|i)", "", "5"},
      {"FOR(i=5|2|i)", "", "5"},
      {"FOR(i=0|3|\"<\"+i+\">\")", "<0><1><2>", "2"},
      {"FOR(i=0|2|FOR(j=0|2|i+j))", "00011011", "1"},
      {"FOR(i=\"a\"|1|\"*\")", "**", "0"},  // a start that is no number counts from -1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    Set("i", "unset");
    EXPECT_EQ(Eval(c.expr), c.want);
    EXPECT_EQ(Get("i"), c.after);
  }
  // Without "=" there is no variable and nothing happens.
  EXPECT_EQ(Eval("FOR(i|3|\"x\")"), "");
}

TEST_F(BuiltinFunctions, CaseChoosesTheFirstTrueCondition) {
  Set("none", "");
  struct CaseCase {
    const char* x;
    const char* expr;
    const char* want;
  } cases[] = {
      {"2", "CASE(x=1|\"one\"|x=2|\"two\"|\"other\")", "two"},
      {"3", "CASE(x=1|\"one\"|x=2|\"two\"|\"other\")", "other"},
      {"3", "CASE(x=1|\"one\"|x=2|\"two\")", ""},
      {"A1", "CASE(x=\"a1\"|\"yes\"|\"no\")", "yes"},
      {"3", "CASE(x>=3|\"big\"|\"small\")", "big"},
      {"3", "CASE(x<>3|\"differs\"|\"same\")", "same"},
      {"3", "CASE(x!=4|\"differs\"|\"same\")", "differs"},
      {"10", "CASE(x>9|\"numbers\"|\"texts\")", "numbers"},
      {"3", "CASE(x~\"1234\"|\"in\"|\"out\")", "in"},
      {"3", "CASE(x|\"no operator\"|\"default\")", "default"},
      {"3", "CASE(x=3|none|x=3|\"second\")", "second"},  // an empty value goes on
      {"3", "CASE(x=3||\"never\")", "3"},                // empty value argument: the default is the condition
      {"3", "CASE(\"only\")", "only"},
      {"3", "CASE()", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    Set("x", c.x);
    EXPECT_EQ(Eval(c.expr), c.want);
  }
}

TEST_F(BuiltinFunctions, ArrayFunctionsCompareBytesAndMatchOnlyAbove66) {
  Set("n[0]", "9");
  Set("n[1]", "10");
  Set("p[0].price", "5");
  Set("p[1].price", "7");
  Set("p[2].price", "6");
  Set("e[0]", "");
  const std::string a21(21, 'a');
  Set("m66[0]", a21 + std::string(22, 'b'));
  Set("m67[0]", a21 + std::string(22, 'b'));
  Set("m67[1]", a21 + std::string(21, 'b'));
  Set("m67[2]", a21 + std::string(21, 'c'));  // same score: the first one wins
  Set("big[0]", std::string(256, 'a'));
  Set("cap[0]", "us");
  Set("cap[1]", "uk");
  Set("cap.us.caption", "United States");
  Set("cap.uk.caption", "United Kingdom");
  Set("text21", a21);
  Set("text256", std::string(256, 'a'));
  ExpectAll({
      {"HIGHEST(n)", "9"},  // texts compare in byte order
      {"HIGHEST(p|price)", "7"},
      {"HIGHEST(e)", ""},
      {"HIGHEST(nothing)", ""},
      {"MATCHVALUE(text21|m66)", ""},  // a score of exactly 66 is not enough
      {"MATCHVALUE(text21|m67)", a21 + std::string(21, 'b')},
      {"MATCHVALUE(text256|big)", ""},
      {"MATCHVALUE(\"UK\"|cap)", "uk"},  // both sides lower-cased
      {"MATCHCAPTION(\"united kingdom\"|cap)", "uk"},
      {"MATCHCAPTION(\"UNITED STATES\"|cap)", "us"},
      {"MATCHCAPTION(\"zzz\"|cap)", ""},
  });
}

TEST_F(BuiltinFunctions, OptionListWritesOneQuotedCallPerOptionEndedByCrLf) {
  Set("country[0]", "us");
  Set("country[1]", "uk");
  Set("country.us.caption", "United States");
  Set("country.uk.caption", "United Kingdom");
  Set("city[0]", "usny");
  Set("city[1]", "ukldn");
  Set("city[2]", "usla");
  Set("city.usny.caption", "New York");
  Set("city.ukldn.caption", "London");
  Set("city.usla.caption", "Los Angeles");
  Set("pair", "country|city");
  ExpectAll({
      {"OPTIONLIST(\"country\")",
       "addOption(\"country\", \"us\", \"United States\");\r\n"
       "addOption(\"country\", \"uk\", \"United Kingdom\");\r\n"},
      {"OPTIONLIST(pair)",
       "addOption(\"country|city\", \"usny\", \"United States, New York\");\r\n"
       "addOption(\"country|city\", \"usla\", \"United States, Los Angeles\");\r\n"
       "addOption(\"country|city\", \"ukldn\", \"United Kingdom, London\");\r\n"},
      {"OPTIONLIST(\"country|\")",
       "addOption(\"country\", \"us\", \"United States\");\r\n"
       "addOption(\"country\", \"uk\", \"United Kingdom\");\r\n"},
      {"OPTIONLIST(\"nothing\")", ""},
  });
}

TEST_F(BuiltinFunctions, WebTextFunctionsTakeTheirArgumentsAsFeedScriptsGiveThem) {
  Set("row",
      "<rss:item xml:base=\"b/\"><rss:title type=\"html\">A &amp;amp; B</rss:title>"
      "<link href=\"x\"/><link href=\"y\"/><author><name>N</name></author></rss:item>");
  Set("doc", "<?xml version=\"1.0\"?><rss><channel xml:base=\"c/\"><item>1</item><item>2</item></channel></rss>");
  Set("utf8", "Z\xC3\xBCrich \xC5\x81");
  ExpectAll({
      {"XMLNAME(row)", "rss:item"},
      {"XMLATTR(row|\"xml:base\")", "b/"},
      {"XMLATTR(doc|\"xml:base\"|\"channel\")", "c/"},
      {"XMLCHILD(row|\"title\")", "<rss:title type=\"html\">A &amp;amp; B</rss:title>"},
      {"XMLCHILD(row|\"link\"|1)", "<link href=\"y\"/>"},
      {"XMLCHILD(row|\"link\"|-1)", ""},
      {"XMLCHILD(row|\"name\")", ""},
      {"XMLFIND(row|\"name\")", "<name>N</name>"},
      {"XMLTEXT(XMLCHILD(row|\"title\"))", "A &amp; B"},
      {"HTMLTEXT(XMLTEXT(XMLCHILD(row|\"title\")))", "A & B"},
      {"XMLINNER(XMLFIND(row|\"author\"))", "<name>N</name>"},
      {"HTMLESCAPE(\"<a> & &#322;\")", "&lt;a&gt; &amp; &#322;"},
      {"BASE64(\"QUI=\")", "AB"},
      {"URLJOIN(\"http://h/a/b\"|\"../c\")", "http://h/c"},
      {"URLJOIN(\"http://h/a/b\")", "http://h/a/b"},
      {"ISODATE(\"Fri, 28 Jun 2024 23:30:00 -0500\")", "2024-06-29"},
      {"FROMCHARSET(utf8|\"utf-8\")", "Z\xFCrich &#321;"},
      {"FROMCHARSET(utf8)", "Z\xFCrich &#321;"},  // found as UTF-8
      {"FROMCHARSET(utf8|\"windows-1252\")", "Z\xC3\xBCrich \xC5\x81"},
      {"ESCAPE(TOCHARSET(\"Z\xFCrich\"|\"utf-8\"))", "Z%C3%BCrich"},
      {"ESCAPE(TOCHARSET(\"&#321;\"|\"bogus, iso-8859-2\"))", "%A3"},
      {"ESCAPE(TOCHARSET(\"&#321;\xFC\"|\"bogus\"))", "%26%23321%3B%FC"},  // none known: Windows-1252
  });
  EXPECT_EQ(Eval("XMLITEMS(doc|\"item\"|its)"), "2");
  EXPECT_EQ(Get("its[0]"), "<item>1</item>");
  EXPECT_EQ(Get("its[1]"), "<item>2</item>");
  EXPECT_EQ(Eval("its.count"), "2");
  Set("its[5]", "old");  // a longer array before: emptied first
  EXPECT_EQ(Eval("XMLITEMS(\"<entry>x</entry>\"|\"entry\"|its)"), "1");
  EXPECT_EQ(Eval("its.count"), "1");
  EXPECT_EQ(Eval("XMLITEMS(doc|\"item\")"), "0");  // no array named
}

TEST_F(BuiltinFunctions, RandomStaysInItsRange) {
  struct RandomCase {
    const char* expr;
    int low, high;
  } cases[] = {
      {"RANDOM(5)", 0, 4},     {"RANDOM(1)", 0, 0},       {"RANDOM(0)", 0, 0},
      {"RANDOM(\"x\")", 0, 0}, {"RANDOM(\"-3\")", -2, 0},  // a negative bound mirrors a positive one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    std::set<int> seen;
    for (int k = 0; k < 300; ++k) {
      const std::string v = Eval(c.expr);
      const int32_t n = ps5x::platform::ToInteger(v, -1000);
      ASSERT_GE(n, c.low) << v;
      ASSERT_LE(n, c.high) << v;
      seen.insert(n);
    }
    // Every value of the range turns up (missing one in 300 draws from five
    // has a chance below 1e-28).
    EXPECT_EQ(int(seen.size()), c.high - c.low + 1);
  }
}

TEST_F(BuiltinFunctions, FileDateGivesTheLocalModificationTimeOfFilesOnly) {
  char pattern[] = "/tmp/ps5x-filedate-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directory(dir / "sub");
  const std::string file = (dir / "sub" / "f.txt").string();
  std::ofstream(file) << "x";
  std::tm tm{};
  tm.tm_year = 2009 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  const std::time_t when = std::mktime(&tm);
  utimbuf times{when, when};
  ASSERT_EQ(utime(file.c_str(), &times), 0);
  repo.SetBasePath(dir.string() + "/");
  ExpectAll({
      {"FILEDATE(\"sub/f.txt\")", "090304050607"},
      {"FILEDATE(\"sub\\f.txt\")", "090304050607"},  // "\" separates folders too
      {"FILEDATE(\"sub/missing.txt\")", ""},
      {"FILEDATE(\"sub\")", ""},  // a folder is no file
  });
  std::filesystem::remove_all(dir);
}

// A name from a page must not read the dates of files outside the program's
// folder: FILEDATE( refuses ".." as READ( does, in every spelling.
TEST_F(BuiltinFunctions, FileDateRefusesNamesThatClimbOutOfTheFolder) {
  char pattern[] = "/tmp/ps5x-filedate-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directory(dir / "app");
  std::filesystem::create_directory(dir / "app" / "sub");
  std::ofstream((dir / "outside.txt").string()) << "x";
  std::ofstream((dir / "app" / "inside.txt").string()) << "x";
  repo.SetBasePath((dir / "app").string() + "/");
  EXPECT_EQ(Eval("FILEDATE(\"inside.txt\")").size(), 12u);
  EXPECT_EQ(Eval("FILEDATE(\"sub/../inside.txt\")"), "");  // even when it would stay inside
  for (const char* name : {"../outside.txt", "..\\outside.txt", "sub/../../outside.txt", "sub\\..\\..\\outside.txt"}) {
    SCOPED_TRACE(name);
    Set("name", name);
    EXPECT_EQ(Eval("FILEDATE(name)"), "");
    EXPECT_EQ(Eval("READ(name)"), "");
  }
  std::filesystem::remove_all(dir);
}

// Deeply nested FOR( and CASE( calls end at the evaluator's depth bound with
// the empty text instead of running the thread out of stack.
TEST_F(BuiltinFunctions, NestingBeyondTheDepthBoundYieldsEmpty) {
  struct NestCase {
    const char* open;
    int depth;
    const char* want;
  } cases[] = {
      {"FOR(i=0|1|", 5, "x"}, {"CASE(1=1|", 5, "x"}, {"FOR(i=0|1|", 200, ""},
      {"CASE(1=1|", 200, ""}, {"EVAL(", 5000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.open) + std::to_string(c.depth));
    std::string e;
    for (int k = 0; k < c.depth; ++k) e += c.open;
    e += "\"x\"";
    e.append(size_t(c.depth), ')');
    EXPECT_EQ(Eval(e), c.want);
  }
}

// Machines call the functions from their own threads at once; each call keeps
// its own work area (similarity tables, date text) and FOR( writes its loop
// variable into the calling machine's scope only.
TEST(BuiltinFunctionsConcurrency, CallsFromManyThreadsKeepTheirOwnState) {
  TMachineRepository repo{"/app/"};
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&repo, &wrong, t] {
      const int32_t id = t + 1;
      for (int k = 0; k < 200; ++k) {
        if (repo.Evaluate(id, -1, "SIMILAR(\"wikimedia\"|\"wikimania\")") != "78") ++wrong[t];
        if (repo.Evaluate(id, -1, "FOR(i=0|3|i)") != "012") ++wrong[t];
        if (repo.GetVariable(id, -1, "i") != "2") ++wrong[t];
        const int32_t r = ps5x::platform::ToInteger(repo.Evaluate(id, -1, "RANDOM(10)"), -1);
        if (r < 0 || r > 9) ++wrong[t];
        if (repo.Evaluate(id, -1, "CLEAN(\"<i>ann-marie</i>\")") != "Ann Marie") ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Random expressions built from the functions' pieces, then mangled, go
// through the evaluator: nothing may crash or hang (ASan and UBSan watch).
TEST_F(BuiltinFunctions, RandomExpressionsDoNotCrash) {
  static const char* kNames[] = {
      "EVAL(",   "LENGTH(",  "UPPERCASE(",   "LOWERCASE(",    "SIMILAR(", "SUBSTR(",   "SPLIT(",    "FOR(i=0",
      "CASE(",   "HIGHEST(", "MATCHVALUE(",  "MATCHCAPTION(", "REPLACE(", "FIRSTOF(",  "FILEDATE(", "READ(",
      "FILTER(", "CLEAN(",   "CLEANSPACES(", "CLEANTAGS(",    "ESCAPE(",  "UNESCAPE(", "RANDOM(",   "OPTIONLIST("};
  static const char* kAtoms[] = {"\"a|b\"", "\"<b>x</b>\"", "\"%4\"",   "1",         "3",      "-2",  "i",      "arr",
                                 "\"\"",    "#13",          "\"\xE9\"", "arr.Count", "\"?\"!", "x=1", "arr[1]", "$"};
  Set("arr[0]", "a");
  Set("arr[1]", "b");
  std::mt19937 rng(20261213);
  auto pick = [&](auto& table) { return std::string(table[rng() % std::size(table)]); };
  std::function<std::string(int)> build = [&](int depth) {
    if (depth == 0 || rng() % 3 == 0) return pick(kAtoms);
    std::string e = pick(kNames);
    const int args = int(rng() % 4);
    for (int k = 0; k < args; ++k) e += (k ? "|" : "") + build(depth - 1);
    return e + ")";
  };
  for (int round = 0; round < 3000; ++round) {
    std::string e = build(3);
    // Mangle a few bytes: drop one, or insert one of the special characters.
    for (int k = int(rng() % 3); k > 0 && !e.empty(); --k) {
      const size_t at = rng() % e.size();
      if (rng() % 2) {
        e.erase(at, 1);
      } else {
        e.insert(at, 1, "()|\"+><=!$"[rng() % 10]);
      }
    }
    SCOPED_TRACE(e);
    (void)Eval(e);  // only its survival is checked here
  }
  // The store is still usable afterwards.
  EXPECT_EQ(Eval("LENGTH(arr[1])"), "1");
}

}  // namespace
}  // namespace ps5x::engine
