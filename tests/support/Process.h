// Runs a program and collects its exit status and output.
#pragma once

#include <string>
#include <vector>

#include "TempDir.h"  // the temporary folders the callers use

namespace testsupport {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the arguments, no standard input, and waits.
ProcessResult runProgram(const std::vector<std::string> &argv);

}  // namespace testsupport
