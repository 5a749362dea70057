// Reading XML and HTML (markup.h), links (url_resolution.h), dates
// (date_reading.h) and base64 (base64.h): tables of what the web writes and
// what must come of it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base64.h"
#include "engine/date_reading.h"
#include "engine/markup.h"
#include "engine/url_resolution.h"
#include "engine/work_limits.h"

namespace ps5x::engine {
namespace {

using namespace std::string_literals;

// ---- XML --------------------------------------------------------------------

TEST(MarkupElements, DocumentElementAfterTheProlog) {
  struct Case {
    std::string text, name;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<!-- c --><!DOCTYPE rss [<!ENTITY x \"<y>\">]>\n<rss version=\"2.0\">", "rss"},
      {"<?xml-stylesheet href=\"a\"?><rdf:RDF xmlns:rdf=\"x\">", "rdf:RDF"},
      {"\r\n  <atom:feed>", "atom:feed"},
      {"{\"a\": \"<rss>\"}", ""},  // text first: no XML document
      {"Warning: x <rss>", ""},
      {"</rss><rss>", ""},
      {"<!-- only a comment -->", ""},
      {"", ""},
      {"<", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(markup::ElementName(c.text), c.name);
  }
}

TEST(MarkupElements, AttributesOfTheFirstOrOfANamedStartTag) {
  struct Case {
    std::string text, name, patterns, value;
  } cases[] = {
      {"<link rel='alternate' href=\"a?b=1&amp;c=&#x32;\"/>", "href", "", "a?b=1&c=2"},
      {"<link REL=Alternate>", "rel", "", "Alternate"},
      {"<guid isPermaLink=\"false\">x</guid>", "ispermalink", "", "false"},
      {"<?xml version='1.0'?><feed xml:base=\"http://x/\">", "xml:base", "", "http://x/"},
      {"<link href=\"x\">", "rel", "", ""},
      {"text only", "href", "", ""},
      {"<rss><channel xml:base=\"c/\"><item xml:base=\"i/\">", "xml:base", "channel", "c/"},
      {"<rss><rss:channel xml:base=\"c/\">", "xml:base", "channel", "c/"},
      {"<rss><item xml:base=\"i/\">", "xml:base", "channel", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(markup::Attribute(c.text, c.name, c.patterns), c.value);
  }
}

TEST(MarkupElements, ChildrenByPatternFirstPatternWins) {
  const std::string item =
      "<rss:item><source><title>Feed</title></source><dc:title>DC</dc:title>"
      "<rss:title>Own</rss:title><media:title>M</media:title>"
      "<link rel=\"self\" href=\"s\"/><link rel=\"alternate\" href=\"a\"/><atom:link href=\"b\"/>"
      "<br><title>second</title></rss:item><title>after</title>";
  struct Case {
    std::string patterns;
    size_t n;
    std::string want;
  } cases[] = {
      {"title", 0, "<rss:title>Own</rss:title>"},  // the item's own prefix
      {"title", 1, "<title>second</title>"},       // not the source's, not after the item
      {"title", 2, ""},
      {"dc:title title", 0, "<dc:title>DC</dc:title>"},
      {"nothing media:title", 0, "<media:title>M</media:title>"},
      {"*:link", 2, "<atom:link href=\"b\"/>"},
      {"link", 1, "<link rel=\"alternate\" href=\"a\"/>"},
      {"atom:link", 0, "<atom:link href=\"b\"/>"},
      {"br", 0, "<br>"},  // never closed: the tag alone
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patterns + " " + std::to_string(c.n));
    EXPECT_EQ(markup::Child(item, c.patterns, c.n), c.want);
  }
  EXPECT_EQ(markup::Descendant(item, "title", 0), "<title>Feed</title>");  // at any depth
  EXPECT_EQ(markup::Descendant("<entry><author><name>A</name></author></entry>", "name", 0), "<name>A</name>");
}

TEST(MarkupElements, NestingOfOneNameAndCaseOfNames) {
  EXPECT_EQ(markup::InnerXml("<div><div>a</div>b</div>c"), "<div>a</div>b");
  EXPECT_EQ(markup::InnerXml("<Title>x</TITLE>"), "x");
  EXPECT_EQ(markup::InnerXml("<a title=\"</a>\">x</a>"), "x");  // ">" and "</a>" inside a value
  EXPECT_EQ(markup::InnerXml("<a><![CDATA[</a>]]></a>"), "<![CDATA[</a>]]>");
  EXPECT_EQ(markup::InnerXml("<a><!-- </a> --></a>"), "<!-- </a> -->");
  EXPECT_EQ(markup::InnerXml("<a>never closed"), "never closed");  // a document cut off
  EXPECT_EQ(markup::InnerXml("<a/>"), "");
}

TEST(MarkupElements, EveryItemOnceInDocumentOrder) {
  const std::string doc =
      "<rdf:RDF><channel><items><rdf:Seq><rdf:li resource=\"1\"/></rdf:Seq></items>"
      "<image rdf:resource=\"i\"/></channel><image><title>logo</title></image>"
      "<item>1<description><![CDATA[<item>no</item>]]></description></item>"
      "<rss:item>2</rss:item><entry>3<entry>nested</entry></entry><itemx>no</itemx>"
      "<item>4<title>cut off";
  std::vector<std::string> found;
  markup::ForEachElement(doc, "item entry", [&](std::string&& e) {
    found.push_back(std::move(e));
    return true;
  });
  const std::vector<std::string> want = {"<item>1<description><![CDATA[<item>no</item>]]></description></item>",
                                         "<rss:item>2</rss:item>", "<entry>3<entry>nested</entry></entry>",
                                         "<item>4<title>cut off"};
  EXPECT_EQ(found, want);
  // Items without end tags end where the next one starts.
  found.clear();
  markup::ForEachElement("<rss><item><title>a<item><title>b</rss>", "item", [&](std::string&& e) {
    found.push_back(std::move(e));
    return true;
  });
  EXPECT_EQ(found, (std::vector<std::string>{"<item><title>a", "<item><title>b</rss>"}));
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Documents a hostile site sends: deep nesting, and start tags by the
// hundred thousand that no end tag closes. Each is read through (the reading
// keeps the open tags, not a record of every tag) and gives what a well-formed
// reading of it gives. How fast is the benchmark's business.
TEST(MarkupElements, NestedAndUnclosedItemsByTheHundredThousand) {
  constexpr size_t kMany = 200'000;  // markers and start tags
  constexpr size_t kDeep = 50'000;   // nesting levels and items inside others
  const std::string nested = Repeat("<item>", kDeep) + Repeat("</item>", kDeep);
  const std::string inner = Repeat("<item>", kDeep - 1) + Repeat("</item>", kDeep - 1);
  const std::string markers = Repeat("<item", kMany);
  const std::string opened = Repeat("<item>", kMany);
  const std::string outerOpen = "<rss><item>" + Repeat("<item><title>t</title></item>", kDeep) + "</rss>";
  const std::string breaks = "<item>" + Repeat("<br>", kDeep) + "<title>t</title><title>u</title></item>";
  struct Case {
    const char* name;
    const std::string& text;
    size_t count;             // items of "item"
    std::string first, last;  // the first and the last of them
  } cases[] = {
      {"nested", nested, 1, nested, nested},
      {"markers without their >", markers, 0, "", ""},
      {"start tags never closed", opened, kMany, "<item>", "<item>"},
      {"an open item around closed ones", outerOpen, kDeep + 1, "<item>", "<item><title>t</title></item>"},
      {"a closed item of open tags", breaks, 1, breaks, breaks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t count = 0;
    std::string first, last;
    markup::ForEachElement(c.text, "item", [&](std::string&& e) {
      if (count++ == 0) first = e;
      last = std::move(e);
      return true;
    });
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
  EXPECT_EQ(markup::Child(nested, "item", 0), inner);
  EXPECT_EQ(markup::Descendant(nested, "item", 1), Repeat("<item>", kDeep - 2) + Repeat("</item>", kDeep - 2));
  EXPECT_EQ(markup::InnerXml(nested), inner);
  EXPECT_EQ(markup::Child(breaks, "title", 1), "<title>u</title>");  // past every open <br>, each alone
  EXPECT_EQ(markup::Child(breaks, "br", kDeep - 1), "<br>");
  EXPECT_EQ(markup::Descendant(outerOpen, "item", 0), "<item>");  // open: the tag alone
  EXPECT_EQ(markup::Descendant(outerOpen, "item", kDeep), "<item><title>t</title></item>");
  // A consumer that has enough stops the reading.
  size_t taken = 0;
  markup::ForEachElement(opened, "item", [&](std::string&&) { return ++taken < 3; });
  EXPECT_EQ(taken, 3u);
}

TEST(MarkupText, XmlTextDecodesOnceAndUnwrapsCdata) {
  struct Case {
    std::string xml, text;
  } cases[] = {
      {"<t>AT&amp;T &lt;b&gt;</t>", "AT&T <b>"},
      {"<t>&amp;amp; &amp;#38;</t>", "&amp; &#38;"},  // once
      {"<t>&#x142;&#322;&#233;&#128512;</t>", "&#322;&#322;\xE9&#128512;"},
      {"<t>&#150;</t>", "\x96"},                             // as Windows-1252 means it
      {"<t>&eacute;&nbsp;&apos;&quot;</t>", "\xE9\xA0'\""},  // HTML's names too
      {"<t>&unknown; &amp &#xZZ; & x</t>", "&unknown; &amp &#xZZ; & x"},
      {"<t><![CDATA[a &amp; <b>]]> c</t>", "a &amp; <b> c"},
      {"<t>a<!-- x -->b<?pi?>c</t>", "abc"},
      {"<t>Example <b class=\"x\">Atom</b> &amp;</t>", "Example <b class=\"x\">Atom</b> &"},
      {"plain &lt;text&gt;", "plain <text>"},  // no element: the text itself
      {"<t/>", ""},
      {"<t>&#0;&#xD800;&#99999999;</t>", "&#65533;&#65533;&#65533;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(markup::XmlText(c.xml), c.text);
  }
}

TEST(MarkupText, HtmlTextIsWhatABrowserShows) {
  struct Case {
    std::string html, text;
  } cases[] = {
      {"Example <b>Atom</b>", "Example Atom"},
      {"Ex<i>am</i>ple", "Example"},
      {"one<br>two</p><p>three", "one two three"},
      {"<script>alert('<b>x</b>')</script>Job<style>p{}</style>!", "Job!"},
      {"<SCRIPT src=x>a</SCRIPT >b", "b"},
      {"a<!-- <b>c</b> -->d", "ad"},
      {"  lots \r\n\t of   blanks  ", "lots of blanks"},
      {"caf&eacute; &amp; &lt;tag&gt; &#233;&#x142; &copy2024",
       "caf\xE9 & <tag> \xE9&#322; \xA9"
       "2024"},
      {"&notit; &amp &ampx &nbsp;x", "\xACit; & &x \xA0x"},
      {"a < b > c", "a < b > c"},
      {"<img src=\"x.png\" alt=\"no\">pic", "pic"},
      {"<![CDATA[x<y]]>", "x<y"},
      {"&#322; stays &#x142;", "&#322; stays &#322;"},
      {"<a href=\"x", ""},  // a tag cut off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(markup::HtmlText(c.html), c.text);
  }
}

TEST(MarkupText, HtmlEscapeKeepsOnlyTheProductsReferences) {
  struct Case {
    std::string text, html;
  } cases[] = {
      {"a & b < c > \"d\"", "a &amp; b &lt; c &gt; &quot;d&quot;"},
      {"&#322; &#x142;", "&#322; &#x142;"},                      // characters beyond the code page
      {"&#38; &amp; &#233;", "&amp;#38; &amp;amp; &amp;#233;"},  // text that only looks like references
      {"caf\xE9 \x80", "caf\xE9 \x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(markup::HtmlEscape(c.text), c.html);
  }
}

// ---- Links ------------------------------------------------------------------

TEST(UrlResolution, RelativeReferencesAsRfc3986ResolvesThem) {
  const std::string base = "http://a/b/c/d;p?q";
  struct Case {
    std::string ref, want;
  } cases[] = {
      // RFC 3986, 5.4.1 and 5.4.2.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      // What browsers forgive, and how the result is written.
      {"  \n/g\t\n ", "http://a/g"},
      {"\\g\\h", "http://a/g/h"},
      {"g h", "http://a/b/c/g%20h"},
      {"g?q=a b\"<>", "http://a/b/c/g?q=a%20b%22%3C%3E"},
      {"g?x=%41%zz", "http://a/b/c/g?x=%41%zz"},
      {"Z\xFCrich", "http://a/b/c/Z%C3%BCrich"},
      {"&#321;\xF3"
       "d&#378;",
       "http://a/b/c/%C5%81%C3%B3d%C5%BA"},
      {"HTTPS://Other/x/../y", "https://Other/y"},
      {"mailto:a@b", "mailto:a@b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(ResolveUrl(base, c.ref), c.want);
  }
  EXPECT_EQ(ResolveUrl("http://a", "g"), "http://a/g");
  EXPECT_EQ(ResolveUrl("", "rel/x y"), "rel/x%20y");  // no base: the reference, written
  EXPECT_EQ(ResolveUrl("not a url", "g"), "g");
  EXPECT_EQ(ResolveUrl("http://a/b#frag", ""), "http://a/b");
}

// ---- Dates ------------------------------------------------------------------

TEST(DateReading, FormsOfFeedsAndSitesInOneForm) {
  struct Case {
    std::string text, date;
  } cases[] = {
      {"2024-06-28", "2024-06-28"},
      {"2024-06", "2024-06-01"},
      {"2024", "2024-01-01"},
      {"20240628", "2024-06-28"},
      {"2024-06-28T09:00:00Z", "2024-06-28"},
      {"2024-06-28T23:30:00-05:00", "2024-06-29"},
      {"2024-06-28T01:30:00.123+05:30", "2024-06-27"},
      {"2024-06-28 09:00:00", "2024-06-28"},
      {"20240628T090000-0500", "2024-06-28"},
      {"2024-12-31T23:00:00-02:00", "2025-01-01"},
      {"2024-03-01T00:30:00+01:00", "2024-02-29"},
      {"Fri, 28 Jun 2024 09:00:00 GMT", "2024-06-28"},
      {"Fri, 28 Jun 2024 23:30:00 -0500", "2024-06-29"},
      {"Fri, 28 Jun 24 09:00:00 EST", "2024-06-28"},
      {"Sat, 07 Sep 02 00:00:01 GMT", "2002-09-07"},
      {"Tue, 1 Jan 99 23:00:00 A", "1999-01-02"},  // military zone A: -1 hour
      {"28 Jun 2024", "2024-06-28"},
      {"Friday, 28-Jun-24 09:00:00 GMT", "2024-06-28"},
      {"Fri Jun 28 09:00:00 2024", "2024-06-28"},
      {"June 28, 2024 11:30 PM PDT", "2024-06-29"},
      {"Sept 3 2024", "2024-09-03"},
      {"Fri Jun 28 2024 23:00:00 GMT-0200 (CEST)", "2024-06-29"},
      {"28/06/2024", "2024-06-28"},
      {"6/28/2024", "2024-06-28"},
      {"28.06.2024 09:00", "2024-06-28"},
      {"2024/06/28", "2024-06-28"},
      {"  2024-06-28  ", "2024-06-28"},
      {"2024-02-30", ""},
      {"2023-02-29", ""},
      {"31/02/2024", ""},
      {"yesterday", ""},
      {"3 days ago", ""},
      {"2024-06-28T25:00:00Z", ""},
      {"", ""},
      {"0000-01-01", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadDate(c.text), c.date);
  }
}

// ---- Base64 -----------------------------------------------------------------

TEST(Base64, StandardAndUrlAlphabetsWithBreaksAndTails) {
  struct Case {
    std::string text, bytes;
  } cases[] = {
      {"", ""},
      {"RXhhbXBsZSA8Yj5BdG9tPC9iPg==", "Example <b>Atom</b>"},
      {"RXhh\r\nbXBs ZQ", "Example"},
      {"-_-_", "\xFB\xFF\xBF"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"QQ==QUJD", "A"},  // "=" ends the data
      {"QUI", "AB"},
      {"Q", ""},
      {"AAAA", "\0\0\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace ps5x::engine
