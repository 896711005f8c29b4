// Runs a program directly (no shell) and returns what it printed.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Standard output of argv[0] run with argv; status gets its exit status (-1
// when it could not run or did not exit).
std::string commandOutput(const std::vector<std::string> &argv, int *status = nullptr);

}  // namespace testsupport
