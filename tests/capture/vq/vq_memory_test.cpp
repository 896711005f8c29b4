// Hugepage memory: size texts, mount lookup, the chunk chain, and the sweep
// of stale segment files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "VqTestUtil.h"

namespace {

TEST(VqSizeText, Table) {
  struct {
    const char *text;
    uint64_t bytes;
  } cases[] = {{"16k", 16384},      {" 2M", 2097152},  {"-1", 0},     {"2048 kB", 2097152},
               {"1G", 1ull << 30},  {"0x10", 16},      {"010", 8},    {"abc", 0},
               {"12", 12}};
  for (auto &tc : cases) EXPECT_EQ(zorvik_vq_parse_size(tc.text), tc.bytes) << tc.text;
}

class MemoryTest : public vqtest::HugepageTest {};

TEST_F(MemoryTest, MountLookupAndInfo) {
  for (std::string given : {mountPoint(), mountPoint() + "/"}) {
    char *mp = strdup(given.c_str());
    uint64_t page = 0;
    uint32_t free_pages = 0;
    // Other tests take and give back pages meanwhile: the count is only
    // compared when it stood still around the call.
    unsigned before = vqtest::freeHugepages();
    ASSERT_EQ(zorvik_vq_hugepages_info(&mp, &page, &free_pages), 0) << given;
    unsigned after = vqtest::freeHugepages();
    EXPECT_EQ(page, VQ_2MB);
    if (before == after) {
      EXPECT_LE(free_pages, after + 1);
    }
    free(mp);
  }
  char *none = strdup("/no/such/mount");
  uint64_t page = 0;
  EXPECT_EQ(zorvik_vq_hugetlbfs_mount_lookup(&none, &page), -1);
  free(none);
}

TEST_F(MemoryTest, ChunkChain) {
  VQMemory *mem = zorvik_vq_memory_create(31, mountPoint().c_str(), 3 << 20);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->segment->page_count, 2u) << "3 MiB in 2 MiB pages";
  EXPECT_EQ(zorvik_vq_memory_find(mem, VQ_CHUNK_CLUSTER, 0), nullptr) << "nothing allocated yet";
  VQChunk *a = zorvik_vq_memory_alloc(mem, VQ_CHUNK_CLUSTER, 0, 100);
  ASSERT_NE(a, nullptr);
  auto *hdr = static_cast<VQChunkHeader *>(mem->segment->base);
  EXPECT_EQ(reinterpret_cast<void *>(a->header), mem->segment->base);
  EXPECT_EQ(hdr->cluster_id, 31u) << "the segment header keeps the id";
  EXPECT_EQ(hdr->segment_size, 4ull << 20);
  EXPECT_EQ(hdr->data_size, 192u - 32) << "100 + 32 rounded up to 64";
  VQChunk *b = zorvik_vq_memory_alloc(mem, VQ_CHUNK_SPSC, 5, 64);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(b->header) - static_cast<uint8_t *>(mem->segment->base), 192);
  EXPECT_EQ(zorvik_vq_memory_alloc(mem, VQ_CHUNK_POOL, 1, 4ull << 20), nullptr) << "past the end";
  EXPECT_EQ(hdr->flags & VQ_CHUNK_HAS_NEXT, 1u);
  EXPECT_EQ(b->header->flags, 0u) << "the chain is unchanged by a failed allocation";
  VQChunk *found = zorvik_vq_memory_find(mem, VQ_CHUNK_SPSC, 5);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->data, b->data);
  EXPECT_EQ(zorvik_vq_memory_find(mem, VQ_CHUNK_SPSC, 6), nullptr);
  // A header whose size leads out of the mapping ends the walk.
  b->header->flags = VQ_CHUNK_HAS_NEXT;
  b->header->data_size = ~0ull - 100;
  EXPECT_EQ(zorvik_vq_memory_find(mem, VQ_CHUNK_POOL, 9), nullptr);
  EXPECT_NE(zorvik_vq_memory_virt_to_phys(mem, b->data), 0u);
  EXPECT_EQ(zorvik_vq_memory_virt_to_phys(mem, static_cast<uint8_t *>(mem->segment->base) + (4 << 20)), 0u);
  free(a);
  free(b);
  free(found);
  zorvik_vq_memory_free(mem);
}

// The sweep removes only stale segment files of this framework: never
// another program's file, never one whose lock is held.
TEST_F(MemoryTest, SweepRemovesOnlyStaleSegments) {
  auto make = [&](const std::string &name) {
    int fd = open((mountPoint() + "/" + name).c_str(), O_CREAT | O_RDWR, 0600);
    EXPECT_GE(fd, 0);
    return fd;
  };
  close(make("zorvik_vq_900"));     // stale: nobody holds or maps it
  close(make("other_program"));     // not ours
  close(make("zorvik_vq_9x"));      // not a segment name
  int held = make("zorvik_vq_901"); // a live segment's shared lock
  ASSERT_EQ(flock(held, LOCK_SH), 0);
  int mapped = make("zorvik_vq_902"); // mapped, lock dropped
  void *m = mmap(nullptr, VQ_2MB, PROT_READ | PROT_WRITE, MAP_SHARED, mapped, 0);
  ASSERT_NE(m, MAP_FAILED);
  close(mapped);

  zorvik_vq_hugepages_sweep(mountPoint().c_str());
  EXPECT_FALSE(exists(mountPoint() + "/zorvik_vq_900"));
  EXPECT_TRUE(exists(mountPoint() + "/other_program"));
  EXPECT_TRUE(exists(mountPoint() + "/zorvik_vq_9x"));
  EXPECT_TRUE(exists(mountPoint() + "/zorvik_vq_901"));
  EXPECT_TRUE(exists(mountPoint() + "/zorvik_vq_902"));

  struct stat st;
  ASSERT_EQ(stat((mountPoint() + "/zorvik_vq_902").c_str(), &st), 0);
  EXPECT_EQ(zorvik_vq_count_process_mappings(getpid(), st.st_dev, st.st_ino), 1);
  // Same major and minor folded into one number would match this one too.
  dev_t folded = makedev(0, major(st.st_dev) * 256 + minor(st.st_dev));
  if (folded != st.st_dev) {
    EXPECT_EQ(zorvik_vq_count_process_mappings(getpid(), folded, st.st_ino), 0);
  }
  munmap(m, VQ_2MB);
  close(held);
  zorvik_vq_hugepages_sweep(mountPoint().c_str());
  EXPECT_FALSE(exists(mountPoint() + "/zorvik_vq_901"));
  EXPECT_FALSE(exists(mountPoint() + "/zorvik_vq_902"));
}

TEST(VqNuma, CoresAndNodes) {
  EXPECT_EQ(zorvik_vq_numa_node_of_core(-1), -1);
  EXPECT_EQ(zorvik_vq_numa_node_of_core(1 << 20), -1) << "no node covers it";
  if (zorvik_vq_numa_node_limit() > 1) {
    EXPECT_EQ(zorvik_vq_numa_node_of_core(0), 0);
  }
  EXPECT_EQ(zorvik_vq_bind_numa_node(-1), -1);
}

}  // namespace
