// FORM.PARSE and FORM.SUBMIT: the form of a page as machine variables, and
// the script's chosen fields sent to the form's action address.
//
// The parser is a plain text scan: tags are found by searching for their
// names without regard to letter case, attributes by searching for their
// names inside the tag text. Nothing is decoded (entities stay as written)
// and nothing is encoded beyond spaces becoming "+" in the request: remote
// sites receive exactly what their pages and the script hold.
//
// Bad input never makes a command fail or loop: every pass of a scan drops
// at least one character of the text it scans, and an input tag cut off
// without ">" ends the scan.
#include "engine/machine_repository.h"
#include "engine/machine_thread.h"
#include "platform/text.h"

namespace ps5x::engine {

using platform::Copy;
using platform::CopyFrom;
using platform::FindText;
using platform::IntToStr;
using platform::Pos;
using platform::UpperCase;

namespace {

// s after the first occurrence of part (all of s when part is not in it,
// which cannot happen for the parts cut out of s below).
std::string After(const std::string& s, const std::string& part) {
  const size_t at = s.find(part);
  return at == std::string::npos ? s : s.substr(at + part.size());
}

}  // namespace

// The value of attribute name in tag: exactly one character after the name
// (the "=") is skipped, then a quoted value runs to its closing quote, an
// unquoted one to the first blank or ">". The name is found as plain text
// anywhere in the tag, also inside another attribute's name or value.
std::string TMachineThread::TagAttribute(std::string_view tag, std::string_view name) {
  const size_t at = Pos(UpperCase(name), UpperCase(tag));
  if (at == 0) return {};
  const std::string v = CopyFrom(tag, int64_t(at + name.size() + 1)) + " ";
  if (v[0] == '"' || v[0] == '\'') {
    const size_t close = v.find(v[0], 1);
    return close == std::string::npos ? std::string() : v.substr(1, close - 1);
  }
  const size_t blank = Pos(" ", v);
  const size_t gt = Pos(">", v);
  if (blank < gt) return Copy(v, 1, int64_t(blank) - 1);
  return Copy(v, 1, int64_t(gt) - 1);  // empty when v holds no ">"
}

bool TMachineThread::ParseForm() {
  auto& repo = *item_->Repository;
  const int32_t id = item_->Id, parent = item_->ParentId;
  const std::string src = Eval("Form.Source");
  repo.DeleteVariable(id, parent, "Form");
  SetVar("Form.Source", src);

  // The first FORM tag; without one the page's first tag stands in.
  const size_t formAt = FindText(src, "<FORM");
  const std::string fromForm = src.substr(formAt == std::string::npos ? 0 : formAt);
  const std::string formTag = Copy(fromForm, 1, int64_t(Pos(">", fromForm)));
  SetVar("Form.Action", TagAttribute(formTag, "Action"));
  SetVar("Form.Name", TagAttribute(formTag, "Name"));
  SetVar("Form.Method", TagAttribute(formTag, "Method"));

  // Every field of the page, also those outside the first form.
  std::string rest = src;
  for (int32_t i = 0;; ++i) {
    const size_t pI = FindText(rest, "<INPUT");
    const size_t pS = FindText(rest, "<SELECT");
    if (pI == std::string::npos && pS == std::string::npos) break;
    const std::string part = "Form.Part[" + IntToStr(i);

    if (pS != std::string::npos && (pI == std::string::npos || pS < pI)) {
      // A list: its block runs to "</SELECT>"; without one it is only the
      // first eight characters of its tag and gets no options.
      const std::string fromSelect = rest.substr(pS);
      const size_t end = FindText(fromSelect, "</SELECT>");
      std::string block = fromSelect.substr(0, end == std::string::npos ? 8 : end + 9);
      const std::string selTag = Copy(block, 1, int64_t(Pos(">", block)));
      rest = After(rest, block);

      SetVar(part + "].ID", IntToStr(i));
      SetVar(part + "].Name", TagAttribute(block, "Name"));
      SetVar(part + "].Type", FindText(selTag, "MULTIPLE") != std::string::npos ? "select-multiple" : "select-one");
      for (int32_t j = 0;; ++j) {
        const size_t o = FindText(block, "<OPTION");
        if (o == std::string::npos) break;
        const size_t next = block.find('<', o + 1);
        const std::string opt = block.substr(o + 1, next == std::string::npos ? std::string::npos : next - o - 1);
        const std::string optTag = Copy(opt, 1, int64_t(Pos(">", opt)));
        block = After(block, opt);
        const std::string value = TagAttribute(opt, "Value");
        if (FindText(optTag, "SELECTED") != std::string::npos) SetVar(part + "].Value", value);
        const std::string option = part + "].Option[" + IntToStr(j);
        SetVar(option + "].Value", value);
        SetVar(option + "].Caption", StripLineBreaks(CopyFrom(opt, int64_t(Pos(">", opt)) + 1)));
      }
    } else {
      // An input field. A tag cut off without ">" cannot be read or passed:
      // the scan ends there, keeping what it has found.
      const size_t gt = rest.find('>', pI);
      if (gt == std::string::npos) break;
      const std::string tag = rest.substr(pI, gt - pI + 1);
      rest = After(rest, tag);

      std::string type = TagAttribute(tag, "Type");
      if (type.empty()) type = "text";
      SetVar(part + "].ID", IntToStr(i));
      SetVar(part + "].Type", type);
      SetVar(part + "].Name", TagAttribute(tag, "Name"));
      SetVar(part + "].Value", TagAttribute(tag, "Value"));
      SetVar(part + "].MaxLength", TagAttribute(tag, "maxlength"));
      const std::string lowerType = platform::LowerCase(type);
      if ((lowerType == "radio" || lowerType == "checkbox") && FindText(tag, "CHECKED") != std::string::npos)
        SetVar(part + "].Checked", "true");
    }
  }
  return true;
}

// FORM.SUBMIT [button]: the fields of form.input, each as name=value&, to
// form.action by the form's method. A submit field goes along only when it is
// the button named by token 1 (as written); meeting one without token 1 fails
// the statement.
bool TMachineThread::SubmitForm() {
  item_->Repository->DeleteVariable(item_->Id, item_->ParentId, "http");
  SetVar("http.url", Eval("form.action"));
  std::string params;
  const int32_t n = platform::ToInteger(Eval("form.input.count"), 0);
  for (int32_t k = 0; k < n; ++k) {
    const std::string field = "form.input[" + IntToStr(k);
    const std::string name = Eval(field + "].name");
    const std::string type = Eval(field + "].type");
    const std::string value = Eval(field + "].value");
    if (type == "submit" && name != Token(1)) continue;
    params += name + "=" + value + "&";
  }
  SetVar("http.parameters", params);
  return HttpRequest(platform::LowerCase(Eval("form.method")) == "post" ? HttpKind::kPost : HttpKind::kGet);
}

}  // namespace ps5x::engine
