/*
 * Starts the subscriber program with its standard output on a pipe and splits what arrives into
 * lines. Reading happens in the caller's thread, inside nextLine: readFor takes bytes from the
 * pipe, complete lines go both to a queue still to be searched and to a full log, and nextLine
 * empties the queue up to a match. Skipped lines leave the queue for good, so callers must ask for
 * lines in the order they are printed.
 */
#include "KjSubscriber.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "Ports.h"

namespace testsupport {

namespace {

long long monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

std::string kjLoopbackEndpoint() {
  return "tcp://127.0.0.1:" + std::to_string(freeLoopbackPort());
}

KjSubscriber::KjSubscriber(const std::vector<std::string> &args) {
  std::string program = std::string(TARVEX_BINARY_DIR) + "/tests/capture/kjexport/kj_subscriber";
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs. The copy dup2 makes in the child
  // does not have the flag and survives execv.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  child = fork();
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a write end, the pipe would never report end of file after the child's
  // exit.
  close(fds[1]);
  out = fds[0];
  if (child < 0) return;
  bool wantKey = false;
  for (const auto &a : args) wantKey = wantKey || a == "--curve-new";
  std::string line;
  // The key must be asked for before READY, since a search for READY would drop a KEY line printed
  // earlier.
  if (wantKey && nextLine("KEY ", 5000, &line)) publicKey = line.substr(4);
  isReady = nextLine("READY", 5000, &line) && (!wantKey || !publicKey.empty());
}

KjSubscriber::~KjSubscriber() {
  if (child > 0) {
    // A stopped process does not act on SIGTERM until it is continued, and waitpid would then
    // block.
    kill(child, SIGCONT);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    // It ends cleanly on SIGTERM: anything else (a sanitizer's report
    // included) is a fault of the subscriber.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ADD_FAILURE() << "kj_subscriber ended with status " << status;
  }
  if (out >= 0) close(out);
}

bool KjSubscriber::readFor(int waitMs) {
  if (out < 0) return false;
  pollfd p{out, POLLIN, 0};
  if (poll(&p, 1, waitMs) <= 0) return false;
  char buf[65536];
  ssize_t n = read(out, buf, sizeof(buf));
  // At end of file or on an error, the closed descriptor becomes -1, which tells nextLine to give
  // up. An unfinished last line stays in partial and is not delivered.
  if (n <= 0) {
    close(out);
    out = -1;
    return false;
  }
  partial.append(buf, size_t(n));
  size_t nl;
  // One read may bring several lines or part of one; the rest waits in partial for the next read.
  while ((nl = partial.find('\n')) != std::string::npos) {
    pending.push_back(partial.substr(0, nl));
    all.push_back(pending.back());
    partial.erase(0, nl + 1);
  }
  return true;
}

bool KjSubscriber::nextLine(const std::string &prefix, int waitMs, std::string *line) {
  // One deadline covers all reads, so unrelated lines do not extend the wait.
  long long deadline = monotonicMs() + waitMs;
  for (;;) {
    while (!pending.empty()) {
      std::string l = pending.front();
      pending.pop_front();
      if (l.rfind(prefix, 0) == 0) {
        *line = l;
        return true;
      }
    }
    long long left = deadline - monotonicMs();
    if (left <= 0) return false;
    if (!readFor(int(left)) && (out < 0 || monotonicMs() >= deadline)) return false;
  }
}

bool KjSubscriber::nextMessage(int waitMs, KjMessage *msg) {
  std::string line;
  return nextLine("MSG ", waitMs, &line) && parseKjMessageLine(line, msg);
}

}  // namespace testsupport
