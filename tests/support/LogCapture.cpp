#include "LogCapture.h"

#include <fstream>

namespace testsupport {

LogCapture::LogCapture(int level, bool withStatsLog) {
  std::string stats = dir.file("stats");
  trace = std::make_unique<Trace>(dir.file("log").c_str(), withStatsLog ? stats.c_str() : nullptr);
  trace->setTraceLevel(static_cast<uint8_t>(level));
  Trace::setGlobal(trace.get());
}

LogCapture::~LogCapture() { Trace::setGlobal(nullptr); }

std::string LogCapture::log() const { return readFile(dir.file("log")); }

std::string LogCapture::statsLog() const { return readFile(dir.file("stats")); }

void LogCapture::clear() {
  std::ofstream(dir.file("log"), std::ios::trunc);
  std::ofstream(dir.file("stats"), std::ios::trunc);
}

}  // namespace testsupport
