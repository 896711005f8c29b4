// VQ devices on the simulated NIC: the NIC's own byte-level behaviour, the
// device open through the kernel-module stand-in, and the ring driver of
// models 2, 3, 4, 7 and 10 behind cluster device queues.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sys/mman.h>
#include <string>
#include <vector>

#include "PcapFile.h"
#include "SimNic.h"
#include "SimNicDeviceTest.h"
#include "TempDir.h"
#include "VqTestUtil.h"
#include "core/zorvik_tstamp_internal.h"
#include "vq/vq_driver.h"

using namespace vqtest;
using testsupport::SimNic;
using testsupport::SimNicConfig;

namespace {

using Frame = std::vector<uint8_t>;

// Internet checksum over big-endian 16-bit words. The carries are folded back until the sum fits
// 16 bits, then inverted: bytes FF FF 00 02 sum to 0x10001, fold to 0x0002 and give 0xFFFD. The
// sum argument lets the caller add a pseudo-header first. The checksum field must still be zero in
// the bytes passed in.
uint16_t checksum(const uint8_t *p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)p[i] << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero. Several tests use odd
  // payload lengths, so this path is taken.
  if (n & 1) sum += (uint32_t)p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Ethernet + IPv4 + TCP with correct checksums unless asked to break one.
Frame tcpFrame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, size_t payload = 18,
               bool badIp = false, bool badTcp = false) {
  // The default payload of 18 makes a 72-byte frame. Zero filling also leaves both checksum fields
  // zero, as the calculation below needs.
  Frame f(14 + 20 + 20 + payload, 0);
  for (int i = 0; i < 6; i++) f[i] = 0x02, f[6 + i] = 0x04;
  f[12] = 0x08;
  uint8_t *ip = f.data() + 14;
  ip[0] = 0x45;
  // The IPv4 total length leaves out the 14 Ethernet bytes: a payload of 18 gives 58. A trailer
  // appended to the frame later is therefore outside the IP packet.
  uint16_t total = static_cast<uint16_t>(40 + payload);
  ip[2] = total >> 8, ip[3] = total & 0xFF;
  ip[8] = 64, ip[9] = 6;
  for (int i = 0; i < 4; i++) ip[12 + i] = src >> (24 - 8 * i), ip[16 + i] = dst >> (24 - 8 * i);
  uint8_t *tcp = ip + 20;
  tcp[0] = sport >> 8, tcp[1] = sport & 0xFF, tcp[2] = dport >> 8, tcp[3] = dport & 0xFF;
  tcp[12] = 0x50, tcp[13] = 0x18;
  // The pattern depends on the source port, so frames with different ports also differ in their
  // payload and a mixed-up buffer shows in a whole-frame comparison.
  for (size_t i = 0; i < payload; i++) tcp[20 + i] = static_cast<uint8_t>(i * 7 + sport);
  // The TCP pseudo-header: both addresses, read as four words from bytes 12 to 19 of the IP
  // header, then protocol 6 and the TCP length. It does not include the IP header checksum, so
  // badIp leaves the TCP checksum valid.
  uint32_t pseudo = 0;
  for (int i = 0; i < 8; i += 2) pseudo += (uint32_t)ip[12 + i] << 8 | ip[13 + i];
  pseudo += 6 + 20 + payload;
  uint16_t c = checksum(tcp, 20 + payload, pseudo);
  // The XOR with a nonzero constant changes just the low checksum byte, so the stored value is
  // wrong while the rest of the frame stays as in the good one.
  tcp[16] = c >> 8, tcp[17] = (c & 0xFF) ^ (badTcp ? 0x5A : 0);
  c = checksum(ip, 20);
  ip[10] = c >> 8, ip[11] = (c & 0xFF) ^ (badIp ? 0x33 : 0);
  return f;
}

// Copies the packet out, so the result stays valid when the handle is used for the next receive.
// The queue is needed to find where the data starts in the buffer.
Frame packetOf(VQBufferHandle h, const VQQueue *q) {
  uint8_t *p = zorvik_vq_buffer_data(h, q);
  return Frame(p, p + h->length);
}

// Keeps the order of the report's list. A caller can remember how many entries it has seen and
// look at just the newer ones after another call.
std::vector<testsupport::SimNicTailWrite> tailsAt(const SimNic &nic, const std::string &dev, uint32_t reg) {
  std::vector<testsupport::SimNicTailWrite> out;
  for (auto &w : nic.report(dev).tailWrites)
    if (w.offset == reg) out.push_back(w);
  return out;
}

TEST(SimNicBytes, ToeplitzMatchesThePublishedVerificationValues) {
  const uint8_t key[40] = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
                           0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
                           0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};
  // A tuple holds source address, destination address, source port and destination port in network
  // byte order. Hashing its first 8 bytes covers the addresses alone, and 12 bytes add the ports.
  struct Case {
    uint8_t tuple[12];
    uint32_t addresses, withPorts;
  };
  const Case cases[] = {
      {{66, 9, 149, 187, 161, 142, 100, 80, 0x0a, 0xea, 0x06, 0xe6}, 0x323e8fc2, 0x51ccc178},
      {{199, 92, 111, 2, 65, 69, 140, 83, 0x37, 0x96, 0x12, 0x83}, 0xd718262a, 0xc626b0ea},
      {{24, 19, 198, 95, 12, 22, 207, 184, 0x32, 0x62, 0x94, 0x88}, 0xd2d0a5de, 0x5c2b394a},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(testsupport::simNicToeplitz(key, c.tuple, 8), c.addresses);
    EXPECT_EQ(testsupport::simNicToeplitz(key, c.tuple, 12), c.withPorts);
  }
}

// A private hugetlbfs mount, a SimNic and a cluster with room for the rings.
class SimNicDevice : public SimNicDeviceTest {
 protected:
  SimNicDevice() : SimNicDeviceTest(33) {}
};

