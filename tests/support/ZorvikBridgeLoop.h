// A small bridge through the capture library: two namespaces of hosts, one
// namespace in the middle holding the other ends of their veth pairs, and
// two threads there that receive on one end and send on the other: per end
// one receive-only capture handle and one send-only handle, as a bridge of
// the daemon uses them. Header-only, for tests and benchmarks.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetNs.h"

extern "C" {
#include "zorvik.h"
}

namespace testsupport {

// host1 <-> [bridge: left | right] <-> host2, the hosts in one /24.
struct BridgeTopology {
  BridgeTopology()
      : host1("zbh1"), bridge("zbbr"), host2("zbh2"), left(host1, bridge), right(host2, bridge) {
    // Each pair got a /30 of its own; the hosts share one subnet instead.
    host1.run("ip addr flush dev " + left.nameA + " && ip addr add " + host1Addr + "/24 dev " + left.nameA);
    host2.run("ip addr flush dev " + right.nameA + " && ip addr add " + host2Addr + "/24 dev " + right.nameA);
    bridge.run("ip addr flush dev " + left.nameB + " && ip addr flush dev " + right.nameB);
  }
  NetNs host1, bridge, host2;
  VethPair left, right;  // A ends in the hosts, B ends in the bridge
  const std::string host1Addr = "198.19.200.1", host2Addr = "198.19.200.2";
};

inline uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

inline bool isIpv4Tcp(const uint8_t* f, uint32_t caplen) {
  return caplen >= 34 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 6;
}

// The forwarding threads; handles are opened in the bridge namespace.
class ZorvikBridgeLoop {
 public:
  // record: keep a hash of every forwarded IPv4 TCP frame per direction.
  ZorvikBridgeLoop(const BridgeTopology& t, bool record) : ZorvikBridgeLoop(t.bridge, t.left.nameB, t.right.nameB, record) {}
  // The same on any two interfaces of a namespace.
  ZorvikBridgeLoop(const NetNs& ns, const std::string& left, const std::string& right, bool record) : record_(record) {
    NetNs::Enter in(ns);
    const std::string* names[2] = {&left, &right};
    for (int i = 0; i < 2; i++) {
      rx_[i] = openEnd(*names[i], true);
      tx_[i] = openEnd(*names[i], false);
    }
  }
  ~ZorvikBridgeLoop() {
    stop();
    for (int i = 0; i < 2; i++) {
      zorvik_close(rx_[i]);
      zorvik_close(tx_[i]);
    }
  }
  ZorvikBridgeLoop(const ZorvikBridgeLoop&) = delete;
  ZorvikBridgeLoop& operator=(const ZorvikBridgeLoop&) = delete;

  bool ok() const { return rx_[0] && rx_[1] && tx_[0] && tx_[1]; }

  // cpu0, cpu1: the cores the two directions' threads run on (-1: any).
  void start(int cpu0 = -1, int cpu1 = -1) {
    const int cpus[2] = {cpu0, cpu1};
    for (int d = 0; d < 2; d++) {
      threads_.emplace_back([this, d] { forward(d); });
      if (cpus[d] >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpus[d], &set);
        pthread_setaffinity_np(threads_.back().native_handle(), sizeof(set), &set);
      }
    }
  }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  uint64_t forwarded(int direction) const { return forwarded_[direction].load(); }
  const std::vector<uint64_t>& tcpHashes(int direction) const { return hashes_[direction]; }

 private:
  // Receive side: promiscuous, frames that leave the interface ignored
  // (else it would take the send handle's frames and loop them back).
  static ZorvikHandle* openEnd(const std::string& name, bool receive) {
    ZorvikHandle* h = zorvik_open(name.c_str(), 1536, receive ? ZORVIK_OPEN_OPTION140 : 0);
    if (!h) return nullptr;
    int rc = receive ? zorvik_set_direction(h, ZORVIK_DIRECTION_RECV_ONLY) |
                           zorvik_set_socket_mode(h, ZORVIK_SOCKET_RECV_ONLY)
                     : zorvik_set_socket_mode(h, ZORVIK_SOCKET_SEND_ONLY);
    if (rc != 0 || zorvik_enable(h) != 0) {
      zorvik_close(h);
      return nullptr;
    }
    return h;
  }

  // Direction 0: left to right, 1: right to left.
  void forward(int d) {
    ZorvikHandle* in = rx_[d];
    ZorvikHandle* out = tx_[1 - d];
    uint8_t buf[2048];
    ZorvikPacketHeader hdr;
    uint32_t queued = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      uint8_t* p = buf;
      int rc = zorvik_recv(in, &p, sizeof(buf), &hdr, 0);
      if (rc == 0) {
        zorvik_poll(in, 10);
        continue;
      }
      if (rc < 0) break;
      // Flushed when nothing more waits or a batch is full: the sends of a
      // burst go out together, also when the bursts never end.
      const bool flush = zorvik_packet_available(in) != 1 || ++queued == kSendBatch;
      if (flush) queued = 0;
      zorvik_send(out, p, hdr.caplen, flush ? 1 : 0);
      forwarded_[d].fetch_add(1, std::memory_order_relaxed);
      if (record_ && isIpv4Tcp(p, hdr.caplen)) hashes_[d].push_back(fnv1a(p, hdr.caplen));
    }
  }

  static constexpr uint32_t kSendBatch = 32;

  bool record_;
  ZorvikHandle* rx_[2] = {nullptr, nullptr};
  ZorvikHandle* tx_[2] = {nullptr, nullptr};
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> forwarded_[2] = {{0}, {0}};
  std::vector<uint64_t> hashes_[2];
};

}  // namespace testsupport
