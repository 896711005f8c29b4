// The "pcap" module over capture files that the test writes: file order,
// copy and zero-copy receive, the receive bounds, the end-of-file result, the
// socket modes and the filters.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "FrameLayers.h"
#include "PcapFile.h"
#include "TempDir.h"
#include "zorvik.h"

using testsupport::Bytes;
using testsupport::PcapRecord;

namespace {

constexpr long kFirstSecond = 1700000000;  // time of the first record (writePcap)

Bytes udpFrame(uint16_t port, size_t payload) {
  return testsupport::ethernet(0x0800, testsupport::ipv4(17, testsupport::udp(4000, port, Bytes(payload, 0x5a))));
}

Bytes tcpFrame(uint16_t port) {
  return testsupport::ethernet(0x0800, testsupport::ipv4(6, testsupport::tcp(5000, port, 0x02, {})));
}

uint16_t dstPort(const uint8_t* frame) { return static_cast<uint16_t>(frame[36] << 8 | frame[37]); }

class PcapModule : public ::testing::Test {
 protected:
  void SetUp() override {
    records_ = {{udpFrame(1, 10)}, {tcpFrame(2)}, {udpFrame(3, 400)}, {udpFrame(4, 1200), 1500}, {tcpFrame(5)}};
    path_ = dir_.file("five.pcap");
    ASSERT_TRUE(testsupport::writePcap(path_, DLT_EN10MB, records_));
  }
  void TearDown() override {
    if (h_) zorvik_close(h_);
  }

  // An enabled receive-only handle on the file.
  ZorvikHandle* open(uint32_t caplen = 1536) {
    h_ = zorvik_open(("pcap:" + path_).c_str(), caplen, 0);
    EXPECT_NE(h_, nullptr) << strerror(errno);
    if (!h_) return nullptr;
    EXPECT_EQ(zorvik_set_socket_mode(h_, 2), 0);
    EXPECT_EQ(zorvik_enable(h_), 0);
    return h_;
  }

  uint32_t wireLength(size_t i) const {
    return records_[i].wireLength ? records_[i].wireLength : static_cast<uint32_t>(records_[i].data.size());
  }