TEST_F(SimNicDevice, RegisterTrapAppliesMovesAndClearsCountersOnRead) {
  nic->addDevice({});
  makeCluster(1200);
  ZorvikHandle *h = zorvik_open("vq:sim0", 1536, 0);
  ASSERT_NE(h, nullptr) << strerror(errno);
  VQDevice *d = vq_device_of(h);
  vq_reg_write(d, 0x5C84, 0xA1B2C3D4);
  // No step() comes between the write and this check, so the register access itself must carry the
  // value to the simulated device. The next pair checks the other direction.
  EXPECT_EQ(nic->reg("sim0", 0x5C84), 0xA1B2C3D4u);
  nic->setReg("sim0", 0x5C88, 0x01020304);
  EXPECT_EQ(vq_reg_read(d, 0x5C88), 0x01020304u);
  // Drop counters clear on read; other registers keep their value.
  nic->setReg("sim0", 0x3FA0, 9);
  EXPECT_EQ(vq_reg_read(d, 0x3FA0), 9u);
  EXPECT_EQ(vq_reg_read(d, 0x3FA0), 0u);
  EXPECT_EQ(vq_reg_read(d, 0x5C88), 0x01020304u);
  zorvik_close(h);
  // Taken after the close, so that the detach is already counted.
  auto r = nic->report("sim0");
  EXPECT_EQ(r.attaches, 1u);
  EXPECT_EQ(r.detaches, 1u);
  EXPECT_TRUE(r.faults.empty());
  // A fault outside the register region still ends the process.
  void *guard = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(guard, MAP_FAILED);
  // The death test runs the store in a child process, so this process survives to unmap the page.
  // The volatile access keeps the store from being optimised away.
  EXPECT_DEATH(*static_cast<volatile int *>(guard) = 1, "");
  munmap(guard, 4096);
}

TEST_F(SimNicDevice, Model2RingOf4096WritesItsTailEvery513Packets) {
  SimNicConfig cfg;
  cfg.rxSlots = 4096;
  nic->addDevice(cfg);
  // A receive ring takes a buffer for its slots when it opens, so the cluster needs at least 4096.
  // The 64 more leave room for handles such as h below.
  makeCluster(4096 + 64);
  VQQueue *q = open("sim0", ZORVIK_VQ_DEVICE_RECV);
  ASSERT_NE(q, nullptr) << strerror(errno);
  auto init = tailsAt(*nic, "sim0", 0x1018);
  ASSERT_FALSE(init.empty());
  // The opening tail is the last slot index. With the head at 0 this offers 4095 buffers, more
  // than the 1600 frames below, so one step can take them without a drop.
  EXPECT_EQ(init.back().value, 4095u);
  std::vector<Frame> sent;
  for (uint32_t i = 0; i < 1600; i++) {
    sent.push_back(tcpFrame(0xC6120001 + i % 7, 0xC6120101, static_cast<uint16_t>(1000 + i), 80, 10 + i % 50));
    nic->deliver("sim0", sent.back());
  }
  nic->step();
  EXPECT_EQ(nic->report("sim0").received, 1600u);
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // packets received, value written
  // Starts behind the tail writes of the open, so the list below holds just those made while
  // receiving.
  size_t seen = init.size();
  for (uint32_t i = 0; i < 1600; i++) {
    ASSERT_EQ(zorvik_vq_recv_pkt(q, &h, 0), 1) << i;
    ASSERT_EQ(packetOf(h, q), sent[i]) << i;  // the frame check sequence is gone
    auto tails = tailsAt(*nic, "sim0", 0x1018);
    for (; seen < tails.size(); seen++) writes.push_back({i + 1, tails[seen].value});
  }
  // Each value is the packet count less two: 513 gives 511, 1026 gives 1024 and 1539 gives 1537.
  // The last 61 of the 1600 packets do not complete another batch and cause no write.
  std::vector<std::pair<uint32_t, uint32_t>> want = {{513, 511}, {1026, 1024}, {1539, 1537}};
  EXPECT_EQ(writes, want);
  EXPECT_EQ(zorvik_vq_recv_pkt(q, &h, 0), 0);
  VQStats st;
  ASSERT_EQ(zorvik_vq_stats(q, &st), 0);
  EXPECT_EQ(st.received, 1600u);
  zorvik_vq_release_packet_handle(cluster.get(), h);
  expectNoFaults("sim0");
}

