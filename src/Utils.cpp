/*
 * Gives a Linux network daemon its system-level helpers: detaching from the terminal, dropping
 * root, running scripts against a deadline, shaping paths and text, querying network devices,
 * probing hosts and hashing passwords. The functions mostly stand alone; what they share is
 * process-wide, namely signal dispositions, the umask, the user and group ids, and an atomically
 * swapped pointer to the interface-name resolver. Running a script is the longest path: runScript
 * forks, the child turns into the script in execScript, and the parent passes one ScriptDeadline
 * through writeAll and awaitExit before it kills or reaps. Device queries by name go through the
 * resolver first, so that the kernel is asked about the bare system name.
 */
#include "Utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pwd.h>
#include <regex.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "Checksum.h"
#include "Trace.h"
#include "zorvik.h"

namespace {

constexpr mode_t kUmask = 022;
constexpr mode_t kPidFileMode = 0644;
constexpr mode_t kDirMode = 0755;
// Longest joined path absolutePath accepts, without the terminator: 4095 characters pass, 4096 are
// refused.
constexpr size_t kMaxPath = 4095;

}  // namespace

namespace Utils {

// ---------------------------------------------------------------- process set-up

void daemonize() {
  // Ignored signals stay ignored across fork and exec, which is why execScript sets them back to
  // their defaults for the scripts it starts.
  signal(SIGHUP, SIG_IGN);
  signal(SIGCHLD, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);

  // The parent ends inside this function, so the caller carries on in the child with a new process
  // id. If the fork fails, the caller carries on in the original process, still attached to its
  // terminal but with the signals above already ignored.
  pid_t pid = fork();
  if (pid < 0) {
    TRACE(Trace::kError, "Occurred while daemonizing (errno=%d)", errno);
    return;
  }
  if (pid > 0) {
    TRACE(Trace::kNormal, "Parent process is exiting (this is normal)");
    // _exit neither flushes stdio nor runs exit handlers, so the buffered output is written out by
    // hand first.
    fflush(stdout);
    _exit(0);
  }

  if (chdir("/") != 0) TRACE(Trace::kError, "Error while moving to / directory");
  // setsid fails for the leader of a process group. The child of a fork is never one, so the call
  // has to come after the fork.
  setsid();
  // Point 0, 1 and 2 at /dev/null rather than closing them, so that the next
  // descriptors opened (sockets, files) never take their numbers.
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
      if (fd != null) dup2(null, fd);
    // When a standard descriptor was closed on entry, open itself may return 0, 1 or 2. The
    // descriptor is then one of the three and has to stay open.
    if (null > STDERR_FILENO) close(null);
  }
  umask(kUmask);
}

namespace {

// getpwnam with its own buffer; false when the user does not exist.
bool lookUpUser(const char *name, struct passwd *pw, std::vector<char> &buffer) {
  // getpwnam_r returns 0 with a null result for an unknown name, so both are tested. The strings
  // in pw, pw_name among them, point into buffer: the caller must keep the buffer alive and
  // unchanged for as long as it uses pw.
  struct passwd *found = nullptr;
  buffer.assign(16384, '\0');
  return name && getpwnam_r(name, pw, buffer.data(), buffer.size(), &found) == 0 && found;
}

}  // namespace

// Tries user first and fallbackUser second. True also covers the case where there was nothing to
// drop. False can come after files have changed owner or some of the ids have been switched, so it
// does not mean that the process is as it was before the call.
bool dropPrivileges(const char *user, const char *fallbackUser, const char *ownedPath) {
  if (getuid() != 0 && getgid() != 0) {
    TRACE(Trace::kNormal, "Privileges are not dropped as we're not superuser");
    return true;
  }

  struct passwd pw;
  std::vector<char> buffer;
  if (!lookUpUser(user, &pw, buffer) && !lookUpUser(fallbackUser, &pw, buffer)) {
    TRACE(Trace::kError, "Unable to locate user %s", user ? user : "");
    umask(kUmask);
    return false;
  }

  // The log files are reopened for every line: they must stay writable.
  Trace::global().chownFiles(pw.pw_uid, pw.pw_gid);
  // Has to happen while the process is still root, as an ordinary user cannot give a file to
  // another owner. A failure is only logged and the change of user goes on.
  if (ownedPath && chown(ownedPath, pw.pw_uid, pw.pw_gid) != 0)
    TRACE(Trace::kWarning, "Unable to hand %s to %s [%s]", ownedPath, pw.pw_name, strerror(errno));

  // Supplementary groups first, then the group, then the user: once the user
  // id is gone the others can no longer be changed.
  if (initgroups(pw.pw_name, pw.pw_gid) != 0 || setgid(pw.pw_gid) != 0 ||
      setuid(pw.pw_uid) != 0) {
    TRACE(Trace::kError, "Unable to drop privileges [%s]", strerror(errno));
    umask(kUmask);
    return false;
  }
  TRACE(Trace::kNormal, "User changed to %s", pw.pw_name);
  umask(kUmask);
  return true;
}

