// Encapsulations for tests of decoding, built around the layers of
// FrameLayers.h: MPLS labels, PPPoE sessions, GTP-U, L2TPv2 with PPP,
// CAPWAP data carrying IEEE 802.11 with LLC/SNAP, and VXLAN.
#pragma once

#include <cstdint>

#include "FrameLayers.h"
#include "L7Payloads.h"

namespace testsupport {

// MPLS label stack (labels in order, the last with bottom-of-stack).
inline Bytes mplsLabels(std::initializer_list<uint32_t> labels, const Bytes &inner) {
  Bytes b;
  size_t i = 0;
  for (uint32_t label : labels) {
    bool bottom = ++i == labels.size();
    uint32_t word = label << 12 | (bottom ? 0x100u : 0u) | 64u;
    b.push_back(uint8_t(word >> 24));
    b.push_back(uint8_t(word >> 16));
    b.push_back(uint8_t(word >> 8));
    b.push_back(uint8_t(word));
  }
  return concat(b, inner);
}

// PPPoE session header and the PPP protocol of what follows.
inline Bytes pppoeSession(uint16_t session, uint16_t pppProtocol, const Bytes &inner) {
  Bytes b = {0x11, 0x00, 0, 0, 0, 0};
  putBe16(b, 2, session);
  putBe16(b, 4, uint16_t(inner.size() + 2));
  appendBe16(b, pppProtocol);
  return concat(b, inner);
}

// GTP-U G-PDU (version 1, PT set) with a TEID; with a sequence number the
// four optional bytes follow, and with an extension one 4-byte PDU session
// container.
inline Bytes gtpU(uint32_t teid, const Bytes &inner, bool sequence = false, bool extension = false) {
  Bytes b = {uint8_t(0x30 | (sequence ? 2 : 0) | (extension ? 4 : 0)), 0xFF, 0, 0, 0, 0, 0, 0};
  b[4] = uint8_t(teid >> 24);
  b[5] = uint8_t(teid >> 16);
  b[6] = uint8_t(teid >> 8);
  b[7] = uint8_t(teid);
  if (sequence || extension) b.insert(b.end(), {0x12, 0x34, 0, uint8_t(extension ? 0x85 : 0)});
  if (extension) b.insert(b.end(), {1, 0x10, 0x05, 0});
  putBe16(b, 2, uint16_t(b.size() - 8 + inner.size()));
  return concat(b, inner);
}

// L2TPv2 data message with the length field, a tunnel and session id, and
// PPP (address 0xFF, control 0x03) with its protocol.
inline Bytes l2tpPpp(uint16_t tunnel, uint16_t session, uint16_t pppProtocol, const Bytes &inner) {
  Bytes b = {0x40, 0x02, 0, 0};
  appendBe16(b, tunnel);
  appendBe16(b, session);
  b.push_back(0xFF);
  b.push_back(0x03);
  appendBe16(b, pppProtocol);
  putBe16(b, 2, uint16_t(b.size() + inner.size()));
  return concat(b, inner);
}

// CAPWAP data header (HLEN 2 words) with an IEEE 802.11 data frame, LLC/SNAP
// and an EtherType.
inline Bytes capwap80211(uint16_t etherType, const Bytes &inner) {
  Bytes b = {0x00, 0x10, 0x43, 0x20, 0, 0, 0, 0};  // HLEN = 2, wireless binding 1, T set
  Bytes wifi(24, 0);
  wifi[0] = 0x08;  // data frame
  wifi[1] = 0x01;  // to DS
  Bytes snap = {0xAA, 0xAA, 0x03, 0, 0, 0};
  appendBe16(snap, etherType);
  return concat(concat(b, concat(wifi, snap)), inner);
}

// VXLAN header with the I flag and a VNI, then the inner Ethernet frame.
inline Bytes vxlan(uint32_t vni, const Bytes &innerFrame) {
  Bytes b = {0x08, 0, 0, 0, uint8_t(vni >> 16), uint8_t(vni >> 8), uint8_t(vni), 0};
  return concat(b, innerFrame);
}

}  // namespace testsupport