TEST_F(SimNicDevice, SymmetricRssSplitsTheTableAndKeepsBothDirectionsOnOneChannel) {
  SimNicConfig cfg;
  cfg.channels = 4;
  cfg.rxSlots = 256;
  nic->addDevice(cfg);
  makeCluster(4 * 256 + 64);
  VQQueue *rx[4];
  for (int i = 0; i < 4; i++) {
    rx[i] = open("sim0@" + std::to_string(i), ZORVIK_VQ_DEVICE_RECV, ZORVIK_VQ_OPEN_RSS_16);
    ASSERT_NE(rx[i], nullptr) << i << ": " << strerror(errno);
  }
  for (uint32_t e = 0; e < 128; e++) {
    // Four table entries share a 32-bit register. Entry 70 is read from 0x5C00 + 4 * 17, shifted
    // by 16, and must be 70 / 32 = 2. The four entries of a register are equal here, so their byte
    // order inside it plays no part.
    uint32_t q = nic->reg("sim0", 0x5C00 + 4 * (e / 4)) >> (8 * (e % 4)) & 0xFF;
    EXPECT_EQ(q, e / 32) << "entry " << e;
  }
  EXPECT_EQ(nic->reg("sim0", 0x5818) >> 16 & 0xFF, 0x12u);
  // Each flow once in each direction; both must come up on one queue.
  std::map<uint32_t, int> flowOf;  // source address of a frame -> flow
  for (int f = 0; f < 40; f++) {
    // The two address ranges do not overlap and no address repeats within the 40 flows, so the
    // source address alone identifies the flow in either direction.
    uint32_t a = 0xC6120000 + 17 * f + 1, b = 0xC6130000 + 101 * f + 3;
    nic->deliver("sim0", tcpFrame(a, b, static_cast<uint16_t>(2000 + f), 443));
    nic->deliver("sim0", tcpFrame(b, a, 443, static_cast<uint16_t>(2000 + f)));
    flowOf[a] = flowOf[b] = f;
  }
  nic->step();
  std::map<int, std::vector<int>> channels;  // flow -> channels it reached
  std::set<int> used;
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  for (int i = 0; i < 4; i++)
    while (zorvik_vq_recv_pkt(rx[i], &h, 0) == 1) {
      // The IPv4 source address starts at byte 26: 14 bytes of Ethernet header and 12 into the IP
      // header.
      const uint8_t *p = zorvik_vq_buffer_data(h, rx[i]) + 26;
      uint32_t src = (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
      channels[flowOf[src]].push_back(i);
      used.insert(i);
      // The hash handed over with the packet must equal the one the device computes for the same
      // bytes, which ties the channel choice to the hash the reader sees.
      EXPECT_EQ(h->hash, nic->hashFor("sim0", packetOf(h, rx[i])));
    }
  zorvik_vq_release_packet_handle(cluster.get(), h);
  ASSERT_EQ(channels.size(), 40u);
  for (auto &[flow, ch] : channels) {
    // Two arrivals per flow means neither direction was lost. Without this check the comparison
    // below could read past a short list.
    ASSERT_EQ(ch.size(), 2u) << flow;
    EXPECT_EQ(ch[0], ch[1]) << "flow " << flow;
  }
  // With one channel in use the comparison above would hold trivially, so the flows must also have
  // spread.
  EXPECT_GT(used.size(), 1u);
  expectNoFaults("sim0");
}

TEST_F(SimNicDevice, ChecksumStatusBecomesPacketFlags) {
  nic->addDevice({});
  makeCluster(600);
  VQQueue *q = open("sim0", ZORVIK_VQ_DEVICE_RECV);
  ASSERT_NE(q, nullptr) << strerror(errno);
  // EtherType 0x0806 is ARP. It has neither an IPv4 header nor a TCP checksum to verify, so none
  // of the four checksum flags may be set.
  Frame arp(60, 0);
  arp[12] = 0x08, arp[13] = 0x06;
  struct Case {
    const char *what;
    Frame frame;
    uint16_t flags;
  };
  const Case cases[] = {
      {"good", tcpFrame(0xC6120001, 0xC6120002, 1, 2), ZORVIK_VQ_FLAG_IP_CSUM_OK | ZORVIK_VQ_FLAG_L4_CSUM_OK},
      {"bad IPv4 header", tcpFrame(0xC6120001, 0xC6120002, 1, 2, 18, true),
       ZORVIK_VQ_FLAG_IP_CSUM_BAD | ZORVIK_VQ_FLAG_L4_CSUM_OK},
      {"bad TCP", tcpFrame(0xC6120001, 0xC6120002, 1, 2, 18, false, true),
       ZORVIK_VQ_FLAG_IP_CSUM_OK | ZORVIK_VQ_FLAG_L4_CSUM_BAD},
      {"not IP", arp, 0},
  };
  for (const Case &c : cases) nic->deliver("sim0", c.frame);
  nic->step();
  VQBufferHandle hs[8];
  for (auto &h : hs) h = zorvik_vq_get_packet_handle(cluster.get());
  // Eight handles are offered but four frames wait, so the burst returns 4 instead of waiting for
  // more. The packets are in the first four entries, in arrival order; the other four handles stay
  // unused and are released with them.
  ASSERT_EQ(zorvik_vq_recv_burst(q, hs, 8, 0), 4);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(hs[i]->flags, cases[i].flags) << cases[i].what;
    EXPECT_EQ(packetOf(hs[i], q), cases[i].frame) << cases[i].what;
  }
  for (auto &h : hs) zorvik_vq_release_packet_handle(cluster.get(), h);
  expectNoFaults("sim0");
}

TEST_F(SimNicDevice, FullRingDropsAreCountedAndTheTableIsReprogrammed) {
  SimNicConfig cfg;
  cfg.rxSlots = 64;
  cfg.channels = 2;
  nic->addDevice(cfg);
  makeCluster(600);
  // Open flag bit 21 keeps the frame check sequence.
  VQQueue *q = open("sim0", ZORVIK_VQ_DEVICE_RECV, ZORVIK_VQ_OPEN_BIT21);
  ASSERT_NE(q, nullptr) << strerror(errno);
  // Everything to channel 0, then 70 frames for 63 posted buffers.
  for (uint32_t i = 0; i < 32; i++) nic->setReg("sim0", 0x5C00 + 4 * i, 0);
  Frame f = tcpFrame(0xC6120001, 0xC6120002, 5, 6);
  for (int i = 0; i < 70; i++) nic->deliver("sim0", f);
  nic->step();
  // A 64-slot ring posts 63 buffers because one slot stays empty, so 70 - 63 = 7 frames find none.
  EXPECT_EQ(nic->report("sim0").noDescriptor, 7u);
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  ASSERT_EQ(zorvik_vq_recv_pkt(q, &h, 0), 1);
  Frame got = packetOf(h, q);
  ASSERT_EQ(got.size(), f.size() + 4);
  EXPECT_TRUE(std::equal(f.begin(), f.end(), got.begin()));
  zorvik_vq_release_packet_handle(cluster.get(), h);
  VQStats st;
  ASSERT_EQ(zorvik_vq_stats(q, &st), 0);
  // The queue counts packets handed to the reader. The other 62 are still in the ring, although
  // the device has already received them.
  EXPECT_EQ(st.received, 1u);
  EXPECT_EQ(st.dropped, 7u);
  ASSERT_EQ(zorvik_vq_stats(q, &st), 0);
  EXPECT_EQ(st.dropped, 7u);  // the counter cleared on read, the total stays
  uint32_t table[128];
  for (uint32_t i = 0; i < 128; i++) table[i] = i % 2;
  ASSERT_EQ(zorvik_vq_set_reta(q, table, 128), 0);
  // The table alternates 0, 1, 0, 1. Read from the highest byte down, these four entries give
  // 0x00010001; with the first entry in the lowest byte the register would be 0x01000100.
  for (uint32_t i = 0; i < 32; i++) EXPECT_EQ(nic->reg("sim0", 0x5C00 + 4 * i), 0x00010001u) << i;
  expectNoFaults("sim0");
}

