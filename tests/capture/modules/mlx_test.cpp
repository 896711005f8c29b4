// The "mlx" module over the stand-in verbs provider: open and enable, the
// queues, RSS and indirection table, the steering flows made at enable,
// receive, poll and send, statistics and the listing.
#include <gtest/gtest.h>

#include <errno.h>
#include <infiniband/mlx5dv.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FrameBuilder.h"
#include "MlxTestUtil.h"

namespace {

using namespace testsupport;
using mlxtest::dev;
using mlxtest::kDevice;
using mlxtest::kName;
using mlxtest::MlxTest;

const Mac kLoMac = {0, 0, 0, 0, 0, 0};  // lo's address
const Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Mac kOther = {0x02, 0, 0, 0, 0, 0xAA};

// Lengthens to the smallest Ethernet frame without its check sequence, 60 bytes, and leaves longer
// frames uncut. Receive tests compare the full length, so the nonzero filler is checked too.
Bytes padded(Bytes f, size_t size = 60) {
  if (f.size() < size) f.resize(size, 0x5A);
  return f;
}

Bytes tcpFrame(uint32_t src, uint16_t sport, const Mac &dst = kLoMac) {
  return padded(cat({eth(0x0800, dst), ipv4(6, src, 0x0A000002), tcp(sport, 80)}));
}

int inject(const Bytes &f) { return fakemlx_inject(kDevice, f.data(), uint32_t(f.size())); }

// One packet now, zero-copy.
int recvNow(ZorvikHandle *h, uint8_t **p, ZorvikPacketHeader *hdr) { return zorvik_recv(h, p, 0, hdr, 0); }

TEST_F(MlxTest, OpenRefusesQueuesOutOfRangeTakenOrBadNames) {
  setenv("ZORVIK_RSS", "2", 1);
  // This handle is opened but not enabled, which shows that a queue counts as taken from the open
  // on.
  ASSERT_NE(open(kName + "@1", 0, ZORVIK_SOCKET_SEND_AND_RECV, false), nullptr);
  struct Case {
    std::string name;
    const char *why;
  } cases[] = {
      {kName + "@3", "queue 3 of a device with 2"},
      {kName + "@1", "queue already open"},
      {kName + "@x", "no queue number"},
      {"mlx:" + std::string(64, 'd'), "device name of 64 characters"},
      {"mlx:nosuchdev", "no device of that name"},
  };
  // The queue count is 2, so only 0 and 1 exist. The refused opens bypass the fixture's open, and
  // the handle to close below is still the last one in handles_.
  for (const Case &c : cases) EXPECT_EQ(zorvik_open(c.name.c_str(), 1536, 0), nullptr) << c.why;
  // The taken queue is free again once its handle is closed.
  close(handles_.back());
  EXPECT_NE(open(kName + "@1", 0, ZORVIK_SOCKET_SEND_AND_RECV, false), nullptr);
}

// 3000 becomes 4096 and 65 becomes 128, while 64 is a power of two already and stays. The work
// queue's own entry count must agree with the size the device keeps.
TEST_F(MlxTest, QueueSizeRoundsUpToAPowerOfTwo) {
  struct Case {
    const char *env;
    uint32_t slots;
  } cases[] = {{"3000", 4096}, {"64", 64}, {"65", 128}};
  for (const Case &c : cases) {
    setenv("ZORVIK_RX_QUEUE_SIZE", c.env, 1);
    ZorvikHandle *h = open(kName);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(dev(h)->rx_queue_size, c.slots) << c.env;
    EXPECT_EQ(dev(h)->queues[0].wq_view.wqe_cnt, c.slots) << c.env;
    close(h);
  }
}

// A queue count that is a power of two gets a table of just that size. Six queues get a larger
// one, 512 entries, or 128 when the device states a maximum of 100, which is rounded up rather
// than down.
TEST_F(MlxTest, IndirectionTableSizesAndEntries) {
  struct Case {
    const char *rss;
    uint32_t device_max, size;
  } cases[] = {{"6", 1024, 512}, {"6", 100, 128}, {"4", 1024, 4}, {"1", 1024, 1}};
  for (const Case &c : cases) {
    setenv("ZORVIK_RSS", c.rss, 1);
    fakemlx_set_max_indirection(c.device_max);
    ZorvikHandle *h = open(kName);
    ASSERT_NE(h, nullptr);
    std::vector<uint32_t> entries(1024);
    ASSERT_EQ(fakemlx_indirection(entries.data(), uint32_t(entries.size())), c.size) << c.rss << "/" << c.device_max;
    uint32_t queues = uint32_t(atoi(c.rss));
    // Entries go round the queues in turn. With 512 entries over 6 queues, queues 0 and 1 get 86
    // each and the others 85, so the larger table keeps the shares nearly even.
    for (uint32_t j = 0; j < c.size; j++) ASSERT_EQ(entries[j], j % queues) << j;
    close(h);
  }
}

// The open flag 0x10000 takes the high four bits out of the mask: row 0 falls from 0x33 to 0x03
// and row 4 from 0xcc to 0x0c. With a single queue, row 6 has nothing to hash and gives 0.
TEST(MlxHashFields, MasksByRowAndOpenFlag) {
  struct Case {
    int row;
    uint32_t rss, flags;
    uint64_t mask;
  } cases[] = {
      {0, 4, 0, 0x33},       {1, 4, 0, 0xc3},       {2, 4, 0, 0x03},       {3, 4, 0, 0x3c},
      {4, 4, 0, 0xcc},       {5, 4, 0, 0x0c},       {6, 4, 0, 0x01},       {0, 4, 0x10000, 0x03},
      {1, 4, 0x10000, 0x03}, {3, 4, 0x10000, 0x0c}, {4, 4, 0x10000, 0x0c}, {6, 1, 0, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zorvik_mlx_hash_fields(c.row, c.rss, c.flags), c.mask) << c.row << " " << c.flags;
}

// Flows spread over four handles as a Toeplitz hash over the traffic type's
// fields with the module's key says, the hash result in the header.
TEST_F(MlxTest, RssSpreadsFlowsOverFourHandlesByToeplitz) {
  setenv("ZORVIK_RSS", "4", 1);
  ZorvikHandle *h[4];
  for (int q = 0; q < 4; q++) ASSERT_NE(h[q] = open(kName + "@" + std::to_string(q)), nullptr);
  EXPECT_EQ(zorvik_get_rx_channel_count(h[0]), 4);
  // Appends the low bytes of x, most significant first, because the hash runs over the fields as
  // they stand in the packet: port 80 goes in as 0x00, 0x50.
  auto be = [](std::vector<uint8_t> &v, uint32_t x, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) v.push_back(uint8_t(x >> (8 * i)));
  };
  struct Sent {
    Bytes frame;
    uint32_t hash;
  };
  std::vector<Sent> sent;
  for (uint32_t i = 0; i < 48; i++) {
    uint32_t src = 0xC0A80000 + i * 7919;
    uint16_t sport = uint16_t(1024 + i * 31);
    std::vector<uint8_t> in;
    // The hash depends on the order of its input: source address, destination address, then source
    // port and destination port where the traffic type has them.
    be(in, src, 4);
    be(in, 0x0A000002, 4);
    Bytes f;
    switch (i % 3) {
      case 0:  // TCP: addresses and ports
        f = padded(cat({eth(0x0800, kLoMac), ipv4(6, src, 0x0A000002), tcp(sport, 80)}));
        be(in, sport, 2);
        be(in, 80, 2);
        break;
      case 1:  // UDP: addresses and ports
        f = padded(cat({eth(0x0800, kLoMac), ipv4(17, src, 0x0A000002), udp(sport, 53)}));
        be(in, sport, 2);
        be(in, 53, 2);
        break;
      default:  // other IPv4: addresses only
        f = padded(cat({eth(0x0800, kLoMac), ipv4(1, src, 0x0A000002)}));
        break;
    }
    sent.push_back({f, mlxtest::toeplitz(zorvik_mlx_hash_key, sizeof(zorvik_mlx_hash_key), in)});
  }
  std::map<int, int> per_queue;
  for (const Sent &s : sent) {
    int q = inject(s.frame);
    // Four queues have a table of four entries with entry j naming queue j, so the hash modulo 4
    // is the queue itself.
    ASSERT_EQ(q, int(s.hash % 4));
    per_queue[q]++;
    uint8_t *p = nullptr;
    ZorvikPacketHeader hdr;
    ASSERT_EQ(recvNow(h[q], &p, &hdr), 1);
    EXPECT_EQ(hdr.hash, s.hash);
    ASSERT_EQ(hdr.len, s.frame.size());
    EXPECT_EQ(std::memcmp(p, s.frame.data(), s.frame.size()), 0);
    // The frame must not show up on any of the other three queues.
    for (int o = 0; o < 4; o++)
      if (o != q) {
        EXPECT_EQ(recvNow(h[o], &p, &hdr), 0) << "queue " << o;
      }
  }
  // Makes sure the chosen addresses and ports do spread; if one queue stayed empty, the checks
  // above would say nothing about it.
  EXPECT_EQ(per_queue.size(), 4u) << "48 flows reach every queue";
  ZorvikStats st;
  uint64_t total = 0;
  for (int q = 0; q < 4; q++) {
    // Each handle counts its own queue, so only the sum over the four gives the 48 frames sent.
    ASSERT_EQ(zorvik_stats(h[q], &st), 0);
    total += st.recv;
  }
  EXPECT_EQ(total, sent.size());
}

// Default drop shuts out even frames to the interface's own address, and default pass lets in the
// foreign address as the promiscuous open does, although the handle was opened without that flag.
TEST_F(MlxTest, SteeringFollowsPromiscuousAndDefaultAction) {
  struct Mode {
    const char *what;
    const char *rss;
    uint32_t flags;
    int action;  // -1 none
    bool own, broadcast, other;
  } modes[] = {
      {"mac filter", "1", 0, -1, true, true, false},
      {"mac filter, rss", "4", 0, -1, true, true, false},
      {"promiscuous", "1", ZORVIK_MLX_OPEN_PROMISC, -1, true, true, true},
      {"promiscuous, rss", "4", ZORVIK_MLX_OPEN_PROMISC, -1, true, true, true},
      {"default drop", "4", 0, 1, false, false, false},
      {"default pass", "4", 0, 0, true, true, true},
  };
  for (const Mode &m : modes) {
    setenv("ZORVIK_RSS", m.rss, 1);
    ZorvikHandle *h = open(kName, m.flags);
    ASSERT_NE(h, nullptr);
    if (m.action >= 0) {
      EXPECT_EQ(zorvik_set_default_hw_action(h, m.action), 0);
    }
    for (auto [mac, want] : {std::pair{kLoMac, m.own}, {kBroadcast, m.broadcast}, {kOther, m.other}}) {
      Bytes tcp4 = tcpFrame(0x0A000001, 1000, mac);
      // A frame without an IP header has no addresses or ports to hash, yet it must be steered
      // like the TCP frame; with several queues this checks that traffic outside the IP types has
      // a way in.
      Bytes plain = padded(eth(0x88B5, mac));
      EXPECT_EQ(inject(tcp4) >= 0, want) << m.what << " tcp to " << int(mac[5]);
      EXPECT_EQ(inject(plain) >= 0, want) << m.what << " non-IP to " << int(mac[5]);
    }
    close(h);
  }
}

TEST_F(MlxTest, EmptyContextOperationFailsEnableLeavingNothing) {
  for (const char *op : {"create_wq", "modify_wq", "create_rwq_ind_table", "create_qp_ex", "ibv_create_flow",
                         "post_recv"}) {
    for (const char *rss : {"1", "4"}) {
      setenv("ZORVIK_RSS", rss, 1);
      // The reset undoes the operation cleared in the round before, so one is missing at a time.
      // The device has to be added again afterwards.
      fakemlx_reset();
      ASSERT_EQ(fakemlx_add_device(kDevice, root_.c_str()), 0);
      ASSERT_EQ(fakemlx_clear_op(op), 0);
      ZorvikHandle *h = open(kName, 0, ZORVIK_SOCKET_SEND_AND_RECV, false);
      ASSERT_NE(h, nullptr) << op;
      EXPECT_LT(zorvik_enable(h), 0) << op;
      // Checked before the close: the failed enable must release what it had made by itself,
      // however far it got, and not leave that to close.
      EXPECT_EQ(fakemlx_live_objects(), 0u) << op << " rss " << rss;
      close(h);
    }
  }
  // The extended device query falls back to the plain one.
  fakemlx_reset();
  ASSERT_EQ(fakemlx_add_device(kDevice, root_.c_str()), 0);
  ASSERT_EQ(fakemlx_clear_op("query_device_ex"), 0);
  EXPECT_NE(open(kName), nullptr);
}

TEST_F(MlxTest, HardwareTimestampsAsTheClockInformationGives) {
  mlx5dv_clock_info clock{};
  // mult / 2^shift is 1.25 ns per cycle, so a stamp 123456 cycles after last_cycles is 154320 ns
  // after nsec. The counter is 48 bits wide and wraps at the mask.
  clock.nsec = 1700000000123456789ull;
  clock.last_cycles = 5000000;
  clock.frac = 777;
  clock.mult = 0xA0000000u;
  clock.shift = 31;
  clock.mask = (1ull << 48) - 1;
  fakemlx_set_clock(&clock, 1);
  ZorvikHandle *h = open(kName, ZORVIK_OPEN_HW_TIMESTAMP);
  ASSERT_NE(h, nullptr);
  // Stamps after, before and at the reference point. Against a 48-bit counter, 0 lies 5000000
  // cycles back, and the mask's value lies one cycle further back across the wrap.
  for (uint64_t raw : {clock.last_cycles + 123456, clock.last_cycles - 98765, clock.last_cycles,
                       uint64_t(0), clock.mask}) {
    fakemlx_set_raw_time(raw);
    ASSERT_GE(inject(tcpFrame(1, 1)), 0);
    uint8_t *p;
    ZorvikPacketHeader hdr;
    ASSERT_EQ(recvNow(h, &p, &hdr), 1);
    // The library's own conversion is the reference. At last_cycles it gives nsec unchanged:
    // 1700000000 seconds and 123456 microseconds, the remaining 789 ns cut off.
    uint64_t want = mlx5dv_ts_to_ns(&clock, raw);
    EXPECT_EQ(hdr.timestamp_ns, want) << raw;
    EXPECT_EQ(hdr.ts_sec, int64_t(want / 1000000000ull));
    EXPECT_EQ(hdr.ts_usec, int64_t(want / 1000 % 1000000));
  }
  close(h);
  // Clock information unreadable: the raw stamp is taken as nanoseconds.
  fakemlx_set_clock(nullptr, 0);
  h = open(kName, ZORVIK_OPEN_HW_TIMESTAMP);
  fakemlx_set_raw_time(3000000123ull);
  ASSERT_GE(inject(tcpFrame(1, 1)), 0);
  uint8_t *p;
  ZorvikPacketHeader hdr;
  ASSERT_EQ(recvNow(h, &p, &hdr), 1);
  EXPECT_EQ(hdr.timestamp_ns, 3000000123ull);
  EXPECT_EQ(hdr.ts_sec, 3);
  close(h);
  // Without hardware stamps, zero-copy: no time unless software stamps are on.
  for (uint32_t flags : {0u, uint32_t(ZORVIK_OPEN_SW_TIMESTAMP)}) {
    h = open(kName, flags);
    ASSERT_GE(inject(tcpFrame(1, 1)), 0);
    ASSERT_EQ(recvNow(h, &p, &hdr), 1);
    // Software stamps fill only the seconds and microseconds; timestamp_ns stays 0 in both rounds.
    EXPECT_EQ(hdr.timestamp_ns, 0u);
    EXPECT_EQ(hdr.ts_sec != 0, flags != 0) << flags;
    close(h);
  }
}

TEST_F(MlxTest, CopyModeCutsToTheBufferAndParses) {
  ZorvikHandle *h = open(kName);
  ASSERT_NE(h, nullptr);
  Bytes f = padded(tcpFrame(0x0A000001, 4321), 200);
  ASSERT_GE(inject(f), 0);
  uint8_t buf[100];
  uint8_t *p = buf;
  ZorvikPacketHeader hdr;
  // A caller's buffer with its size selects copy mode, where recvNow passes size 0 for zero-copy.
  // len keeps the frame's 200 bytes, and caplen tells how many of them were stored.
  ASSERT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 0), 1);
  EXPECT_EQ(hdr.len, 200u);
  EXPECT_EQ(hdr.caplen, 100u);
  EXPECT_EQ(std::memcmp(buf, f.data(), 100), 0);
  EXPECT_EQ(hdr.l4_src_port, 4321);
  EXPECT_EQ(hdr.l4_dst_port, 80);
  EXPECT_EQ(hdr.rx_direction, 1);
  EXPECT_NE(hdr.ts_sec, 0) << "copy mode takes the real-time clock";
}

