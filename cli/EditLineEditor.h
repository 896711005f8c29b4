// The terminal line editor: libedit's readline interface.
#pragma once

#include "LineEditor.h"

// Holds no state itself: the completer, candidates and readline settings are process-wide, so a
// second instance would share them and its destructor would clear them.
class EditLineEditor : public LineEditor {
 public:
  EditLineEditor();
  ~EditLineEditor() override;
  EditLineEditor(const EditLineEditor &) = delete;
  EditLineEditor &operator=(const EditLineEditor &) = delete;

  ReadResult readLine(const std::string &prompt, std::string &line) override;
  void addHistory(const std::string &line) override;
  void setCompleter(Completer completer) override;
};