TEST_F(SimNicDevice, PcapWireFramesWaitForBuffersAndArriveInOrder) {
  testsupport::TempDir dir("simnic-pcap");
  std::vector<Frame> frames;
  std::vector<testsupport::PcapRecord> records;
  for (uint32_t i = 0; i < 100; i++) {
    // The source port numbers the frames and the length varies with i, so a lost, repeated or
    // reordered frame shows in the final comparison.
    frames.push_back(tcpFrame(0xC6120001, 0xC6120002, static_cast<uint16_t>(i), 80, i % 40));
    records.push_back({frames.back()});
  }
  ASSERT_TRUE(testsupport::writePcap(dir.file("wire.pcap"), 1, records));
  SimNicConfig cfg;
  cfg.rxSlots = 64;
  cfg.pcap = dir.file("wire.pcap");
  nic->addDevice(cfg);
  makeCluster(300);
  // Before the ring is enabled nothing leaves the file.
  nic->step();
  EXPECT_EQ(nic->pcapPending("sim0"), 100u);
  VQQueue *q = open("sim0", ZORVIK_VQ_DEVICE_RECV);
  ASSERT_NE(q, nullptr) << strerror(errno);
  // 63 posted buffers take 63 frames; the rest wait instead of dropping.
  nic->step();
  EXPECT_EQ(nic->report("sim0").received, 63u);
  EXPECT_EQ(nic->pcapPending("sim0"), 37u);
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  std::vector<Frame> got;
  // The round limit makes a stalled ring fail the comparison below instead of hanging the test.
  for (int rounds = 0; rounds < 10 && got.size() < frames.size(); rounds++) {
    while (zorvik_vq_recv_pkt(q, &h, 0) == 1) got.push_back(packetOf(h, q));
    // Tail writes are batched, so emptied slots may not be known to the device yet. The sync hands
    // them back, and the next step can then place the waiting 37 frames.
    zorvik_vq_sync_queue(q, ZORVIK_VQ_SIDE_RECV);
    nic->step();
  }
  zorvik_vq_release_packet_handle(cluster.get(), h);
  EXPECT_EQ(got, frames);
  EXPECT_EQ(nic->report("sim0").noDescriptor, 0u);
  expectNoFaults("sim0");
  // Either byte order of the file header reads the same frames.
  std::string bytes = testsupport::readFile(dir.file("wire.pcap"));
  auto swap32 = [&](size_t at) { std::reverse(bytes.begin() + (long)at, bytes.begin() + (long)at + 4); };
  auto swap16 = [&](size_t at) { std::reverse(bytes.begin() + (long)at, bytes.begin() + (long)at + 2); };
  // The 24-byte file header is a 32-bit magic, two 16-bit version numbers and four more 32-bit
  // fields. Each is reversed at its own width.
  swap32(0), swap16(4), swap16(6), swap32(8), swap32(12), swap32(16), swap32(20);
  // Walks the records and reverses just their four-word headers; frame bytes have no byte order to
  // change. The first frame is 54 bytes, so the second header is at 24 + 16 + 54 = 94. The advance
  // must use frames[i] before i grows.
  for (size_t at = 24, i = 0; i < frames.size(); at += 16 + frames[i].size(), i++)
    for (size_t k = 0; k < 16; k += 4) swap32(at + k);
  testsupport::writeFile(dir.file("swapped.pcap"), bytes);
  EXPECT_EQ(testsupport::simNicReadPcap(dir.file("swapped.pcap")), frames);
}

// A frame list's copies go into posted buffers or are dropped at once; fed
// frames wait for buffers, after the list's, as a pcap file's do.
TEST_F(SimNicDevice, ListFramesDropWithoutABufferWhileFedFramesWait) {
  SimNicConfig cfg;
  cfg.rxSlots = 64;
  nic->addDevice(cfg);
  makeCluster(300);
  VQQueue *q = open("sim0", ZORVIK_VQ_DEVICE_RECV, ZORVIK_VQ_OPEN_BIT21);  // keeps the check sequence
  ASSERT_NE(q, nullptr) << strerror(errno);
  // The different payload lengths and ports make it possible to tell below which source a received
  // frame came from.
  Frame listed = tcpFrame(0xC6120001, 0xC6120002, 1, 80, 10), fed = tcpFrame(0xC6120003, 0xC6120004, 2, 80, 30);
  nic->deliver("sim0", listed, 70);
  nic->feed("sim0", fed, 100);
  // Copies from the list are counted here and fed frames under feedPending, so the 100 fed ones do
  // not appear.
  EXPECT_EQ(nic->wirePending("sim0"), 70u);
  nic->step();
  // 63 posted buffers: 63 of the list's copies, 7 dropped, the fed ones wait.
  EXPECT_EQ(nic->wirePending("sim0"), 0u);
  EXPECT_EQ(nic->feedPending("sim0"), 100u);
  EXPECT_EQ(nic->report("sim0").received, 63u);
  EXPECT_EQ(nic->report("sim0").noDescriptor, 7u);
  std::vector<Frame> got;
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  // 163 is the 63 listed copies that found a buffer plus the 100 fed frames. The ring is refilled
  // several times, with a round limit against a stall.
  for (int rounds = 0; rounds < 10 && got.size() < 163; rounds++) {
    while (zorvik_vq_recv_pkt(q, &h, 0) == 1) got.push_back(packetOf(h, q));
    zorvik_vq_sync_queue(q, ZORVIK_VQ_SIDE_RECV);
    nic->step();
  }
  zorvik_vq_release_packet_handle(cluster.get(), h);
  ASSERT_EQ(got.size(), 163u);
  EXPECT_EQ(nic->feedPending("sim0"), 0u);
  // Still the 7 from the first step: a fed frame that has to wait is not counted as a drop.
  EXPECT_EQ(nic->report("sim0").noDescriptor, 7u);
  // Each frame whole, with its check sequence (reflected CRC-32, low byte first).
  auto fcsOf = [](const Frame &f) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : f) {
      c ^= b;
      // The term 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the
      // polynomial is applied just for a set bit, without a branch.
      for (int k = 0; k < 8; k++) c = c >> 1 ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    c = ~c;
    Frame out = f;
    for (int k = 0; k < 4; k++) out.push_back(static_cast<uint8_t>(c >> (8 * k)));
    return out;
  };
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], fcsOf(i < 63 ? listed : fed)) << i;
  expectNoFaults("sim0");
}

