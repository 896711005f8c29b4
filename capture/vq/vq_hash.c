/* Distribution hashes over the packet in a buffer. Every read is checked
 * against the bytes the buffer holds; a header that does not fit ends the
 * walk at once. The address part is a sum, so both directions of a
 * conversation hash alike. */
#include <string.h>

#include "vq/vq_internal.h"

enum { NET_NONE, NET_V4, NET_V6 };

enum {
  IPPROTO_HOPOPTS_ = 0,
  IPPROTO_TCP_ = 6,
  IPPROTO_UDP_ = 17,
  IPPROTO_ROUTING_ = 43,
  IPPROTO_FRAGMENT_ = 44,
  IPPROTO_GRE_ = 47,
  IPPROTO_DSTOPTS_ = 60,
};

#define ETH_VLAN 0x8100u
#define ETH_IPV4 0x0800u
#define ETH_IPV6 0x86DDu
#define ETH_PPPOE_SESSION 0x8864u
#define ETH_MPLS 0x8847u
#define GRE_CSUM_OR_ROUTING 0xC000u
#define GRE_KEY 0x2000u
#define GRE_SEQ 0x1000u
#define GRE_ACK 0x0080u
#define GRE_PPP 0x880Bu
#define PPP_IPV4 0x0021u
#define PORT_3386 3386u
#define PORT_GTP_C 2123u
#define PORT_GTP_U 2152u
#define GTP_TPDU 255u
#define GTP_OPTIONAL_FLAGS 0x07u /* E, S, PN */
#define GTP_V2_TEID_FLAG 0x08u
/* GRE inside GRE is followed this many times. */
#define TUNNEL_DEPTH_LIMIT 4

typedef struct Frame {
  const uint8_t *p;
  uint32_t len;
} Frame;

static inline bool has(const Frame *f, uint32_t off, uint32_t n) { return off <= f->len && n <= f->len - off; }
static inline uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static inline uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The network header behind an EtherType at off: IPv4, IPv6, IPv4 in a
 * PPPoE session or under an MPLS label stack. */
static int network_of(const Frame *f, uint16_t type, uint32_t *off) {
  switch (type) {
  case ETH_IPV4:
    return NET_V4;
  case ETH_IPV6:
    return NET_V6;
  case ETH_PPPOE_SESSION:
    *off += 8;
    return NET_V4;
  case ETH_MPLS:
    for (;;) {
      if (!has(f, *off, 4))
        return NET_NONE;
      bool bottom = f->p[*off + 2] & 1;
      *off += 4;
      if (bottom)
        return NET_V4;
    }
  default:
    return NET_NONE;
  }
}

/* Ethernet, then 0x8100 tags only (an 0x88A8 outer tag gives none). */
static int link_layer(const Frame *f, uint32_t *off) {
  if (!has(f, 12, 2))
    return NET_NONE;
  uint32_t at = 12;
  uint16_t type = be16(f->p + at);
  while (type == ETH_VLAN) {
    if (!has(f, at + 4, 2))
      return NET_NONE;
    at += 4;
    type = be16(f->p + at);
  }
  *off = at + 2;
  return network_of(f, type, off);
}

/* The address sum; false when the header does not fit. */
static bool address_hash(const Frame *f, int net, uint32_t off, uint32_t *hash) {
  if (net == NET_V4) {
    if (!has(f, off, 20))
      return false;
    *hash = be32(f->p + off + 12) + be32(f->p + off + 16);
    return true;
  }
  if (net == NET_V6) {
    if (!has(f, off, 40))
      return false;
    uint32_t w[8];
    memcpy(w, f->p + off + 8, sizeof(w));
    uint32_t sum = 0;
    for (int i = 0; i < 8; i++)
      sum += w[i];
    *hash = sum;
    return true;
  }
  return false;
}

/* Where the transport header starts and its protocol. IPv4: false for a
 * fragment or a header length below 20. IPv6: extension headers 0, 60, 43
 * (by their length) and 44 (8 bytes) are walked while the frame has them. */
static bool transport_of(const Frame *f, int net, uint32_t off, uint8_t *proto, uint32_t *l4) {
  if (net == NET_V4) {
    *proto = f->p[off + 9];
    uint32_t ihl = (f->p[off] & 15u) * 4;
    if ((be16(f->p + off + 6) & 0x3FFF) != 0 || ihl < 20)
      return false;
    *l4 = off + ihl;
    return true;
  }
  uint8_t next = f->p[off + 6];
  uint32_t at = off + 40;
  while ((next == IPPROTO_HOPOPTS_ || next == IPPROTO_DSTOPTS_ || next == IPPROTO_ROUTING_ ||
          next == IPPROTO_FRAGMENT_) &&
         has(f, at, 2)) {
    uint32_t size = next == IPPROTO_FRAGMENT_ ? 8 : ((uint32_t)f->p[at + 1] + 1) * 8;
    next = f->p[at];
    at += size;
  }
  *proto = next;
  *l4 = at;
  return true;
}