// Records the id of the calling process, so it belongs after daemonize, whose fork changes that
// id.
bool writePidFile(const char *path) {
  // Never follow a link planted in the PID folder.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPidFileMode);
  if (fd < 0) {
    TRACE(Trace::kError, "Unable to store PID in file %s", path);
    return false;
  }
  // The mode given to open is reduced by the umask and ignored for a file that already exists;
  // this sets 0644 in both cases.
  fchmod(fd, kPidFileMode);
  char text[32];
  int length = snprintf(text, sizeof(text), "%u\n", static_cast<unsigned>(getpid()));
  bool written = write(fd, text, length) == length;
  close(fd);
  if (!written) {
    TRACE(Trace::kError, "Unable to store PID in file %s", path);
    return false;
  }
  TRACE(Trace::kInfo, "PID stored in file %s", path);
  return true;
}

int bindThreadToCore(pthread_t thread, unsigned core) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // A core number beyond the set leaves it empty. The kernel refuses an empty set, so the call
  // below fails and the function returns -1.
  if (core < CPU_SETSIZE) CPU_SET(core, &cpus);
  // The pthread functions return the error number instead of setting errno, so rc is what gets
  // logged.
  int rc = pthread_setaffinity_np(thread, sizeof(cpus), &cpus);
  if (rc != 0) {
    TRACE(Trace::kError, "Error while binding to core %u: errno=%i\n", core, rc);
    return -1;
  }
  return 0;
}

void bindToCore(unsigned core) { bindThreadToCore(pthread_self(), core); }

// Returns 0 on failure too; a caller can tell only by both figures still being 0.
int getProcessMemory(uint32_t *vszKiB, uint32_t *rssKiB) {
  *vszKiB = *rssKiB = 0;
  FILE *f = fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned total = 0, resident = 0;
  if (fscanf(f, "%u %u", &total, &resident) == 2) {
    // statm counts in pages. With pages of 4096 bytes the factor is 4, so 1000 resident pages
    // become 4000 KiB.
    uint32_t pageKiB = static_cast<uint32_t>(sysconf(_SC_PAGESIZE) / 1024);
    *vszKiB = total * pageKiB;
    *rssKiB = resident * pageKiB;
  }
  fclose(f);
  return 0;
}

namespace {

// In the child of runScript: only async-signal-safe calls until exec.
[[noreturn]] void execScript(const char *path, int input) {
  // A group of its own, so that a script that overruns goes with its children.
  setpgid(0, 0);
  // The pipe's read end can itself be descriptor 0 if the daemon had none open. dup2 onto the same
  // number does nothing and would leave close-on-exec set, so the script would start without
  // input; the flag is cleared instead. In the other case dup2 makes a copy without the flag.
  if (input == STDIN_FILENO)
    fcntl(input, F_SETFD, 0);
  else
    dup2(input, STDIN_FILENO);
  // Nothing the daemon holds open (sockets, capture handles) reaches the script.
  if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
    // Where close_range is not available, each possible number is tried in turn; closing one that
    // is not open merely fails.
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = STDERR_FILENO + 1; fd < max; fd++) close(static_cast<int>(fd));
  }
  // exec resets caught signals to their defaults but keeps ignored ones, and it keeps the blocked
  // mask as well. Both are restored here so that the script starts with ordinary signal behaviour.
  for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  char *argv[] = {const_cast<char *>(path), nullptr};
  execv(path, argv);
  // Reached only when exec fails. 127 is the shell's code for a command that cannot be run;
  // runScript returns it as the wait status 127 * 256 = 32512. _exit keeps the child from running
  // the daemon's exit handlers or flushing its copied buffers.
  _exit(127);
}

// The deadline of one script run under its ScriptLimits.
class ScriptDeadline {
 public:
  // Keeps a reference, so the limits must outlive this object. A deadline left at its default
  // value means that there is none yet.
  explicit ScriptDeadline(const ScriptLimits &bounds) : limits(bounds) {
    if (bounds.timeoutMs > 0) deadline = Clock::now() + std::chrono::milliseconds(bounds.timeoutMs);
  }

  // A hurry flag counts as a bound even without a timeout, because it can set a deadline later.
  // When this is false, runScript leaves the pipe blocking and its waitpid does all the waiting.
  bool bounded() const { return limits.timeoutMs > 0 || limits.hurry; }

