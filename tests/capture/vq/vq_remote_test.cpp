// Queues of one process used by another: a peer program attaches to the
// test's cluster through the referee, moves numbered packets, joins late,
// and dies holding a side.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <vector>

#include "VqTestUtil.h"

namespace {

using vqtest::ClusterPtr;

// The test creates the cluster under this id and the peer program receives the same id as an
// argument, so both processes reach the same queues through it.
const uint32_t kCluster = 21;

// The peer program.
struct Peer : vqtest::ChildProgram {
  // The arguments are positional: mount point, mode, cluster id, queue id, then a packet count, or
  // the side to take in "hold" mode.
  explicit Peer(const std::vector<std::string> &args)
      : ChildProgram(std::string(TARVEX_BINARY_DIR) + "/tests/capture/vq/zorvik_vq_peer", args) {}
};

class RemoteTest : public vqtest::HugepageTest {
 protected:
  void SetUp() override {
    HugepageTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before a cluster is created on a mount point that may not be usable.
    if (IsSkipped() || HasFatalFailure()) return;
    cluster.reset(zorvik_vq_create_cluster(kCluster, 1536, 0, 4096, -1, mountPoint().c_str(), 0));
    ASSERT_NE(cluster, nullptr) << strerror(errno);
  }
  void TearDown() override {
    // The cluster was created on the base fixture's mount point, so it goes before the base class
    // tears down.
    cluster.reset();
    HugepageTest::TearDown();
  }

  // A queue with a pool of the same id, for the peer's own buffers.
  VQQueue *queueWithPool(uint32_t length) {
    // A fatal assertion cannot be used in a function that returns a value. A failure is only
    // recorded here, and each caller checks the returned queue for null before using it.
    VQQueue *q = nullptr;
    VQBufferPool *p = nullptr;
    EXPECT_EQ(zorvik_vq_create_queue_and_pool(cluster.get(), length, 8, &q, &p), 0);
    return q;
  }
  std::vector<std::string> peerArgs(const char *mode, VQQueue *q, uint32_t n) {
    return {mountPoint(), mode, std::to_string(kCluster), std::to_string(zorvik_vq_get_queue_id(q)),
            std::to_string(n)};
  }
  // The send call takes the handle's address, so the handle comes in by reference and its data
  // pointer is looked up again for each packet. A send that queues nothing is retried without
  // limit: the ring needs room or a consumer that keeps reading.
  void send(VQQueue *q, VQBufferHandle &h, uint32_t number) {
    uint8_t *data = zorvik_vq_cluster_buffer_data(h, cluster.get());
    // The fill comes first, since the number then overwrites bytes 0 to 3 and leaves 0x5A in bytes
    // 4 to 63.
    memset(data, 0x5A, 64);
    memcpy(data, &number, sizeof(number));
    h->length = 64;
    while (zorvik_vq_send_pkt(q, &h, 1) <= 0) usleep(1);
  }

