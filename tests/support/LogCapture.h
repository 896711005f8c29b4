// Installs a process-wide logger writing to a private file for the life of
// the object, so a test can read the lines the code under test wrote.
#pragma once

#include <memory>
#include <string>

#include "TempDir.h"
#include "Trace.h"

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(int level = Trace::kVerbose);
  ~LogCapture();  // removes the logger again
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::string text() const;
  // Lines that contain the fragment.
  int count(const std::string &fragment) const;

 private:
  TempDir dir;
  std::unique_ptr<Trace> trace;
};

}  // namespace testsupport
