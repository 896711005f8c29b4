// Round-robin database files under one root folder, over librrd's reentrant
// calls: create with the daemon's fixed layout, append a row, fetch averaged
// rows, and the JSON shapes the REST API returns.
#pragma once

#include <cstdint>
#include <ctime>
#include <json-c/json.h>
#include <rrd.h>
#include <string>
#include <vector>

#include "Clock.h"

class RRD {
 public:
  static constexpr unsigned long kStep = 5;
  static constexpr unsigned kHeartbeat = 10;
  static constexpr time_t kCreateBackdate = 86400;
  static constexpr size_t kMaxPath = 255;
  static constexpr size_t kMaxDefinition = 63;
  static constexpr const char *kDefaultRoot = "/var/tmp/tarvex/rrd";

  // Files live in root as "<root>/<name>.rrd". "now" comes from the clock
  // (the real-time clock without one).
  explicit RRD(const char *root = kDefaultRoot, Clock *clock = nullptr);

  // 0, or -1 on failure. An existing file is left as it is.
  int create(const char *name, const std::vector<std::string> &dsNames, bool gauge) const;
  // One row at the current time, one value per data source in creation order.
  int update(const char *name, const std::vector<uint64_t> &values) const;
  // librrd's fetch; release the names and the data with release().
  int fetch(const char *name, const char *cf, time_t *start, time_t *end, unsigned long *step,
            unsigned long *dsCount, char ***dsNames, rrd_value_t **data) const;
  static void release(unsigned long dsCount, char **dsNames, rrd_value_t *data);

  // [{"key": ds, "values": [[time, value], ...]}, ...]; a 0 start or end means
  // the last 15 minutes. Unknown and negative values are 0.
  json_object *getSeries(const char *name, time_t start, time_t end) const;
  // [{"key": ds, "value": mean}, ...] over the last `seconds`.
  json_object *getAverages(const char *name, time_t seconds) const;
  // {"value": mean} of one data source, or null.
  json_object *getAverage(const char *name, const char *dsName, time_t seconds) const;

  // "<root>/<name>.rrd", or "" when it does not fit kMaxPath.
  std::string path(const char *name) const;
  const std::string &getRoot() const { return root; }
  time_t now() const;

 private:
  struct Rows;
  bool fetchRows(const char *name, time_t start, time_t end, Rows &rows) const;
  static void meansOf(const Rows &rows, std::vector<double> &means);

  std::string root;
  Clock &clock;
};