  ClusterPtr cluster;
};

TEST_F(RemoteTest, PeerProducesHundredThousandInOrder) {
  VQQueue *q = queueWithPool(1024);
  ASSERT_NE(q, nullptr);
  Peer peer(peerArgs("produce", q, 100000));
  // The peer prints this once it is attached; before that, the side status below could still read
  // 0.
  ASSERT_EQ(peer.line(), "ready");
  EXPECT_EQ(zorvik_vq_queue_status(q, ZORVIK_VQ_SIDE_SEND), 1);
  EXPECT_EQ(zorvik_vq_queue_status(q, ZORVIK_VQ_SIDE_RECV), 0);
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  uint32_t expect = 0, wrong = 0;
  // Bounds the polling loop, so that a lost packet ends in a failed count rather than a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (expect < 100000 && std::chrono::steady_clock::now() < deadline) {
    if (zorvik_vq_recv_pkt(q, &h, 0) != 1) continue;
    uint32_t n;
    memcpy(&n, zorvik_vq_cluster_buffer_data(h, cluster.get()), sizeof(n));
    // Adds one for a bad number or a bad length. The expected number advances regardless, so a
    // single loss shows up in every later packet: without packet 5, packet 6 is compared with 5, 7
    // with 6, and the count stops at 99999.
    wrong += n != expect || h->length != 64;
    expect++;
  }
  EXPECT_EQ(expect, 100000u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(peer.line(), "sent=100000");
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(zorvik_vq_queue_is_empty(q), 1) << "nothing doubled";
  EXPECT_EQ(zorvik_vq_queue_status(q, ZORVIK_VQ_SIDE_SEND), 0) << "released when it detached";
}

TEST_F(RemoteTest, PeerConsumesHundredThousandInOrder) {
  VQQueue *q = queueWithPool(1024);
  ASSERT_NE(q, nullptr);
  Peer peer(peerArgs("consume", q, 100000));
  // Packets sent before the consumer attaches are not delivered to it, so sending must wait for
  // this line or the peer would never reach its count.
  ASSERT_EQ(peer.line(), "ready");
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  for (uint32_t n = 0; n < 100000; n++) send(q, h, n);
  EXPECT_EQ(peer.line(), "first=0 count=100000 out_of_order=0");
  EXPECT_EQ(peer.wait(), 0);
  VQStats st;
  // The peer did the receiving, yet its count is read through this process's queue: the counters
  // cover both sides.
  zorvik_vq_stats(q, &st);
  EXPECT_EQ(st.sent, 100000u);
  EXPECT_EQ(st.received, 100000u);
}

TEST_F(RemoteTest, LateConsumerSeesNoneOfTheOldOnes) {
  VQQueue *q = queueWithPool(64);
  ASSERT_NE(q, nullptr);
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  // These ten fit in the 64-slot ring with nobody reading; more than the ring holds would leave
  // send() retrying forever.
  for (uint32_t n = 0; n < 10; n++) send(q, h, n);
  Peer peer(peerArgs("consume", q, 100));
  ASSERT_EQ(peer.line(), "ready");
  for (uint32_t n = 1000; n < 1100; n++) send(q, h, n);
  // The old packets carry 0 to 9 and the new ones 1000 to 1099, so a leftover would show as a
  // first number below 1000.
  EXPECT_EQ(peer.line(), "first=1000 count=100 out_of_order=0");
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(RemoteTest, KilledHolderFreesItsSide) {
  VQQueue *q = queueWithPool(64);
  ASSERT_NE(q, nullptr);
  for (int side : {ZORVIK_VQ_SIDE_RECV, ZORVIK_VQ_SIDE_SEND}) {
    Peer holder({mountPoint(), "hold", std::to_string(kCluster), std::to_string(zorvik_vq_get_queue_id(q)),
                 std::to_string(side)});
    ASSERT_EQ(holder.line(), "ready") << "side " << side;
    EXPECT_EQ(zorvik_vq_queue_status(q, side), 1);
    EXPECT_EQ(zorvik_vq_remote_queue_status(kCluster, zorvik_vq_get_queue_id(q), side), 1);
    // Cleared so that the EBUSY below can only come from this attach.
    errno = 0;
    EXPECT_EQ(zorvik_vq_attach_remote_queue(kCluster, zorvik_vq_get_queue_id(q), side), nullptr)
        << "one holder per side";
    EXPECT_EQ(errno, EBUSY);
    holder.killHard();
    // The killed peer had no chance to detach, so the side must be found free from the holder's
    // death alone.
    EXPECT_EQ(zorvik_vq_queue_status(q, side), 0) << "side " << side << " free after kill -9";
    VQQueue *again = zorvik_vq_attach_remote_queue(kCluster, zorvik_vq_get_queue_id(q), side);
    EXPECT_NE(again, nullptr) << strerror(errno);
    zorvik_vq_detach_remote_queue(again);
  }
}

TEST_F(RemoteTest, AttachInOneProcessMapsOnceAndChecksWhatItFinds) {
  VQQueue *q = queueWithPool(64);
  ASSERT_NE(q, nullptr);
  uint32_t qid = zorvik_vq_get_queue_id(q);
  VQQueue *a = zorvik_vq_attach_remote_queue(kCluster, qid, ZORVIK_VQ_SIDE_RECV);
  ASSERT_NE(a, nullptr) << strerror(errno);
  VQBufferPool *p = zorvik_vq_attach_remote_pool(kCluster, qid);
  ASSERT_NE(p, nullptr) << strerror(errno);
  VQRemoteCluster *rc = zorvik_vq_remote_cluster_find(kCluster);
  ASSERT_NE(rc, nullptr);
  // The queue and the pool share one mapping of the cluster, with one use counted for each.
  EXPECT_EQ(rc->use_count, 2u);
  EXPECT_EQ(rc->buffer_count, zorvik_vq_cluster_buffer_count(cluster.get()));
  VQStats st;
  ASSERT_EQ(zorvik_vq_stats(a, &st), 0);
  EXPECT_EQ(st.received + st.sent + st.dropped, 0u);
  zorvik_vq_detach_remote_pool(p);
  EXPECT_EQ(rc->use_count, 1u);
  zorvik_vq_detach_remote_queue(a);
  // Looked up by id again, because the earlier pointer must not be read once the last use is gone.
  EXPECT_EQ(zorvik_vq_remote_cluster_find(kCluster), nullptr) << "the last put unmaps";

  // What was never published, or is not there, cannot be attached.
  struct {
    // Queue 40 was never created in the existing cluster, and cluster 22 does not exist at all.
    // Neither failed attach may leave a mapping behind.
    uint32_t cluster, queue;
  } missing[] = {{kCluster, 40}, {kCluster + 1, 0}};
  for (auto &m : missing) {
    EXPECT_EQ(zorvik_vq_attach_remote_queue(m.cluster, m.queue, ZORVIK_VQ_SIDE_RECV), nullptr);
    EXPECT_EQ(zorvik_vq_remote_cluster_find(m.cluster), nullptr);
  }

  // A cluster chunk that lies about its layout is refused.
  auto *info = reinterpret_cast<VQClusterInfo *>(cluster->chunk->data);
  struct {
    const char *what;
    // A pointer to member lets one loop corrupt a different field of the shared layout record in
    // each case.
    uint32_t VQClusterInfo::*field;
    uint32_t value;
  } lies[] = {{"stride 0", &VQClusterInfo::stride, 0},
              {"stride above a page", &VQClusterInfo::stride, 4u << 20},
              {"buffers past the chunk", &VQClusterInfo::buffer_count, 1u << 30},
              {"slots past the metadata area", &VQClusterInfo::slot_size, 1u << 16}};
  for (auto &lie : lies) {
    uint32_t saved = info->*lie.field;
    // Written through the creator's own mapping. Nothing is attached at this point, so the attach
    // has to map the chunk afresh and read the false value.
    info->*lie.field = lie.value;
    EXPECT_EQ(zorvik_vq_attach_remote_queue(kCluster, qid, ZORVIK_VQ_SIDE_RECV), nullptr) << lie.what;
    EXPECT_EQ(errno, ENOBUFS) << lie.what;
    // Restored before the next case, so that each refusal is due to one field only.
    info->*lie.field = saved;
  }
  // With the true values back the attach succeeds, which also shows that the refused attempts did
  // not keep the receive side taken.
  VQQueue *fine = zorvik_vq_attach_remote_queue(kCluster, qid, ZORVIK_VQ_SIDE_RECV);
  EXPECT_NE(fine, nullptr);
  zorvik_vq_detach_remote_queue(fine);
}

}  // namespace
