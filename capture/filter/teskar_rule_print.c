/* One line per rule, for debugging and the tests. */
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "filter/teskar_rules.h"

typedef struct Out {
  char *buf;
  size_t len;
  size_t at; /* what snprintf would have written so far */
} Out;

static void put(Out *o, const char *format, ...) __attribute__((format(printf, 2, 3)));

static void put(Out *o, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  size_t room = o->at < o->len ? o->len - o->at : 0;
  int n = vsnprintf(room ? o->buf + o->at : NULL, room, format, ap);
  va_end(ap);
  if (n > 0)
    o->at += (size_t)n;
}

static int zero(const uint8_t *bytes, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (bytes[i])
      return 0;
  return 1;
}

static void put_mac(Out *o, const char *name, const uint8_t *mac) {
  if (!zero(mac, 6))
    put(o, " %s %02x:%02x:%02x:%02x:%02x:%02x", name, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

/* Leading one bits of a mask, or -1 when its ones are not contiguous. */
static int prefix_length(const uint8_t *mask, size_t n) {
  int bits = 0;
  size_t i = 0;
  for (; i < n && mask[i] == 0xff; i++)
    bits += 8;
  if (i == n)
    return bits;
  uint8_t b = mask[i];
  while (b & 0x80) {
    bits++;
    b = (uint8_t)(b << 1);
  }
  if (b || !zero(mask + i + 1, n - i - 1))
    return -1;
  return bits;
}

static void put_address(Out *o, const char *name, int version, const uint8_t *address, const uint8_t *mask) {
  size_t n = version == 4 ? 4 : 16;
  if (zero(address, n))
    return;
  char text[INET6_ADDRSTRLEN], mask_text[INET6_ADDRSTRLEN];
  inet_ntop(version == 4 ? AF_INET : AF_INET6, address, text, sizeof(text));
  int bits = prefix_length(mask, n);
  if (bits >= 0) {
    put(o, " %s %s/%d", name, text, bits);
  } else {
    inet_ntop(version == 4 ? AF_INET : AF_INET6, mask, mask_text, sizeof(mask_text));
    put(o, " %s %s mask %s", name, text, mask_text);
  }
}

static void put_ports(Out *o, const char *name, uint16_t low, uint16_t high) {
  if (!low)
    return;
  if (low == high)
    put(o, " %s %u", name, ntohs(low));
  else
    put(o, " %s %u-%u", name, ntohs(low), ntohs(high));
}

static const char *protocol_name(uint16_t code) {
  static const char *const names[] = {"?", "ether", "ip", "sctp", "tcp", "udp", "ip6", "gtp", "icmp"};
  return code < sizeof(names) / sizeof(names[0]) ? names[code] : "?";
}

int teskar_rule_describe(const TeskarRule *rule, char *buf, size_t len) {
  static const char *const ops[] = {"=", "!=", "<", ">", "<=", ">="};
  Out o = {buf, len, 0};
  if (len)
    buf[0] = '\0';
  if (rule->negated)
    put(&o, " not");
  if (rule->ip_version)
    put(&o, " ip%u", rule->ip_version);
  if (rule->l4_protocol)
    put(&o, " proto %u", rule->l4_protocol);
  if (rule->gtp)
    put(&o, " gtp");
  if (rule->vlan)
    put(&o, rule->vlan_id ? " vlan %u" : " vlan", rule->vlan_id);
  if (rule->mpls)
    put(&o, rule->mpls_label ? " mpls %u" : " mpls", rule->mpls_label);
  put_mac(&o, "smac", rule->src_mac);
  put_mac(&o, "dmac", rule->dst_mac);
  if (rule->ip_version == 4 || rule->ip_version == 6) {
    put_address(&o, "src", rule->ip_version, rule->src, rule->src_mask);
    put_address(&o, "dst", rule->ip_version, rule->dst, rule->dst_mask);
  }
  put_ports(&o, "sport", rule->src_port_low, rule->src_port_high);
  put_ports(&o, "dport", rule->dst_port_low, rule->dst_port_high);
  for (const TeskarByteTest *t = rule->bytes; t; t = t->next)
    put(&o, " %s[%u]&%u%s%u", protocol_name(t->protocol), t->offset, t->mask,
        t->op < sizeof(ops) / sizeof(ops[0]) ? ops[t->op] : "?", t->value);
  if (rule->either_direction)
    put(&o, " either");
  if (o.at == 0)
    put(&o, " any");
  /* Drop the leading space. */
  if (len && buf[0] == ' ')
    memmove(buf, buf + 1, strlen(buf + 1) + 1);
  return (int)o.at - 1;
}
