// Installs a logger writing to a private file for the life of the object, so
// a test can look for the lines the code under test logs.
#pragma once

#include <memory>
#include <string>

#include "TempDir.h"
#include "Trace.h"

namespace testsupport {

class TraceCapture {
 public:
  explicit TraceCapture(uint8_t level = Trace::kMaxLevel);
  ~TraceCapture();
  TraceCapture(const TraceCapture &) = delete;
  TraceCapture &operator=(const TraceCapture &) = delete;

  std::string text() const;
  bool contains(const std::string &part) const { return text().find(part) != std::string::npos; }
  // Forgets what was logged so far.
  void clear();

 private:
  TempDir dir;
  std::string path;
  std::unique_ptr<Trace> trace;
};

}  // namespace testsupport