// Linux lists one directory per thread under /proc/self/task, besides the dot entries skipped
// here. The result is 0 if the directory cannot be opened.
size_t threadsOfThisProcess() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Thread mode: devices pinned to one core share one thread; frames fed to
// the first go through a receive queue and a transmit queue onto the
// second's wire in order and whole; a device that keeps no sent frames
// counts them.
TEST_F(SimNicDevice, ThreadModeCarriesFedFramesInOrder) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  // Takes the first core this process may run on. Core 0 may be outside the allowed set, for
  // example in a container, and pinning to it would then fail.
  int cpu = 0;
  while (!CPU_ISSET(cpu, &set)) cpu++;
  SimNicConfig a, b, c;
  a.name = "a", b.name = "b", c.name = "c";
  a.cpu = b.cpu = cpu;
  c.keepSent = false;
  for (auto *cfg : {&a, &b, &c}) cfg->rxSlots = cfg->txSlots = 256;
  nic->addDevice(a);
  nic->addDevice(b);
  nic->addDevice(c);
  makeCluster(1600);
  VQQueue *rx = open("a", ZORVIK_VQ_DEVICE_RECV), *tx = open("b", ZORVIK_VQ_DEVICE_SEND),
          *sink = open("c", ZORVIK_VQ_DEVICE_SEND);
  ASSERT_TRUE(rx && tx && sink) << strerror(errno);
  // Counted after the queues are open, so the difference below comes from startThread() alone.
  size_t before = threadsOfThisProcess();
  nic->startThread();
  EXPECT_EQ(threadsOfThisProcess(), before + 2);  // a and b on one, c on its own
  // Runs of frames of five sizes, 3000 in all.
  std::vector<Frame> expect;
  for (int run = 0; run < 30; run++) {
    // Payloads of 6, 306, 606, 906 and 1206 bytes give frames of 60 to 1260 bytes. The port
    // changes with each run, so runs of equal size still differ.
    Frame f = tcpFrame(0xC6120001, 0xC6120002, static_cast<uint16_t>(run), 80, 6 + 300 * (run % 5));
    nic->feed("a", f, 100);
    expect.insert(expect.end(), 100, f);
  }
  std::vector<Frame> sent;
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  size_t moved = 0;
  for (int idle = 0; moved < expect.size() && idle < 2000;) {
    if (zorvik_vq_recv_pkt(rx, &h, 0) != 1) {
      // With nothing to receive, progress may depend on an unfinished batch. The first sync
      // returns emptied receive slots to device a, the second lets device b send packets queued
      // without a flush. Without them both sides could wait on each other.
      zorvik_vq_sync_queue(rx, ZORVIK_VQ_SIDE_RECV);
      zorvik_vq_sync_queue(tx, ZORVIK_VQ_SIDE_SEND);
      usleep(100);
      idle++;
      continue;
    }
    while (zorvik_vq_send_pkt(tx, &h, 0) < 0) usleep(10);
    moved++;
    idle = 0;  // a stall is 2000 empty looks in a row
  }
  // The sends above did not ask for a flush, so the last packets may still be short of a full
  // batch.
  zorvik_vq_sync_queue(tx, ZORVIK_VQ_SIDE_SEND);
  ASSERT_EQ(moved, expect.size());
  for (int i = 0; i < 100; i++) {
    // The send gets the address of h, so the frame is written again before each send instead of
    // relying on what h holds afterwards.
    setPacket(h, cluster.get(), expect[0]);
    ASSERT_EQ(zorvik_vq_send_pkt(sink, &h, 1), (int)expect[0].size());
  }
  // The device threads send on their own time, so the test polls for up to about two seconds. A
  // timeout is not reported here; the checks after stopThread() fail instead.
  for (int i = 0; i < 2000 && (nic->report("b").sent < expect.size() || nic->report("c").sent < 100); i++) usleep(1000);
  // Must be read before stopThread(), after which the value is 0.
  EXPECT_GT(nic->threadCpuNs(), 0u);
  nic->stopThread();
  EXPECT_EQ(nic->threadCpuNs(), 0u);
  zorvik_vq_release_packet_handle(cluster.get(), h);
  EXPECT_EQ(nic->takeSent("b"), expect);
  EXPECT_EQ(nic->report("a").noDescriptor, 0u);
  EXPECT_EQ(nic->report("c").sent, 100u);
  EXPECT_TRUE(nic->takeSent("c").empty());
  for (const char *d : {"a", "b", "c"}) expectNoFaults(d);
}

