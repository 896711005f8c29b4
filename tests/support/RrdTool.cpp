/*
 * Runs the rrdtool command and turns its text output into maps and rows that tests can compare.
 */
#include "RrdTool.h"

#include <cstdlib>
#include <sstream>

#include "CommandOutput.h"

namespace testsupport {

std::map<std::string, std::string> rrdInfo(const std::string &file) {
  std::map<std::string, std::string> info;
  std::istringstream in(commandOutput({"rrdtool", "info", file}));
  for (std::string line; std::getline(in, line);) {
    // Splits at the first " = ": step = 300 gives key "step" and value "300".
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 3);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    info[line.substr(0, eq)] = value;
  }
  return info;
}

std::vector<RrdRow> rrdFetch(const std::string &file, int64_t start, int64_t end,
                             std::vector<std::string> *dsNames) {
  std::vector<RrdRow> rows;
  std::istringstream in(commandOutput(
      {"rrdtool", "fetch", file, "AVERAGE", "--start", std::to_string(start), "--end", std::to_string(end)}));
  std::string line;
  // The header line is read even when dsNames is null, so the loop below starts after it.
  if (std::getline(in, line) && dsNames) {
    std::istringstream names(line);
    for (std::string name; names >> name;) dsNames->push_back(name);
  }
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    // Skips lines without a time, such as the blank one after the header.
    if (colon == std::string::npos) continue;
    RrdRow row;
    row.time = std::strtoll(line.c_str(), nullptr, 10);
    std::istringstream values(line.substr(colon + 1));
    // strtod parses "nan" as NaN, so an unknown sample still fills its column.
    for (std::string value; values >> value;) row.values.push_back(std::strtod(value.c_str(), nullptr));
    rows.push_back(row);
  }
  return rows;
}

}  // namespace testsupport
