// Two hosts talk through a bridge made of receive-only capture handles:
// ping and a 10 MB TCP transfer pass, and no frame is forwarded twice.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "ZorvikBridgeLoop.h"

using testsupport::BridgeTopology;
using testsupport::NetNs;
using testsupport::ZorvikBridgeLoop;

namespace {

constexpr size_t kTransferBytes = 10u << 20;
constexpr uint16_t kPort = 5201;

// Both ends compute the byte from its stream offset, so the receiver needs no copy of the data.
// The result is bits 13 to 20 of the product, so the pattern repeats every 2^21 bytes.
uint8_t patternByte(size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// Bounds each blocking socket call, so a bridge that drops traffic fails the test instead of
// hanging it. On a listening socket the receive timeout also limits accept.
void setTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Server in host2: accepts one connection and reads it to the end.
struct Received {
  size_t bytes = 0;
  uint64_t hash = 0;
  bool patternOk = true;
};

// Sets listening on the failure path too, since the test spins on it; out then keeps 0 bytes and
// the size check fails. The caller may read out only after joining the thread.
void serve(std::atomic<bool>* listening, Received* out) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(ls, 1) != 0) {
    close(ls);
    listening->store(true);
    return;
  }
  setTimeout(ls, 20);
  listening->store(true);
  int c = accept(ls, nullptr, nullptr);
  close(ls);
  if (c < 0) return;
  setTimeout(c, 20);
  uint8_t buf[65536];
  out->hash = 1469598103934665603ull;
  ssize_t n;
  while ((n = recv(c, buf, sizeof(buf), 0)) > 0) {
    for (ssize_t i = 0; i < n; i++) {
      // out->bytes still counts only earlier chunks here: after a first read of 1000 bytes, buf[0]
      // is compared with patternByte(1000).
      if (buf[i] != patternByte(out->bytes + static_cast<size_t>(i))) out->patternOk = false;
      out->hash = (out->hash ^ buf[i]) * 1099511628211ull;
    }
    out->bytes += static_cast<size_t>(n);
  }
  close(c);
}

// True means the local kernel took all the bytes, not that the peer read them; the test checks
// that through Received.
bool sendAll(const std::string& to) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setTimeout(s, 20);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  inet_pton(AF_INET, to.c_str(), &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(s);
    return false;
  }
  std::vector<uint8_t> data(kTransferBytes);
  for (size_t i = 0; i < data.size(); i++) data[i] = patternByte(i);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Closing ends the stream, which makes recv in serve return 0 and leave its loop.
  close(s);
  return off == data.size();
}

TEST(ZorvikBridgeNetns, PingAndTcpPassWithoutDuplicates) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to create network namespaces";
  setenv("ZORVIK_KMOD", "user", 1);
  BridgeTopology t;
  ZorvikBridgeLoop loop(t, true);
  ASSERT_TRUE(loop.ok()) << strerror(errno);
  loop.start();

  EXPECT_EQ(t.host1.run("ping -c 3 -i 0.2 -W 2 " + t.host2Addr + " > /dev/null"), 0);

  std::atomic<bool> listening{false};
  Received got;
  std::thread server = t.host2.thread([&] { serve(&listening, &got); });
  while (!listening.load()) usleep(1000);
  bool sent = false;
  t.host1.runIn([&] { sent = sendAll(t.host2Addr); });
  // Joined before the loop stops, so the bridge keeps forwarding until the server has finished,
  // and before got is read.
  server.join();
  loop.stop();

  EXPECT_TRUE(sent);
  EXPECT_EQ(got.bytes, kTransferBytes);
  EXPECT_TRUE(got.patternOk);
  // 10485760 / 1514 is 6925; frames of at most 1514 bytes carry less payload than that, so more
  // are needed.
  EXPECT_GT(loop.forwarded(0), kTransferBytes / 1514);
  EXPECT_GT(loop.forwarded(1), 0u);
  std::set<uint64_t> seen[2];
  for (int d = 0; d < 2; d++) {
    SCOPED_TRACE(d == 0 ? "host1 to host2" : "host2 to host1");
    const auto& hashes = loop.tcpHashes(d);
    seen[d].insert(hashes.begin(), hashes.end());
    // A repeated hash collapses in the set, leaving it smaller than the list.
    EXPECT_EQ(seen[d].size(), hashes.size()) << "a TCP frame was forwarded twice";
  }
  size_t both = 0;
  for (uint64_t h : seen[0]) both += seen[1].count(h);
  EXPECT_EQ(both, 0u) << "frames came back the way they went";
}

}  // namespace
