// Reading XML and HTML as the web writes them, for the built-in functions
// that the feed and form adapters use (XMLNAME(, XMLATTR(, XMLCHILD(,
// XMLFIND(, XMLITEMS(, XMLINNER(, XMLTEXT(, HTMLTEXT(, HTMLESCAPE().
//
// Texts are product texts (Windows-1252 bytes, "&#N;" for a character the
// code page cannot hold; see platform/charset.h): decoding a reference gives
// its character in that form, so "&#322;" and "&#x142;" both become
// "&#322;", and "&amp;" becomes "&".
//
// The XML reading is a lenient scan, not a validating parser: a document that
// is not well-formed is read as far as it goes, never rejected. What it knows:
//   - element tags "<name ...>", "</name>", "<name .../>"; a ">" inside a
//     quoted attribute value does not end a tag; "<" not followed by a name
//     character or "/" is text;
//   - comments, CDATA sections, processing instructions and declarations
//     (with a DOCTYPE's internal subset) are passed over whole;
//   - an element runs to the end tag of the same name at the same depth of
//     that name, names compared without regard to ASCII case; an element
//     whose end tag never comes is its start tag alone.
// Names are matched by patterns, a list separated by blanks; each is
//   "name"         the local name, without prefix or with the prefix of the
//                  element searched in (its own namespace, as <rss:title> in
//                  an <rss:item>);
//   "prefix:name"  exactly that qualified name (dc:title, media:title);
//   "*:name"       the local name with any prefix or none.
// Where several patterns are given, the first pattern with a match wins; the
// order of the document decides among the matches of one pattern.
//
// Every function is linear in the text it is given (reading it at most three
// times over, XMLITEMS( included), keeps its state per call and never fails:
// input it cannot read gives the empty text. What a call keeps besides its
// answer is the nesting it is in and the start tags left open, never a record
// of every tag. Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ps5x::engine::markup {

// The qualified name of the document element of text: its first element,
// when nothing but blanks, the XML declaration, processing instructions,
// comments and a DOCTYPE stand before it; "" otherwise (no element, or text
// such as JSON that merely holds a tag somewhere).
std::string ElementName(std::string_view text);

// The value of an attribute of the first element's start tag (name matched
// without regard to ASCII case; quoted or not), references decoded; "" when
// the element or the attribute is missing. With patterns (each "name" taken
// as "*:name"): of the first start tag anywhere in text that matches them,
// found without reading further (the channel of a long feed).
std::string Attribute(std::string_view text, std::string_view name, std::string_view patterns = {});

// The whole (start tag to end tag) of the n-th (from 0) child element of the
// first element of text that matches patterns; "" when there is none.
std::string Child(std::string_view text, std::string_view patterns, size_t n);
// The same among all elements inside the first element, at any depth.
std::string Descendant(std::string_view text, std::string_view patterns, size_t n);

// Every element of text matching patterns (with "name" taken as "*:name"),
// in document order, each whole; elements inside a found one are not looked
// at (entries do not nest). Each is handed to add, which may take it over
// and answers whether to go on.
void ForEachElement(std::string_view text, std::string_view patterns, const std::function<bool(std::string&&)>& add);

// The content of the first element of text as it stands (markup and
// references untouched); "" when it has none.
std::string InnerXml(std::string_view text);

// The content of the first element of text as text: CDATA sections
// unwrapped, comments and processing instructions dropped, references
// decoded once (the XML ones, numeric ones, and HTML's named ones, which
// feeds use without declaring them). Tags of child elements stay as they
// are written, so that markup in a title can still be read as HTML. When
// text does not begin with an element (blanks aside), text itself is read as
// the content.
std::string XmlText(std::string_view text);

// What a browser shows of an HTML fragment, as one line: tags removed (a
// tag that makes a break, like <br> or </p>, leaves a blank), comments and
// the content of script and style elements dropped, CDATA sections taken as
// text, character references decoded (named ones also without their ";"
// where browsers decode them so), runs of blanks, tabs and line breaks
// folded to one blank and trimmed at both ends.
std::string HtmlText(std::string_view html);

// Product text written for an HTML page: "&", "<", ">" and the double quote
// as references; a reference that is the product's spelling of a character
// (see platform/charset.h) stays as it is.
std::string HtmlEscape(std::string_view text);

}  // namespace ps5x::engine::markup
