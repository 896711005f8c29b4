// Device queues over ordinary capture handles: the open flags they pass on,
// packets copied into cluster buffers, and the failures of the open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PcapFile.h"
#include "VqTestUtil.h"

using namespace vqtest;
using namespace testsupport;

namespace {

TEST(VqDeviceFlags, VqFlagsBecomeCaptureFlags) {
  // Both options are on unless a NO_ flag takes one away, so they appear in nearly every expected
  // value.
  const uint32_t kDefaults = ZORVIK_OPEN_OPTION140 | ZORVIK_OPEN_OPTION115;
  struct Case {
    uint32_t vq, capture;
  };
  // RSS_0 works in reverse: no flags turn it on in the capture flags, and the queue flag of that
  // name turns it off. RSS_7 replaces it, RSS_14 wins over RSS_7 when both are given, and RSS_16
  // is added beside it. BOTH_DIRECTIONS changes nothing in the result, while TAP_TRAILERS becomes
  // two capture flags.
  const Case cases[] = {
      {0, ZORVIK_OPEN_RSS_0 | kDefaults},
      {ZORVIK_VQ_OPEN_RSS_0, kDefaults},
      {ZORVIK_VQ_OPEN_RSS_7, ZORVIK_OPEN_RSS_7 | kDefaults},
      {ZORVIK_VQ_OPEN_RSS_7 | ZORVIK_VQ_OPEN_RSS_14, ZORVIK_OPEN_RSS_14 | kDefaults},
      {ZORVIK_VQ_OPEN_SW_TIMESTAMP, ZORVIK_OPEN_RSS_0 | ZORVIK_OPEN_SW_TIMESTAMP | kDefaults},
      {ZORVIK_VQ_OPEN_HW_TIMESTAMP, ZORVIK_OPEN_RSS_0 | ZORVIK_OPEN_HW_TIMESTAMP | kDefaults},
      {ZORVIK_VQ_OPEN_STRIP_TRAILER | ZORVIK_VQ_OPEN_TRAILER19,
       ZORVIK_OPEN_RSS_0 | ZORVIK_OPEN_STRIP_TRAILER | ZORVIK_OPEN_TRAILER19 | kDefaults},
      {ZORVIK_VQ_OPEN_BOTH_DIRECTIONS, ZORVIK_OPEN_RSS_0 | kDefaults},
      {ZORVIK_VQ_OPEN_RSS_16, ZORVIK_OPEN_RSS_0 | ZORVIK_OPEN_RSS_16 | kDefaults},
      {ZORVIK_VQ_OPEN_NO_OPTION140, ZORVIK_OPEN_RSS_0 | ZORVIK_OPEN_OPTION115},
      {ZORVIK_VQ_OPEN_BIT21, ZORVIK_OPEN_RSS_0 | (1u << 21) | kDefaults},
      {ZORVIK_VQ_OPEN_TAP_TRAILERS, ZORVIK_OPEN_RSS_0 | ZORVIK_OPEN_ARISTA_TS | ZORVIK_OPEN_METAWATCH | kDefaults},
      {ZORVIK_VQ_OPEN_NO_OPTION115, ZORVIK_OPEN_RSS_0 | ZORVIK_OPEN_OPTION140},
      {ZORVIK_VQ_OPEN_BIT27, ZORVIK_OPEN_RSS_0 | (1u << 27) | kDefaults},
  };
  for (const Case &c : cases) EXPECT_EQ(zorvik_vq_capture_open_flags(c.vq), c.capture) << std::hex << c.vq;
}

class VqDevice : public HugepageTest {
 protected:
  void SetUp() override {
    HugepageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cluster.reset(zorvik_vq_create_cluster(71, 256, 0, 256, -1, mountPoint().c_str(), 0));
    ASSERT_NE(cluster, nullptr) << strerror(errno);
  }
  // Writes the records to a capture file and returns its device name. The file name is fixed, so a
  // second call in the same test overwrites the first file.
  std::string file(const std::vector<PcapRecord> &records) {
    std::string path = dir.file("in.pcap");
    EXPECT_TRUE(writePcap(path, 1, records));
    return "pcap:" + path;
  }
  ClusterPtr cluster;
  TempDir dir{"vq-device"};
};

// The packet lands after the headroom, cut to the cluster's buffer length,
// with its capture time; the caller's buffer stays the caller's.
TEST_F(VqDevice, ReceiveCopiesIntoTheCallersBuffer) {
  Bytes small = cat({eth(0x0800), ipv4(17, 1, 2), udp(1, 2)});
  // The 400 filler bytes take this packet past the cluster's 256-byte buffers, while the small one
  // fits whole.
  Bytes large = cat({small, filler(400)});
  VQQueue *q = zorvik_vq_open_device(cluster.get(), file({{small, 0, 7, 250}, {large, 0, 8, 0}}).c_str(),
                                     ZORVIK_VQ_DEVICE_RECV, 0);
  ASSERT_NE(q, nullptr) << strerror(errno);
  EXPECT_EQ(zorvik_vq_get_queue_id(q), 0xFFFFFFFFu) << "a file has no interface index";
  EXPECT_EQ(zorvik_vq_queue_is_empty(q), 0);
  // The copy in mine lets the test see that receiving fills the given buffer and does not swap the
  // handle for another.
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get()), mine = h;
  ASSERT_EQ(zorvik_vq_recv_pkt(q, &h, 0), 1);
  EXPECT_EQ(h, mine);
  EXPECT_EQ(h->length, small.size());
  EXPECT_EQ(h->ts_sec, 7u);
  // The record was written with 250 microseconds, which the handle reports as 250000 nanoseconds.
  EXPECT_EQ(h->ts_nsec, 250000u);
  EXPECT_EQ(Bytes(zorvik_vq_buffer_data(h, q), zorvik_vq_buffer_data(h, q) + h->length), small);
  // The second packet goes into the same buffer and overwrites the first, so the first had to be
  // checked before this call.
  ASSERT_EQ(zorvik_vq_recv_burst(q, &h, 1, 0), 1);
  EXPECT_EQ(h->length, 256u) << "cut to the buffer length";
  // The end of the file reads as 0, the same as no packet, and not as an error.
  EXPECT_EQ(zorvik_vq_recv_pkt(q, &h, 0), 0) << "the end of the file";
  VQStats st;
  EXPECT_EQ(zorvik_vq_stats(q, &st), -1) << "the file module keeps no counters";
  EXPECT_EQ(zorvik_vq_send_pkt(q, &h, 0), -1) << "a receive queue does not send";
  EXPECT_EQ(zorvik_vq_set_device_app_name(q, "x"), -1) << "the file module keeps no name";
  // One release is enough: a single buffer served both packets, and the refused send left it with
  // the caller.
  zorvik_vq_release_packet_handle(cluster.get(), h);
}