TEST_F(MlxTest, ZeroCopyPacketStaysIntactUntilTheNextReceive) {
  setenv("ZORVIK_RX_QUEUE_SIZE", "4", 1);
  ZorvikHandle *h = open(kName);
  ASSERT_NE(h, nullptr);
  Bytes first = tcpFrame(0x01010101, 1);
  ASSERT_GE(inject(first), 0);
  uint8_t *p;
  ZorvikPacketHeader hdr;
  ASSERT_EQ(recvNow(h, &p, &hdr), 1);
  // The ring fills behind it; its own slot is not handed back yet.
  for (uint16_t i = 2; i <= 4; i++) ASSERT_GE(inject(tcpFrame(0x02020202, i)), 0) << i;
  EXPECT_EQ(inject(tcpFrame(0x03030303, 9)), FAKEMLX_NO_BUFFER);
  EXPECT_EQ(std::memcmp(p, first.data(), first.size()), 0);
  uint8_t *q;
  // Asking for the second packet is what hands the first one's buffer back, so p must not be read
  // as the old packet after this call.
  ASSERT_EQ(recvNow(h, &q, &hdr), 1);
  // Now the first buffer is the adapter's again, and the next frame lands in it.
  Bytes later = tcpFrame(0x04040404, 77);
  ASSERT_GE(inject(later), 0);
  EXPECT_EQ(std::memcmp(p, later.data(), later.size()), 0);
  EXPECT_EQ(fakemlx_bad_buffers(), 0u);
}

