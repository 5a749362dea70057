#include "platform/text_encoding.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/charset.h"
#include "platform/tag_attributes.h"

namespace ps5x::platform {
namespace {

using namespace std::string_literals;

// UTF-8 written in the test as the product holds it: "Łódź" is
// "&#321;\xF3d&#378;".
const std::string kLodzProduct =
    "&#321;\xF3"
    "d&#378;";
const std::string kLodzUtf8 =
    "\xC5\x81\xC3\xB3"
    "d\xC5\xBA";

TEST(ProductText, CharactersAreTheirByteOrAReference) {
  struct Case {
    char32_t cp;
    std::string text;
  } cases[] = {
      {'A', "A"},
      {0xE9, "\xE9"},          // é: a byte of the code page
      {0x20AC, "\x80"},        // €: 0x80 in Windows-1252
      {0x81, "\x81"},          // an undefined byte keeps its C1 control
      {0x0142, "&#322;"},      // ł: beyond the code page
      {0x1F600, "&#128512;"},  // beyond the BMP
      {0xD800, "&#65533;"},    // a surrogate is no character
      {0x110000, "&#65533;"},
      {0, std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    AppendProductCharacter(out, c.cp);
    EXPECT_EQ(out, c.text);
    if (c.cp <= 0x10FFFF && (c.cp < 0xD800 || c.cp > 0xDFFF)) {
      char32_t back = 0;
      EXPECT_EQ(ReadProductCharacter(out, 0, back), out.size());
      EXPECT_EQ(back, c.cp);
    }
  }
}

TEST(ProductText, OnlyReferencesToCharactersBeyondTheCodePageAreCharacters) {
  struct Case {
    std::string text;
    size_t length;
    char32_t cp;
  } cases[] = {
      {"&#322;x", 6, 0x142}, {"&#x142;", 7, 0x142},
      {"&#X142;", 7, 0x142}, {"&#38;", 1, '&'},     // "&" is in the code page: the text stays text
      {"&#233;", 1, '&'},                           // so is é
      {"&#8364;", 1, '&'},                          // and € (0x80)
      {"&#322", 1, '&'},                            // no ";"
      {"&#;", 1, '&'},       {"&#55296;", 1, '&'},  // a surrogate
      {"&#0;", 1, '&'},      {"&amp;", 1, '&'},
      {"&", 1, '&'},         {"\x80", 1, 0x20AC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char32_t cp = 0;
    EXPECT_EQ(ReadProductCharacter(c.text, 0, cp), c.length);
    EXPECT_EQ(cp, c.cp);
  }
}

TEST(TextEncodingLabel, WebLabelsNameTheEncodingsBrowsersUseForThem) {
  struct Case {
    std::string label, name;
  } cases[] = {
      {"utf-8", "utf-8"},
      {" UTF8 ", "utf-8"},
      {"\"utf-8\"", "utf-8"},
      {"iso-8859-1", "windows-1252"},
      {"US-ASCII", "windows-1252"},
      {"latin1", "windows-1252"},
      {"iso-8859-2", "iso-8859-2"},
      {"latin2", "iso-8859-2"},
      {"ISO_8859-2", "iso-8859-2"},
      {"euc-kr", "euc-kr"},
      {"ks_c_5601-1987", "euc-kr"},
      {"gb2312", "gbk"},
      {"Shift_JIS", "shift_jis"},
      {"x-sjis", "shift_jis"},
      {"utf-16", "utf-16le"},
      {"utf-16be", "utf-16be"},
      {"iso-8859-9", "windows-1254"},
      {"tis-620", "windows-874"},
      {"koi8-r", "koi8-r"},
      {"cp850", "cp850"},  // only iconv knows it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto e = TextEncoding::ForLabel(c.label);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Name(), c.name);
  }
  for (const char* unknown : {"", "x-no-such-thing", "utf-8; rm -rf", "../../etc/passwd", "UNKNOWN"})
    EXPECT_FALSE(TextEncoding::ForLabel(unknown)) << unknown;
  const auto listed = TextEncoding::ForLabelList("UNKNOWN, iso-8859-2 utf-8");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Name(), "iso-8859-2");
  EXPECT_FALSE(TextEncoding::ForLabelList("nothing known,"));
}

TEST(TextEncodingDecode, EveryEncodingGivesProductText) {
  struct Case {
    std::string label, bytes, text;
  } cases[] = {
      {"utf-8", kLodzUtf8, kLodzProduct},
      {"utf-8",
       "\xEF\xBB\xBF"
       "abc",
       "abc"},  // the mark goes
      {"utf-8",
       "a\xEF\xBB\xBF"
       "b",
       "a&#65279;b"},  // not at the start it is a character
      {"utf-8",
       "a\xFF"
       "b\xC3",
       "a&#65533;b&#65533;"},                                 // no UTF-8
      {"utf-8", "\xED\xA0\x80", "&#65533;&#65533;&#65533;"},  // a surrogate
      {"utf-8", "\xF0\x9F\x98\x80", "&#128512;"},
      {"windows-1252", "caf\xE9 \x80 &#322;", "caf\xE9 \x80 &#322;"},  // the product's own bytes
      {"utf-16le",
       "\xFF\xFE"
       "A\0\x41\x01"s,
       "A&#321;"},
      {"utf-16be", "\0A\x01\x41"s, "A&#321;"},
      {"utf-16le", "=\xD8\0\xDE"s, "&#128512;"},  // a surrogate pair
      {"utf-16le",
       "=\xD8"
       "A\0"s,
       "&#65533;A"},                       // a lone surrogate
      {"utf-16le", "A\0B"s, "A&#65533;"},  // an odd last byte
      {"iso-8859-2",
       "\xA3\xF3"
       "d\xBC",
       kLodzProduct},
      {"euc-kr", "\xC7\xD1\xB1\xB9", "&#54620;&#44397;"},
      {"euc-kr", "\xC7", "&#65533;"},  // cut short
      {"shift_jis", "\x8B\x81\x90\x6C", "&#27714;&#20154;"},
      {"iso-2022-jp", "\x1B$B5a?M\x1B(B!", "&#27714;&#20154;!"},  // stateful
      {"koi8-r", "\xF7", "&#1042;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + ": " + c.text);
    const auto e = TextEncoding::ForLabel(c.label);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Decode(c.bytes), c.text);
    std::string inPlace = c.bytes;
    e->DecodeInPlace(inPlace);
    EXPECT_EQ(inPlace, c.text);
  }
}

TEST(TextEncodingEncode, ProductTextGoesOutInTheSitesCharset) {
  struct Case {
    std::string label, text, bytes;
  } cases[] = {
      {"utf-8", "Z\xFCrich", "Z\xC3\xBCrich"},
      {"utf-8", kLodzProduct, kLodzUtf8},
      {"utf-8", "&#38; &amp;", "&#38; &amp;"},  // text that only looks like a reference
      {"iso-8859-2", kLodzProduct,
       "\xA3\xF3"
       "d\xBC"},
      {"iso-8859-2", "\x80", "&#8364;"},             // € is not in Latin-2
      {"windows-1252", kLodzProduct, kLodzProduct},  // what a browser sends for a 1252 page
      {"euc-kr", "&#54620; \xE9", "\xC7\xD1 &#233;"},
      {"iso-2022-jp", "&#27714;&#20154; &#54620;", "\x1B$B5a?M\x1B(B &#54620;"},
      {"utf-16le", kLodzProduct, kLodzUtf8},  // forms of UTF-16 pages go as UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + ": " + c.text);
    const auto e = TextEncoding::ForLabel(c.label);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Encode(c.text), c.bytes);
  }
}

TEST(TextEncodingDetect, HeaderMarkDeclarationBytesInThatOrder) {
  struct Case {
    std::string what, contentType, body, name;
  } cases[] = {
      {"header", "text/html; charset=ISO-8859-2", "<p>x</p>", "iso-8859-2"},
      {"header, quoted", "text/xml;charset=\"euc-kr\"", "<a/>", "euc-kr"},
      {"header before declaration", "text/xml; charset=iso-8859-2", "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
       "iso-8859-2"},
      {"mark before header", "text/xml; charset=iso-8859-2", "\xEF\xBB\xBF<a/>", "utf-8"},
      {"UTF-16 mark", "", "\xFF\xFE<\0a\0/\0>\0"s, "utf-16le"},
      {"UTF-16BE mark", "", "\xFE\xFF\0<\0a"s, "utf-16be"},
      {"UTF-32 mark", "", "\xFF\xFE\0\0<\0\0\0"s, "utf-32le"},
      {"UTF-16 header, bytes say big-endian", "text/xml; charset=utf-16", "\0<\0r\0s\0s"s, "utf-16be"},
      {"UTF-16 header, no telling", "text/xml; charset=utf-16", "xx", "utf-16le"},
      {"UTF-16LE without mark", "application/xml", "<\0?\0x\0m\0l\0"s, "utf-16le"},
      {"UTF-16BE without mark", "", "\0<\0?\0x"s, "utf-16be"},
      {"UTF-32BE without mark", "", "\0\0\0<\0\0\0?"s, "utf-32be"},
      {"XML declaration", "application/xml", "<?xml version='1.0' encoding='Shift_JIS'?><a/>", "shift_jis"},
      {"XML declaration after blanks", "", "\r\n <?xml version=\"1.0\" encoding = \"koi8-r\" ?>", "koi8-r"},
      {"meta charset", "text/html", "<!doctype html><html><head><meta charset=\"euc-kr\">", "euc-kr"},
      {"meta charset unquoted", "text/html", "<META CHARSET=iso-8859-2>", "iso-8859-2"},
      {"meta http-equiv", "text/html",
       "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">", "windows-1251"},
      {"meta in a comment does not count", "text/html",
       "<!-- <meta charset=\"euc-kr\"> --><meta charset=\"iso-8859-2\">", "iso-8859-2"},
      {"meta beyond 1024 bytes does not count", "text/html",
       "<p>" + std::string(1100, 'x') + "<meta charset=\"euc-kr\">\xC7\xD1", "windows-1252"},
      {"declared UTF-16 in ASCII bytes is UTF-8", "", "<?xml version=\"1.0\" encoding=\"utf-16\"?><a>\xC3\xA9</a>",
       "utf-8"},
      {"unknown label passes to the next step", "text/xml; charset=bogus", "<a>\xC3\xA9</a>", "utf-8"},
      {"valid UTF-8", "text/plain", "caf\xC3\xA9", "utf-8"},
      {"ASCII", "", "plain", "utf-8"},
      {"else Windows-1252", "text/plain", "caf\xE9", "windows-1252"},
      {"declared UTF-8 on Windows-1252 bytes", "text/html; charset=utf-8", "caf\xE9 \x93quoted\x94", "windows-1252"},
      {"declared UTF-8 with one stray byte", "text/html; charset=utf-8", "caf\xC3\xA9 \xE9", "utf-8"},
      {"Latin-1 header on UTF-8 bytes", "text/xml; charset=iso-8859-1", "caf\xC3\xA9", "utf-8"},
      {"Latin-1 header on Latin-1 bytes", "text/xml; charset=iso-8859-1", "caf\xE9", "windows-1252"},
      {"EBCDIC", "",
       "\x4C\x6F\xA7\x94\x93@\xA5\x85\x99\xA2\x89\x96\x95~\x7F\xF1K\xF0\x7F@\x85\x95\x83\x96\x84\x89\x95\x87~"
       "\x7F\x83\x97\xF5\xF0\xF0\x7Fo\x6E",
       "cp500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DetectBodyEncoding(c.contentType, c.body).Name(), c.name);
  }
}

TEST(TextEncodingDetect, WhatIsText) {
  struct Case {
    std::string contentType, body;
    bool text;
  } cases[] = {
      {"", "anything", true},
      {"text/html; charset=utf-8", "", true},
      {"application/rss+xml", "", true},
      {"application/atom+xml;charset=UTF-8", "", true},
      {"application/json", "", true},
      {"application/javascript", "", true},
      {"APPLICATION/XHTML+XML", "", true},
      {"application/octet-stream", "<rss>", true},
      {"application/octet-stream", "PK\x03\x04\0\0"s, false},
      {"application/octet-stream", "\xFF\xFE<\0"s, true},
      {"image/png", "\x89PNG", false},
      {"application/zip", "PK", false},
      {"application/pdf", "%PDF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    EXPECT_EQ(IsTextBody(c.contentType, c.body), c.text);
  }
  EXPECT_EQ(ContentTypeCharset("text/html; Charset = \"UTF-8\" ; x=1"), "UTF-8");
  EXPECT_EQ(ContentTypeCharset("text/html"), "");
  EXPECT_EQ(ContentTypeCharset("text/html; name=\"charset=x\""), "");
}

TEST(TagAttributes, ValuesAsBrowsersReadThem) {
  struct Case {
    std::string attrs, name;
    std::optional<std::string> value;
  } cases[] = {
      {" href=\"a b\" rel=alternate", "href", "a b"},
      {" href=\"a b\" rel=alternate", "REL", "alternate"},
      {" href='x' type = 'text/html' />", "type", "text/html"},
      {" checked name=q", "checked", ""},
      {" title=\"a > b\" href=y>", "href", "y"},
      {" xml:base=\"http://x/\" ", "xml:base", "http://x/"},
      {" data-href=\"no\" href=\"yes\"", "href", "yes"},
      {" href=\"cut off", "href", "cut off"},
      {" = x href=1", "href", "1"},
      {" a=1", "href", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    const auto v = TagAttributeValue(c.attrs, c.name);
    ASSERT_EQ(v.has_value(), c.value.has_value());
    if (v) {
      EXPECT_EQ(*v, *c.value);
    }
  }
}

}  // namespace
}  // namespace ps5x::platform
