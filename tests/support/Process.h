// Runs a program and collects its exit status and output; temporary folders.
#pragma once

#include <string>
#include <vector>

#include "TempDir.h"

namespace testsupport {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (a path, or a name looked up in PATH) with the arguments, no standard input, and waits.
ProcessResult runProgram(const std::vector<std::string> &argv);

// The process ids of a file holding one number per line.
std::vector<int> pidsIn(const std::string &path);

// Waits up to the time for a child of this process to end: its exit status
// (128 + the signal when a signal ended it), with *pid set to -1; -1 when it
// has not ended by then, or *pid is not above 0.
int waitChildExit(int *pid, int waitMs);

// True once no running process has this id (a zombie waiting for its parent
// counts as ended), looking again for up to waitMs.
bool processEnded(int pid, int waitMs = 1000);

}  // namespace testsupport
