// What the prompt loop and -C need from the command set.
#pragma once

#include <string>
#include <vector>

class CommandHook {
 public:
  static constexpr int kSuccess = 0;
  static constexpr int kFailed = -1;
  static constexpr int kNoCommand = -2;

  virtual ~CommandHook() = default;
  // Runs one command line (it may be changed in place): kSuccess, kFailed, or
  // kNoCommand for a line that is no command.
  virtual int run(std::string &line) = 0;
  // Whole-line completion candidates for the typed text.
  virtual void complete(const std::string &typed, std::vector<std::string> &out) = 0;
  // False for a line that must not be written to the history (a password).
  virtual bool keepInHistory(const std::string &line) const = 0;
};
