// Set-up shared by the vq benchmarks with a main of their own: the cores
// this process may run on and a private hugetlbfs mount, the
// kernel module's stand-in.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vqbench {

// The cores of this process's affinity mask, in order.
inline std::vector<int> allowedCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// A hugetlbfs mount in a mount namespace of this process, gone with it:
// the mount's directory under /tmp, or "" (needs root).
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

// Points the library at the user-space stand-in of the kernel module with a
// fresh state directory under /tmp; returns it, or "".
inline std::string useKmodStandIn(const char *tag) {
  std::string dir = std::string("/tmp/") + tag + "-state.XXXXXX";
  if (!mkdtemp(&dir[0])) return "";
  setenv("ZORVIK_KMOD", "user", 1);
  setenv("ZORVIK_KMOD_STATE_DIR", dir.c_str(), 1);
  return dir;
}

}  // namespace vqbench
