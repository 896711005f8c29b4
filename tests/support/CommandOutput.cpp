#include "CommandOutput.h"

#include "Process.h"

namespace testsupport {

std::string commandOutput(const std::vector<std::string> &argv, int *status) {
  ProcessResult r = runProgram(argv);
  if (status) *status = r.status;
  return r.out;
}

}  // namespace testsupport