/* Source plus destination port; false without both. */
static bool port_sum(const Frame *f, uint8_t proto, uint32_t l4, uint32_t *sum) {
  if ((proto != IPPROTO_TCP_ && proto != IPPROTO_UDP_) || !has(f, l4, 4))
    return false;
  *sum = (uint32_t)be16(f->p + l4) + be16(f->p + l4 + 2);
  return true;
}

/* The address hash of an IPv4 or IPv6 header at off, by its version; 0 when
 * missing or cut. */
static uint32_t inner_address_hash(const Frame *f, uint32_t off, int *net) {
  uint32_t h = 0;
  *net = NET_NONE;
  if (!has(f, off, 1))
    return 0;
  int v = f->p[off] >> 4;
  int kind = v == 4 ? NET_V4 : v == 6 ? NET_V6 : NET_NONE;
  if (address_hash(f, kind, off, &h))
    *net = kind;
  return h;
}

static uint32_t gre_header_length(uint16_t flags) {
  return 4 + (flags & GRE_CSUM_OR_ROUTING ? 4 : 0) + (flags & GRE_KEY ? 4 : 0) + (flags & GRE_SEQ ? 4 : 0);
}

static Frame frame_of(VQBufferHandle h, const VQQueue *q) {
  Frame f;
  f.p = vq_packet_span(q, h, &f.len);
  return f;
}

/* The first steps of every hash: the frame, its network header and the
 * address sum; false when there is none. */
static bool outer_hash(VQBufferHandle h, const VQQueue *q, Frame *f, int *net, uint32_t *off, uint32_t *hash) {
  *f = frame_of(h, q);
  *off = 0;
  *hash = 0;
  *net = link_layer(f, off);
  return address_hash(f, *net, *off, hash);
}

uint32_t zorvik_vq_builtin_ip_hash(VQBufferHandle h, VQQueue *q) {
  Frame f;
  uint32_t off, hash;
  int net;
  return outer_hash(h, q, &f, &net, &off, &hash) ? hash : 0;
}

uint32_t zorvik_vq_ip_hash(VQBufferHandle h, VQQueue *q, void *data) {
  uint32_t n = data ? *(const uint32_t *)data : 0;
  return n ? zorvik_vq_builtin_ip_hash(h, q) % n : 0;
}

uint32_t zorvik_vq_builtin_5tuple_hash(VQBufferHandle h, VQQueue *q) {
  Frame f;
  uint32_t off, hash, l4, ports;
  uint8_t proto;
  int net;
  if (!outer_hash(h, q, &f, &net, &off, &hash))
    return 0;
  bool whole = transport_of(&f, net, off, &proto, &l4);
  hash += proto;
  if (whole && port_sum(&f, proto, l4, &ports))
    hash += 3 * ports;
  return hash;
}

uint32_t zorvik_vq_builtin_gre_hash(VQBufferHandle h, VQQueue *q) {
  Frame f;
  uint32_t off, hash, l4, ports;
  uint8_t proto;
  int net;
  if (!outer_hash(h, q, &f, &net, &off, &hash))
    return 0;
  if (!transport_of(&f, net, off, &proto, &l4))
    return hash;
  if (port_sum(&f, proto, l4, &ports))
    return hash + ports;
  if (proto != IPPROTO_GRE_ || !has(&f, l4, 4))
    return hash;
  uint16_t flags = be16(f.p + l4), type = be16(f.p + l4 + 2);
  int inner_net;
  if (type == ETH_IPV4)
    return inner_address_hash(&f, l4 + gre_header_length(flags), &inner_net);
  if (type != GRE_PPP || !(flags & GRE_KEY) || !has(&f, l4, 8) || be16(f.p + l4 + 4) == 0)
    return hash;
  uint32_t ppp = l4 + 8 + (flags & GRE_SEQ ? 4 : 0) + (flags & GRE_ACK ? 4 : 0);
  if (!has(&f, ppp, 4) || be16(f.p + ppp + 2) != PPP_IPV4)
    return hash;
  return inner_address_hash(&f, ppp + 4, &inner_net);
}

