// Links as pages and feeds write them, made absolute (URLJOIN().
//
// ResolveUrl follows RFC 3986 (section 5.2: reference resolution with the
// removal of "." and ".." segments), with what browsers forgive: blanks and
// control characters around the reference are dropped, tabs and line breaks
// inside it too, and "\" separates like "/" in http and https addresses.
// The result is written the way a browser sends it: blanks, control
// characters, the double quote, "<", ">", "`" and every character beyond
// ASCII become %XX of their UTF-8 bytes (a character the product holds as
// "&#N;" included, see platform/charset.h); existing %XX stay as they are.
// So the result is printable ASCII without blanks, quotes or angle brackets.
// A reference with a scheme of its own (mailto:, javascript:, another site's
// http:) is only cleaned and written that way; a base that is no absolute
// address resolves nothing (the reference is returned, written that way).
// An empty reference gives the base without its fragment.
//
// Pure; any thread; linear in the lengths.
#pragma once

#include <string>
#include <string_view>

namespace ps5x::engine {

std::string ResolveUrl(std::string_view base, std::string_view reference);

}  // namespace ps5x::engine
