// A hugetlbfs mount of the benchmark's own, in a mount namespace of its own
// (gone with the process; children share it).
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace benchhuge {

// The mount point, or "" without the rights to make one.
inline std::string privateHugepages(const char *tag) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "";
  std::string dir = std::string("/tmp/") + tag + ".XXXXXX";
  if (!mkdtemp(dir.data())) return "";
  if (mount("none", dir.c_str(), "hugetlbfs", 0, "pagesize=2M,mode=0700") != 0) {
    rmdir(dir.c_str());
    return "";
  }
  return dir;
}

}  // namespace benchhuge
