/* One line per rule, for debugging and the tests. */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "filter/teskar_rules_internal.h"

/* Builds the line field by field through one TeskarText, whose cut mark carries a lack of room
   past the later fields to a single test at the end. A zero field is untested and adds nothing.
   Each piece brings its own leading space, so no helper needs to know whether it comes first; the
   very first space is removed last. Ports are turned to host order here, while addresses go to
   inet_ntop as the rule holds them. */
static void put_mac(TeskarText *o, const char *name, const uint8_t *mac) {
  if (!teskar_bytes_zero(mac, 6))
    teskar_text_add(o, " %s %02x:%02x:%02x:%02x:%02x:%02x", name, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

static void put_address(TeskarText *o, const char *name, int version, const uint8_t *address, const uint8_t *mask) {
  size_t n = version == 4 ? 4 : 16;
  if (teskar_bytes_zero(address, n))
    return;
  char text[INET6_ADDRSTRLEN], mask_text[INET6_ADDRSTRLEN];
  inet_ntop(version == 4 ? AF_INET : AF_INET6, address, text, sizeof(text));
  int bits = teskar_mask_prefix(mask, n);
  if (bits >= 0) {
    teskar_text_add(o, " %s %s/%d", name, text, bits);
  } else {
    inet_ntop(version == 4 ? AF_INET : AF_INET6, mask, mask_text, sizeof(mask_text));
    teskar_text_add(o, " %s %s mask %s", name, text, mask_text);
  }
}

static void put_ports(TeskarText *o, const char *name, uint16_t low, uint16_t high) {
  if (!low)
    return;
  /* Equality holds in either byte order, so the ends are compared unconverted. */
  if (low == high)
    teskar_text_add(o, " %s %u", name, ntohs(low));
  else
    teskar_text_add(o, " %s %u-%u", name, ntohs(low), ntohs(high));
}

static const char *protocol_name(uint16_t code) {
  static const char *const names[] = {"?", "ether", "ip", "sctp", "tcp", "udp", "ip6", "gtp", "icmp"};
  return code < sizeof(names) / sizeof(names[0]) ? names[code] : "?";
}

/* The leading space takes room while the line is built, so even "any" needs 5 bytes. */
int teskar_rule_describe(const TeskarRule *rule, char *buf, size_t len) {
  static const char *const ops[] = {"=", "!=", "<", ">", "<=", ">="};
  TeskarText o;
  if (!buf || len == 0)
    return -1;
  /* teskar_text_open continues after text already in the buffer, so it must start as an empty
     string. */
  buf[0] = '\0';
  teskar_text_open(&o, buf, len);
  if (rule->negated)
    teskar_text_add(&o, " not");
  if (rule->ip_version)
    teskar_text_add(&o, " ip%u", rule->ip_version);
  if (rule->l4_protocol)
    teskar_text_add(&o, " proto %u", rule->l4_protocol);
  if (rule->gtp)
    teskar_text_add(&o, " gtp");
  if (rule->vlan)
    teskar_text_add(&o, rule->vlan_id ? " vlan %u" : " vlan", rule->vlan_id);
  if (rule->mpls)
    teskar_text_add(&o, rule->mpls_label ? " mpls %u" : " mpls", rule->mpls_label);
  put_mac(&o, "smac", rule->src_mac);
  put_mac(&o, "dmac", rule->dst_mac);
  if (rule->ip_version == 4 || rule->ip_version == 6) {
    put_address(&o, "src", rule->ip_version, rule->src, rule->src_mask);
    put_address(&o, "dst", rule->ip_version, rule->dst, rule->dst_mask);
  }
  put_ports(&o, "sport", rule->src_port_low, rule->src_port_high);
  put_ports(&o, "dport", rule->dst_port_low, rule->dst_port_high);
  for (const TeskarByteTest *t = rule->bytes; t; t = t->next)
    teskar_text_add(&o, " %s[%u]&%u%s%u", protocol_name(t->protocol), t->offset, t->mask,
        t->op < sizeof(ops) / sizeof(ops[0]) ? ops[t->op] : "?", t->value);
  if (rule->either_direction)
    teskar_text_add(&o, " either");
  if (o.len == 0 && !o.cut)
    teskar_text_add(&o, " any");
  if (o.cut)
    return -1;
  /* Drop the leading space. */
  memmove(buf, buf + 1, o.len);
  return (int)o.len - 1;
}
