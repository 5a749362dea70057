// Reading one attribute from the attribute text of an HTML or XML tag, as
// browsers read it: names compared without regard to ASCII case, values in
// double or single quotes or unquoted (up to a blank or ">"), blanks allowed
// around "=", an attribute without "=" having the empty value. References in
// the value are left as they are. Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace ps5x::platform {

// attrs: the text of a tag after its name (its closing ">" may be there or
// not). The value of the first attribute named name, a view into attrs;
// nullopt when there is none.
std::optional<std::string_view> TagAttributeValue(std::string_view attrs, std::string_view name);

}  // namespace ps5x::platform