  // How long a poll may wait: -1 for ever, 0 once the deadline has passed.
  int pollMs() {
    // Relaxed: a lone flag, nothing else is read on the strength of it.
    if (limits.hurry && !hurried && limits.hurry->load(std::memory_order_relaxed)) {
      // Latched so that the grace period is counted once, from the first sight of the flag;
      // otherwise each call would push the deadline further out.
      hurried = true;
      Clock::time_point cut = Clock::now() + std::chrono::milliseconds(limits.graceMs);
      // The flag can bring the deadline forward but never put it off. With a timeout of 10000 ms
      // and a grace of 500 ms, a flag seen at 2000 ms moves the end to 2500 ms; seen at 9800 ms it
      // would give 10300 ms, so 10000 ms stands.
      if (deadline == Clock::time_point() || cut < deadline) deadline = cut;
    }
    int wait = -1;
    if (deadline != Clock::time_point()) {
      // Rounded up, because 0 tells the callers that time is up: with 0.4 ms left the wait is 1
      // ms, not 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    // Until hurried, look at the flag again every slice.
    if (limits.hurry && !hurried && (wait < 0 || wait > kHurrySliceMs)) wait = kHurrySliceMs;
    return wait;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Upper limit on one wait while the flag is still down, and so roughly how late a raised flag is
  // noticed.
  static constexpr int kHurrySliceMs = 50;
  const ScriptLimits &limits;
  Clock::time_point deadline{};
  bool hurried = false;
};

// Writes everything unless the reader goes away (EPIPE is no error). The
// descriptor does not block; false when the deadline passes first.
bool writeAll(int fd, const char *data, size_t length, ScriptDeadline &deadline) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n >= 0) {
      data += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // A script may end without reading its input, so a failed write is treated as finished; the
    // script's own exit status still gives the result.
    if (errno != EAGAIN) return true;
    int wait = deadline.pollMs();
    if (wait == 0) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    // The result is not needed: whether there is room, an error or a timeout, the next turn finds
    // out by writing again and by asking the deadline again.
    poll(&p, 1, wait);
  }
  return true;
}

// Waits for the child to end; false when the deadline passes first.
bool awaitExit(pid_t pid, ScriptDeadline &deadline) {
  // Nothing to watch for: the blocking waitpid in runScript does the waiting.
  if (!deadline.bounded()) return true;
  // Called by number because not every C library has a wrapper. A negative result, as on kernels
  // without the call, selects the polling branch below.
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int wait = deadline.pollMs();
    if (pidFd >= 0) {
      // The descriptor turns readable when the child ends.
      struct pollfd p = {pidFd, POLLIN, 0};
      if (poll(&p, 1, wait) > 0) break;
    } else {
      // No process descriptors: look every few milliseconds.
      siginfo_t info = {};
      // WNOWAIT leaves the exit status in place for the waitpid in runScript. While the child
      // still runs, WNOHANG makes the call succeed with si_pid at 0, which is why info is zeroed
      // first.
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
        break;
      if (wait != 0) usleep(static_cast<useconds_t>(std::min(wait < 0 ? 5 : wait, 5)) * 1000);
    }
    // Tested after the look at the child, so a script that has ended by the time the deadline is
    // reached still counts as in time.
    if (wait == 0) {
      if (pidFd >= 0) close(pidFd);
      return false;
    }
  }
  if (pidFd >= 0) close(pidFd);
  return true;
}

}  // namespace

int runScript(const char *path, const char *text, size_t length) {
  return runScript(path, text, length, ScriptLimits(), nullptr);
}

