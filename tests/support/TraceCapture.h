// A LogCapture that keeps every level by default, all in the one log file.
#pragma once

#include "LogCapture.h"

namespace testsupport {

class TraceCapture : public LogCapture {
 public:
  explicit TraceCapture(uint8_t level = Trace::kMaxLevel) : LogCapture(level, false) {}
  std::string text() const { return log(); }
};

}  // namespace testsupport
