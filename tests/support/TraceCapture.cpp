/*
 * Sends log lines to a file in a private folder through the global logger, which the destructor
 * unsets before the logger object is destroyed.
 */
#include "TraceCapture.h"

#include <fstream>

namespace testsupport {

TraceCapture::TraceCapture(uint8_t level) : dir("tracecap"), path(dir.file("log")) {
  trace = std::make_unique<Trace>(path.c_str(), nullptr);
  trace->setTraceLevel(level);
  Trace::setGlobal(trace.get());
}

TraceCapture::~TraceCapture() { Trace::setGlobal(nullptr); }

std::string TraceCapture::text() const { return readFile(path); }

void TraceCapture::clear() { std::ofstream(path, std::ios::trunc); }

}  // namespace testsupport