TEST_F(VqDevice, OpenFailures) {
  std::string name = file({{cat({eth(0x0800), ipv4(17, 1, 2)})}});
  struct Case {
    const char *what;
    VQCluster *c;
    std::string device;
    int type;
    int err;
  };
  const Case cases[] = {
      {"no cluster", nullptr, name, ZORVIK_VQ_DEVICE_RECV, EINVAL},
      {"no such device", cluster.get(), "vq-no-such-device0", ZORVIK_VQ_DEVICE_RECV, ENOTSOCK},
      {"a file does not send", cluster.get(), name, ZORVIK_VQ_DEVICE_SEND, ENOTSUP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that an errno left by an earlier case cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(zorvik_vq_open_device(c.c, c.device.c_str(), c.type, ZORVIK_VQ_OPEN_NO_OPTION115), nullptr);
    EXPECT_EQ(errno, c.err);
  }
  // A queue between threads or processes has no device behind it: naming it fails with ENODEV, and
  // its link speed reads 0.
  VQQueue *spsc = zorvik_vq_create_queue(cluster.get(), 32);
  errno = 0;
  EXPECT_EQ(zorvik_vq_set_device_app_name(spsc, "x"), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(zorvik_vq_get_link_speed(spsc), 0u);
}

}  // namespace
