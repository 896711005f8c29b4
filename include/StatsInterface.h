// A source of counters for Stats: bridges, capture back-ends, the balancer.
#pragma once

#include <cstdint>

class StatsInterface {
 public:
  // Counter kinds.
  static constexpr int32_t kPackets = 1;
  static constexpr int32_t kBytes = 2;
  static constexpr int32_t kSize = 3;  // a gauge; so is any unknown kind
  static constexpr int32_t kEvents = 4;

  virtual ~StatsInterface() = default;
  // Sources of one group are added together.
  virtual int32_t getGroupId() { return -1; }
  virtual const char *getName() { return ""; }
  virtual int32_t getNumCounters() { return 0; }
  virtual const char *getCounterName(int32_t) { return nullptr; }
  virtual int32_t getCounterKind(int32_t) { return 0; }
  // Writes the current values into the first getNumCounters() entries;
  // negative when the source has no values this time.
  virtual int32_t getCounters(uint64_t *) { return 0; }
};