/* GTP-C: the sequence number, by version. */
static uint32_t gtp_control_hash(const Frame *f, uint32_t gtp, uint32_t hash, uint8_t *tunnel) {
  uint8_t flags = f->p[gtp];
  int version = flags >> 5;
  if (version == 1) {
    *tunnel = ZORVIK_VQ_TUNNEL_GTP_C_V1;
    if ((flags & GTP_OPTIONAL_FLAGS) && has(f, gtp + 8, 2))
      return be16(f->p + gtp + 8);
  } else if (version == 2) {
    *tunnel = ZORVIK_VQ_TUNNEL_GTP_C_V2;
    uint32_t at = gtp + (flags & GTP_V2_TEID_FLAG ? 8 : 4);
    if (has(f, at, 3))
      return (uint32_t)f->p[at] << 16 | (uint32_t)f->p[at + 1] << 8 | f->p[at + 2];
  }
  return hash;
}

static uint32_t gtp_from_network(const Frame *f, int net, uint32_t off, uint8_t *tunnel, int depth);

/* GTP-U: the inner packet behind the header and its extension headers. An
 * extension of length 0 cannot be walked past: the outer hash stays. */
static uint32_t gtp_user_hash(const Frame *f, uint32_t gtp, uint32_t hash, uint8_t *tunnel) {
  *tunnel = ZORVIK_VQ_TUNNEL_GTP_U;
  uint32_t inner = gtp + 8;
  if (f->p[gtp] & GTP_OPTIONAL_FLAGS) {
    if (!has(f, gtp, 12))
      return hash;
    uint8_t next = f->p[gtp + 11];
    inner = gtp + 12;
    while (next != 0) {
      if (!has(f, inner, 1) || f->p[inner] == 0)
        return hash;
      uint32_t size = 4u * f->p[inner];
      if (!has(f, inner, size))
        return hash;
      next = f->p[inner + size - 1];
      inner += size;
    }
  }
  int net;
  uint32_t h = inner_address_hash(f, inner, &net), l4, ports;
  uint8_t proto;
  if (net != NET_NONE && transport_of(f, net, inner, &proto, &l4) && port_sum(f, proto, l4, &ports))
    h += ports;
  return h;
}

static uint32_t gtp_from_network(const Frame *f, int net, uint32_t off, uint8_t *tunnel, int depth) {
  uint32_t hash = 0, l4, ports;
  uint8_t proto;
  if (!address_hash(f, net, off, &hash) || !transport_of(f, net, off, &proto, &l4))
    return hash;
  bool have_ports = port_sum(f, proto, l4, &ports);
  if (have_ports)
    hash += ports;
  if (proto == IPPROTO_UDP_ && have_ports) {
    uint16_t sport = be16(f->p + l4), dport = be16(f->p + l4 + 2);
    uint32_t payload = l4 + 8;
    if (sport == PORT_3386 || dport == PORT_3386)
      return has(f, payload, 6) ? (uint32_t)f->p[payload + 4] * 256 + f->p[payload + 5] : hash;
    if ((sport == PORT_GTP_C || dport == PORT_GTP_C) && has(f, payload, 2) && f->p[payload + 1] != GTP_TPDU)
      return gtp_control_hash(f, payload, hash, tunnel);
    if ((sport == PORT_GTP_U || dport == PORT_GTP_U) && has(f, payload, 2) && (f->p[payload] >> 5) == 1 &&
        f->p[payload + 1] == GTP_TPDU)
      return gtp_user_hash(f, payload, hash, tunnel);
    return hash;
  }
  if (proto == IPPROTO_GRE_ && depth < TUNNEL_DEPTH_LIMIT && has(f, l4, 4)) {
    uint16_t type = be16(f->p + l4 + 2);
    uint32_t inner = l4 + gre_header_length(be16(f->p + l4));
    int inner_net = type == ETH_IPV4 ? NET_V4 : type == ETH_IPV6 ? NET_V6 : NET_NONE;
    return inner_net == NET_NONE ? 0 : gtp_from_network(f, inner_net, inner, tunnel, depth + 1);
  }
  return hash;
}

uint32_t zorvik_vq_builtin_gtp_hash(VQBufferHandle h, VQQueue *q, uint8_t *tunnel_type) {
  Frame f = frame_of(h, q);
  uint8_t tunnel = ZORVIK_VQ_TUNNEL_NONE;
  uint32_t off = 0;
  int net = link_layer(&f, &off);
  uint32_t hash = gtp_from_network(&f, net, off, &tunnel, 0);
  if (tunnel_type)
    *tunnel_type = tunnel;
  return hash;
}
