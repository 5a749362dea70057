// Encodings of texts from the web, and their conversion into the product's
// texts and back.
//
// A page or feed arrives as bytes in some encoding; the product's texts are
// Windows-1252 bytes in which a character the code page cannot hold is the
// reference "&#N;" (see charset.h). TextEncoding turns the one into the other
// (Decode) and back (Encode: search words sent to a site in its charset).
// UTF-8, UTF-16 and Windows-1252 are done here; every other encoding by the C
// library's iconv, which is asked for a converter per call.
//
// DetectBodyEncoding decides what encoding a body is in, in this order:
//   1. a byte order mark (UTF-8, UTF-16 or UTF-32; it wins over everything
//      else, as in browsers and XML processors: a body cannot start with a
//      mark of another encoding than its own);
//   2. the charset parameter of the Content-Type (a UTF-16 label without a
//      mark: the byte order of the first characters);
//   3. UTF-16 or UTF-32 without a mark, seen in the first characters (an XML
//      document starts with "<" or blanks), and EBCDIC ("<?xm" in it, with
//      the page its declaration names);
//   4. the XML declaration's encoding, or an HTML <meta charset> or
//      <meta http-equiv="Content-Type" content="...; charset=...">, within
//      the first 1 024 bytes (a UTF-16 or UTF-32 label read there, in bytes
//      that are not UTF-16, counts as UTF-8);
//   5. UTF-8 when the bytes are valid UTF-8;
//   6. Windows-1252.
// A label names an encoding as the web's labels do ("latin1", "ascii" and
// "iso-8859-1" are Windows-1252, "euc-kr" is Windows-949, "shift_jis" is
// Windows-31J, "gb2312" is GBK, "utf-16" is UTF-16LE...); a label that is no
// encoding known here or to iconv is passed over as if it were not given.
// Two declarations are known to be wrong often enough to be checked against
// the bytes: a body said to be UTF-8 that is no UTF-8 and holds not one valid
// multi-byte sequence is Windows-1252, and a body said to be in Windows-1252
// (or Latin-1, ASCII) that is valid UTF-8 with multi-byte sequences is UTF-8.
//
// Pure functions and values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ps5x::platform {

class TextEncoding {
 public:
  static TextEncoding Utf8();
  static TextEncoding Windows1252();
  // The encoding a label names (ASCII case, blanks and quotes around it
  // ignored); nullopt when it names none.
  static std::optional<TextEncoding> ForLabel(std::string_view label);
  // As ForLabel for a list of labels separated by blanks or commas (a form's
  // accept-charset): the first one that names an encoding.
  static std::optional<TextEncoding> ForLabelList(std::string_view labels);

  // The encoding's name in lower case, as scripts see it: "utf-8",
  // "windows-1252", "iso-8859-2", "euc-kr", "utf-16le" ...
  const std::string& Name() const { return name_; }

  // Bytes in this encoding as product text; a byte order mark of this
  // encoding at the start is dropped, and bytes that are no character of it
  // become the replacement character.
  std::string Decode(std::string_view bytes) const;
  // Decode in place, for large bodies: nothing is copied when the bytes are
  // already product text (Windows-1252, or UTF-8 that is all ASCII).
  void DecodeInPlace(std::string& bytes) const;
  // Product text as bytes in this encoding; a character the encoding cannot
  // hold becomes "&#N;" in it, as browsers send it. UTF-16 and UTF-32 give
  // UTF-8 here (browsers send forms of such pages in UTF-8).
  std::string Encode(std::string_view text) const;

  bool operator==(const TextEncoding& other) const { return name_ == other.name_; }

 private:
  enum class Kind { kUtf8, kWindows1252, kUtf16LE, kUtf16BE, kConverted };
  TextEncoding(Kind kind, std::string name, std::string converter)
      : kind_(kind), name_(std::move(name)), converter_(std::move(converter)) {}

  Kind kind_;
  std::string name_;
  std::string converter_;  // iconv's name of the encoding (kConverted)
};

// Whether a body with this Content-Type value is text: no type at all, text/*,
// the XML, JSON, JavaScript, HTML, RSS and Atom types, and an
// application/octet-stream whose first 1 024 bytes hold no NUL (or that
// starts with a byte order mark). Pictures, archives and the like are not.
bool IsTextBody(std::string_view contentType, std::string_view body);

// The charset parameter of a Content-Type value, unquoted ("" when none).
std::string ContentTypeCharset(std::string_view contentType);

// The encoding of a text body (see the top of this file).
TextEncoding DetectBodyEncoding(std::string_view contentType, std::string_view body);

}  // namespace ps5x::platform
