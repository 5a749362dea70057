#include "dialogs/zenity_forms.h"

#include "platform/charset.h"
#include "platform/text.h"

namespace ps5x::dialogs {

using platform::Cp1252ToUtf8;
using platform::IntToStr;
using platform::IsDigit;
using platform::ReplaceAll;
using platform::ToInteger;
using platform::Utf8ToCp1252;

namespace {

std::string RowValue(const FormField& f) {
  if (!f.enabled) return "(not available)";
  switch (f.kind) {
    case FormField::Kind::kCheck: return f.checked ? "Yes" : "No";
    case FormField::Kind::kRadio: return f.checked ? "Selected" : "";
    case FormField::Kind::kText: return f.text;
    case FormField::Kind::kPassword: return f.text.empty() ? "" : "********";  // not even its length
    case FormField::Kind::kNote: break;
  }
  return "";
}

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> ZenityFormArgs(const Form& form) {
  std::vector<std::string> a = {"--list",           "--title=" + Cp1252ToUtf8(form.caption),
                                "--width=640",      "--height=520",
                                "--column=#",       "--column=Setting",
                                "--column=Value",   "--hide-column=1",
                                "--print-column=1", "--ok-label=" + std::string(kZenityChangeLabel)};
  std::string text;
  for (const std::string& l : form.intro) text += (text.empty() ? "" : "\n") + l;
  // zenity reads markup in --text; the product's texts are plain.
  text = ReplaceAll(ReplaceAll(ReplaceAll(text, "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
  a.push_back("--text=" + Cp1252ToUtf8(ReplaceAll(text, "\r\n", "\n")));
  if (form.hasCancel) {
    a.push_back("--cancel-label=Cancel");
    a.push_back("--extra-button=OK");
  } else {
    a.push_back("--cancel-label=OK");
  }
  for (const FormButton& b : form.buttons)
    if (b.enabled) a.push_back("--extra-button=" + Cp1252ToUtf8(ReplaceAll(b.caption, "&", "")));
  for (size_t i = 0; i < form.fields.size(); ++i) {
    const FormField& f = form.fields[i];
    if (f.kind == FormField::Kind::kNote) continue;
    a.push_back(IntToStr(static_cast<int64_t>(i + 1)));
    a.push_back(Cp1252ToUtf8(f.caption));
    a.push_back(Cp1252ToUtf8(RowValue(f)));
  }
  return a;
}

ZenityFormResult ParseZenityFormAnswer(const Form& form, int exitStatus, std::string_view output) {
  ZenityFormResult r;
  const std::string text = Utf8ToCp1252(TrimLineEnd(output));
  if (exitStatus == 0) {
    // The selected row's hidden number; zenity separates several with "|".
    const std::string first = text.substr(0, text.find('|'));
    const int32_t n = ToInteger(first, 0);
    if (n >= 1 && static_cast<size_t>(n) <= form.fields.size()) {
      const FormField& f = form.fields[static_cast<size_t>(n) - 1];
      if (f.enabled && f.kind != FormField::Kind::kNote && IsDigit(first.empty() ? 'x' : first[0])) {
        r.kind = ZenityFormResult::Kind::kRow;
        r.fieldIndex = static_cast<size_t>(n) - 1;
      }
    }
    return r;
  }
  if (exitStatus == 1) {
    r.kind = ZenityFormResult::Kind::kButton;
    if (text.empty()) {
      r.button = std::string(form.hasCancel ? FormAnswer::kCancel : FormAnswer::kOk);
      return r;
    }
    if (form.hasCancel && text == "OK") {
      r.button = std::string(FormAnswer::kOk);
      return r;
    }
    for (const FormButton& b : form.buttons) {
      if (b.enabled && ReplaceAll(b.caption, "&", "") == text) {
        r.button = b.id;
        return r;
      }
    }
    r.kind = ZenityFormResult::Kind::kNothing;
    return r;
  }
  // Killed, timed out or failed to start: the window is gone, as if closed.
  r.kind = ZenityFormResult::Kind::kButton;
  r.button = std::string(form.hasCancel ? FormAnswer::kCancel : FormAnswer::kOk);
  return r;
}

}  // namespace ps5x::dialogs
