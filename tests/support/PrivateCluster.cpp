/*
 * Mounts a hugetlbfs folder with 2 MB pages in a private mount namespace and creates the cluster
 * there; destroy undoes both in reverse order and can be called twice.
 */
#include "PrivateCluster.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace testsupport {

PrivateCluster::PrivateCluster(const char *tag, uint32_t id, uint32_t frameSize, uint32_t buffers)
    : dir(tag) {
  std::string mountPoint = dir.file("huge");
  mkdir(mountPoint.c_str(), 0700);
  // Making "/" private stops the mount from spreading back to the parent namespace; the static
  // runs this once per process.
  static const bool privateMounts =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  mounted = privateMounts && mount("nodev", mountPoint.c_str(), "hugetlbfs", 0, "pagesize=2M") == 0;
  if (mounted) cluster = zorvik_vq_create_cluster(id, frameSize, 0, buffers, -1, mountPoint.c_str(), 0);
}

void PrivateCluster::destroy() {
  if (cluster) zorvik_vq_destroy_cluster(cluster);
  cluster = nullptr;
  if (mounted) umount2(dir.file("huge").c_str(), MNT_DETACH);
  mounted = false;
}

}  // namespace testsupport
