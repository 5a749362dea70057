#include "platform/zenity_forms.h"

#include <cstdint>

#include "platform/text.h"

namespace ps5x::platform {

namespace {

// Unicode code points of the Windows-1252 bytes 0x80..0x9F (0: unassigned).
constexpr uint16_t kHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char ToCp1252(uint32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (int i = 0; i < 32; ++i)
    if (kHighControls[i] != 0 && kHighControls[i] == cp) return static_cast<char>(0x80 + i);
  return '?';
}

std::string RowValue(const FormField& f) {
  if (!f.enabled) return "(not available)";
  switch (f.kind) {
    case FormField::Kind::kCheck: return f.checked ? "Yes" : "No";
    case FormField::Kind::kRadio: return f.checked ? "Selected" : "";
    case FormField::Kind::kText: return f.text;
    case FormField::Kind::kPassword: return std::string(f.text.size(), '*');
    case FormField::Kind::kNote: break;
  }
  return "";
}

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ToUtf8(std::string_view cp1252) {
  std::string out;
  out.reserve(cp1252.size());
  for (unsigned char c : cp1252) {
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0xA0) AppendUtf8(out, kHighControls[c - 0x80] ? kHighControls[c - 0x80] : '?');
    else AppendUtf8(out, c);
  }
  return out;
}

std::string FromUtf8(std::string_view utf8) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    int extra;
    uint32_t cp;
    if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else { out += '?'; ++i; continue; }
    if (i + static_cast<size_t>(extra) >= utf8.size()) {
      out += '?';
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]);
      if ((d & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) { out += '?'; ++i; continue; }
    out += ToCp1252(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

std::vector<std::string> ZenityFormArgs(const Form& form) {
  std::vector<std::string> a = {"--list", "--title=" + ToUtf8(form.caption), "--width=640", "--height=520",
                                "--column=#", "--column=Setting", "--column=Value", "--hide-column=1",
                                "--print-column=1", "--ok-label=" + std::string(kZenityChangeLabel)};
  std::string text;
  for (const std::string& l : form.intro) text += (text.empty() ? "" : "\n") + l;
  // zenity reads markup in --text; the product's texts are plain.
  text = ReplaceAll(ReplaceAll(ReplaceAll(text, "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
  a.push_back("--text=" + ToUtf8(ReplaceAll(text, "\r\n", "\n")));
  if (form.hasCancel) {
    a.push_back("--cancel-label=Cancel");
    a.push_back("--extra-button=OK");
  } else {
    a.push_back("--cancel-label=OK");
  }
  for (const FormButton& b : form.buttons)
    if (b.enabled) a.push_back("--extra-button=" + ToUtf8(ReplaceAll(b.caption, "&", "")));
  for (size_t i = 0; i < form.fields.size(); ++i) {
    const FormField& f = form.fields[i];
    if (f.kind == FormField::Kind::kNote) continue;
    a.push_back(IntToStr(static_cast<int64_t>(i + 1)));
    a.push_back(ToUtf8(f.caption));
    a.push_back(ToUtf8(RowValue(f)));
  }
  return a;
}

ZenityFormResult ParseZenityFormAnswer(const Form& form, int exitStatus, std::string_view output) {
  ZenityFormResult r;
  const std::string text = FromUtf8(TrimLineEnd(output));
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

}  // namespace ps5x::platform