// Feeds text and a closing newline to the script's standard input and waits for it to end. The
// result is the raw wait status, to be read with WIFEXITED and its relatives (exit code 3 arrives
// as 768), or -1 when the script cannot be started or waited for. *killed tells a script that
// overran from one that ended by itself.
int runScript(const char *path, const char *text, size_t length, const ScriptLimits &limits, bool *killed) {
  if (killed) *killed = false;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || access(path, X_OK) != 0) return -1;

  int pipeFds[2];
  // Close-on-exec keeps a program started by another thread from inheriting the write end; a stray
  // copy would stop the script from ever seeing the end of its input.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return -1;
  }
  if (pid == 0) execScript(path, pipeFds[0]);
  // The child does the same; whichever comes first, the group exists before
  // anything may kill it. Fails harmlessly once the child has run exec.
  setpgid(pid, pid);
  // With the read end still open here, writing to a script that has already gone would fill the
  // pipe and wait instead of failing with EPIPE.
  close(pipeFds[0]);

  ScriptDeadline deadline(limits);
  // A blocking write could not notice the deadline, so writeAll needs EAGAIN to get back to its
  // poll.
  if (deadline.bounded()) fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
  // A script that exits without reading raises SIGPIPE: keep it blocked in
  // this thread while writing and discard it afterwards.
  sigset_t pipeSet, oldMask, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  // A SIGPIPE that was pending before the write is not ours, and it is left for whoever it belongs
  // to.
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);
  bool inTime = writeAll(pipeFds[1], text, length, deadline) && writeAll(pipeFds[1], "\n", 1, deadline);
  // Closing gives the script its end of input. It must come before awaitExit, or a script that
  // reads to the end would never finish.
  close(pipeFds[1]);
  // Has to come before the mask is restored: a SIGPIPE still pending then would be delivered, and
  // its default action ends the process.
  if (!wasPending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

  if (!inTime || !awaitExit(pid, deadline)) {
    // The script has not been reaped, so its id still names its group.
    if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
    if (killed) *killed = true;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// ---------------------------------------------------------------- paths and files

std::string absolutePath(const char *base, const char *path) {
  // An absolute path is returned as it stands; the length limit and the replacement of dots apply
  // to joined paths only.
  if (path[0] == '/') return path;
  const char *rest = strncmp(path, "./", 2) == 0 ? path + 2 : path;
  std::string joined = std::string(base) + "/" + rest;
  // A path that does not fit is refused rather than cut into another path.
  if (joined.size() > kMaxPath) return "";
  // No relative path may climb out of the base.
  for (size_t i = 0; i + 1 < joined.size(); i++) {
    // Works on each pair of dots, also inside a name or in the base. Base "/data" with "./../x"
    // first gives "/data/../x" and then "/data/__/x"; "a..b" becomes "a__b".
    if (joined[i] == '.' && joined[i + 1] == '.') {
      joined[i] = joined[i + 1] = '_';
      i++;
    }
  }
  return joined;
}

void stripTrailingSlash(std::string &path) {
  // Removes one character at most, so "/a//" becomes "/a/". The size test keeps the root "/" from
  // turning into an empty path.
  if (path.size() >= 2 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
}

bool mkdirs(const char *path) {
  struct stat st;
  if (stat(path, &st) == 0) return true;
  std::string prefix(path);
  // Cuts the path at each inner slash in turn: "/a/b/c" makes "/a", then "/a/b", and the last
  // level is made after the loop. Starting at 1 skips the root.
  for (size_t i = 1; i + 1 < prefix.size(); i++) {
    if (prefix[i] != '/') continue;
    prefix[i] = '\0';
    // The result is ignored because a parent often exists already; a real failure shows up when
    // the last level is made.
    mkdir(prefix.c_str(), kDirMode);
    prefix[i] = '/';
  }
  // EEXIST is accepted since another process may have made the directory after the stat above.
  return mkdir(path, kDirMode) == 0 || errno == EEXIST;
}

// Creates a real file instead of reading permission bits, which would not reveal a read-only file
// system, for example.
bool isWritableDir(const char *dir) {
  std::string probe = std::string(dir) + "/.test";
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    TRACE(Trace::kError, "Unable to write on %s", dir);
    return false;
  }
  close(fd);
  unlink(probe.c_str());
  return true;
}

bool fileExists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// ---------------------------------------------------------------- text

char *trim(char *text) {
  while (isspace(static_cast<unsigned char>(*text))) text++;
  size_t length = strlen(text);
  while (length > 0 && isspace(static_cast<unsigned char>(text[length - 1]))) text[--length] = '\0';
  // Leading blanks are skipped, not moved: the result points into the caller's buffer and may not
  // be its start, so it must not be freed in place of the original pointer.
  return text;
}

// Works in place and returns a pointer into text, as trim does: " my.dev 1 " becomes "my_dev_1".
char *sanitizeName(char *text) {
  text = trim(text);
  for (char *p = text; *p; p++)
    if (*p == ' ' || *p == '"' || *p == '\'' || *p == '.') *p = '_';
  return text;
}

void toLower(char *text) {
  // The ctype functions are defined only for unsigned char values and EOF, so a plain char, which
  // may be negative, is converted first.
  for (; *text; text++) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

// Drops one leading slash and rewrites the rest in place: "/net/rx/errors" becomes
// "NET.RX.ERRORS". The result may start one character into text.
char *pathToKey(char *text) {
  if (*text == '/') text++;
  for (char *p = text; *p; p++)
    *p = *p == '/' ? '.' : static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return text;
}

bool isInteger(const char *text) {
  if (!text || !*text) return false;
  for (size_t i = 0; text[i]; i++) {
    if (i == 0 && text[i] == '-') continue;
    if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

namespace {

// The whole match must lie within the first n characters. In "abcdef", "cd" starts at 2 and is
// found with n = 4, as 2 + 2 <= 4, but not with n = 3. The search also stops at the terminator, so
// n may exceed the length of the text. An empty needle matches at the start.
const char *findWithin(const char *haystack, const char *needle, size_t n,
                       int (*compare)(const char *, const char *, size_t)) {
  size_t length = strlen(needle);
  if (length == 0) return haystack;
  for (size_t i = 0; i + length <= n && haystack[i]; i++)
    if (compare(haystack + i, needle, length) == 0) return haystack + i;
  return nullptr;
}

}  // namespace

const char *strnstr(const char *haystack, const char *needle, size_t n) {
  return findWithin(haystack, needle, n, strncmp);
}

const char *strncasestr(const char *haystack, const char *needle, size_t n) {
  return findWithin(haystack, needle, n, strncasecmp);
}

bool matchRegex(const char *text, const char *pattern) {
  regex_t re;
  // Flags of 0 select POSIX basic syntax, where a plain "+" or "(" is an ordinary character. A
  // pattern that does not compile gives the same false as one that does not match.
  if (regcomp(&re, pattern, 0) != 0) return false;
  bool match = regexec(&re, text, 0, nullptr, 0) == 0;
  regfree(&re);
  return match;
}

std::vector<std::string> splitList(const char *text, char separator, size_t max) {
  std::vector<std::string> parts;
  const char *from = text ? text : "";
  // Empty items are skipped and do not count towards max, and whatever follows the last permitted
  // item is dropped: "a,,b,c" with a max of 2 gives "a" and "b".
  while (parts.size() < max && *from) {
    const char *end = strchr(from, separator);
    size_t length = end ? static_cast<size_t>(end - from) : strlen(from);
    if (length > 0) parts.emplace_back(from, length);
    if (!end) break;
    from = end + 1;
  }
  return parts;
}

// Characters that are not hex digits are skipped wherever they stand, even between the two digits
// of a byte, and an odd last digit is dropped: "0a:1b:2" gives the bytes 0x0a and 0x1b and returns
// 2.
size_t parseHexString(const char *text, uint8_t *out, size_t max) {
  size_t count = 0;
  int high = -1;
  for (; *text && count < max; text++) {
    if (!isxdigit(static_cast<unsigned char>(*text))) continue;
    char digit[2] = {*text, '\0'};
    int value = static_cast<int>(strtol(digit, nullptr, 16));
    if (high < 0) {
      high = value;
    } else {
      out[count++] = static_cast<uint8_t>(high << 4 | value);
      high = -1;
    }
  }
  return count;
}

bool isStandardInterface(const char *device) { return strchr(device, ':') == nullptr; }

// ---------------------------------------------------------------- addresses

const char *formatIPv4(uint32_t address, char *buffer, size_t size) {
  // The digits are built backwards from the end of the buffer, so the text usually does not begin
  // at buffer: callers must use the returned pointer.
  if (size < kIPv4BufferSize) {
    if (size > 0) buffer[0] = '\0';
    return buffer;
  }
  char *p = buffer + size - 1;
  *p = '\0';
  for (int i = 0; i < 4; i++) {
    unsigned byte = address & 0xff;
    address >>= 8;
    do {
      *--p = static_cast<char>('0' + byte % 10);
      byte /= 10;
    } while (byte);
    *--p = '.';
  }
  return p + 1;
}

const char *formatIPv6(const uint8_t address[16], char *buffer, size_t size) {
  if (!inet_ntop(AF_INET6, address, buffer, static_cast<socklen_t>(size)) && size > 0)
    buffer[0] = '\0';
  return buffer;
}

// ---------------------------------------------------------------- name tables

int parseMirrorType(const char *text) {
  // Accepts all lower or all upper case only. Any other text, "Forwarded" or "all" included, gives
  // 0, which the name functions show as "all".
  if (!strcmp(text, "forwarded") || !strcmp(text, "FORWARDED")) return 1;
  if (!strcmp(text, "discarded") || !strcmp(text, "DISCARDED")) return 2;
  if (!strcmp(text, "injected") || !strcmp(text, "INJECTED")) return 3;
  return 0;
}

const char *mirrorTypeName(int type) {
  switch (type) {
    case 1: return "forwarded";
    case 2: return "discarded";
    case 3: return "injected";
    default: return "all";
  }
}

const char *mirrorTypeNameUpper(int type) {
  switch (type) {
    case 1: return "FORWARDED";
    case 2: return "DISCARDED";
    case 3: return "INJECTED";
    default: return "ALL";
  }
}

int parseDirection(const char *text) {
  if (!strcmp(text, "wan") || !strcmp(text, "WAN")) return 1;
  if (!strcmp(text, "lan") || !strcmp(text, "LAN")) return 2;
  return 0;
}

const char *directionName(int direction) {
  return direction == 1 ? "wan" : direction == 2 ? "lan" : "any";
}

const char *directionNameUpper(int direction) {
  return direction == 1 ? "WAN" : direction == 2 ? "LAN" : "ANY";
}

namespace {

// The position is the type number for both targetTypeName and parseTargetType, so the order must
// not change.
const char *const kTargetTypes[] = {"WEB", "DNS", "GAME", "ISP", "HSP"};

// The position is the request code, so a name inserted in the middle would shift the meaning of
// all the codes after it.
const char *const kUiRequests[] = {
    "UI_REQ_NONE",
    "UI_REQ_STATE",
    "UI_REQ_VICTIM_ADD",
    "UI_REQ_VICTIM_ADD_BULK",
    "UI_REQ_VICTIM_DEL",
    "UI_REQ_VICTIM_DEL_BULK",
    "UI_REQ_PROFILE_UPDATE",
    "UI_REQ_ATTACKER_ADD",
    "UI_REQ_ATTACKER_ADD_BULK",
    "UI_REQ_ATTACKERS_SWAP",
    "UI_REQ_ATTACKER_DEL",
    "UI_REQ_ATTACKER_DEL_BULK",
    "UI_REQ_ATTACKER_PURGE_DYNAMIC",
    "UI_REQ_ATTACKER_PURGE_ALL",
    "UI_REQ_ATTACKER_LIST",
    "UI_REQ_ATTACKER_SEARCH_DYNAMIC",
    "UI_REQ_GLOBAL_ATTACKER_ADD",
    "UI_REQ_GLOBAL_ATTACKER_DEL",
    "UI_REQ_GLOBAL_ATTACKERS_SWAP",
    "UI_REQ_GLOBAL_ATTACKER_PURGE_ALL",
    "UI_REQ_ARP_TABLE_UPDATE",
    "UI_REQ_ROUTING_TABLE_ADD",
    "UI_REQ_ROUTING_TABLE_DEL",
    "UI_REQ_PEER_POLICY_ADD",
    "UI_REQ_PEER_POLICY_DEL",
    "UI_REQ_HANG_TEST",
};

}  // namespace

const char *targetTypeName(int type) {
  return type >= 0 && type < static_cast<int>(std::size(kTargetTypes)) ? kTargetTypes[type]
                                                                          : "UNKNOWN";
}

int parseTargetType(const char *text) {
  for (size_t i = 0; i < std::size(kTargetTypes); i++)
    if (!strcasecmp(text, kTargetTypes[i])) return static_cast<int>(i);
  // Unknown text gives the same 0 as "WEB".
  return 0;
}

const char *uiRequestName(int code) {
  return code >= 0 && code < static_cast<int>(std::size(kUiRequests)) ? kUiRequests[code]
                                                                        : "Unknown";
}

// ---------------------------------------------------------------- sockets and devices

int openSocket(int family, int type, int protocol, const char *label) {
  int fd = socket(family, type, protocol);
  if (fd >= 0) TRACE(Trace::kInfo, "Socket %d (%s) created", fd, label);
  return fd;
}

void closeSocket(int descriptor) {
  // Lets callers pass on a failed open without testing it, as getDeviceMAC does.
  if (descriptor < 0) return;
  close(descriptor);
  TRACE(Trace::kInfo, "Socket %d closed", descriptor);
}

namespace {

constexpr size_t kDeviceNameMax = 63;

// Strips the module prefix ("vq:") and the channel ("@2").
class StripResolver : public InterfaceResolver {
 public:
  // "vq:eth1@2" becomes "eth1", and a plain "eth1" stays as it is. The cutting is done on a local
  // copy because device is read-only.
  void systemName(const char *device, char *buffer, size_t size) override {
    char name[kDeviceNameMax + 1];
    snprintf(name, sizeof(name), "%s", device);
    char *start = strchr(name, ':');
    start = start ? start + 1 : name;
    char *at = strchr(start, '@');
    if (at) *at = '\0';
    snprintf(buffer, size, "%s", start);
  }
};

StripResolver stripResolver;
std::atomic<InterfaceResolver *> resolver{&stripResolver};

// False when the name does not fit: a cut name could be another interface.
bool setInterfaceName(struct ifreq &ifr, const char *name) {
  memset(&ifr, 0, sizeof(ifr));
  size_t length = strlen(name);
  // An equal length is refused too, to leave room for the terminator that memset has already put
  // there.
  if (length >= sizeof(ifr.ifr_name)) return false;
  memcpy(ifr.ifr_name, name, length);
  return true;
}

}  // namespace

// Null brings back the built-in resolver. The pointer is not owned: the object must live as long
// as any thread may still look up a name. The release pairs with the acquire in
// getSystemInterfaceName, so a thread that sees the pointer also sees the finished object.
void setInterfaceResolver(InterfaceResolver *replacement) {
  resolver.store(replacement ? replacement : &stripResolver, std::memory_order_release);
}

char *getSystemInterfaceName(const char *device, char *buffer, size_t size) {
  if (size == 0) return buffer;
  // A resolver that writes nothing then leaves an empty name rather than old contents.
  buffer[0] = '\0';
  resolver.load(std::memory_order_acquire)->systemName(device, buffer, size);
  return buffer;
}

uint8_t *getDevicePermMAC(const char *systemName, uint8_t out[6]) {
  memset(out, 0, 6);
  constexpr uint32_t kRoom = 7;
  // The kernel writes the address right behind the structure, so the room for it is part of the
  // same buffer; alignas makes the cast below valid.
  alignas(struct ethtool_perm_addr) uint8_t request[sizeof(struct ethtool_perm_addr) + kRoom] = {};
  auto *perm = reinterpret_cast<struct ethtool_perm_addr *>(request);
  perm->cmd = ETHTOOL_GPERMADDR;
  // On the way in this is the room on offer; the kernel replaces it with the address length, which
  // is checked after the call.
  perm->size = kRoom;

  struct ifreq ifr;
  if (!setInterfaceName(ifr, systemName)) return nullptr;
  int fd = openSocket(AF_INET, SOCK_DGRAM, 0, "getDevicePermMAC");
  if (fd < 0) return nullptr;
  ifr.ifr_data = reinterpret_cast<char *>(perm);
  int rc = ioctl(fd, SIOCETHTOOL, &ifr);
  closeSocket(fd);
  if (rc != 0 || perm->size < 6) return nullptr;

  const uint8_t *address = request + sizeof(struct ethtool_perm_addr);
  bool allZero = true;
  for (int i = 0; i < 6; i++) allZero = allZero && address[i] == 0;
  // Devices without a burnt-in address may report zeros. Null sends getDeviceMAC on to the address
  // currently in use.
  if (allZero) return nullptr;
  memcpy(out, address, 6);
  return out;
}

// Prefers the permanent address, since the current one can be changed by configuration. On failure
// it returns null with out zeroed, which getDevicePermMAC has done at its start.
uint8_t *getDeviceMAC(const char *device, uint8_t out[6]) {
  char systemName[IFNAMSIZ * 2];
  getSystemInterfaceName(device, systemName, sizeof(systemName));
  if (getDevicePermMAC(systemName, out)) return out;

  struct ifreq ifr;
  // Stays at -1 when the name does not fit or no socket opens, so all three failures end in the
  // same error below.
  int rc = -1;
  if (setInterfaceName(ifr, systemName)) {
    int fd = openSocket(AF_INET, SOCK_DGRAM, 0, "getDeviceMAC");
    if (fd >= 0) rc = ioctl(fd, SIOCGIFHWADDR, &ifr);
    closeSocket(fd);
  }
  if (rc != 0) {
    TRACE(Trace::kError, "Cannot get hw addr for %s (%s)\n", device, systemName);
    return nullptr;
  }
  memcpy(out, ifr.ifr_hwaddr.sa_data, 6);
  return out;
}

unsigned getInterfaceIndex(const char *device) {
  char systemName[IFNAMSIZ * 2];
  getSystemInterfaceName(device, systemName, sizeof(systemName));
  return if_nametoindex(systemName);
}

int getDeviceInfo(const char *device, DeviceInfo *info) {
  constexpr uint32_t kCaplen = 1536;
  constexpr size_t kXdpPrefix = 4;
  if (strncmp(device, "xdp:", kXdpPrefix) == 0) device += kXdpPrefix;
  ZorvikHandle *handle = zorvik_open(device, kCaplen, 0);
  if (!handle) return -1;
  uint32_t queues = zorvik_get_rx_channel_count(handle) & 0xFF;
  // info is written only once the device is open, so a result of -1 leaves it untouched. A count
  // of 0 queues or slots is reported as 1.
  info->queues = queues == 0 ? 1 : queues;
  ZorvikDeviceSettings settings{};
  // Cleared again after a failure, so that the zero tests below pick the fallbacks and no
  // half-filled values get through.
  if (zorvik_get_device_settings(handle, &settings) != 0) settings = ZorvikDeviceSettings{};
  info->frameSize = settings.max_packet_size != 0 ? settings.max_packet_size : zorvik_get_device_mtu(handle) + 18;
  info->rxSlots = settings.rx_slots != 0 ? settings.rx_slots : 1;
  info->txSlots = settings.tx_slots != 0 ? settings.tx_slots : 1;
  zorvik_close(handle);
  return 0;
}

int openIcmpSocket() { return openSocket(AF_INET, SOCK_RAW, IPPROTO_ICMP, "ICMP"); }

void closeIcmpSocket(int descriptor) { closeSocket(descriptor); }

namespace {

constexpr size_t kProbeSize = 256;
constexpr size_t kMinReply = 76;
constexpr int kProbeWaitMillis = 500;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpEchoReply = 0;

int64_t monotonicMillis() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// ipv4 is in network byte order. Returns 1 for a reply and 0 when none came or none was awaited;
// -3, -4 and -5 stand for a failed send, poll and receive.
int icmpProbe(int socket, uint32_t ipv4, bool waitReply) {
  uint8_t request[kProbeSize] = {};
  request[0] = kIcmpEchoRequest;
  // The sum is taken while its own field, bytes 2 and 3, is still zero, as ICMP requires.
  uint16_t checksum = inetChecksum(request, sizeof(request));
  memcpy(request + 2, &checksum, sizeof(checksum));

  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ipv4;
  ssize_t sent = sendto(socket, request, sizeof(request), 0,
                        reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
  if (sent < static_cast<ssize_t>(sizeof(request))) return -3;
  if (!waitReply) return 0;

  // Wait for an echo reply from the probed address itself; anything else on
  // the raw socket (our own request on loopback, other hosts' ICMP) is skipped.
  int64_t deadline = monotonicMillis() + kProbeWaitMillis;
  for (;;) {
    // Worked out anew each turn, so that unrelated ICMP traffic cannot stretch the wait beyond 500
    // ms in total.
    int64_t remaining = deadline - monotonicMillis();
    if (remaining <= 0) return 0;
    struct pollfd pfd = {socket, POLLIN, 0};
    int rc = poll(&pfd, 1, static_cast<int>(remaining));
    if (rc == 0) return 0;
    if (rc < 0) return -4;

    // A full echo with a 20-byte IP header is 276 bytes and gets cut to 256; only the header and
    // the ICMP type are read.
    uint8_t reply[kProbeSize];
    struct sockaddr_in from = {};
    socklen_t fromLength = sizeof(from);
    ssize_t n = recvfrom(socket, reply, sizeof(reply), 0, reinterpret_cast<struct sockaddr *>(&from),
                         &fromLength);
    if (n < 0) return errno == EINTR ? 0 : -5;
    if (static_cast<size_t>(n) < kMinReply || from.sin_addr.s_addr != ipv4) continue;
    // A raw IPv4 socket delivers the IP header too. The low four bits of its first byte give its
    // length in 32-bit words: 0x45 means 5 * 4 = 20, so the ICMP type is at byte 20.
    size_t headerLength = static_cast<size_t>(reply[0] & 0x0f) * 4;
    if (headerLength < 20 || headerLength >= static_cast<size_t>(n)) continue;
    if (reply[headerLength] == kIcmpEchoReply) return 1;
  }
}

// The same sum as the datapath's, in the byte order a memcpy into the packet needs.
uint16_t inetChecksum(const void *data, size_t length) {
  return htons(static_cast<uint16_t>(~computeChecksum(data, length, 0)));
}

// ---------------------------------------------------------------- packets

void rewriteVlanId(uint8_t *frame, uint16_t tci) {
  // The frame must already carry a VLAN tag, whose last two bytes these are. All 16 bits are
  // replaced, priority included: 0x2064 stores 0x20 and 0x64, which is priority 1 and VLAN 100.
  frame[14] = static_cast<uint8_t>(tci >> 8);
  frame[15] = static_cast<uint8_t>(tci & 0xff);
}

uint64_t popcountWords(const void *words, size_t bytes) {
  const uint8_t *p = static_cast<const uint8_t *>(words);
  // Only whole 8-byte words are counted: of 20 bytes the last 4 are ignored. For 40 bytes the
  // first loop takes four words and the second takes the fifth.
  size_t count = bytes / 8;
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint64_t w[4];
    // Copied rather than read through a cast, so words needs no particular alignment.
    memcpy(w, p + i * 8, sizeof(w));
    bits += __builtin_popcountll(w[0]) + __builtin_popcountll(w[1]) +
            __builtin_popcountll(w[2]) + __builtin_popcountll(w[3]);
  }
  for (; i < count; i++) {
    uint64_t w;
    memcpy(&w, p + i * 8, sizeof(w));
    bits += __builtin_popcountll(w);
  }
  return bits;
}

// ---------------------------------------------------------------- passwords

namespace {

constexpr const char *kSha256Tag = "sha256:";
constexpr size_t kSha256TagLength = 7;
constexpr size_t kSaltBytes = 16;
constexpr size_t kSaltHexLength = 32;
constexpr size_t kDigestHexLength = 64;
constexpr size_t kMd5HexLength = 32;
constexpr size_t kDigestInputMax = 512;

// out needs room for 2 * length + 1 characters. The digits are lower case, which stored hashes
// must match because sameText compares exactly.
void toHex(const uint8_t *bytes, size_t length, char *out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < length; i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  out[2 * length] = '\0';
}

// Hex digest of the data; "" when the digest cannot be computed.
void digestHex(const EVP_MD *md, const void *data, size_t length, char *out) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(data, length, digest, &digestLength, md, nullptr) != 1) {
    out[0] = '\0';
    return;
  }
  toHex(digest, digestLength, out);
}

// Equal texts, compared in constant time for texts of the same length.
bool sameText(const char *a, const char *b) {
  size_t length = strlen(a);
  return length == strlen(b) && CRYPTO_memcmp(a, b, length) == 0;
}

}  // namespace

// Hashes the salt followed by the password. hashPassword and checkPassword both rely on it, so
// changing the order or the input limit would make existing stored hashes fail.
void saltedSha256Hex(const uint8_t *salt, size_t saltLength, const char *password, char out[65]) {
  uint8_t input[kDigestInputMax];
  size_t length = saltLength < kDigestInputMax ? saltLength : kDigestInputMax;
  if (length > 0) memcpy(input, salt, length);
  for (const char *p = password; *p && length < kDigestInputMax; p++) input[length++] = *p;
  digestHex(EVP_sha256(), input, length, out);
  // A plain memset on an array about to go out of scope may be optimised away; this call is not.
  OPENSSL_cleanse(input, sizeof(input));
}

bool hashPassword(const char *password, char *out, size_t outSize) {
  if (outSize > 0) out[0] = '\0';
  uint8_t salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof(salt)) != 1) return false;
  char saltText[kSaltHexLength + 1];
  toHex(salt, sizeof(salt), saltText);
  char digest[kDigestHexLength + 1];
  // The salt goes in as its 32 hex characters, not as its 16 raw bytes, because checkPassword
  // takes it straight from the stored text.
  saltedSha256Hex(reinterpret_cast<const uint8_t *>(saltText), kSaltHexLength, password, digest);
  // The full entry has 7 + 32 + 1 + 64 = 104 characters, so out needs at least 105 bytes. snprintf
  // returns the length it wanted to write, which is how the next line detects an entry that was
  // cut.
  int n = snprintf(out, outSize, "%s%s:%s", kSha256Tag, saltText, digest);
  return n > 0 && static_cast<size_t>(n) < outSize && digest[0] != '\0';
}

// An entry without the "sha256:" tag is compared as a bare MD5 digest. legacy describes the form
// of the entry, not the outcome, so it can be true while the result is false.
bool checkPassword(const char *password, const char *stored, bool *legacy) {
  if (legacy) *legacy = false;
  if (!password || !stored) return false;

  if (strncmp(stored, kSha256Tag, kSha256TagLength) != 0) {
    if (legacy) *legacy = true;
    char md5[kMd5HexLength * 2 + 1];
    digestHex(EVP_md5(), password, strlen(password), md5);
    return md5[0] != '\0' && sameText(md5, stored);
  }

  // The second colon is at 7 + 32 = 39. The length test comes first so that this index is inside
  // the text.
  const size_t colon = kSha256TagLength + kSaltHexLength;
  if (strlen(stored) <= colon || stored[colon] != ':') return false;
  char digest[kDigestHexLength + 1];
  saltedSha256Hex(reinterpret_cast<const uint8_t *>(stored + kSha256TagLength), kSaltHexLength,
                  password, digest);
  // An empty digest means that the calculation failed; without this test it would equal the empty
  // end of an entry that stops right after its second colon.
  return digest[0] != '\0' && sameText(digest, stored + colon + 1);
}

}  // namespace Utils
