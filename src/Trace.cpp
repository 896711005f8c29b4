#include "Trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t kLogFileMode = 0640;
constexpr size_t kSourceNameSize = 128;
constexpr size_t kMessageSize = 1500;
constexpr size_t kMessageLimit = 1499;  // snprintf limit: 1,498 characters at most
constexpr size_t kLineSize = 2048;      // 2,047 characters at most

char *copyPath(const char *path) { return path ? strdup(path) : nullptr; }

// Creates the file if it does not exist yet; failures are not reported.
void touchLogFile(const char *path) {
  int fd = open(path, O_CREAT | O_RDONLY | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return;
  fchmod(fd, kLogFileMode);
  close(fd);
}

// The base name of a source path without its extension ("src/Bridge.cpp" -> "Bridge").
void sourceName(const char *sourceFile, char *out) {
  const char *slash = strrchr(sourceFile, '/');
  snprintf(out, kSourceNameSize, "%s", slash ? slash + 1 : sourceFile);
  char *dot = strrchr(out, '.');
  if (dot) *dot = '\0';
}

// Appends the line to the file; false when the file cannot be opened.
bool appendLine(const char *path, const char *line, size_t length) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return false;
  // One write per line, so lines of different threads never mix.
  ssize_t rc = write(fd, line, length);
  (void)rc;
  close(fd);
  return true;
}

}  // namespace

Trace::Trace(const char *logPath, const char *statsLogPath) {
  setLogPaths(logPath, statsLogPath);
  setTraceLevel(2);
}

Trace::~Trace() {
  Trace *self = this;
  installed.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  free(logPath);
  free(statsLogPath);
}

void Trace::setLogPaths(const char *newLogPath, const char *newStatsLogPath) {
  free(logPath);
  free(statsLogPath);
  logPath = copyPath(newLogPath);
  statsLogPath = copyPath(newStatsLogPath);
  if (logPath) touchLogFile(logPath);
  if (statsLogPath) touchLogFile(statsLogPath);
}

void Trace::setTraceLevel(uint8_t level) {
  traceLevel.store(level > kMaxLevel ? kMaxLevel : level, std::memory_order_relaxed);
}

void Trace::chownFiles(uid_t uid, gid_t gid) const {
  for (const char *path : {logPath, statsLogPath}) {
    if (!path) continue;
    // Only the file itself: a link planted in the log folder hands over nothing.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool changed = fd >= 0 && fchown(fd, uid, gid) == 0;
    int err = errno;
    if (fd >= 0) close(fd);
    if (!changed)
      log(kWarning, __FILE__, __LINE__, "Unable to change the owner of %s [%s]", path, strerror(err));
  }
}

void Trace::log(int level, const char *sourceFile, int sourceLine, const char *format,
                ...) const {
  if (level > static_cast<int>(traceLevel.load(std::memory_order_relaxed))) return;

  time_t now = time(nullptr);
  char source[kSourceNameSize];
  sourceName(sourceFile ? sourceFile : "", source);

  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  vsnprintf(message, kMessageLimit, format, args);
  va_end(args);

  char when[64];
  struct tm local;
  localtime_r(&now, &local);
  strftime(when, sizeof(when), "%d/%b/%Y %H:%M:%S", &local);

  const char *prefix = level == kError ? "ERROR: " : level == kWarning ? "WARNING: " : "";

  size_t messageLength = strlen(message);
  while (messageLength > 0 && message[messageLength - 1] == '\n') message[--messageLength] = '\0';

  // Room for the line, its newline and the terminator.
  char line[kLineSize + 1];
  int n = snprintf(line, kLineSize, "%s [%s:%d] %s%s", when, source, sourceLine, prefix, message);
  size_t length = n < 0 ? 0 : (static_cast<size_t>(n) < kLineSize ? n : kLineSize - 1);
  line[length++] = '\n';
  line[length] = '\0';

  const char *path = (level == kStats && statsLogPath) ? statsLogPath : logPath;
  if (!path || !appendLine(path, line, length)) fwrite(line, 1, length, stdout);
  fflush(stdout);
}

std::atomic<Trace *> Trace::installed{nullptr};

Trace &Trace::standBy() {
  static Trace trace;
  return trace;
}

void Trace::setGlobal(Trace *trace) { installed.store(trace, std::memory_order_release); }