  testsupport::TempDir dir_{"zorvik-pcap"};
  std::string path_;
  std::vector<PcapRecord> records_;
  ZorvikHandle* h_ = nullptr;
};

// A file is always ready: poll answers 1 at once, whatever the wait.
TEST_F(PcapModule, PollOnFileReturnsAtOnce) {
  ZorvikHandle* h = open();
  ASSERT_NE(h, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(zorvik_poll(h, 10000), 1);
  EXPECT_EQ(zorvik_poll(h, 0), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// Copy receive gives the records in file order with their times and lengths,
// then -2 at the end of the file.
TEST_F(PcapModule, CopyReceiveInFileOrder) {
  ZorvikHandle* h = open();
  ASSERT_NE(h, nullptr);
  uint8_t buf[2048];
  ZorvikPacketHeader hdr;
  for (size_t i = 0; i < records_.size(); i++) {
    SCOPED_TRACE("record " + std::to_string(i));
    uint8_t* p = buf;
    ASSERT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 1), 1);
    EXPECT_EQ(p, buf);
    EXPECT_EQ(hdr.ts_sec, kFirstSecond + static_cast<long>(i));
    EXPECT_EQ(hdr.caplen, records_[i].data.size());
    EXPECT_EQ(hdr.len, wireLength(i));
    EXPECT_EQ(Bytes(buf, buf + hdr.caplen), records_[i].data);
  }
  uint8_t* p = buf;
  EXPECT_EQ(zorvik_recv(h, &p, sizeof(buf), &hdr, 1), -2);
}

// Zero-copy receive points into libpcap's memory, in file order; at the end
// it returns -2 and leaves the header zero.
TEST_F(PcapModule, ZeroCopyReceiveEndsWithEndOfFile) {
  ZorvikHandle* h = open();
  ASSERT_NE(h, nullptr);
  ZorvikPacketHeader hdr;
  for (size_t i = 0; i < records_.size(); i++) {
    SCOPED_TRACE("record " + std::to_string(i));
    uint8_t* p = nullptr;
    ASSERT_EQ(zorvik_recv(h, &p, 0, &hdr, 1), 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hdr.ts_sec, kFirstSecond + static_cast<long>(i));
    EXPECT_EQ(hdr.len, wireLength(i));
    ASSERT_EQ(hdr.caplen, records_[i].data.size());
    EXPECT_EQ(Bytes(p, p + hdr.caplen), records_[i].data);
  }
  std::memset(&hdr, 0xAB, sizeof(hdr));
  uint8_t* p = nullptr;
  EXPECT_EQ(zorvik_recv(h, &p, 0, &hdr, 1), -2);
  ZorvikPacketHeader zero;
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(std::memcmp(&hdr, &zero, sizeof(hdr)), 0);
}

// Copy receive writes no more than the buffer's length nor the handle's
// capture length, and reports what it wrote; the wire length stays.
TEST_F(PcapModule, CopyReceiveBounds) {
  struct Case {
    uint32_t handleCaplen, bufferLen, expect;
  };
  const size_t kRecord = 3;  // 1254 bytes captured, 1500 on the wire
  const uint32_t size = static_cast<uint32_t>(records_[kRecord].data.size());
  const Case cases[] = {
      {1536, 100, 100},    // the buffer is the limit
      {64, 2048, 64},      // the handle's capture length is the limit
      {200, 150, 150},     // both below the record: the smaller
      {1536, 2048, size},  // the record itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("caplen " + std::to_string(c.handleCaplen) + " buffer " + std::to_string(c.bufferLen));
    ZorvikHandle* h = open(c.handleCaplen);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buf(4096, 0xEE);
    ZorvikPacketHeader hdr;
    for (size_t i = 0; i <= kRecord; i++) {
      uint8_t* p = buf.data();
      ASSERT_EQ(zorvik_recv(h, &p, c.bufferLen, &hdr, 0), 1);
    }
    EXPECT_EQ(hdr.caplen, c.expect);
    EXPECT_EQ(hdr.len, 1500u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.expect),
              Bytes(records_[kRecord].data.begin(), records_[kRecord].data.begin() + c.expect));
    for (size_t i = c.expect; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " written";
    zorvik_close(h);
    h_ = nullptr;
  }
}

// Only receive-only mode is accepted; the handle sends nothing.
TEST_F(PcapModule, ReceiveOnly) {
  h_ = zorvik_open(("pcap:" + path_).c_str(), 1536, 0);
  ASSERT_NE(h_, nullptr);
  EXPECT_EQ(zorvik_set_socket_mode(h_, 0), -1);
  EXPECT_EQ(zorvik_set_socket_mode(h_, 1), -1);
  EXPECT_EQ(zorvik_set_socket_mode(h_, 2), 0);
  EXPECT_EQ(zorvik_set_poll_watermark(h_, 8), 0);
  ASSERT_EQ(zorvik_enable(h_), 0);
  EXPECT_EQ(zorvik_send(h_, records_[0].data.data(), static_cast<uint32_t>(records_[0].data.size()), 1), -7);
  EXPECT_EQ(zorvik_add_hw_rule(h_, nullptr), -7);
}

// Receives until the first result that is not a packet, at most limit
// times; the destination ports of the packets, and that result.
struct Received {
  std::vector<uint16_t> ports;
  int end = 1;
};

Received receiveUntilNoPacket(ZorvikHandle* h, bool zeroCopy, size_t limit) {
  Received r;
  uint8_t buf[2048];
  ZorvikPacketHeader hdr;
  while (r.ports.size() < limit) {
    uint8_t* p = buf;
    r.end = zorvik_recv(h, &p, zeroCopy ? 0 : sizeof(buf), &hdr, 1);
    if (r.end != 1) break;
    r.ports.push_back(dstPort(p));
  }
  return r;
}

void countPacket(const ZorvikPacketHeader*, const uint8_t*, const uint8_t* user) {
  ++*reinterpret_cast<int*>(const_cast<uint8_t*>(user));
}

// A receive loop with the wait flag ends after exactly the file's records,
// on copy and zero-copy receive and in the receive loop: the end of the file
// is -2, and stays so.
TEST_F(PcapModule, ReceiveLoopsEndAtTheEndOfTheFile) {
  for (bool zeroCopy : {false, true}) {
    SCOPED_TRACE(zeroCopy ? "zero-copy" : "copy");
    ZorvikHandle* h = open();
    ASSERT_NE(h, nullptr);
    Received r = receiveUntilNoPacket(h, zeroCopy, 100);
    EXPECT_EQ(r.ports, std::vector<uint16_t>({1, 2, 3, 4, 5}));
    EXPECT_EQ(r.end, -2);
    EXPECT_EQ(receiveUntilNoPacket(h, zeroCopy, 100).end, -2) << "a receive after the end";
    zorvik_close(h);
    h_ = nullptr;
  }
  ZorvikHandle* h = open();
  ASSERT_NE(h, nullptr);
  int seen = 0;
  EXPECT_EQ(zorvik_recv_loop(h, countPacket, reinterpret_cast<const uint8_t*>(&seen), 1), -2);
  EXPECT_EQ(seen, 5);
}

// A filter chooses the records, in libpcap or in user space (open flag
// 0x2000); a refused change in the middle of the file leaves it choosing.
TEST_F(PcapModule, RefusedFilterChangeKeepsTheFilter) {
  const char* refused[] = {"udp and dst port (((", "udp dst port 99999", nullptr};
  for (uint32_t flags : {0u, static_cast<uint32_t>(ZORVIK_OPEN_USERSPACE_BPF)}) {
    for (bool zeroCopy : {false, true}) {
      SCOPED_TRACE(std::string(flags ? "user space" : "libpcap") + (zeroCopy ? ", zero-copy" : ", copy"));
      h_ = zorvik_open(("pcap:" + path_).c_str(), 1536, flags);
      ASSERT_NE(h_, nullptr) << strerror(errno);
      ASSERT_EQ(zorvik_set_socket_mode(h_, 2), 0);
      ASSERT_EQ(zorvik_enable(h_), 0);
      ASSERT_EQ(zorvik_set_bpf_filter(h_, "udp"), 0);
      EXPECT_EQ(receiveUntilNoPacket(h_, zeroCopy, 2).ports, std::vector<uint16_t>({1, 3}));
      for (const char* bad : refused) EXPECT_EQ(zorvik_set_bpf_filter(h_, bad), -2) << (bad ? bad : "none");
      Received rest = receiveUntilNoPacket(h_, zeroCopy, 100);
      EXPECT_EQ(rest.ports, std::vector<uint16_t>({4})) << "the refused changes took the filter away";
      EXPECT_EQ(rest.end, -2);
      zorvik_close(h_);
      h_ = nullptr;
    }
  }
}

// A name that is neither a readable file nor an interface fails the open.
TEST_F(PcapModule, MissingFileFailsTheOpen) {
  errno = 0;
  EXPECT_EQ(zorvik_open(("pcap:" + dir_.file("missing.pcap")).c_str(), 1536, 0), nullptr);
  EXPECT_NE(errno, 0);
}

}  // namespace
