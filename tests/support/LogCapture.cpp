#include "LogCapture.h"

#include <sstream>

namespace testsupport {

LogCapture::LogCapture(int level) : dir("tarvex-log") {
  trace = std::make_unique<Trace>(dir.file("log").c_str(), nullptr);
  trace->setTraceLevel(static_cast<uint8_t>(level));
  Trace::setGlobal(trace.get());
}

LogCapture::~LogCapture() { Trace::setGlobal(nullptr); }

std::string LogCapture::text() const { return readFile(dir.file("log")); }

int LogCapture::count(const std::string &fragment) const {
  std::istringstream in(text());
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(fragment) != std::string::npos) n++;
  return n;
}

}  // namespace testsupport
