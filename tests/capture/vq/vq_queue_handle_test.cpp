// A queue of this process's cluster opened as a capture handle by another
// process: names, the send buffer, timestamps, the event descriptor and the
// break of a waiting receive.
#include <time.h>

#include <algorithm>
#include <vector>

#include "VqTestUtil.h"

namespace {

using vqtest::ClusterPtr;

const uint32_t kCluster = 36;

struct HandlePeer : testsupport::ChildProgram {
  HandlePeer(const std::string &mount, const char *mode, const std::string &name)
      : ChildProgram(std::string(TARVEX_BINARY_DIR) + "/tests/capture/vq/zorvik_vq_queue_handle_peer",
                     {mount, mode, name}) {}
};

uint64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The number after "key=" in a line, or -1.
double field(const std::string &line, const std::string &key) {
  size_t at = line.find(key + "=");
  return at == std::string::npos ? -1 : std::stod(line.substr(at + key.size() + 1));
}

class QueueHandleTest : public vqtest::HugepageTest {
 protected:
  void SetUp() override {
    HugepageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cluster.reset(zorvik_vq_create_cluster(kCluster, 1536, 32, 1024, -1, mountPoint().c_str(), 0));
    ASSERT_NE(cluster, nullptr) << strerror(errno);
    ASSERT_EQ(zorvik_vq_create_queue_and_pool(cluster.get(), 256, 8, &queue, &pool), 0);
    out = zorvik_vq_get_packet_handle(cluster.get());
    ASSERT_NE(out, nullptr);
  }
  void TearDown() override {
    if (out) zorvik_vq_release_packet_handle(cluster.get(), out);
    cluster.reset();
    HugepageTest::TearDown();
  }
  std::string name() const { return std::to_string(kCluster) + "@" + std::to_string(zorvik_vq_get_queue_id(queue)); }
  // Sends a frame of n bytes of value v whose data starts offset bytes into
  // its buffer, stamped with sec and nsec.
  void sendFrame(uint32_t n, uint8_t v, uint16_t offset = ZORVIK_VQ_HEADROOM, uint32_t sec = 0, uint32_t nsec = 0) {
    *vq_handle_data_offset(out) = offset;
    memset(cluster->buffers[vqtest::indexOf(out)].virt + offset, v, n);
    out->length = static_cast<uint16_t>(n);
    out->ts_sec = sec;
    out->ts_nsec = nsec;
    ASSERT_GT(zorvik_vq_send_pkt(queue, &out, 1), 0);
  }

