#include "platform/tag_attributes.h"

#include "platform/text.h"

namespace ps5x::platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

}  // namespace

std::optional<std::string_view> TagAttributeValue(std::string_view attrs, std::string_view name) {
  size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (IsBlank(attrs[i]) || attrs[i] == '/')) ++i;
    if (i < attrs.size() && attrs[i] == '>') break;
    const size_t nameStart = i;
    while (i < attrs.size() && !IsBlank(attrs[i]) && attrs[i] != '=' && attrs[i] != '/' && attrs[i] != '>') ++i;
    const std::string_view attrName = attrs.substr(nameStart, i - nameStart);
    size_t after = i;
    while (after < attrs.size() && IsBlank(attrs[after])) ++after;
    std::string_view value = attrs.substr(i, 0);  // without "=": empty, at the name's end
    if (after < attrs.size() && attrs[after] == '=') {
      i = after + 1;
      while (i < attrs.size() && IsBlank(attrs[i])) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        const char quote = attrs[i++];
        const size_t end = attrs.find(quote, i);
        value = attrs.substr(i, (end == std::string_view::npos ? attrs.size() : end) - i);
        i = end == std::string_view::npos ? attrs.size() : end + 1;
      } else {
        const size_t start = i;
        while (i < attrs.size() && !IsBlank(attrs[i]) && attrs[i] != '>') ++i;
        value = attrs.substr(start, i - start);
      }
    }
    if (!attrName.empty() && SameText(attrName, name)) return value;
    if (i == nameStart) ++i;  // a character that starts no name ("=" alone): on
  }
  return std::nullopt;
}

}  // namespace ps5x::platform
