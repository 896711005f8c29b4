// Fixture of the tests that drive the kernel-module stand-in on a veth pair:
// namespace A (where the test thread runs) with one end, namespace B with
// the peer's end and a raw socket on it.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KmodUserTestUtil.h"
#include "NetNs.h"
#include "TestSupport.h"

namespace kmodtest {

class PeerLinkTest : public ::testing::Test {
 protected:
  explicit PeerLinkTest(std::string tag) : tag_(std::move(tag)) {}

  void SetUp() override {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
    setenv("ZORVIK_KMOD", "user", 1);
    a_ = std::make_unique<testsupport::NetNs>(tag_);
    b_ = std::make_unique<testsupport::NetNs>(tag_ + "p");
    link_ = std::make_unique<testsupport::VethPair>(*a_, *b_);
    peer_ = peerSocket(*b_, link_->ifindexB);
    ASSERT_GE(peer_, 0);
    inA_ = std::make_unique<testsupport::NetNs::Enter>(*a_);
  }
  void TearDown() override {
    for (int fd : extraPeers_) close(fd);
    if (peer_ >= 0) close(peer_);
    inA_.reset();
    extra_.clear();
    link_.reset();
    b_.reset();
    a_.reset();
  }

  static int peerSocket(const testsupport::NetNs& ns, int ifindex) {
    testsupport::NetNs::Enter in(ns);
    return rawSocket(ifindex);
  }

  // Sends frames from the peer in bursts that the veth backlog can take.
  void peerSend(const std::vector<std::vector<uint8_t>>& frames, int fd = -1) {
    if (fd < 0) fd = peer_;
    for (size_t i = 0; i < frames.size(); i++) {
      ASSERT_TRUE(sendFrame(fd, frames[i])) << "frame " << i << ": " << strerror(errno);
      if (i % 64 == 63) usleep(1000);
    }
  }

  std::string tag_;
  std::unique_ptr<testsupport::NetNs> a_, b_;
  std::unique_ptr<testsupport::VethPair> link_;
  std::vector<std::unique_ptr<testsupport::VethPair>> extra_;
  std::vector<int> extraPeers_;
  std::unique_ptr<testsupport::NetNs::Enter> inA_;
  int peer_ = -1;
};

}  // namespace kmodtest
