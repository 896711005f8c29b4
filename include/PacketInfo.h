// PacketInfo: the datapath's parsed view of one frame, from layer 2 to layer 4.
#pragma once

#include <atomic>
#include <cstdint>

#include "DnsQuestion.h"
#include "IpProtocol.h"
#include "WireBytes.h"

// Receive-checksum status copied from the NIC descriptor (0 when none).
constexpr uint16_t PACKET_FLAG_IP_CSUM_OK = 0x1;
constexpr uint16_t PACKET_FLAG_IP_CSUM_BAD = 0x2;
constexpr uint16_t PACKET_FLAG_L4_CSUM_OK = 0x4;
constexpr uint16_t PACKET_FLAG_L4_CSUM_BAD = 0x8;

// Process-wide switch: parse inside GRE/PPP tunnels. Fixed at start-up.
// Inline: every parse reads it.
inline std::atomic<bool> gGreDecapsulation{false};
inline void setGreDecapsulation(bool on) { gGreDecapsulation.store(on, std::memory_order_relaxed); }
inline bool greDecapsulation() { return gGreDecapsulation.load(std::memory_order_relaxed); }

// One record per processing thread, reused for every packet. The caller sets
// length, flags and frame; parse() fills the rest. Pointers point into frame.
// Fields beyond the reached layer keep the previous packet's values: test
// layer, ipVersion and protocol first.
struct PacketInfo {
  uint16_t length;  // captured bytes of the frame
  uint16_t flags;   // PACKET_FLAG_* bits
  uint8_t *frame;   // first byte of the Ethernet header

  uint8_t *srcMac;
  uint8_t *dstMac;
  uint8_t *greHeader;
  uint8_t *srcAddr;
  uint8_t *dstAddr;
  uint8_t *ipv4Header;
  uint8_t *ipv6Header;
  uint8_t *udpHeader;
  uint8_t *tcpHeader;

  uint16_t layer;          // 2, 3 or 4; 0 for a frame shorter than 14 bytes
  uint16_t vlanId;         // outer 802.1Q tag's id, 0 untagged
  uint16_t etherType;      // host order, behind the VLAN tags
  uint16_t l3Offset;
  uint16_t l4Offset;
  uint16_t l4Length;       // transport bytes, as stated and captured
  uint16_t payloadOffset;  // TCP/UDP payload, 0 otherwise
  uint16_t srcPort;        // network order
  uint16_t dstPort;        // network order
  uint16_t fragmentWord;   // IPv4 flags and fragment offset, network order
  uint16_t tcpMss;         // host order, SYN only
  uint8_t ipVersion;       // 4, 6 or 0
  uint8_t protocol;        // 6, 17, 1 (ICMP and ICMPv6), 47, 50, 51, or 0
  uint8_t ttl;
  uint8_t icmpType;

  // Decodes the frame with the process-wide GRE setting.
  void parse() { parse(greDecapsulation()); }
  // Decodes the frame, parsing inside GRE/PPP when greDecap is set.
  void parse(bool greDecap);

  // TCP or UDP payload bytes that are both stated by the headers and
  // captured; 0 for other packets. For UDP the smaller of the UDP length less
  // its 8 header bytes and the transport bytes behind the header (for a first
  // fragment, whose UDP length states the whole datagram: the bytes this
  // fragment carries); a UDP length below 8 gives 0. Inline: the decision's
  // UDP length rules read it for every UDP packet.
  uint16_t payloadLength() const {
    if (layer != 4) return 0;
    if (protocol == kProtoTcp && tcpHeader != nullptr)
      return static_cast<uint16_t>(l4Length - (payloadOffset - l4Offset));
    if (protocol == kProtoUdp && udpHeader != nullptr) {
      const int stated = loadBe16(udpHeader + 4) - kUdpHeaderLength;
      const int carried = l4Length - kUdpHeaderLength;
      const int bytes = stated < carried ? stated : carried;
      return static_cast<uint16_t>(bytes > 0 ? bytes : 0);
    }
    return 0;
  }

  // A DNS query over UDP: a whole DNS header captured, UDP length at most 512,
  // QR clear and opcode 0 or 4.
  bool isDnsQuery() const;

  // Reads the first question of a DNS query. Returns the question count, or
  // 0 (out untouched) when there is none or its name and type cannot be read
  // from the captured payload.
  int parseDnsQuestion(DnsQuestion *out) const;

 private:
  static constexpr int kUdpHeaderLength = 8;
  struct Transport {
    int offset;
    int length;
    uint8_t protocol;
  };
  void leaveAtLayer2(uint16_t vlan, int l3, uint16_t type);
  bool parseIpv4(int offset, int limit, bool inner, Transport &t);
  bool parseIpv6(int offset, Transport &t);
  int parseTransport(const Transport &t, bool greDecap);
  void parseTcpOptions(int pos, int end);
};
