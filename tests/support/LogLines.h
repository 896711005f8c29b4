// Counting the lines of a log text that contain a fragment.
#pragma once

#include <sstream>
#include <string>

namespace testsupport {

inline int countLines(const std::string &text, const std::string &fragment) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(fragment) != std::string::npos) n++;
  return n;
}

}  // namespace testsupport
