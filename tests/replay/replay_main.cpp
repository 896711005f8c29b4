// tarvex-replay -r <pcap> [-c <config>] [-o <output>]
// Judges every frame of the capture and writes one "<number> <side> <verdict>"
// line per frame, then the non-zero counters ("<owner> <name> <value>").
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "ReplayHarness.h"
#include "Trace.h"

namespace {

// Parses the command line, loads an optional configuration, then runs the capture through a single
// harness in file order, so state left by one frame affects the verdict on the next. Usage errors
// exit with 2, other failures with 1. The trace is set up before the harness and unhooked on the
// ways out that follow it.
int usage() {
  std::cerr << "usage: tarvex-replay -r <pcap> [-c <config>] [-o <output>]\n";
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string capture, configPath, outputPath;
  int option;
  while ((option = getopt(argc, argv, "r:c:o:h")) != -1) {
    switch (option) {
      case 'r': capture = optarg; break;
      case 'c': configPath = optarg; break;
      case 'o': outputPath = optarg; break;
      // Reached by -h, by unknown options and by a missing argument, so asking for help also exits
      // with 2.
      default: return usage();
    }
  }
  if (capture.empty()) return usage();

  testsupport::ReplayConfig config;
  if (!configPath.empty()) {
    std::ifstream in(configPath);
    if (!in) {
      std::cerr << "cannot open " << configPath << "\n";
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!config.parse(text.str(), &error)) {
      std::cerr << configPath << ": " << error << "\n";
      return 1;
    }
  }
  Trace trace;
  trace.setTraceLevel(Trace::kError);
  // The global pointer refers to a local object, so each return below clears it first.
  Trace::setGlobal(&trace);

  int status = 0;
  {
    testsupport::ReplayHarness harness(config);
    if (!harness.ok()) {
      std::cerr << harness.error() << "\n";
      Trace::setGlobal(nullptr);
      return 1;
    }
    std::vector<testsupport::ReplayFrame> frames;
    std::string error;
    if (!testsupport::ReplayHarness::readFrames(capture, &frames, &error)) {
      std::cerr << capture << ": " << error << "\n";
      status = 1;
    } else {
      std::ofstream file;
      if (!outputPath.empty()) file.open(outputPath);
      std::ostream &out = outputPath.empty() ? std::cout : file;
      size_t n = 0;
      for (testsupport::ReplayFrame &f : frames) {
        // The side is read before judging, because judge may rewrite the frame in place.
        uint32_t side = harness.sideOf(f.data.data(), static_cast<uint32_t>(f.data.size()));
        int32_t verdict =
            harness.judge(f.data.data(), static_cast<uint32_t>(f.data.size()), f.seconds, f.micros);
        out << ++n << " " << (side == 0 ? "wan" : "lan") << " " << verdict << "\n";
      }
      out << harness.countersText();
      // A failed open or write leaves the stream in a failed state, which turns into status 1
      // here.
      if (!out) status = 1;
    }
  }
  Trace::setGlobal(nullptr);
  return status;
}
