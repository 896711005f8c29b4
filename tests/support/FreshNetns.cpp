/*
 * Moves a worker thread, rather than the calling thread, into a new network namespace, and reduces
 * a shell command's wait status to a plain exit code.
 */
#include "FreshNetns.h"

#include <sched.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace testsupport {

std::string runInFreshNetns(const std::function<void()> &body) {
  std::string error;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      error = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
      return;
    }
    body();
  });
  worker.join();
  return error;
}

int shellStatus(const std::string &command) {
  // A command ended by a signal has no exit code and gives -1.
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
