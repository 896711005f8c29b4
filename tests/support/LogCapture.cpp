/*
 * Registers a Trace that writes into the temporary folder as the process-wide logger, and clears
 * that pointer before the Trace member is destroyed.
 */
#include "LogCapture.h"

namespace testsupport {

LogCapture::LogCapture(int level) {
  trace = std::make_unique<Trace>(dir.file("log").c_str(), dir.file("stats").c_str());
  trace->setTraceLevel(static_cast<uint8_t>(level));
  Trace::setGlobal(trace.get());
}

LogCapture::~LogCapture() { Trace::setGlobal(nullptr); }

std::string LogCapture::log() const { return readFile(dir.file("log")); }

std::string LogCapture::statsLog() const { return readFile(dir.file("stats")); }

}  // namespace testsupport
