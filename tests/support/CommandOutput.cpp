/*
 * Forks a child whose standard output goes into a pipe, reads that pipe to its end and only then
 * reaps the child, so output larger than the pipe holds cannot block it.
 */
#include "CommandOutput.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

std::string commandOutput(const std::vector<std::string> &argv, int *status) {
  if (status) *status = -1;
  int fds[2];
  if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return "";
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "";
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Without this close the parent would hold a write end itself and read would never return 0.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) != 0;) {
    if (n < 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus) && status) *status = WEXITSTATUS(wstatus);
  return out;
}

}  // namespace testsupport
