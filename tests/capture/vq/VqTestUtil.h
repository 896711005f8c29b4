// Fixture of the zero-copy framework's tests: a private hugetlbfs mount in a
// mount namespace of the test process (gone with the process, removed at the
// end of each test), and a private state folder for the kernel-module
// stand-in's cluster requests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <string>
#include <vector>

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

// A test program run as a child: its standard output read line by line, its
// standard input written to.
class ChildProgram {
 public:
  ChildProgram(const std::string &program, const std::vector<std::string> &args) {
    int out_fds[2], in_fds[2];
    if (pipe2(out_fds, O_CLOEXEC) != 0) return;
    if (pipe2(in_fds, O_CLOEXEC) != 0) {
      close(out_fds[0]);
      close(out_fds[1]);
      return;
    }
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
      dup2(out_fds[1], STDOUT_FILENO);
      dup2(in_fds[0], STDIN_FILENO);
      std::vector<std::string> all = {program};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char *> argv;
      for (auto &a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out_fds[1]);
    close(in_fds[0]);
    out = out_fds[0];
    in = in_fds[1];
  }
  ~ChildProgram() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
    if (in >= 0) close(in);
  }
  ChildProgram(const ChildProgram &) = delete;
  ChildProgram &operator=(const ChildProgram &) = delete;

  // The next line, or "" when none comes within the time.
  std::string line(int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "";
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return "";
      char buf[256];
      ssize_t n = read(out, buf, sizeof(buf));
      if (n <= 0) return "";
      buffered.append(buf, static_cast<size_t>(n));
    }
  }

  void say(const std::string &text) {
    std::string l = text + "\n";
    EXPECT_EQ(write(in, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // Exit status, or -1 when killed.
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void killHard() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

 private:
  pid_t pid = -1;
  int out = -1;
  int in = -1;
  std::string buffered;
};

struct ClusterCloser {
  void operator()(VQCluster *c) const { zorvik_vq_destroy_cluster(c); }
};
using ClusterPtr = std::unique_ptr<VQCluster, ClusterCloser>;

}  // namespace vqtest
