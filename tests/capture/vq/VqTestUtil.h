// Fixture of the zero-copy framework's tests: a private hugetlbfs mount in a
// mount namespace of the test process (gone with the process, removed at the
// end of each test), and a private state folder for the kernel-module
// stand-in's cluster requests.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "TempDir.h"
#include "vq/vq_internal.h"
#include "zorvik_vq.h"

namespace vqtest {

// Hugepages that are neither used nor promised to a mapping.
inline unsigned freeHugepages() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  unsigned long value = 0, free = 0, reserved = 0;
  while (in >> key >> value) {
    if (key == "HugePages_Free:") free = value;
    if (key == "HugePages_Rsvd:") reserved = value;
    in.ignore(1 << 10, '\n');
  }
  return free > reserved ? static_cast<unsigned>(free - reserved) : 0;
}

// Mount namespace of the test process, once; mounts made in it stay private.
inline std::string privateMounts() {
  static std::string failure = [] {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private: ") + strerror(errno);
    return std::string();
  }();
  return failure;
}

class HugepageTest : public ::testing::Test {
 protected:
  // Hugepages (2 MiB) the test maps at the most.
  virtual unsigned pagesNeeded() const { return 8; }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: hugetlbfs mounts and physical addresses";
    if (freeHugepages() < pagesNeeded())
      GTEST_SKIP() << "needs " << pagesNeeded() << " free 2 MiB hugepages (vm.nr_hugepages; scripts/setup-hugepages)";
    std::string err = privateMounts();
    ASSERT_EQ(err, "");
    mountDir = std::make_unique<testsupport::TempDir>("vq-huge");
    ASSERT_EQ(mount("none", mountDir->path().c_str(), "hugetlbfs", 0, "pagesize=2M,mode=0700"), 0) << strerror(errno);
    mounted = true;
    stateDir = std::make_unique<testsupport::TempDir>("vq-state");
    setenv("ZORVIK_KMOD", "user", 1);
    setenv("ZORVIK_KMOD_STATE_DIR", stateDir->path().c_str(), 1);
    zorvik_vq_set_hugepage_mountpoint(mountDir->path().c_str());
  }

  void TearDown() override {
    zorvik_vq_set_hugepage_mountpoint(nullptr);
    if (mounted) umount2(mountDir->path().c_str(), MNT_DETACH);
  }

  const std::string &mountPoint() const { return mountDir->path(); }
  std::string segmentPath(uint32_t id) const { return mountPoint() + "/zorvik_vq_" + std::to_string(id); }
  bool exists(const std::string &path) const { return std::filesystem::exists(path); }

  std::unique_ptr<testsupport::TempDir> mountDir;
  std::unique_ptr<testsupport::TempDir> stateDir;
  bool mounted = false;
};

struct ClusterCloser {
  void operator()(VQCluster *c) const { zorvik_vq_destroy_cluster(c); }
};
using ClusterPtr = std::unique_ptr<VQCluster, ClusterCloser>;

}  // namespace vqtest
