// Installs a process-wide logger that writes to files of a private folder for
// the life of the object, so that a test can read what the code logged.
#pragma once

#include <memory>
#include <string>

#include "TempDir.h"
#include "Trace.h"

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(int level = Trace::kNormal);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::string log() const;       // the log file so far
  std::string statsLog() const;  // the statistics log file so far
  bool contains(const std::string &text) const { return log().find(text) != std::string::npos; }

 private:
  TempDir dir{"tarvex-log"};
  std::unique_ptr<Trace> trace;
};

}  // namespace testsupport
