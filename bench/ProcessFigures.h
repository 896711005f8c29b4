// CPU time and resident memory of another process, from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace benchtraffic {

// User and system seconds so far of a /proc stat file (a process's or one
// of its threads'); name, when given, gets the command between parentheses.
inline double statSeconds(const std::string& path, std::string* name = nullptr) {
  std::ifstream stat(path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (name) *name = text.substr(open + 1, close - open - 1);
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state is the 3rd, utime the 14th, stime the 15th.
  std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User and system seconds of a process so far.
inline double processSeconds(pid_t pid) { return statSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// User and system seconds of a process's live threads so far, summed by
// thread name.
inline std::map<std::string, double> threadSecondsByName(pid_t pid) {
  std::map<std::string, double> out;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string name;
    double s = statSeconds(tasks + "/" + e->d_name + "/stat", &name);
    if (!name.empty()) out[name] += s;
  }
  closedir(dir);
  return out;
}

// A "Name: value kB" line of a process's status file, in KiB (0 when absent).
inline long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return 0;
}

inline long rssKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }
// Hugepages mapped by the process (not part of its resident set).
inline long hugetlbKiB(pid_t pid) { return statusKiB(pid, "HugetlbPages"); }

}  // namespace benchtraffic
