// A reference reading of rule lists on Teskar header records, written from
// what a rule means rather than from the code that builds it: every tested
// field must hold, an either-direction rule also matches with source and
// destination swapped, a list passes when any rule matches, and a list of
// negated rules is drop rules over a default pass.
#pragma once

#include <arpa/inet.h>

#include <cstring>

#include "filter/teskar_rules.h"

namespace filtertest {

inline bool allZero(const uint8_t *bytes, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (bytes[i])
      return false;
  return true;
}

inline bool inNet(const uint8_t *address, const uint8_t *want, const uint8_t *mask, size_t n) {
  for (size_t i = 0; i < n; i++)
    if ((address[i] & mask[i]) != want[i])
      return false;
  return true;
}

inline bool inRange(uint16_t port, uint16_t low, uint16_t high) {
  return ntohs(low) <= ntohs(port) && ntohs(port) <= ntohs(high);
}

// The rule's tests, its source fields read against the packet's
// destination when `swap` is set. NOT is the list's business.
inline bool ruleTests(const TeskarRule &r, const TeskarPacketHeader &h, bool swap) {
  const TeskarHeaderPart &p = h.outer;
  const uint8_t *src_mac = swap ? h.dst_mac : h.src_mac, *dst_mac = swap ? h.src_mac : h.dst_mac;
  const uint8_t *src = swap ? p.dst : p.src, *dst = swap ? p.src : p.dst;
  uint16_t sport = swap ? p.dst_port : p.src_port, dport = swap ? p.src_port : p.dst_port;
  if (r.mpls || r.mpls_label || r.gtp || r.bytes)
    return false;  // the records do not carry these
  if (r.vlan && h.outer_vlan_id == 0)
    return false;
  if (r.vlan_id && r.vlan_id != h.outer_vlan_id && r.vlan_id != h.inner_vlan_id)
    return false;
  if (r.l4_protocol && r.l4_protocol != p.l4_protocol)
    return false;
  if (r.ip_version == 4 && p.eth_type != 0x0800)
    return false;
  if (r.ip_version == 6 && p.eth_type != 0x86DD)
    return false;
  if (!allZero(r.src_mac, 6) && std::memcmp(r.src_mac, src_mac, 6) != 0)
    return false;
  if (!allZero(r.dst_mac, 6) && std::memcmp(r.dst_mac, dst_mac, 6) != 0)
    return false;
  size_t n = r.ip_version == 4 ? 4 : 16;
  if (r.ip_version && !allZero(r.src, n) && !inNet(src, r.src, r.src_mask, n))
    return false;
  if (r.ip_version && !allZero(r.dst, n) && !inNet(dst, r.dst, r.dst_mask, n))
    return false;
  if (r.src_port_low && !inRange(sport, r.src_port_low, r.src_port_high))
    return false;
  if (r.dst_port_low && !inRange(dport, r.dst_port_low, r.dst_port_high))
    return false;
  return true;
}

inline bool ruleMatches(const TeskarRule &r, const TeskarPacketHeader &h) {
  return ruleTests(r, h, false) || (r.either_direction && ruleTests(r, h, true));
}

inline bool listMatches(const TeskarRule *list, const TeskarPacketHeader &h) {
  bool any = false;
  for (const TeskarRule *r = list; r; r = r->next)
    any = any || ruleMatches(*r, h);
  return list && list->negated ? !any : any;
}

// Blocks: every block needs one alternative that holds, a negated one
// holding when its rule does not match.
inline bool blocksMatch(const TeskarRuleBlock *chain, const TeskarPacketHeader &h) {
  for (const TeskarRuleBlock *b = chain; b; b = b->next) {
    bool any = false;
    for (const TeskarRule *r = b->rules; r; r = r->next)
      any = any || (ruleMatches(*r, h) != (r->negated != 0));
    if (!any)
      return false;
  }
  return chain != nullptr;
}

}  // namespace filtertest
