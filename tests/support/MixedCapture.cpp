// The mixed capture: one flow at a time from the builders, then every packet
// sorted by time.
#include "MixedCapture.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <random>

#include "L7Payloads.h"
#include "PcapFile.h"
#include "TunnelFrames.h"

namespace testsupport {

namespace {

struct Ends {
  uint32_t client, server;
  uint16_t cport, sport;
};

Ipv4Options from(uint32_t src, uint32_t dst) {
  Ipv4Options o;
  o.src = src;
  o.dst = dst;
  return o;
}

// An IPv4 packet of the flow, in either direction.
Bytes ip(const Ends &e, bool fromClient, uint8_t proto, const Bytes &l4) {
  return fromClient ? ipv4(proto, l4, from(e.client, e.server)) : ipv4(proto, l4, from(e.server, e.client));
}

// Protocol 6 is TCP. The ports must swap together with the addresses, or a reply would not belong
// to its flow.
Bytes tcpSeg(const Ends &e, bool fromClient, uint8_t flags, const Bytes &payload = {}) {
  return ip(e, fromClient, 6,
            fromClient ? tcp(e.cport, e.sport, flags, payload) : tcp(e.sport, e.cport, flags, payload));
}

Bytes udpDgram(const Ends &e, bool fromClient, const Bytes &payload) {
  return ip(e, fromClient, 17,
            fromClient ? udp(e.cport, e.sport, payload) : udp(e.sport, e.cport, payload));
}

Bytes eth(const Bytes &ipPacket) { return ethernet(0x0800, ipPacket); }

// Outer packet of a tunnel between two gateways of the flow.
Bytes outerUdp(const Ends &e, uint16_t sport, uint16_t dport, const Bytes &payload) {
  return eth(ipv4(17, udp(sport, dport, payload), from(0xAC100000 | (e.client & 0xFFFF), 0xAC1F0001)));
}

struct Builder {
  MixedCapture &c;
  std::vector<std::pair<int64_t, uint64_t>> order;  // time in µs, packet index
  int64_t flowStart = 0;
  void add(const Bytes &frame, int64_t usAfterStart) {
    MixedCapture::Packet p{};
    // Taken before the insert, so it marks this frame's first byte. An offset, unlike a pointer,
    // survives a reallocation of data.
    p.offset = c.data.size();
    p.length = uint32_t(frame.size());
    int64_t t = flowStart + usAfterStart;
    // The time must not be negative, or the remainder would wrap when cast to unsigned. For
    // example, 2000300 µs becomes 2 s and 300 µs.
    p.seconds = t / 1000000;
    p.micros = uint32_t(t % 1000000);
    c.data.insert(c.data.end(), frame.begin(), frame.end());
    order.emplace_back(t, c.packets.size());
    c.packets.push_back(p);
  }
};

// SYN, SYN-ACK and ACK at 0, 300 and 600 µs; callers place their first data at 1000 µs or later.
void handshake(Builder &b, const Ends &e, Bytes (*wrap)(const Ends &, const Bytes &)) {
  b.add(wrap(e, tcpSeg(e, true, 0x02)), 0);
  b.add(wrap(e, tcpSeg(e, false, 0x12)), 300);
  b.add(wrap(e, tcpSeg(e, true, 0x10)), 600);
}

Bytes plain(const Ends &, const Bytes &p) { return eth(p); }
Bytes tagged(const Ends &e, const Bytes &p) { return ethernet(0x8100, vlanTag(uint16_t(1 + e.client % 4000), 0x0800, p)); }
Bytes overGtp(const Ends &e, const Bytes &p) { return outerUdp(e, 2152, 2152, gtpU(e.client, p)); }
Bytes overL2tp(const Ends &e, const Bytes &p) {
  return outerUdp(e, 1701, 1701, l2tpPpp(uint16_t(e.client), 1, 0x0021, p));
}
Bytes overCapwap(const Ends &e, const Bytes &p) { return outerUdp(e, 40000, 5247, capwap80211(0x0800, p)); }
Bytes overVxlan(const Ends &e, const Bytes &p) {
  return outerUdp(e, 40000, 4789, vxlan(e.client & 0xFFFFFF, ethernet(0x0800, p)));
}

// The pause falls between the handshake and the data, so a time-out strikes a connection that is
// already open. Both sides send FIN at the end.
void tcpFlow(Builder &b, const Ends &e, Bytes (*wrap)(const Ends &, const Bytes &), int64_t pause) {
  handshake(b, e, wrap);
  b.add(wrap(e, tcpSeg(e, true, 0x18, filler(200))), 1000 + pause);
  b.add(wrap(e, tcpSeg(e, false, 0x10)), 1300 + pause);
  b.add(wrap(e, tcpSeg(e, true, 0x11)), 2000 + pause);
  b.add(wrap(e, tcpSeg(e, false, 0x11)), 2300 + pause);
}

}  // namespace

MixedCapture mixedCapture(const MixedCaptureOptions &o) {
  MixedCapture c;
  c.flows = o.flows;
  c.data.reserve(o.flows * 600);
  c.packets.reserve(o.flows * 6);
  std::mt19937_64 rng(o.seed);
  std::uniform_int_distribution<int64_t> start(0, int64_t(o.spanSeconds) * 1000000);
  Builder b{c, {}};
  b.order.reserve(o.flows * 6);
  for (size_t i = 0; i < o.flows; i++) {
    Ends e{uint32_t(0x0A000000 + i), uint32_t(0xC6130000 + i % 4096), uint16_t(1024 + (i * 7) % 60000), 0};
    b.flowStart = o.startSecond * 1000000 + start(rng);
    // One flow in 13 pauses past the idle time-out (and one in 29 past the
    // lifetime) before it goes on.
    int64_t pause = i % 13 == 0 ? 40'000'000 : i % 29 == 0 ? 130'000'000 : 0;
    // The twelve kinds share no factor with 13 or 29, so pauses move through the kinds instead of
    // sticking to one, though fragments ignore theirs. Flow 377, divisible by both, gets 40 s
    // because 13 is tested first.
    switch (MixedKind(i % size_t(MixedKind::Count))) {
    case MixedKind::Tcp: e.sport = 22; tcpFlow(b, e, plain, pause); break;
    case MixedKind::VlanTcp: e.sport = 25; tcpFlow(b, e, tagged, pause); break;
    case MixedKind::Gtp: e.sport = 8080; tcpFlow(b, e, overGtp, pause); break;
    case MixedKind::L2tp: e.sport = 8080; tcpFlow(b, e, overL2tp, pause); break;
    case MixedKind::Capwap: e.sport = 8080; tcpFlow(b, e, overCapwap, pause); break;
    case MixedKind::Vxlan: e.sport = 8080; tcpFlow(b, e, overVxlan, pause); break;
    case MixedKind::Dns: {
      e.sport = 53;
      std::string name = "host" + std::to_string(i % 1000) + ".example.com";
      // Query and response carry the same id, the low 16 bits of i, which lets a parser pair them.
      b.add(eth(udpDgram(e, true, dnsQuery(name, 1, uint16_t(i)))), 0);
      b.add(eth(udpDgram(e, false, dnsResponse(name, 1, 0, uint16_t(i)))), 2000 + pause);
      break;
    }
    case MixedKind::Http:
      e.sport = 80;
      handshake(b, e, plain);
      b.add(eth(tcpSeg(e, true, 0x18, httpRequest("GET", "www" + std::to_string(i % 100) + ".example.com", "/a/b"))), 1000);
      b.add(eth(tcpSeg(e, false, 0x18, httpResponse(200))), 5000 + pause);
      b.add(eth(tcpSeg(e, true, 0x11)), 6000 + pause);
      break;
    case MixedKind::Tls:
      e.sport = 443;
      handshake(b, e, plain);
      b.add(eth(tcpSeg(e, true, 0x18, tlsClientHello("site" + std::to_string(i % 100) + ".example.org"))), 1000);
      // No FIN follows, so the capture never shows this connection being closed.
      b.add(eth(tcpSeg(e, false, 0x18, filler(300))), 4000 + pause);
      break;
    case MixedKind::Icmp:
      b.add(eth(ip(e, true, 1, icmp(8, 0, filler(32)))), 0);
      b.add(eth(ip(e, false, 1, icmp(0, 0, filler(32)))), 500 + pause);
      break;
    case MixedKind::Fragments: {
      e.sport = 9000;
      // The datagram is cut at 304 bytes, a multiple of 8 as fragment offsets require. 0x2000 is
      // the more-fragments flag; the second word is 38, the offset in 8-byte units. Only the first
      // fragment holds the UDP ports.
      Bytes whole = udp(e.cport, e.sport, filler(600));
      Ipv4Options first = from(e.client, e.server), second = first;
      first.fragmentWord = 0x2000;
      first.totalLength = 20 + 304;
      second.fragmentWord = 304 / 8;
      second.totalLength = int(20 + whole.size() - 304);
      b.add(eth(ipv4(17, Bytes(whole.begin(), whole.begin() + 304), first)), 0);
      b.add(eth(ipv4(17, Bytes(whole.begin() + 304, whole.end()), second)), 100);
      break;
    }
    case MixedKind::OneWayUdp:
      e.sport = 5004;
      for (int k = 0; k < 3; k++) b.add(eth(udpDgram(e, true, filler(160, uint8_t(k)))), k * 20000 + (k == 2 ? pause : 0));
      break;
    case MixedKind::Count: break;
    }
  }
  // Equal times fall back to the packet index, so ties keep the order they were built in.
  std::sort(b.order.begin(), b.order.end());
  std::vector<MixedCapture::Packet> sorted;
  sorted.reserve(c.packets.size());
  // Only the descriptors move; the bytes in data stay grouped by flow, and the offsets still find
  // them.
  for (const auto &entry : b.order) sorted.push_back(c.packets[entry.second]);
  c.packets.swap(sorted);
  return c;
}

bool writeMixedPcap(const std::string &path, const MixedCapture &c) {
  std::vector<PcapRecord> records(c.packets.size());
  for (size_t i = 0; i < c.packets.size(); i++) {
    const MixedCapture::Packet &p = c.packets[i];
    records[i].data.assign(c.frame(i), c.frame(i) + p.length);
    records[i].seconds = p.seconds;
    records[i].micros = p.micros;
  }
  return writePcap(path, DLT_EN10MB, records);
}

}  // namespace testsupport
