// A front end of the dialog layer that answers from a script and records
// what it was shown, for the models' tests.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dialogs/dialogs.h"

namespace ps5x::test {

class ScriptedDialogs : public dialogs::Dialogs {
 public:
  std::vector<std::pair<dialogs::MessageKind, std::string>> messages;
  std::vector<std::string> questions;
  std::deque<bool> answers;  // Confirm's answers in turn; No when empty
  std::function<dialogs::FormAnswer(const dialogs::Form&)> onForm;
  int forms = 0;

  FrontEnd Kind() const override { return FrontEnd::kNone; }
  void Message(dialogs::MessageKind kind, std::string_view text) override { messages.emplace_back(kind, text); }
  bool Confirm(std::string_view text) override {
    questions.emplace_back(text);
    if (answers.empty()) return false;
    const bool a = answers.front();
    answers.pop_front();
    return a;
  }
  std::unique_ptr<dialogs::ProgressDisplay> Progress(std::string_view) override { return nullptr; }
  dialogs::FormAnswer ShowForm(const dialogs::Form& form) override {
    ++forms;
    if (onForm) return onForm(form);
    dialogs::FormAnswer a;
    a.fields = form.fields;
    a.button = std::string(dialogs::FormAnswer::kCancel);
    return a;
  }
  std::optional<std::string> ChooseFile(std::string_view) override { return std::nullopt; }
  void ShowText(std::string_view, std::string_view) override {}
};

}  // namespace ps5x::test
