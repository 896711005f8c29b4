/*
 * Tells tests whether they have effective root rights and runs shell commands, where death by
 * signal counts as failure.
 */
#include "TestSupport.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

bool isRoot() { return geteuid() == 0; }

bool shell(const std::string &command) {
  int rc = std::system(command.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

}  // namespace testsupport
