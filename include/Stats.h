// Gathers the counters of every StatsInterface source: sums per group, rates
// per second, the statistics log line, the JSON of "/stats", and one RRD file
// per group and counter kind plus one for the daemon's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <json-c/json.h>
#include <string>
#include <vector>

#include "Mutex.h"
#include "RRD.h"
#include "StatsInterface.h"
#include "TimeSource.h"

class Stats {
 public:
  static constexpr size_t kLineSize = 4096;
  static constexpr size_t kMaxMemberName = 63;
  static constexpr const char *kMemoryFile = "mem-kbytes";

  // statsLock is the engine's statistics lock, held by tick around the
  // collection and the RRD update (null: no lock).
  Stats(TimeSource *timeSource, RRD *rrd, Mutex *statsLock = nullptr);
  Stats(const Stats &) = delete;
  Stats &operator=(const Stats &) = delete;

  // Registers a source once; a new group takes this source's counter count.
  void addSource(StatsInterface *source);
  // Creates the RRD files, then lets tick work.
  void start();
  // Every 5 s: collect and update the files under the statistics lock, then
  // log the statistics line (level 3). Nothing before start.
  void tick();

  void collect();
  void updateRRDs();
  void createRRDs();
  // The statistics line, cut at size.
  void formatLine(char *buffer, size_t size) const;
  // New JSON object with every total and rate.
  json_object *toJson() const;

  bool isReady() const { return ready; }
  const std::vector<uint64_t> &currentTotals() const { return current; }
  const std::vector<float> &currentRates() const { return rates; }

 private:
  struct Group {
    int32_t id;
    int32_t counterCount;
    size_t firstCounter;  // index of its first counter in the arrays
  };
  // One RRD file of a group: its name, data sources and counter indexes.
  struct GroupFile {
    std::string name;
    std::vector<std::string> dsNames;
    std::vector<size_t> counters;
    bool gauge;
  };

  StatsInterface *firstSource(int32_t groupId) const;
  // Calls visit(source, counter, global index) for every counter of every
  // group, named by the group's first source, until visit returns false.
  template <class Visit>
  void forEachCounter(Visit visit) const;
  std::vector<GroupFile> groupFiles() const;

  TimeSource *timeSource;
  RRD *rrd;
  Mutex *statsLock;
  bool ready = false;
  uint64_t lastCollectMicros;
  std::vector<uint64_t> previous;
  std::vector<uint64_t> totals;
  std::vector<uint64_t> current;
  std::vector<float> rates;
  std::vector<uint64_t> work;  // one source's values
  std::vector<Group> groups;
  std::vector<StatsInterface *> sources;
  Mutex sourcesLock;
};
