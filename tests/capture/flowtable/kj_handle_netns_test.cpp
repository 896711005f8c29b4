// A flow table on a default-module handle over the kernel-module stand-in,
// on a veth pair: with ZORVIK_KJ_CONF naming a rule that discards HTTP, an
// HTTP connection stops arriving once detected while DNS keeps arriving,
// through the receive call and through the receive loop.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../core/ZorvikNetnsUtil.h"
#include "../kmod_user/PeerLinkTest.h"
#include "FrameLayers.h"
#include "KjTestUtil.h"
#include "L7Payloads.h"
#include "TempDir.h"

using namespace testsupport;
using zorviktest::Handle;

namespace {

constexpr uint32_t kClient = 0xC6120001, kServer = 0xC6130001;

Bytes tcpFrame(bool fromClient, uint8_t flags, const Bytes &payload = {}) {
  Ipv4Options o;
  o.src = fromClient ? kClient : kServer;
  o.dst = fromClient ? kServer : kClient;
  return ethernet(0x0800, fromClient ? ipv4(6, tcp(41000, 80, flags, payload), o)
                                     : ipv4(6, tcp(80, 41000, flags, payload), o));
}

Bytes dnsFrame(uint16_t id) {
  return ethernet(0x0800, ipv4(17, udp(35000, 53, dnsQuery("www.example.com", 1, id))));
}

// HTTP frames (numbered by the IP id) and DNS queries in between.
std::vector<std::vector<uint8_t>> traffic() {
  std::vector<Bytes> http = {tcpFrame(true, 0x02), tcpFrame(false, 0x12), tcpFrame(true, 0x10),
                             tcpFrame(true, 0x18, httpRequest("GET", "www.example.com", "/")),
                             tcpFrame(false, 0x18, httpResponse(200))};
  for (int i = 0; i < 5; i++) http.push_back(tcpFrame(true, 0x10));
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < http.size(); i++) {
    out.push_back(http[i]);
    out.push_back(dnsFrame(uint16_t(i)));
  }
  // Broadcast, so that the handle takes them without promiscuous mode.
  for (auto &f : out) memset(f.data(), 0xFF, 6);
  return out;
}

struct Counts {
  int http = 0, dns = 0;
  void add(const uint8_t *f, uint32_t n) {
    if (n < 38 || f[12] != 0x08 || f[13] != 0x00) return;
    uint32_t src = uint32_t(f[26]) << 24 | uint32_t(f[27]) << 16 | uint32_t(f[28]) << 8 | f[29];
    if (src != kClient && src != kServer) return;
    uint16_t sport = uint16_t(f[34] << 8 | f[35]), dport = uint16_t(f[36] << 8 | f[37]);
    if (f[23] == 6 && (sport == 80 || dport == 80)) http++;
    if (f[23] == 17 && dport == 53) dns++;
  }
};

class KjHandleNetns : public kmodtest::PeerLinkTest {
 protected:
  KjHandleNetns() : PeerLinkTest("kjh") {}
  void SetUp() override {
    PeerLinkTest::SetUp();
    if (IsSkipped()) return;
    kjtest::useStandin();
    writeFile(dir.file("rules.conf"), "[filter]\nHTTP = discard\n");
    setenv("ZORVIK_KJ_CONF", dir.file("rules.conf").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZORVIK_KJ_CONF");
    PeerLinkTest::TearDown();
  }
  TempDir dir{"kjhandle"};
};

TEST_F(KjHandleNetns, DiscardedFlowStopsAfterDetectionInReceive) {
  Handle h(zorvik_open(link_->nameA.c_str(), 1536, 0));
  ASSERT_NE(h, nullptr) << strerror(errno);
  ASSERT_EQ(zorvik_enable(h.get()), 0);
  peerSend(traffic());
  Counts c;
  for (const auto &p : zorviktest::drain(h.get(), 300)) c.add(p.data.data(), uint32_t(p.data.size()));
  EXPECT_EQ(c.http, 3);  // the handshake; the request is the detecting packet
  EXPECT_EQ(c.dns, 10);
}

struct LoopState {
  Counts counts;
  ZorvikHandle *h;
};

// The last frame sent is the tenth DNS query: the loop ends with it.
void onPacket(const ZorvikPacketHeader *hdr, const uint8_t *packet, const uint8_t *user) {
  auto *s = const_cast<LoopState *>(reinterpret_cast<const LoopState *>(user));
  s->counts.add(packet, hdr->caplen);
  if (s->counts.dns == 10) zorvik_break_recv(s->h);
}

TEST_F(KjHandleNetns, DiscardedFlowStopsAfterDetectionInTheLoop) {
  Handle h(zorvik_open(link_->nameA.c_str(), 1536, 0));
  ASSERT_NE(h, nullptr) << strerror(errno);
  ASSERT_EQ(zorvik_enable(h.get()), 0);
  LoopState s{{}, h.get()};
  peerSend(traffic());
  // Should the tenth query never come, the loop ends after a while anyway.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 500 && !done.load(std::memory_order_acquire); i++) usleep(10000);
    zorvik_break_recv(h.get());
  });
  zorvik_recv_loop(h.get(), onPacket, reinterpret_cast<const uint8_t *>(&s), 0);
  done.store(true, std::memory_order_release);
  watchdog.join();
  EXPECT_EQ(s.counts.http, 3);
  EXPECT_EQ(s.counts.dns, 10);
}

TEST_F(KjHandleNetns, MissingRulesFileFailsTheOpen) {
  setenv("ZORVIK_KJ_CONF", dir.file("none.conf").c_str(), 1);
  errno = 0;
  Handle h(zorvik_open(link_->nameA.c_str(), 1536, 0));
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
