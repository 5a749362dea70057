// FORM.PARSE's reading of an HTML form, on its own: the machine's command
// runs it on the value of Form.Source (FORM.SUBMIT, which makes a request,
// lives with the machine's thread).
//
// The parser is a plain text scan: tags are found by searching for their
// names without regard to letter case, attributes by searching for their
// names inside the tag text. Nothing is decoded (entities stay as written).
// Bad input never makes it fail or loop: every pass of a scan drops at least
// one character of the text it scans, and an input tag cut off without ">"
// ends the scan. Runs on the calling thread; the repository does the locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ps5x::engine {

class TMachineRepository;

// The value of attribute name in tag: exactly one character after the name
// (the "=") is skipped, then a quoted value runs to its closing quote, an
// unquoted one to the first blank or ">". The name is found as plain text
// anywhere in the tag, also inside another attribute's name or value.
std::string TagAttribute(std::string_view tag, std::string_view name);

// Replaces the machine's Form sub-tree by the description of the form in
// Form.Source: Form.Action, Form.Name, Form.Method of the first FORM tag (or
// of the page's first tag), and Form.Part[i] for every INPUT and SELECT of
// the page, in order, with its options.
void ParseFormSource(TMachineRepository& repo, int32_t machineId, int32_t parentId);

}  // namespace ps5x::engine
