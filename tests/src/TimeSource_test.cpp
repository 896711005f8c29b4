/*
 * Checks a time source whose readings stand still until tick() is called or its background thread
 * runs. The first test drives it by hand through a FakeClock, so exact values can be compared. The
 * thread tests let it follow the system clock instead, comparing it with clock_gettime and finding
 * the running thread under /proc by its name "T".
 */
#include "TimeSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>

#include "FakeClock.h"

using testsupport::FakeClock;

namespace {

uint64_t realMicros() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Value of a /proc/self/task/<tid>/status field of the thread named "T".
std::string clockThreadStatus(const std::string &field) {
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return "";
  std::string result;
  while (dirent *e = readdir(dir)) {
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    // A thread may end between readdir and this open; getline then fails and the entry is passed
    // over.
    if (!std::getline(comm, name) || name != "T") continue;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind(field + ":", 0) == 0) result = line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  closedir(dir);
  return result;
}

}  // namespace

TEST(TimeSource, ConstructionReadsTheClockOnce) {
  FakeClock clock(1700000123, 456789012);
  TimeSource ts(&clock);
  EXPECT_TRUE(ts.isStopped());
  EXPECT_EQ(ts.core, -1);
  EXPECT_EQ(ts.startTime(), 1700000123u);
  EXPECT_EQ(ts.seconds(), 1700000123u);
  EXPECT_EQ(ts.micros(), 1700000123ull * 1000000 + 456789);
  // Seconds fill the upper 32 bits and nanoseconds the lower; nanoseconds stay below 1000000000,
  // so they cannot spill into the seconds.
  EXPECT_EQ(ts.packed(), (1700000123ull << 32) | 456789012);

  clock.set(1700000124, 1000);
  EXPECT_EQ(ts.seconds(), 1700000123u);  // nothing moves without a tick
  ts.tick();
  EXPECT_EQ(ts.seconds(), 1700000124u);
  EXPECT_EQ(ts.micros(), 1700000124ull * 1000000 + 1);
  EXPECT_EQ(ts.packed(), (1700000124ull << 32) | 1000);
  EXPECT_EQ(ts.startTime(), 1700000123u);
}

TEST(TimeSource, StopWithoutStartDoesNothing) {
  TimeSource ts;
  ts.stop();
  ts.stop();
  EXPECT_TRUE(ts.isStopped());
}

TEST(TimeSource, ThreadKeepsTheRealTimeFresh) {
  TimeSource ts;
  ts.start();
  EXPECT_FALSE(ts.isStopped());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint64_t worst = 0;
  for (int i = 0; i < 200; i++) {
    uint64_t shared = ts.micros();
    uint64_t real = realMicros();
    ASSERT_LE(shared, real + 1000);  // same clock: never ahead
    worst = std::max(worst, real - shared);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Asked before stop(), because the /proc entry goes away with the thread.
  EXPECT_EQ(clockThreadStatus("Name"), "T");
  ts.stop();
  EXPECT_TRUE(ts.isStopped());
  // A loaded machine may hold the thread back; far beyond that is a fault.
  EXPECT_LT(worst, 200000u);
  uint64_t frozen = ts.micros();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ts.micros(), frozen);
}

TEST(TimeSource, ThreadIsBoundToItsCore) {
  TimeSource ts;
  ts.core = 0;
  ts.start();
  std::string cpus;
  // The thread may exist before its name or affinity is set, so poll, sleeping up to 100 times 5
  // ms, instead of looking once.
  for (int i = 0; i < 100 && cpus != "0"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cpus = clockThreadStatus("Cpus_allowed_list");
  }
  ts.stop();
  EXPECT_EQ(cpus, "0");
}
