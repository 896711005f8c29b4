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
#include <map>
#include <string>
#include <vector>

#include "ChildProgram.h"
#include "FrameBuilder.h"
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

// A hugetlbfs mount of the test's own and a state folder for the kernel-
// module stand-in's cluster requests; "" when ready, else why not.
class PrivateHugepages {
 public:
  std::string setUp(unsigned pages) {
    if (geteuid() != 0) return "needs root: hugetlbfs mounts and physical addresses";
    if (freeHugepages() < pages)
      return "needs " + std::to_string(pages) + " free 2 MiB hugepages (vm.nr_hugepages; scripts/setup-hugepages)";
    std::string err = privateMounts();
    if (!err.empty()) return err;
    mountDir = std::make_unique<testsupport::TempDir>("vq-huge");
    if (mount("none", mountDir->path().c_str(), "hugetlbfs", 0, "pagesize=2M,mode=0700") != 0)
      return std::string("mount hugetlbfs: ") + strerror(errno);
    mounted = true;
    stateDir = std::make_unique<testsupport::TempDir>("vq-state");
    setenv("ZORVIK_KMOD", "user", 1);
    setenv("ZORVIK_KMOD_STATE_DIR", stateDir->path().c_str(), 1);
    zorvik_vq_set_hugepage_mountpoint(mountDir->path().c_str());
    return "";
  }
  ~PrivateHugepages() {
    zorvik_vq_set_hugepage_mountpoint(nullptr);
    if (mounted) umount2(mountDir->path().c_str(), MNT_DETACH);
  }
  const std::string &mountPoint() const { return mountDir->path(); }

  std::unique_ptr<testsupport::TempDir> mountDir;
  std::unique_ptr<testsupport::TempDir> stateDir;
  bool mounted = false;
};

class HugepageTest : public ::testing::Test {
 protected:
  // Hugepages (2 MiB) the test maps at the most.
  virtual unsigned pagesNeeded() const { return 8; }

  void SetUp() override {
    huge = std::make_unique<PrivateHugepages>();
    std::string why = huge->setUp(pagesNeeded());
    if (why.rfind("needs", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
  }

  void TearDown() override { huge.reset(); }

  const std::string &mountPoint() const { return huge->mountPoint(); }
  std::string segmentPath(uint32_t id) const { return mountPoint() + "/zorvik_vq_" + std::to_string(id); }
  bool exists(const std::string &path) const { return std::filesystem::exists(path); }

  std::unique_ptr<PrivateHugepages> huge;
};

// A network namespace of the test process's own with its loopback up, once:
// device queues may send there without reaching any other network.
inline std::string privateNetwork() {
  static std::string failure = [] {
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    if (system("ip link set lo up") != 0) return std::string("ip link set lo up failed");
    return std::string();
  }();
  return failure;
}

// Puts a frame into a buffer, after the headroom.
inline void setPacket(VQBufferHandle h, const VQCluster *c, const std::vector<uint8_t> &frame) {
  *vq_handle_data_offset(h) = ZORVIK_VQ_HEADROOM;
  std::memcpy(zorvik_vq_cluster_buffer_data(h, c), frame.data(), frame.size());
  h->length = static_cast<uint16_t>(frame.size());
}

inline uint32_t indexOf(VQBufferHandle h) { return *vq_handle_index(h); }
inline uint16_t refsOf(VQBufferHandle h) { return *vq_handle_refcount(h); }

// Where every buffer of a cluster is: each index must be found once, plus
// once for every extra queue that shares it (its reference count).
struct Census {
  std::map<uint32_t, unsigned> seen;
  void stack(const VQIndexStack *s) {
    for (uint32_t i = 0; i < s->top; i++) seen[s->index[i]]++;
  }
  void ring(const VQQueue *q) {
    for (uint32_t i = 0; i < q->ring->size; i++) seen[q->ring->slots[i]]++;
  }
  void handle(VQBufferHandle h) {
    if (h) seen[indexOf(h)]++;
  }
  void handles(const std::vector<VQBufferHandle> &hs) {
    for (auto h : hs) handle(h);
  }
  // Every queue, pool and multi-queue of the cluster, and its free stack.
  void cluster(const VQCluster *c) {
    stack(c->free_stack);
    for (const VQQueue *q = c->queues; q; q = q->next)
      if (q->ring) ring(q);
    for (const VQBufferPool *p = c->pools; p; p = p->next) stack(p->stack);
    for (const VQMultiQueue *m = c->multi_queues; m; m = m->next) stack(m->spare);
  }
  // "" when every buffer is where it should be, else the first fault.
  std::string check(const VQCluster *c) const {
    for (uint32_t i = 0; i < c->buffer_count; i++) {
      auto it = seen.find(i);
      unsigned n = it == seen.end() ? 0 : it->second;
      unsigned want = 1u + refsOf(vq_handle_at(c->metadata_base, c->slot_size, i));
      if (n != want)
        return "buffer " + std::to_string(i) + " found " + std::to_string(n) + " times, expected " +
               std::to_string(want);
    }
    if (seen.size() != c->buffer_count || seen.rbegin()->first >= c->buffer_count) return "unknown index";
    return "";
  }
};

using testsupport::ChildProgram;

struct ClusterCloser {
  void operator()(VQCluster *c) const { zorvik_vq_destroy_cluster(c); }
};
using ClusterPtr = std::unique_ptr<VQCluster, ClusterCloser>;

}  // namespace vqtest
