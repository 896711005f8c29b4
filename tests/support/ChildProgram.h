// A program of the tests or benchmarks run as a child.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

// A program run as a child: its standard output read line by line, its
// standard input written to.
class ChildProgram {
 public:
  ChildProgram(const std::string &program, const std::vector<std::string> &args) {
    int out_fds[2], in_fds[2];
    if (pipe2(out_fds, O_CLOEXEC) != 0) return;
    if (pipe2(in_fds, O_CLOEXEC) != 0) {
      close(out_fds[0]);
      close(out_fds[1]);
      return;
    }
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
      dup2(out_fds[1], STDOUT_FILENO);
      dup2(in_fds[0], STDIN_FILENO);
      std::vector<std::string> all = {program};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char *> argv;
      for (auto &a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out_fds[1]);
    close(in_fds[0]);
    out = out_fds[0];
    in = in_fds[1];
  }
  ~ChildProgram() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
    if (in >= 0) close(in);
  }
  ChildProgram(const ChildProgram &) = delete;
  ChildProgram &operator=(const ChildProgram &) = delete;

  // The next line, or "" when none comes within the time.
  std::string line(int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "";
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return "";
      char buf[256];
      ssize_t n = read(out, buf, sizeof(buf));
      if (n <= 0) return "";
      buffered.append(buf, static_cast<size_t>(n));
    }
  }

  // Writes a line to its standard input.
  bool say(const std::string &text) {
    std::string l = text + "\n";
    return write(in, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

  // Exit status, or -1 when killed.
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void killHard() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

 private:
  pid_t pid = -1;
  int out = -1;
  int in = -1;
  std::string buffered;
};

}  // namespace testsupport