// Error entries and byte counts below the check sequence give no packet but
// give their buffer back (the ring of four would run dry otherwise); a count
// above the buffer is cut to it.
TEST_F(MlxTest, ErrorEntriesAreConsumedAndCountsBounded) {
  setenv("ZORVIK_RX_QUEUE_SIZE", "4", 1);
  ZorvikHandle *h = open(kName);
  ASSERT_NE(h, nullptr);
  // The largest count that fits a receive buffer. The last four bytes are the check sequence and
  // are not reported, so an entry claiming buffer + 500 gives a length of buffer - 4.
  const uint32_t buffer = dev(h)->mtu + ZORVIK_MLX_BUFFER_OVERHEAD;
  struct Case {
    uint32_t byte_count;
    uint8_t opcode;
    bool packet;
    uint32_t len;
  } cases[] = {
      {64, ZORVIK_MLX_OPCODE_REQ_ERR, false, 0}, {64, ZORVIK_MLX_OPCODE_RESP_ERR, false, 0},
      {2, MLX5_CQE_RESP_SEND, false, 0},         {0, MLX5_CQE_RESP_SEND, false, 0},
      {3, MLX5_CQE_RESP_SEND, false, 0},         {buffer + 500, MLX5_CQE_RESP_SEND, true, buffer - 4},
      {4, MLX5_CQE_RESP_SEND, true, 0},
  };
  Bytes good = tcpFrame(0x0A0A0A0A, 5);
  for (const Case &c : cases) {
    // The made-up entry goes in first and a good frame behind it. Seven rounds of two entries pass
    // through four slots, so buffers that were not given back would make an inject fail.
    ASSERT_GE(fakemlx_inject_entry(kDevice, 0, good.data(), uint32_t(good.size()), c.byte_count, c.opcode), 0)
        << c.byte_count;
    ASSERT_GE(inject(good), 0) << c.byte_count;
    uint8_t *p;
    ZorvikPacketHeader hdr;
    // For an entry without a packet this single call must skip it and return the good frame at
    // once, rather than answer that nothing is there.
    ASSERT_EQ(recvNow(h, &p, &hdr), 1);
    if (c.packet) {
      EXPECT_EQ(hdr.len, c.len);
      // Here the first call returned the odd entry itself, an empty packet for a count of 4, and
      // the good frame comes second.
      ASSERT_EQ(recvNow(h, &p, &hdr), 1);
    }
    EXPECT_EQ(hdr.len, good.size()) << c.byte_count << "/" << int(c.opcode);
    EXPECT_EQ(recvNow(h, &p, &hdr), 0);
  }
}

