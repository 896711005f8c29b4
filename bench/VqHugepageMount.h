// A hugetlbfs mount in a mount namespace of this process, gone with it.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace vqbench {

// The mount's directory under /tmp, or "" (needs root).
inline std::string privateHugepageMount(const char *tag) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "";
  std::string dir = std::string("/tmp/") + tag + ".XXXXXX";
  if (!mkdtemp(&dir[0])) return "";
  if (mount("none", dir.c_str(), "hugetlbfs", 0, "pagesize=2M,mode=0700") != 0) {
    rmdir(dir.c_str());
    return "";
  }
  return dir;
}

}  // namespace vqbench
