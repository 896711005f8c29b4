// Clusters in real hugepage memory: segment file and header, buffer layout,
// handles, the referee's refusal of a second owner, pools.
#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include <vector>

#include "VqTestUtil.h"

namespace {

using vqtest::ClusterPtr;

class ClusterTest : public vqtest::HugepageTest {};

TEST_F(ClusterTest, BigClusterFileHeaderHandlesAndSecondOwner) {
  const uint32_t id = 7;
  ClusterPtr c(zorvik_vq_create_cluster(id, 1536, 0, 4096, -1, mountPoint().c_str(), 0));
  ASSERT_NE(c, nullptr) << strerror(errno);

  // The segment file: ours, private, and as large as the header says.
  struct stat st;
  ASSERT_EQ(stat(segmentPath(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  void *base = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(zorvik_vq_cluster_memory_info(c.get(), &base, &size), 0);
  VQMemoryEstimate est;
  zorvik_vq_cluster_memory_estimate(&est, 1536, 0, 4096, 0);
  EXPECT_EQ(est.buffer_stride, 1600u);
  EXPECT_EQ(size, (est.memory_size + VQ_2MB - 1) / VQ_2MB * VQ_2MB);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
  const auto *hdr = static_cast<const VQChunkHeader *>(base);
  EXPECT_EQ(hdr->magic, 0xB14C7007u);
  EXPECT_EQ(hdr->cluster_id, id);
  EXPECT_EQ(hdr->segment_size, size);
  EXPECT_EQ(hdr->type, VQ_CHUNK_CLUSTER);

  // 1310 buffers of 1600 bytes fill a 2 MiB page: 4096 grows to 4 pages' worth.
  EXPECT_EQ(zorvik_vq_cluster_buffer_count(c.get()), 5240u);
  std::vector<VQBufferHandle> held;
  while (VQBufferHandle h = zorvik_vq_get_packet_handle(c.get())) {
    ASSERT_EQ(*vq_handle_index(h), held.size()) << "handed out in ascending order";
    ASSERT_EQ(*vq_handle_data_offset(h), ZORVIK_VQ_HEADROOM);
    held.push_back(h);
  }
  EXPECT_EQ(held.size(), 5240u);

  // Buffers lie where the layout puts them; every data address maps back to
  // its own handle, and the gap at a page's end to none.
  const uint8_t *first = zorvik_vq_cluster_buffer_data(held[0], c.get()) - ZORVIK_VQ_HEADROOM;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % VQ_2MB, 0u) << "buffers start on a 2 MiB boundary";
  for (size_t i : {size_t(0), size_t(1), size_t(1309), size_t(1310), size_t(5239)}) {
    uint8_t *data = zorvik_vq_cluster_buffer_data(held[i], c.get());
    EXPECT_EQ(data, first + (i / 1310) * VQ_2MB + (i % 1310) * 1600 + 64);
    EXPECT_EQ(zorvik_vq_buffer_handle_of(data, c.get()), held[i]);
    EXPECT_EQ(zorvik_vq_buffer_handle_of(data + 1535, c.get()), held[i]);
  }
  EXPECT_EQ(zorvik_vq_buffer_handle_of(first + 1310 * 1600, c.get()), nullptr) << "page tail";
  EXPECT_EQ(zorvik_vq_buffer_handle_of(first - 1, c.get()), nullptr);
  EXPECT_EQ(zorvik_vq_buffer_handle_of(first + 4 * VQ_2MB, c.get()), nullptr) << "past the buffer area";

  // The id is taken while the cluster lives.
  errno = 0;
  EXPECT_EQ(zorvik_vq_create_cluster(id, 1536, 0, 32, -1, mountPoint().c_str(), 0), nullptr);
  EXPECT_EQ(errno, ENOTSUP);

  for (VQBufferHandle h : held) zorvik_vq_release_packet_handle(c.get(), h);
  EXPECT_EQ(zorvik_vq_get_packet_handle(c.get()), held.back()) << "the buffer released last comes back first";
  c.reset();
  EXPECT_FALSE(exists(segmentPath(id))) << "the last user removes the file";

  // Destroyed, the id is free again.
  ClusterPtr again(zorvik_vq_create_cluster(id, 1536, 0, 32, -1, mountPoint().c_str(), 0));
  EXPECT_NE(again, nullptr) << strerror(errno);
}

}  // namespace
