// FORM.PARSE and FORM.SUBMIT: the form of a page as machine variables, and
// the script's chosen fields sent to the form's action address. Nothing is
// encoded beyond spaces becoming "+" in the request: remote sites receive
// exactly what their pages and the script hold.
#include "engine/form_commands.h"

#include "engine/machine_http.h"
#include "engine/machine_repository.h"
#include "engine/machine_thread.h"
#include "engine/work_limits.h"
#include "platform/text.h"

namespace ps5x::engine {

using platform::Copy;
using platform::CopyFrom;
using platform::FindText;
using platform::IntToStr;
using platform::Pos;
using platform::UpperCase;

std::string TagAttribute(std::string_view tag, std::string_view name) {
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

void ParseFormSource(TMachineRepository& repo, int32_t id, int32_t parent) {
  auto SetVar = [&](std::string_view name, std::string_view value) { repo.SetVariable(id, parent, name, value); };
  const std::string src = repo.Evaluate(id, parent, "Form.Source");
  repo.DeleteVariable(id, parent, "Form");
  SetVar("Form.Source", src);

  // The first FORM tag; without one the page's first tag stands in.
  const size_t formAt = FindText(src, "<FORM");
  const std::string fromForm = src.substr(formAt == std::string::npos ? 0 : formAt);
  const std::string formTag = Copy(fromForm, 1, int64_t(Pos(">", fromForm)));
  SetVar("Form.Action", TagAttribute(formTag, "Action"));
  SetVar("Form.Name", TagAttribute(formTag, "Name"));
  SetVar("Form.Method", TagAttribute(formTag, "Method"));

  // Every field of the page, also those outside the first form. The scan
  // moves through the page once: rest is the page from `from` on, and the
  // next INPUT, SELECT and "</SELECT>" are searched for again only once the
  // scan has passed the ones found before.
  const std::string_view page = src;
  size_t from = 0;
  struct NextFind {
    std::string_view what;
    size_t at = 0;
    bool known = false;
    size_t In(std::string_view text, size_t start) {
      if (!known || (at != std::string::npos && at < start)) {
        at = FindText(text, what, start);
        known = true;
      }
      return at;
    }
  } nextInput{"<INPUT"}, nextSelect{"<SELECT"}, nextSelectEnd{"</SELECT>"};
  for (int32_t i = 0;; ++i) {
    PollAbortRequest();
    const size_t pI = nextInput.In(page, from);
    const size_t pS = nextSelect.In(page, from);
    if (pI == std::string::npos && pS == std::string::npos) break;
    const std::string part = "Form.Part[" + IntToStr(i);

    if (pS != std::string::npos && (pI == std::string::npos || pS < pI)) {
      // A list: its block runs to "</SELECT>"; without one it is only the
      // first eight characters of its tag and gets no options. The scan goes
      // on after the block.
      const size_t end = nextSelectEnd.In(page, pS);
      std::string_view block = page.substr(pS, end == std::string::npos ? 8 : end + 9 - pS);
      const std::string selTag = Copy(block, 1, int64_t(Pos(">", block)));
      from = pS + block.size();

      SetVar(part + "].ID", IntToStr(i));
      SetVar(part + "].Name", TagAttribute(block, "Name"));
      SetVar(part + "].Type", FindText(selTag, "MULTIPLE") != std::string::npos ? "select-multiple" : "select-one");
      for (int32_t j = 0;; ++j) {
        PollAbortRequest();
        const size_t o = FindText(block, "<OPTION");
        if (o == std::string::npos) break;
        const size_t next = block.find('<', o + 1);
        const std::string_view opt = block.substr(o + 1, next == std::string::npos ? std::string::npos : next - o - 1);
        const std::string optTag = Copy(opt, 1, int64_t(Pos(">", opt)));
        // On after the first occurrence of the option's text (which may come
        // before the option itself).
        block.remove_prefix(block.find(opt) + opt.size());
        const std::string value = TagAttribute(opt, "Value");
        if (FindText(optTag, "SELECTED") != std::string::npos) SetVar(part + "].Value", value);
        const std::string option = part + "].Option[" + IntToStr(j);
        SetVar(option + "].Value", value);
        SetVar(option + "].Caption", MachineHttp::StripLineBreaks(CopyFrom(opt, int64_t(Pos(">", opt)) + 1)));
      }
    } else {
      // An input field. A tag cut off without ">" cannot be read or passed:
      // the scan ends there, keeping what it has found.
      const size_t gt = page.find('>', pI);
      if (gt == std::string::npos) break;
      const std::string_view tag = page.substr(pI, gt - pI + 1);
      from = gt + 1;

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
}

bool TMachineThread::ParseForm() {
  ParseFormSource(*item_->Repository, item_->Id, item_->ParentId);
  return true;
}

// FORM.SUBMIT [button]: the fields of form.input, each as name=value&, to
// form.action by the form's method. A submit field goes along only when it is
// the button named by token 1 (as written); meeting one without token 1 fails
// the statement.
bool TMachineThread::SubmitForm() {
  item_->Repository->DeleteVariable(item_->Id, item_->ParentId, "http");
  item_->Repository->SetVariable(item_->Id, item_->ParentId, "http.url", Eval("form.action"));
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
  item_->Repository->SetVariable(item_->Id, item_->ParentId, "http.parameters", params);
  return Http().Request(platform::LowerCase(Eval("form.method")) == "post" ? MachineHttp::Kind::kPost
                                                                           : MachineHttp::Kind::kGet);
}

}  // namespace ps5x::engine