  ClusterPtr cluster;
  VQQueue *queue = nullptr;
  VQBufferPool *pool = nullptr;
  VQBufferHandle out = nullptr;
};

TEST_F(QueueHandleTest, NamesOpenTheQueueAndThePoolOfItsId) {
  VQQueue *lonely = zorvik_vq_create_queue(cluster.get(), 64);
  ASSERT_NE(lonely, nullptr);
  const struct {
    std::string name;
    int rc;
  } cases[] = {
      {name(), 0},
      {"@3", -2},
      {"", -2},
      {std::to_string(kCluster) + "@" + std::to_string(zorvik_vq_get_queue_id(lonely)), -1},
      {std::to_string(kCluster) + "@999", -1},
      {"4242@0", -1},
  };
  for (const auto &c : cases) {
    HandlePeer peer(mountPoint(), "open", c.name);
    EXPECT_EQ(peer.line(), "rc=" + std::to_string(c.rc)) << c.name;
    EXPECT_EQ(peer.wait(), 0) << c.name;
  }
  // Nothing stays attached: the queue's receive side is free again.
  EXPECT_EQ(zorvik_vq_queue_status(queue, ZORVIK_VQ_SIDE_RECV), 0);
  EXPECT_EQ(zorvik_vq_queue_status(lonely, ZORVIK_VQ_SIDE_RECV), 0);
  EXPECT_EQ(zorvik_open("vq:@3", 1536, 0), nullptr);
}

TEST_F(QueueHandleTest, ReceiveStampsAndSendStaysInsideItsBuffer) {
  for (uint32_t i = 0; i < cluster->buffer_count; i++) memset(cluster->buffers[i].virt, 0, 1536 + ZORVIK_VQ_HEADROOM);
  HandlePeer peer(mountPoint(), "serve", name());
  ASSERT_EQ(peer.line(), "ready");
  EXPECT_EQ(zorvik_vq_queue_status(queue, ZORVIK_VQ_SIDE_RECV), 1);

  // A stamped packet keeps its time; the next packet's buffer starts late in
  // its buffer, as a producer that pulled headers leaves it.
  sendFrame(100, 7, ZORVIK_VQ_HEADROOM, 1234, 5000);
  peer.say("recv");
  std::string got = peer.line();
  EXPECT_EQ(field(got, "rc"), 1) << got;
  EXPECT_EQ(field(got, "len"), 100) << got;
  EXPECT_EQ(field(got, "byte0"), 7) << got;
  EXPECT_EQ(field(got, "sec"), 1234) << got;
  sendFrame(60, 9, 1000);
  peer.say("recv");
  got = peer.line();
  EXPECT_EQ(field(got, "len"), 60) << got;
  EXPECT_EQ(field(got, "byte0"), 9) << got;
  EXPECT_GT(field(got, "sec"), 1600000000) << "copied without a stamp: the real-time clock";

  uint32_t written = queue->ring->write_index;
  peer.say("send 2000 171");
  EXPECT_EQ(peer.line(), "rc=-1 errno=" + std::to_string(EMSGSIZE));
  EXPECT_EQ(queue->ring->write_index, written) << "nothing is queued";

  // The handle's buffer is the one received at offset 1000: the send starts
  // at the headroom and the whole frame fits.
  peer.say("send 1536 171");
  EXPECT_EQ(peer.line(), "rc=1536 errno=0");
  ASSERT_EQ(queue->ring->write_index, (written + 1) & queue->ring->mask);
  uint32_t idx = queue->ring->slots[written];
  const uint8_t *b = cluster->buffers[idx].virt;
  VQBufferHandle sent = vq_handle_at(cluster->metadata_base, cluster->slot_size, idx);
  EXPECT_EQ(*vq_handle_data_offset(sent), ZORVIK_VQ_HEADROOM);
  EXPECT_EQ(sent->length, 1536);
  EXPECT_EQ(std::count(b + ZORVIK_VQ_HEADROOM, b + ZORVIK_VQ_HEADROOM + 1536, 171), 1536);
  size_t marked = 0;
  for (uint32_t i = 0; i < cluster->buffer_count; i++)
    if (i != idx) marked += std::count(cluster->buffers[i].virt, cluster->buffers[i].virt + 1536 + 64, 171);
  EXPECT_EQ(marked, 0u) << "no other buffer changes";
  peer.say("close");
  EXPECT_NE(peer.line(), "");
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(zorvik_vq_queue_status(queue, ZORVIK_VQ_SIDE_RECV), 0);
}

TEST_F(QueueHandleTest, PollDescriptorWakesSoonAfterASendAndCloseEndsItsThread) {
  HandlePeer peer(mountPoint(), "serve", name());
  ASSERT_EQ(peer.line(), "ready");
  std::vector<double> waits;
  double threads = -1;
  for (int round = 0; round < 5; round++) {
    peer.say("pollfd");
    std::string l = peer.line();
    EXPECT_EQ(field(l, "same"), 1) << l;
    if (round == 0) threads = field(l, "threads");
    EXPECT_EQ(field(l, "threads"), threads) << "one notifier thread, however often it is asked";
    ASSERT_EQ(peer.line(), "armed");
    usleep(2000);
    uint64_t t0 = monotonicNs();
    sendFrame(64, 1);
    l = peer.line();
    ASSERT_EQ(field(l, "readable"), 1) << l;
    waits.push_back((field(l, "at") - static_cast<double>(t0)) / 1e6);
  }
  std::sort(waits.begin(), waits.end());
  // The notifier looks every few microseconds; the bound leaves room for a
  // loaded machine's scheduling, far below any poll time-out.
  EXPECT_LT(waits[waits.size() / 2], 50.0) << "median ms from send to readable";
  peer.say("close");
  EXPECT_EQ(field(peer.line(), "threads"), threads - 1);
  EXPECT_EQ(peer.wait(), 0);
}

TEST_F(QueueHandleTest, WaitingReceiveEndsWithEintrSoonAfterABreak) {
  HandlePeer peer(mountPoint(), "serve", name());
  ASSERT_EQ(peer.line(), "ready");
  peer.say("break");
  std::string l = peer.line();
  EXPECT_EQ(field(l, "rc"), 0) << l;
  EXPECT_EQ(field(l, "errno"), EINTR) << l;
  // The wait has no time-out of its own; the bound leaves room for a loaded machine.
  EXPECT_LT(field(l, "ms"), 1000) << l;
  EXPECT_GE(field(l, "ms"), 0) << l;
  peer.say("close");
  EXPECT_NE(peer.line(), "");
}

}  // namespace
