// Reads RRD files back with the rrdtool command.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// "rrdtool info" as key -> value (quotes around strings removed).
std::map<std::string, std::string> rrdInfo(const std::string &file);

// One row of "rrdtool fetch": its time and one value per data source.
struct RrdRow {
  int64_t time;
  std::vector<double> values;
};
// "rrdtool fetch file AVERAGE --start s --end e"; the data source names go to dsNames.
std::vector<RrdRow> rrdFetch(const std::string &file, int64_t start, int64_t end,
                             std::vector<std::string> *dsNames = nullptr);

}  // namespace testsupport
