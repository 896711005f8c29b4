// A zero-copy cluster of a test process, its hugepage files in a hugetlbfs
// mount of the test's own. The mount stays in a mount namespace of the
// process's own, so that other programs, which take the first hugetlbfs
// mount they find, never see it.
#pragma once

#include <cstdint>
#include <string>

#include "TempDir.h"

extern "C" {
#include "zorvik_vq.h"
}

namespace testsupport {

class PrivateCluster {
 public:
  // No cluster (cluster null) when the mount or the hugepages are missing.
  PrivateCluster(const char *tag, uint32_t id, uint32_t frameSize, uint32_t buffers);
  ~PrivateCluster() { destroy(); }
  PrivateCluster(const PrivateCluster &) = delete;
  PrivateCluster &operator=(const PrivateCluster &) = delete;

  // Destroys the cluster before what it uses goes (the devices whose queues
  // it holds), and removes the mount.
  void destroy();

  TempDir dir;
  bool mounted = false;
  VQCluster *cluster = nullptr;
};

}  // namespace testsupport
