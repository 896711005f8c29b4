// What the tests of the vendor modules share: the handles a test opened,
// closed at its end, and a veth pair whose peer end a raw socket in another
// namespace drives, with frames that carry a sequence number.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "NetNs.h"
#include "TestSupport.h"
#include "UdpFrames.h"
#include "zorvik.h"

namespace vendortest {

class VendorTest : public ::testing::Test {
 protected:
  // An open handle (closed by closeAll), or nullptr.
  ZorvikHandle *open(const std::string &name, uint32_t flags = 0, int mode = ZORVIK_SOCKET_SEND_AND_RECV,
                     bool enable = true) {
    ZorvikHandle *h = zorvik_open(name.c_str(), 1536, flags);
    if (h == nullptr) return nullptr;
    handles_.push_back(h);
    if (mode != ZORVIK_SOCKET_SEND_AND_RECV) {
      EXPECT_EQ(zorvik_set_socket_mode(h, mode), 0);
    }
    if (enable) {
      EXPECT_EQ(zorvik_enable(h), 0) << name;
    }
    return h;
  }
  void close(ZorvikHandle *h) {
    for (auto it = handles_.begin(); it != handles_.end(); ++it)
      if (*it == h) {
        handles_.erase(it);
        break;
      }
    zorvik_close(h);
  }
  void closeAll() {
    for (ZorvikHandle *h : handles_) zorvik_close(h);
    handles_.clear();
  }

  std::vector<ZorvikHandle *> handles_;
};

constexpr uint16_t kTestType = 0x88B5;  // local experimental EtherType

// A frame of the test EtherType with the sequence number after the type and
// a body that depends on it.
inline std::vector<uint8_t> seqFrame(uint32_t seq, size_t size) {
  std::vector<uint8_t> f(size);
  const uint8_t dst[6] = {0x02, 0, 0, 0, 0, 0xAA}, src[6] = {0x02, 0, 0, 0, 0, 0xBB};
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  f[12] = kTestType >> 8;
  f[13] = kTestType & 0xFF;
  for (int i = 0; i < 4; i++) f[14 + i] = uint8_t(seq >> (24 - 8 * i));
  for (size_t i = 18; i < size; i++) f[i] = uint8_t(seq * 7 + i);
  return f;
}

inline int64_t seqOf(const uint8_t *f, size_t len) {
  if (len < 18 || (f[12] << 8 | f[13]) != kTestType) return -1;
  return int64_t(uint32_t(f[14]) << 24 | f[15] << 16 | f[16] << 8 | f[17]);
}

// A module's fixture on a veth pair: the test runs in the namespace of end
// A, where the stand-in library's wires are tied; peer_ is a raw socket on
// end B in the other namespace.
template <typename Base>
class VethTest : public Base {
 protected:
  void SetUp() override {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
    Base::SetUp();
    a_ = std::make_unique<testsupport::NetNs>("vda");
    b_ = std::make_unique<testsupport::NetNs>("vdb");
    link_ = std::make_unique<testsupport::VethPair>(*a_, *b_);
    {
      testsupport::NetNs::Enter in(*b_);
      peer_ = testsupport::packetSocket(link_->ifindexB);
    }
    ASSERT_GE(peer_, 0);
    // Room for every frame a test sends before the peer reads them.
    int bytes = 16 << 20;
    ASSERT_EQ(setsockopt(peer_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)), 0);
    inA_ = std::make_unique<testsupport::NetNs::Enter>(*a_);
  }
  void TearDown() override {
    if (!a_) return;
    Base::TearDown();  // stops the wires before their interfaces go
    if (peer_ >= 0) ::close(peer_);
    inA_.reset();
    link_.reset();
    b_.reset();
    a_.reset();
  }

  // The peer sends n frames of the test EtherType and sizes; the handle
  // must receive each intact, in order, within ten seconds. The headers of
  // those frames, in order.
  std::vector<ZorvikPacketHeader> peerFramesArrive(ZorvikHandle *h, uint32_t n) {
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i < n; i++) frames.push_back(seqFrame(i, 60 + (i * 37) % 1400));
    for (uint32_t i = 0; i < n; i++) {
      if (send(peer_, frames[i].data(), frames[i].size(), 0) != ssize_t(frames[i].size())) {
        ADD_FAILURE() << "the peer could not send frame " << i;
        return {};
      }
      if (i % 64 == 63) usleep(1000);
    }
    std::vector<ZorvikPacketHeader> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.size() < n && std::chrono::steady_clock::now() < deadline) {
      uint8_t *p = nullptr;
      ZorvikPacketHeader hdr;
      int rc = zorvik_recv(h, &p, 0, &hdr, 0);
      if (rc < 0) {
        ADD_FAILURE() << "receive failed: " << rc;
        return seen;
      }
      if (rc == 0) {
        usleep(1000);
        continue;
      }
      int64_t seq = seqOf(p, hdr.caplen);
      if (seq < 0) continue;  // not one of ours
      if (seq != int64_t(seen.size()) || hdr.len != frames[size_t(seq)].size() ||
          std::memcmp(p, frames[size_t(seq)].data(), hdr.caplen) != 0) {
        ADD_FAILURE() << "frame " << seq << " arrived out of order or changed, after " << seen.size();
        return seen;
      }
      seen.push_back(hdr);
    }
    EXPECT_EQ(seen.size(), n);
    return seen;
  }

  // Frames of the test EtherType the peer got within ms, in order.
  // Our frames the peer receives until nothing came for ms, waiting up to
  // 10 s in all for expect of them (the wire thread may start late on a
  // loaded machine).
  std::vector<std::vector<uint8_t>> peerFrames(int ms, size_t expect) {
    std::vector<std::vector<uint8_t>> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      for (auto &f : testsupport::receiveAll(peer_, ms))
        if (seqOf(f.data(), f.size()) >= 0) got.push_back(f);
    } while (got.size() < expect && std::chrono::steady_clock::now() < deadline);
    return got;
  }

  std::unique_ptr<testsupport::NetNs> a_, b_;
  std::unique_ptr<testsupport::VethPair> link_;
  std::unique_ptr<testsupport::NetNs::Enter> inA_;
  int peer_ = -1;
};

}  // namespace vendortest