TEST_F(MlxTest, PollWaitsOnTheClockAndSeesReadyEntries) {
  ZorvikHandle *h = open(kName);
  ASSERT_NE(h, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(zorvik_poll(h, 100), 0);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The lower bound sits just under the 100 ms asked for; the upper one is wide, so that a busy
  // machine does not fail the test.
  EXPECT_GE(ms, 95);
  EXPECT_LT(ms, 1000);
  ASSERT_GE(inject(tcpFrame(1, 1)), 0);
  EXPECT_EQ(zorvik_poll(h, 0), 1);
  // Polling does not consume the entry: the same packet is reported again as long as nobody
  // receives it.
  EXPECT_EQ(zorvik_poll(h, 100), 1);
}

TEST_F(MlxTest, SendsPostInGroupsOfSixteenOrOnFlush) {
  ZorvikHandle *h = open(kName);
  ASSERT_NE(h, nullptr);
  Bytes f = tcpFrame(1, 1);
  for (int i = 1; i <= 15; i++) ASSERT_EQ(zorvik_send(h, f.data(), uint32_t(f.size()), 0), 0);
  EXPECT_EQ(fakemlx_post_calls(), 0u) << "15 sends stay pending";
  ASSERT_EQ(zorvik_send(h, f.data(), uint32_t(f.size()), 0), 0);
  EXPECT_EQ(fakemlx_post_calls(), 1u) << "the 16th posts the chain";
  EXPECT_EQ(fakemlx_sent_count(), 16u);
  ASSERT_EQ(zorvik_send(h, f.data(), uint32_t(f.size()), 1), 0);
  EXPECT_EQ(fakemlx_post_calls(), 2u) << "the flush flag posts a lone frame";
  // A frame of another length and content than the rest, so that reading back entry 17, the 18th
  // sent, proves that the flushed frame is this one.
  Bytes last = padded(tcpFrame(9, 9), 300);
  ASSERT_EQ(zorvik_send(h, last.data(), uint32_t(last.size()), 0), 0);
  EXPECT_EQ(fakemlx_post_calls(), 2u);
  EXPECT_EQ(zorvik_flush_tx_packets(h), 0);
  EXPECT_EQ(fakemlx_post_calls(), 3u);
  ASSERT_EQ(fakemlx_sent_count(), 18u);
  std::vector<uint8_t> out(400);
  ASSERT_EQ(fakemlx_sent(17, out.data(), uint32_t(out.size())), last.size());
  EXPECT_EQ(std::memcmp(out.data(), last.data(), last.size()), 0);
  EXPECT_EQ(fakemlx_bad_buffers(), 0u);
}

TEST_F(MlxTest, TransmitRingRefusesTheSendAfter4095InFlight) {
  // Completions are held back until asked for, so sent frames keep their slots and the ring can
  // fill up.
  fakemlx_auto_complete(0);
  ZorvikHandle *h = open(kName);
  ASSERT_NE(h, nullptr);
  Bytes f = tcpFrame(1, 1);
  for (int i = 0; i < 4095; i++) ASSERT_EQ(zorvik_send(h, f.data(), uint32_t(f.size()), 0), 0) << i;
  EXPECT_EQ(zorvik_send(h, f.data(), uint32_t(f.size()), 0), -1);
  // 4095 sends are 255 groups of 16 and 15 more, so the tail has to be flushed before its
  // completions can be given.
  EXPECT_EQ(zorvik_flush_tx_packets(h), 0);
  fakemlx_complete_sends();
  EXPECT_EQ(zorvik_send(h, f.data(), uint32_t(f.size()), 0), 0) << "completions free the slots";
  // This frame starts a new group and would otherwise stay pending. The count of 4096 without a
  // flush shows that reaching the end of the ring posts it.
  EXPECT_EQ(fakemlx_sent_count(), 4096u) << "the send into the last slot wraps and posts";
}

TEST_F(MlxTest, FramesAreMeasuredAgainstTheInterfaceMtu) {
  ZorvikHandle *h = open(kName);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(dev(h)->mtu, 65535) << "lo's MTU, held in 16 bits";
  // The limit is the MTU plus the 14 bytes of the Ethernet header; 65535 + 14 + 1 is the first
  // size over it.
  Bytes big(9100, 0x11), too_big(65535 + 14 + 1, 0x22);
  big[12] = too_big[12] = 0x08;
  EXPECT_EQ(zorvik_send(h, big.data(), uint32_t(big.size()), 1), 0) << "above the core's 9000 for unknown names";
  // Cleared so that EMSGSIZE can only come from the call below.
  errno = 0;
  EXPECT_EQ(zorvik_send(h, too_big.data(), uint32_t(too_big.size()), 1), ZORVIK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(fakemlx_sent_count(), 1u);
}

TEST_F(MlxTest, DropsExtendAcrossA32BitWrapWhileAllQueuesAreOpen) {
  setenv("ZORVIK_RSS", "2", 1);
  // 296 below 2^32, so that the counter passes the 32-bit limit within the steps.
  const uint64_t base = 4294967000ull;
  setOutOfBuffer(base);
  ZorvikHandle *q0 = open(kName + "@0");
  ASSERT_NE(q0, nullptr);
  ZorvikStats st;
  setOutOfBuffer(base + 100);
  ASSERT_EQ(zorvik_stats(q0, &st), 0);
  EXPECT_EQ(st.drop, 0u) << "queue 1 not open";
  ZorvikHandle *q1 = open(kName + "@1");
  ASSERT_NE(q1, nullptr);
  // Drops count from the counter's value when queue 0 was opened, so the 100 withheld while queue
  // 1 was closed appear in the first step. From the second step to the third the low 32 bits fall
  // from 4294967200 to 4294967050, yet the total must go on growing to 2^32 + 50.
  struct Step {
    uint64_t counter, drops;
  } steps[] = {
      {base + 100, 100},
      {base + 200, 200},
      {base + (1ull << 32) + 50, (1ull << 32) + 50},
      {base + (1ull << 32) + 90, (1ull << 32) + 90},
  };
  for (const Step &s : steps) {
    setOutOfBuffer(s.counter);
    ASSERT_EQ(zorvik_stats(q0, &st), 0);
    EXPECT_EQ(st.drop, s.drops) << s.counter;
    ASSERT_EQ(zorvik_stats(q1, &st), 0);
    EXPECT_EQ(st.drop, 0u) << "only queue 0 reports drops";
  }
  EXPECT_EQ(dev(q0)->stats_socket, -1) << "lo has no discard counter: no statistics socket";
}

TEST_F(MlxTest, HandleQueriesAndWatermark) {
  ZorvikHandle *h = open(kName, ZORVIK_MLX_OPEN_SINGLE_QUEUE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(zorvik_get_rx_channel_count(h), 1);
  // Filled with ones, as ifindex below starts at -5, so that a zero result proves the call wrote
  // it.
  uint8_t mac[6] = {1, 1, 1, 1, 1, 1};
  EXPECT_EQ(zorvik_get_device_mac(h, mac), 0);
  EXPECT_EQ(std::memcmp(mac, kLoMac.data(), 6), 0);
  int32_t ifindex = -5;
  EXPECT_EQ(zorvik_get_device_ifindex(h, &ifindex), 0);
  EXPECT_EQ(ifindex, 0);
  // A watermark above half the ring is accepted but held at that half, while 8 is taken as it is.
  EXPECT_EQ(zorvik_set_poll_watermark(h, 1000), 0);
  EXPECT_EQ(dev(h)->completion_batch, 32) << "half the 64-slot queue";
  EXPECT_EQ(zorvik_set_poll_watermark(h, 8), 0);
  EXPECT_EQ(dev(h)->completion_batch, 8);
}

TEST_F(MlxTest, ListingNamesDevicesWithTheirInterface) {
  // The second device points to a directory that does not exist: it must still be listed, with no
  // system name instead of an error.
  ASSERT_EQ(fakemlx_add_device("mlx5_1", "/nonexistent"), 1);
  ZorvikDevice *list = zorvik_mlx_list_devices();
  ASSERT_NE(list, nullptr);
  ZorvikDevice *second = list->next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->next, nullptr);
  EXPECT_STREQ(list->name, "mlx:mlx5_0");
  EXPECT_STREQ(list->module, "mlx");
  EXPECT_STREQ(list->version, "9.5.0.260827");
  ASSERT_NE(list->system_name, nullptr);
  EXPECT_STREQ(list->system_name, "lo");
  EXPECT_EQ(list->up, -1);
  EXPECT_STREQ(second->name, "mlx:mlx5_1");
  EXPECT_EQ(second->system_name, nullptr) << "no interface found";
  zorvik_free_device_list(list);
}

TEST_F(MlxTest, InterfaceChosenByPortThenById) {
  // A null entry means the file is not written. Distinct ports decide for port 0; if ports are
  // shared or one is missing, id 0 decides. In the fourth case ports 1 and 2 differ but none is 0,
  // so no interface is chosen.
  struct Case {
    std::vector<std::tuple<std::string, const char *, const char *>> ifs;  // name, dev_port, dev_id
    const char *want;
  } cases[] = {
      {{{"eth1", "1", "0x0"}, {"eth0", "0", "0x0"}}, "eth0"},
      {{{"eth1", "0", "0x1"}, {"eth0", "0", "0x0"}}, "eth0"},  // ports shared: by id
      {{{"eth1", nullptr, "0x0"}, {"eth0", "0", "0x1"}}, "eth1"},  // a port missing: by id
      {{{"eth1", "1", nullptr}, {"eth0", "2", "0x1"}}, nullptr},
      {{{std::string(15, 'n'), "0", nullptr}}, "nnnnnnnnnnnnnnn"},
  };
  for (const Case &c : cases) {
    (void)system(("rm -rf " + root_ + "/device").c_str());
    for (const auto &[name, port, id] : c.ifs) {
      std::string d = root_ + "/device/net/" + name;
      (void)system(("mkdir -p " + d).c_str());
      if (port) std::ofstream(d + "/dev_port") << port << "\n";
      if (id) std::ofstream(d + "/dev_id") << id << "\n";
    }
    // IF_NAMESIZE is 16 with the terminator, so the 15-letter name of the last case fills the
    // buffer exactly.
    char out[IF_NAMESIZE] = {};
    int rc = zorvik_mlx_interface_of(root_.c_str(), out);
    if (c.want == nullptr) {
      EXPECT_NE(rc, 0);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_STREQ(out, c.want);
    }
  }
}

}  // namespace