// Writes most significant byte first. There is no bounds check, so at + 4 must not exceed the
// frame size.
void putBe32(Frame &f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) f[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// A frame followed by a trailer of n bytes that fill() writes.
template <typename Fill>
Frame withTrailer(size_t n, Fill fill) {
  // The trailer starts at byte 72, behind the default TCP frame. It is zeroed first, so fill()
  // needs to write just the fields that matter, at offsets from the position it is given.
  Frame f = tcpFrame(0xC6120001, 0xC6120002, 7, 8);
  size_t at = f.size();
  f.resize(at + n, 0);
  fill(f, at);
  return f;
}

// An Arista key-frame: broadcast, IPv4 protocol 253, 46 payload bytes with
// the tick count at 4 and the UTC nanoseconds at 8.
Frame aristaKeyFrame(uint32_t ticks, uint64_t utc) {
  Frame f(14 + 20 + 46, 0);
  for (int i = 0; i < 6; i++) f[i] = 0xFF, f[6 + i] = 0x04;
  // Byte 17 is the low byte of the IP total length, 20 + 46 = 66. The payload starts at 34, after
  // 14 Ethernet and 20 IP bytes.
  f[12] = 0x08, f[14] = 0x45, f[17] = 66, f[22] = 64, f[23] = 253;
  putBe32(f, 34 + 4, ticks);
  putBe32(f, 34 + 8, static_cast<uint32_t>(utc >> 32));
  putBe32(f, 34 + 12, static_cast<uint32_t>(utc));
  return f;
}

TEST_F(SimNicDevice, ReceiveTimestampsFollowTheFirstRuleThatApplies) {
  nic->addDevice({});
  makeCluster(600);
  // The 19-byte trailer carries local time, so its expected seconds are reduced by this offset.
  // That keeps the cases independent of the host's time zone.
  const long local = zorvik_local_time_offset(0);
  // Seconds are at byte 2 of the trailer, nanoseconds at 6 and the signature AF 12 at 11. Leaving
  // the signature out gives a trailer of the right length that must be refused.
  auto t19 = [](uint32_t sec, uint32_t nsec, bool signed_) {
    return withTrailer(19, [=](Frame &f, size_t at) {
      putBe32(f, at + 2, sec);
      putBe32(f, at + 6, nsec);
      if (signed_) f[at + 11] = 0xAF, f[at + 12] = 0x12;
    });
  };
  Frame metawatch = withTrailer(16, [](Frame &f, size_t at) {
    putBe32(f, at + 4, 1700000000);
    putBe32(f, at + 8, 123456789);
  });
  Frame marked = withTrailer(9, [](Frame &f, size_t at) {
    putBe32(f, at, 1600000000);
    putBe32(f, at + 4, 999);
    f[at + 8] = 0xC3;
  });
  // 51000 ticks is 1000 after the key-frame's 50000. The expected 2857 ns is 1000 * 20 / 7 rounded
  // down, added to the key-frame's 5 seconds.
  Frame tick = withTrailer(4, [](Frame &f, size_t at) { putBe32(f, at, 51000); });
  Frame plain = tcpFrame(0xC6120001, 0xC6120002, 7, 8);
  const uint32_t kRealtime = 0xFFFFFFFF;  // expect the real-time clock
  const uint32_t kAfterFrame = 0xFFFFFFFE;  // the 31 low bits of the 4 bytes after the frame
  struct Case {
    const char *what;
    uint32_t vqFlags;       // open flags of the queue
    uint32_t captureFlags;  // capture open flags added to the handle afterwards
    uint8_t trailerMode;    // the handle's hardware-trailer mode
    std::vector<Frame> frames;
    size_t cut;  // bytes cut from the last frame
    uint32_t sec, nsec;
  };
  // A rule that applies also decides when it finds nothing: the 19-byte trailer without signature
  // gives time 0 and cuts nothing, although the software clock was asked for too. A hardware
  // trailer mode goes before both.
  const Case cases[] = {
      {"nothing asked", 0, 0, 0, {plain}, 0, 0, 0},
      {"software", ZORVIK_VQ_OPEN_SW_TIMESTAMP, 0, 0, {plain}, 0, kRealtime, kRealtime},
      {"19-byte kept", ZORVIK_VQ_OPEN_TRAILER19, 0, 0, {t19(1700000100, 42, true)}, 0,
       static_cast<uint32_t>(1700000100 - local), 42},
      {"19-byte stripped", ZORVIK_VQ_OPEN_TRAILER19 | ZORVIK_VQ_OPEN_STRIP_TRAILER, 0, 0,
       {t19(1700000100, 42, true)}, 19, static_cast<uint32_t>(1700000100 - local), 42},
      {"19-byte without signature", ZORVIK_VQ_OPEN_TRAILER19 | ZORVIK_VQ_OPEN_STRIP_TRAILER | ZORVIK_VQ_OPEN_SW_TIMESTAMP,
       0, 0, {t19(1700000100, 42, false)}, 0, 0, 0},
      {"Arista key-frame consumed, ticks stripped", ZORVIK_VQ_OPEN_TAP_TRAILERS | ZORVIK_VQ_OPEN_STRIP_TRAILER, 0, 0,
       {aristaKeyFrame(50000, 5000000000ull), tick}, 4, 5, 2857},
      {"Arista ticks kept", ZORVIK_VQ_OPEN_TAP_TRAILERS, 0, 0, {aristaKeyFrame(50000, 5000000000ull), tick}, 0, 5, 2857},
      {"Metawatch stripped", ZORVIK_VQ_OPEN_STRIP_TRAILER, ZORVIK_OPEN_METAWATCH, 0, {metawatch}, 16, 1700000000,
       123456789},
      {"hardware trailer, marker at the end", ZORVIK_VQ_OPEN_STRIP_TRAILER, 0, 1, {marked}, 9, 1600000000, 999},
      {"hardware trailer before the other settings",
       ZORVIK_VQ_OPEN_TRAILER19 | ZORVIK_VQ_OPEN_SW_TIMESTAMP, 0, 1, {marked}, 0, 1600000000, 999},
      {"hardware trailer mode 2 reads past the length", ZORVIK_VQ_OPEN_STRIP_TRAILER, 0, 2, {marked}, 4, 0x0003E7C3, kAfterFrame},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The key-frame state outlives a queue, so it is cleared to keep one case's ticks from
    // affecting the next.
    zorvik_tstamp_reset_arista();
    VQQueue *q = open("sim0", ZORVIK_VQ_DEVICE_RECV, c.vqFlags);
    ASSERT_NE(q, nullptr) << strerror(errno);
    ZorvikHandle *zh = zorvik_vq_device_handle(q);
    // These settings are changed on the open handle, before the frames are received, because the
    // receive path uses them when it stamps a packet.
    zh->open_flags |= c.captureFlags;
    vq_device_of(zh)->ts_trailer_mode = c.trailerMode;
    for (const Frame &f : c.frames) nic->deliver("sim0", f);
    nic->step();
    // The interval starts after the device has already placed the frame. A software stamp inside
    // it was therefore taken in the receive call, not on arrival.
    struct timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
    ASSERT_EQ(zorvik_vq_recv_pkt(q, &h, 0), 1);
    clock_gettime(CLOCK_REALTIME, &after);
    const Frame &last = c.frames.back();
    Frame got = packetOf(h, q);
    EXPECT_EQ(got, Frame(last.begin(), last.end() - (long)c.cut));
    if (c.sec == kRealtime) {
      uint64_t t = (uint64_t)h->ts_sec * 1000000000ull + h->ts_nsec;
      EXPECT_GE(t, (uint64_t)before.tv_sec * 1000000000ull + (uint64_t)before.tv_nsec);
      EXPECT_LE(t, (uint64_t)after.tv_sec * 1000000000ull + (uint64_t)after.tv_nsec);
    } else {
      EXPECT_EQ(h->ts_sec, c.sec);
      uint32_t nsec = c.nsec;
      // In mode 2 the seconds are the last four bytes of the marked frame: 999 is 0x000003E7 and
      // the marker C3 follows, giving 0x0003E7C3. The nanoseconds come from the four bytes after
      // it, whose content is not fixed, so they are read from the buffer here.
      if (nsec == kAfterFrame) nsec = be32(zorvik_vq_buffer_data(h, q) + last.size()) & 0x7FFFFFFF;
      EXPECT_EQ(h->ts_nsec, nsec);
    }
    // A key-frame is not handed on: nothing else waits.
    EXPECT_EQ(zorvik_vq_recv_pkt(q, &h, 0), 0);
    zorvik_vq_release_packet_handle(cluster.get(), h);
    close(q);
  }
  expectNoFaults("sim0");
}

TEST_F(SimNicDevice, OpenSetsTheTrailerModeFromTheProbe) {
  testsupport::TempDir proc("simnic-tstamp");
  std::filesystem::create_directories(proc.file("p0"));
  testsupport::writeFile(proc.file("p0/ts_crc"), "off\n");
  zorvik_tstamp_set_paths(proc.path().c_str(), "/nonexistent/tsctl", nullptr);
  SimNicConfig cfg;
  nic->addDevice(cfg);
  cfg.name = "noif";
  // Without an interface index the probe cannot be made. The open still succeeds, but with mode 0
  // and a message.
  cfg.ifindex = -1;
  nic->addDevice(cfg);
  struct Case {
    const char *device;
    uint32_t flags;
    uint8_t mode;
    const char *printed;
  };
  const Case cases[] = {
      {"sim0", ZORVIK_OPEN_HW_TIMESTAMP, 2, ""},
      {"sim0", 0, 0, ""},
      {"noif", ZORVIK_OPEN_HW_TIMESTAMP, 0, " * Error configuring hw timestamp: unknown if index\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device + std::string(c.flags ? " with" : " without") + " hardware timestamps");
    testing::internal::CaptureStdout();
    ZorvikHandle *h = zorvik_open((std::string("vq:") + c.device).c_str(), 1536, c.flags);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(h, nullptr) << strerror(errno);
    EXPECT_EQ(vq_device_of(h)->ts_trailer_mode, c.mode);
    EXPECT_EQ(out, c.printed);
    zorvik_close(h);
  }
  // Without the checksum file's "off" and without a control device: no trailer.
  testsupport::writeFile(proc.file("p0/ts_crc"), "on\n");
  ZorvikHandle *h = zorvik_open("vq:sim0", 1536, ZORVIK_OPEN_HW_TIMESTAMP);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vq_device_of(h)->ts_trailer_mode, 0);
  zorvik_close(h);
  // The paths are shared by the whole process, so they are reset to keep later tests away from
  // this temporary directory.
  zorvik_tstamp_set_paths(nullptr, nullptr, nullptr);
}

TEST_F(SimNicDevice, DeviceStampsOfModels11And5) {
  SimNicConfig cfg;
  cfg.name = "m11";
  cfg.model = 11;
  nic->addDevice(cfg);
  cfg.name = "m5";
  cfg.model = 5;
  nic->addDevice(cfg);
  uint8_t buf[64] = {0};
  uint32_t len = 40, sec = 0, nsec = 0;
  // Model 11: the times its driver stored for the packet.
  ZorvikHandle *h11 = zorvik_open("vq:m11", 1536, ZORVIK_OPEN_HW_TIMESTAMP | ZORVIK_OPEN_SW_TIMESTAMP);
  ASSERT_NE(h11, nullptr) << strerror(errno);
  vq_device_of(h11)->hw_ts_sec = 77;
  vq_device_of(h11)->hw_ts_nsec = 88;
  // Both kinds of timestamp were requested, and the stored device time is used rather than the
  // clock. The result 1 says that a time was given.
  EXPECT_EQ(zorvik_vq_devqueue_timestamp(h11, buf + 16, &len, len, &sec, &nsec), 1);
  EXPECT_EQ(sec, 77u);
  EXPECT_EQ(nsec, 88u);
  zorvik_close(h11);
  // Model 5: the 40-bit stamp in front of the packet, made real time at the
  // first packet and followed from there; a stamp going back resynchronises
  // no earlier than the previous packet's end on the wire.
  ZorvikHandle *h5 = zorvik_open("vq:m5", 1536, ZORVIK_OPEN_HW_TIMESTAMP);
  ASSERT_NE(h5, nullptr) << strerror(errno);
  VQDevice *d = vq_device_of(h5);
  // The packet starts at buf + 16 and its stamp is in the 8 bytes just before, at buf + 8. This
  // offset must agree with that layout.
  d->rx_offset = 16;
  auto stamp = [&](uint64_t raw, uint32_t length, uint64_t *packed) {
    memcpy(buf + 8, &raw, 8);
    return vqdrv_m1_read_hw_timestamp(h5, buf + 16, length, packed);
  };
  uint64_t packed;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t first = stamp(1000000, 100, &packed);
  EXPECT_GE(first, (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec);
  // The packed time has the seconds in the low 32 bits and the nanoseconds in the high 32.
  EXPECT_EQ((uint32_t)packed, first / 1000000000ull);
  EXPECT_EQ(packed >> 32, first % 1000000000ull);
  // The raw stamp moved by 500, so the time does too. The unreal length of 1000000000 bytes
  // prepares the next line: at 8 ns per byte this packet ends 8 seconds later.
  EXPECT_EQ(stamp(1000500, 1000000000, &packed), first + 500);
  // The stamp falls from 1000500 to 10, which forces a new start. The previous packet's end, with
  // a fixed 320 ns added, is about 8 seconds ahead of the real clock, so that bound decides the
  // result and can be checked exactly.
  EXPECT_EQ(stamp(10, 60, &packed), first + 500 + 8ull * 1000000000 + 320);
  len = 60;
  EXPECT_EQ(zorvik_vq_devqueue_timestamp(h5, buf + 16, &len, len, &sec, &nsec), 1);
  // The raw stamp in the buffer is still 10, so no time has passed and the result repeats.
  EXPECT_EQ((uint64_t)sec * 1000000000ull + nsec, first + 500 + 8ull * 1000000000 + 320);
  zorvik_close(h5);
}

TEST_F(SimNicDevice, TransmitQueueSendsAndReturnsItsBuffersOnClose) {
  SimNicConfig cfg;
  cfg.txSlots = 128;
  nic->addDevice(cfg);
  makeCluster(400);
  uint32_t before = cluster->free_stack->top;
  VQQueue *tx = open("sim0", ZORVIK_VQ_DEVICE_SEND);
  ASSERT_NE(tx, nullptr) << strerror(errno);
  // Opening for send takes one cluster buffer per ring slot, 128 here.
  EXPECT_EQ(cluster->free_stack->top, before - 128);
  std::vector<Frame> frames;
  VQBufferHandle hs[10];
  for (int i = 0; i < 10; i++) {
    frames.push_back(tcpFrame(0xC6120001, 0xC6120002, static_cast<uint16_t>(i), 9, 20 + i));
    hs[i] = zorvik_vq_get_packet_handle(cluster.get());
    setPacket(hs[i], cluster.get(), frames.back());
  }
  ASSERT_EQ(zorvik_vq_send_burst(tx, hs, 7, 1), 7);
  // Only the last of the three sends asks for a flush, and it must also make the two before it
  // visible to the device.
  for (int i = 7; i < 10; i++) ASSERT_EQ(zorvik_vq_send_pkt(tx, &hs[i], i == 9), (int)frames[i].size());
  nic->step();
  EXPECT_EQ(nic->takeSent("sim0"), frames);
  VQStats st;
  ASSERT_EQ(zorvik_vq_stats(tx, &st), 0);
  EXPECT_EQ(st.sent, 10u);
  for (auto &h : hs) zorvik_vq_release_packet_handle(cluster.get(), h);
  close(tx);
  // Equal to the count before the open only if the ring's 128 buffers and the ten handles have
  // come back.
  EXPECT_EQ(cluster->free_stack->top, before);
  EXPECT_EQ(nic->report("sim0").detaches, 1u);
  expectNoFaults("sim0");
}

TEST_F(SimNicDevice, FullTransmitRingKeepsOneSlotSoItsTailNeverMeetsTheHead) {
  SimNicConfig cfg;
  cfg.txSlots = 64;
  nic->addDevice(cfg);
  makeCluster(300);
  VQQueue *tx = open("sim0", ZORVIK_VQ_DEVICE_SEND);
  ASSERT_NE(tx, nullptr) << strerror(errno);
  Frame f = tcpFrame(0xC6120001, 0xC6120002, 1, 2);
  VQBufferHandle hs[8];
  for (auto &h : hs) h = zorvik_vq_get_packet_handle(cluster.get());
  // Two rounds: each fills the ring without the device sending, then the
  // device sends all that was queued.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    int queued = 0;
    for (;;) {
      for (auto &h : hs) setPacket(h, cluster.get(), f);
      int k = zorvik_vq_send_burst(tx, hs, 8, 1);
      queued += k;
      // A short burst means the ring is full. Seven bursts of 8 queue 56 packets and the eighth
      // takes 7, which makes 63.
      if (k < 8) break;
    }
    // With equal head and tail meaning an empty ring, a 64th packet would make a full ring look
    // empty. The second round starts at slot 63 and so checks the same rule across the wrap.
    EXPECT_EQ(queued, 63);
    EXPECT_EQ(zorvik_vq_queue_is_full(tx), 1);
    nic->step();
    EXPECT_EQ(nic->takeSent("sim0").size(), 63u);
    EXPECT_EQ(zorvik_vq_queue_is_full(tx), 0);
  }
  for (auto &h : hs) zorvik_vq_release_packet_handle(cluster.get(), h);
  expectNoFaults("sim0");
}

TEST_F(SimNicDevice, OpenFailures) {
  SimNicConfig cfg;
  cfg.rxSlots = 256;
  nic->addDevice(cfg);
  cfg.name = "sim1";
  nic->addDevice(cfg);
  nic->emptyRing("sim1");
  cfg.name = "sim2";
  cfg.rxSlots = 4096;
  nic->addDevice(cfg);
  makeCluster(200, 256);
  // Buffers shorter than the device's largest packet.
  EXPECT_EQ(open("sim0", ZORVIK_VQ_DEVICE_RECV), nullptr);
  EXPECT_EQ(errno, ESOCKTNOSUPPORT);
  cluster.reset();
  makeCluster(200);
  // Fewer free buffers than ring slots.
  uint32_t free = cluster->free_stack->top;
  // Checks the premise of the case: 200 buffers cannot fill 4096 slots. Afterwards the free count
  // must be unchanged, so a failed open may not keep buffers.
  ASSERT_LT(free, 4096u);
  EXPECT_EQ(open("sim2", ZORVIK_VQ_DEVICE_RECV), nullptr);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(cluster->free_stack->top, free);
  // Comparing the two counts holds whether the open fails before or after attaching; what matters
  // is that no attachment is left behind.
  EXPECT_EQ(nic->report("sim2").detaches, nic->report("sim2").attaches);
  // A device whose information claims an empty ring.
  ZorvikHandle *bad = zorvik_open("vq:sim1", 1536, 0);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(nic->report("sim1").detaches, nic->report("sim1").attaches);
  // Channel beyond the device's channels.
  EXPECT_EQ(zorvik_open("vq:sim0@1", 1536, 0), nullptr);
  EXPECT_EQ(nic->report("sim0").detaches, nic->report("sim0").attaches);
}

TEST_F(SimNicDevice, InformationIsReadFiveTimesThenTheDeviceIsDetached) {
  nic->addDevice({});
  nic->failInfoReads("sim0", 5);
  // The handle is built by hand to call the module open directly and see its return code. The
  // fields not set here must be zero, and the test owns both the handle and the name.
  ZorvikHandle *h = static_cast<ZorvikHandle *>(calloc(1, sizeof(ZorvikHandle)));
  h->device_name = strdup("sim0");
  h->socket_fd = -1;
  EXPECT_EQ(zorvik_vq_mod_open_device(h), -16);
  auto r = nic->report("sim0");
  EXPECT_EQ(r.infoReads, 5u);
  // The five reads happen within one attachment. It is undone once, and no private data is left on
  // the handle, so the caller has just its own memory to free.
  EXPECT_EQ(r.attaches, 1u);
  EXPECT_EQ(r.detaches, 1u);
  EXPECT_EQ(h->module_private, nullptr);
  free(h->device_name);
  free(h);
  // The fifth read succeeding opens.
  nic->failInfoReads("sim0", 4);
  ZorvikHandle *ok = zorvik_open("vq:sim0", 1536, 0);
  ASSERT_NE(ok, nullptr) << strerror(errno);
  zorvik_close(ok);
}

}  // namespace
