// Reads the operator's lines; the terminal implementation uses libedit, the
// tests a scripted one.
#pragma once

#include <functional>
#include <string>
#include <vector>

class LineEditor {
 public:
  enum class ReadResult { Line, Interrupted, EndOfInput };
  // Adds whole-line candidates for the typed text.
  using Completer = std::function<void(const std::string &typed, std::vector<std::string> &out)>;

  virtual ~LineEditor() = default;
  // Interrupted: Ctrl-C dropped the line being typed; the caller asks again.
  virtual ReadResult readLine(const std::string &prompt, std::string &line) = 0;
  virtual void addHistory(const std::string &line) = 0;
  virtual void setCompleter(Completer completer) = 0;
};
