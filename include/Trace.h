// Process-wide logger: one line per call, to a log file, a statistics log file
// or standard output.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/types.h>

class Trace {
 public:
  // Levels as the daemon uses them.
  static constexpr int kError = 0;
  static constexpr int kWarning = 1;
  static constexpr int kNormal = 2;
  static constexpr int kStats = 3;  // the periodic statistics line only
  static constexpr int kInfo = 4;
  static constexpr int kDebug = 5;
  static constexpr int kVerbose = 6;
  static constexpr uint8_t kMaxLevel = 7;

  Trace(const char *logPath = nullptr, const char *statsLogPath = nullptr);
  ~Trace();
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;

  // Replaces both paths; each non-null file is created (mode 0640) if missing.
  // Not safe against concurrent log calls: set the paths before the threads run.
  void setLogPaths(const char *logPath, const char *statsLogPath);
  void setTraceLevel(uint8_t level);
  uint8_t getTraceLevel() const { return traceLevel.load(std::memory_order_relaxed); }
  const char *getLogPath() const { return logPath; }
  const char *getStatsLogPath() const { return statsLogPath; }

  // Hands the log files to the user the daemon is about to run as.
  void chownFiles(uid_t uid, gid_t gid) const;

  void log(int level, const char *sourceFile, int sourceLine, const char *format, ...) const
      __attribute__((format(printf, 5, 6)));

  // True when a line of this level would be written.
  bool enabled(int level) const {
    return level <= static_cast<int>(traceLevel.load(std::memory_order_relaxed));
  }

  // The logger installed by main, or a stand-by one writing to standard output.
  static Trace &global() {
    Trace *trace = installed.load(std::memory_order_acquire);
    return trace ? *trace : standBy();
  }
  // Installs (or, with null, removes) the process-wide logger. The caller keeps
  // ownership and must keep it alive until every thread that logs has ended.
  static void setGlobal(Trace *trace);

 private:
  static Trace &standBy();
  static std::atomic<Trace *> installed;

  char *logPath = nullptr;
  char *statsLogPath = nullptr;
  // Written by the control side, read by every thread: relaxed is enough, a
  // line written at the old level is harmless.
  std::atomic<uint8_t> traceLevel{2};
};

// Logs through the process-wide logger with the caller's file and line; a line
// above the trace level costs one load and one comparison.
#define TRACE(level, ...)                                              \
  do {                                                                 \
    const Trace &trace_ = Trace::global();                             \
    if (trace_.enabled(level)) trace_.log((level), __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
