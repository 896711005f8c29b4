/* Packet header parser: fills the parsed block of a ZorvikPacketHeader from
 * the packet bytes, and the direction-independent flow hash.
 *
 * Lengths in the packet are never trusted: every read is checked against
 * the smaller of the header's captured and wire lengths. */
#include <stddef.h>
#include <string.h>
#include <time.h>

#include "zorvik.h"
#include "core/zorvik_wire.h"

/* The layout the kernel module's slot header shares. */
_Static_assert(offsetof(ZorvikPacketHeader, caplen) == 16, "caplen at 16");
_Static_assert(offsetof(ZorvikPacketHeader, timestamp_ns) == 24, "timestamp_ns at 24");
_Static_assert(offsetof(ZorvikPacketHeader, rx_direction) == 36, "rx_direction at 36");
_Static_assert(offsetof(ZorvikPacketHeader, if_index) == 40, "if_index at 40");
_Static_assert(offsetof(ZorvikPacketHeader, bounce_value) == 48, "bounce_value at 48");
/* Parsing clears the header from this offset to its end, so the fields asserted at lower offsets,
   such as caplen and if_index, survive it. */
_Static_assert(offsetof(ZorvikPacketHeader, dmac) == ZORVIK_PARSED_BLOCK_OFFSET, "dmac at 68");
_Static_assert(offsetof(ZorvikPacketHeader, ip_src) == 89, "ip_src at 89");
_Static_assert(offsetof(ZorvikPacketHeader, tcp_flags) == 127, "tcp_flags at 127");
_Static_assert(offsetof(ZorvikPacketHeader, tunnel_id) == 139, "tunnel_id at 139");
_Static_assert(offsetof(ZorvikPacketHeader, tunneled_ip_version) == 157, "tunneled_ip_version at 157");
_Static_assert(offsetof(ZorvikPacketHeader, tunneled_l4_dst_port) == 193, "tunneled ports end at 195");
_Static_assert(offsetof(ZorvikPacketHeader, eth_offset) == 199, "eth_offset at 199");
_Static_assert(offsetof(ZorvikPacketHeader, payload_offset) == 207, "payload_offset at 207");

enum {
  kEthHeaderLen = 14,
  kAristaTypeOffset = 26, /* EtherType after an Arista timestamp header */
  kAristaHeaderEnd = 28,
  kVlanTagLen = 4,
  kIpv4MinHeaderLen = 20,
  kIpv6HeaderLen = 40,
  kIpv6ExtMinLen = 8,
  kTcpMinHeaderLen = 20,
  kUdpHeaderLen = 8,
  kSctpMinHeaderLen = 12,
  kGreMinHeaderLen = 4,
  kGtpMinHeaderLen = 8,
  kGtpLongHeaderLen = 12,
  kOffsetLimit = 0xFFFF, /* offsets in the header are 16 bits */
};

enum {
  kEthTypeIpv4 = 0x0800,
  kEthTypeIpv6 = 0x86DD,
  kEthTypeVlan = 0x8100,
  kEthTypeArista = 0xD28B,
};

enum {
  kProtoHopByHop = 0,
  kProtoTcp = 6,
  kProtoUdp = 17,
  kProtoIpv6Routing = 43,
  kProtoIpv6Fragment = 44,
  kProtoGre = 47,
  kProtoIpv6NoNext = 59,
  kProtoIpv6DestOpts = 60,
  kProtoSctp = 132,
};

enum {
  kPortGtpUser = 2152,
  kPortGtpControl = 2123,
};

enum {
  kGreVersionBits = 0x0700,
  kGreChecksumOrRouting = 0xC000,
  kGreKeyBit = 0x2000,
  kGreSequenceBit = 0x1000,
};

enum {
  kGtpExtensionFlag = 0x04,
  kGtpOptionalFlags = 0x07,
};

/* True when n bytes at off lie within the first end bytes. */
static inline int fits(size_t off, size_t n, size_t end) {
  /* The first test must come first: with off 40 and end 34, end - off would wrap to a huge value
     and let the read through. Comparing n with the remainder also avoids an overflow in off + n. */
  return off <= end && n <= end - off;
}

static inline uint16_t offset16(size_t off) {
  /* Saturating is better than wrapping: 70000 would wrap to 4464 and point back into the packet.
     At 65535 no later header fits, because the parser caps end at the same value. */
  return off > kOffsetLimit ? kOffsetLimit : (uint16_t)off;
}

/* Walks IPv6 extension headers from *off with *proto the first next-header
 * value. Leaves *off at the transport header and *proto at its protocol.
 * -1 when an extension header does not fit. */
static int skip_ipv6_extensions(const uint8_t *p, size_t end, size_t *off, uint8_t *proto) {
  /* Every pass that continues moves at least 8 bytes forward and the fit check bounds the offset,
     so the loop ends even on hostile lengths. */
  for (;;) {
    uint8_t next = *proto;
    /* "No next header" becomes protocol 0, which the transport switch sends to its default branch. */
    if (next == kProtoIpv6NoNext) {
      *proto = 0;
      return 0;
    }
    if (next != kProtoHopByHop && next != kProtoIpv6DestOpts && next != kProtoIpv6Routing &&
        next != kProtoIpv6Fragment)
      return 0;
    if (!fits(*off, kIpv6ExtMinLen, end))
      return -1;
    *proto = p[*off];
    /* A fragment header is always 8 bytes. The others give their length in 8-byte units beyond the
       first 8, so a length byte of 1 means 16 bytes. The new offset may lie past end; the next fit
       check catches that. */
    if (next == kProtoIpv6Fragment)
      *off += kIpv6ExtMinLen;
    else
      *off += kIpv6ExtMinLen + 8 * (size_t)p[*off + 1];
  }
}

/* Link layer: MACs, VLAN tags, EtherType and the network offset. Returns 0,
 * or -1 when not even the Ethernet header was captured (the parsed block then
 * stays empty). */
static int parse_link_layer(const uint8_t *p, size_t end, ZorvikPacketHeader *h) {
  if (end < kEthHeaderLen)
    return -1;
  memcpy(h->dmac, p, 6);
  memcpy(h->smac, p + 6, 6);
  uint16_t type = zorvik_rd16(p + 12);
  size_t l3 = kEthHeaderLen;
  /* The real EtherType sits at 26 and the network header starts at 28. With fewer bytes captured
     the type stays 0xD28B, and parsing stops at level 2. */
  if (type == kEthTypeArista && end >= kAristaHeaderEnd) {
    type = zorvik_rd16(p + kAristaTypeOffset);
    l3 = kAristaHeaderEnd;
  }
  /* l3 points just past the EtherType, at the two tag bytes, which the next EtherType follows. For
     one tag the ID is read at 14, the type at 16, and l3 becomes 18. */
  if (type == kEthTypeVlan && fits(l3, kVlanTagLen, end)) {
    h->vlan_offset = (uint16_t)l3;
    /* The mask drops the priority and drop-eligible bits: 0xA064 gives VLAN 100. */
    h->vlan_id = zorvik_rd16(p + l3) & 0xFFF;
    type = zorvik_rd16(p + l3 + 2);
    l3 += kVlanTagLen;
    if (type == kEthTypeVlan && fits(l3, kVlanTagLen, end)) {
      h->vlan_offset = (uint16_t)l3;
      h->qinq_vlan_id = zorvik_rd16(p + l3) & 0xFFF;
      type = zorvik_rd16(p + l3 + 2);
      l3 += kVlanTagLen;
      /* Tags beyond the second are skipped without keeping their IDs; vlan_offset ends at the last
         one. */
      while (type == kEthTypeVlan && fits(l3, kVlanTagLen, end)) {
        h->vlan_offset = (uint16_t)l3;
        type = zorvik_rd16(p + l3 + 2);
        l3 += kVlanTagLen;
      }
    }
  }
  h->eth_type = type;
  /* The cast cannot lose bits, since each step above was checked against end, which is at most
     65535. The value is at least 14, and parse_layers relies on nonzero meaning that the link
     layer is done. */
  h->l3_offset = (uint16_t)l3;
  return 0;
}

/* Network layer. Returns 0 with l4_offset set, or -1 to stop at level 2.
 * *later_fragment is set for an IPv4 fragment with a nonzero offset. */
static int parse_network_layer(const uint8_t *p, size_t end, ZorvikPacketHeader *h,
                               int *later_fragment) {
  size_t l3 = h->l3_offset;
  if (h->eth_type == kEthTypeIpv4) {
    /* The version is set before the length check, so a cut-off IP header still reports it. */
    h->ip_version = 4;
    if (!fits(l3, kIpv4MinHeaderLen, end))
      return -1;
    h->ip_src.v4 = zorvik_rd32(p + l3 + 12);
    h->ip_dst.v4 = zorvik_rd32(p + l3 + 16);
    h->l3_proto = p[l3 + 9];
    h->tos = p[l3 + 1];
    /* The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. */
    size_t header_len = (size_t)(p[l3] & 15) * 4;
    if (header_len == 0)
      return -1;
    h->l4_offset = offset16(l3 + header_len);
    *later_fragment = (zorvik_rd16(p + l3 + 6) & 0x1FFF) != 0;
    return 0;
  }
  if (h->eth_type == kEthTypeIpv6) {
    h->ip_version = 6;
    if (!fits(l3, kIpv6HeaderLen, end))
      return -1;
    memcpy(h->ip_src.v6, p + l3 + 8, 16);
    memcpy(h->ip_dst.v6, p + l3 + 24, 16);
    h->tos = p[l3] & 15;
    uint8_t proto = p[l3 + 6];
    size_t l4 = l3 + kIpv6HeaderLen;
    int rc = skip_ipv6_extensions(p, end, &l4, &proto);
    /* The protocol is stored even on failure; it then names the extension header that did not fit. */
    h->l3_proto = proto;
    if (rc < 0)
      return -1;
    h->l4_offset = offset16(l4);
    return 0;
  }
  h->l3_proto = 0;
  return -1;
}

/* Transport header of a tunnelled packet: its ports. 2, or 1 when the
 * header does not fit. */
static int parse_inner_transport(const uint8_t *p, size_t end, ZorvikPacketHeader *h,
                                 uint8_t proto, size_t l4) {
  size_t need;
  switch (proto) {
  case kProtoTcp:
    need = kTcpMinHeaderLen;
    break;
  case kProtoUdp:
    need = kUdpHeaderLen;
    break;
  case kProtoSctp:
    need = kSctpMinHeaderLen;
    break;
  default:
    /* Other protocols have no ports to read, so this counts as fully parsed and the port fields
       are left alone. */
    return 2;
  }
  if (!fits(l4, need, end))
    return 1;
  h->tunneled_l4_src_port = zorvik_rd16(p + l4);
  h->tunneled_l4_dst_port = zorvik_rd16(p + l4 + 2);
  return 2;
}

/* The IP packet inside a tunnel. 0 no inner header, 1 network layer only,
 * 2 with its transport ports. */
static int parse_inner_packet(const uint8_t *p, size_t end, ZorvikPacketHeader *h, int version,
                              size_t off) {
  if (version == 4) {
    if (!fits(off, kIpv4MinHeaderLen, end))
      return 0;
    h->tunneled_ip_version = 4;
    h->tunneled_ip_src.v4 = zorvik_rd32(p + off + 12);
    h->tunneled_ip_dst.v4 = zorvik_rd32(p + off + 16);
    h->tunneled_proto = p[off + 9];
    size_t header_len = (size_t)(p[off] & 15) * 4;
    if (header_len == 0)
      return 0;
    /* The mask covers the more-fragments bit as well as the offset, so a first fragment also stops
       here. The outer IPv4 header is treated differently: its mask is 0x1FFF, and a first fragment
       goes on to the transport layer. */
    if (zorvik_rd16(p + off + 6) & 0x3FFF) /* more fragments or an offset */
      return 1;
    return parse_inner_transport(p, end, h, h->tunneled_proto, off + header_len);
  }
  if (version == 6) {
    if (!fits(off, kIpv6HeaderLen, end))
      return 0;
    h->tunneled_ip_version = 6;
    memcpy(h->tunneled_ip_src.v6, p + off + 8, 16);
    memcpy(h->tunneled_ip_dst.v6, p + off + 24, 16);
    uint8_t proto = p[off + 6];
    size_t l4 = off + kIpv6HeaderLen;
    int rc = skip_ipv6_extensions(p, end, &l4, &proto);
    h->tunneled_proto = proto;
    if (rc < 0)
      return 1;
    return parse_inner_transport(p, end, h, proto, l4);
  }
  return 0;
}

/* GTP over UDP (ports already parsed); called at level 5 or more. */
static int parse_gtp(const uint8_t *p, size_t end, ZorvikPacketHeader *h, size_t l4) {
  uint16_t sport = h->l4_src_port, dport = h->l4_dst_port;
  int user_plane = sport == kPortGtpUser || dport == kPortGtpUser;
  int control_plane = sport == kPortGtpControl || dport == kPortGtpControl;
  if (!user_plane && !control_plane)
    return 4;
  size_t gtp = l4 + kUdpHeaderLen;
  /* 16 bytes from l4 are needed for the UDP and basic GTP headers, and that check must precede the
     read of p[gtp]. The top three bits hold the version: 0x30 >> 5 is 1. */
  if (!fits(l4, kUdpHeaderLen + kGtpMinHeaderLen, end) || (p[gtp] >> 5) != 1)
    return 4;
  h->tunnel_id = zorvik_rd32(p + gtp + 4);
  /* Control messages keep their tunnel ID but carry no user packet to descend into. */
  if (!user_plane)
    return 4;

  uint8_t flags = p[gtp];
  size_t inner = gtp + kGtpMinHeaderLen;
  /* Any one of the three flags brings in all four optional bytes, so the header grows from 8 to
     12. Its byte 11 is the type of the first extension, with 0 for none. */
  if (flags & kGtpOptionalFlags) {
    if (!fits(gtp, kGtpLongHeaderLen, end))
      return 4;
    inner = gtp + kGtpLongHeaderLen;
    if ((flags & kGtpExtensionFlag) && p[gtp + 11] != 0) {
      for (;;) {
        if (!fits(inner, 1, end))
          return 4;
        /* Extension lengths count 4-byte units and include the length byte itself and the closing
           next-type byte. A length of 1 spans 4 bytes with the next type at inner + 3. Length 0 is
           refused because the loop would never advance. */
        size_t ext_len = (size_t)p[inner] * 4;
        if (ext_len == 0 || !fits(inner, ext_len, end))
          return 4;
        uint8_t next = p[inner + ext_len - 1];
        inner += ext_len;
        if (next == 0)
          break;
      }
    }
  }
  if (!fits(inner, kIpv4MinHeaderLen, end))
    return 4;
  /* The inner result of 0, 1 or 2 becomes level 4, 5 or 6. A version nibble other than 4 or 6 adds
     nothing. */
  return 4 + parse_inner_packet(p, end, h, p[inner] >> 4, inner);
}

/* Adds up the optional GRE fields to find the inner packet and picks up the key as tunnel ID. A
   header that does not fit or has a nonzero version returns 3 with the payload offset at the GRE
   header itself. */
static int parse_gre(const uint8_t *p, size_t end, ZorvikPacketHeader *h, size_t l4,
                     uint8_t level) {
  if (!fits(l4, kGreMinHeaderLen, end)) {
    h->payload_offset = offset16(l4);
    return 3;
  }
  uint16_t flags = zorvik_rd16(p + l4);
  if (flags & kGreVersionBits) {
    h->payload_offset = offset16(l4);
    return 3;
  }
  /* Either the checksum or the routing bit adds one 4-byte word holding both fields. Flags 0xB000
     (checksum, key, sequence) give 8, the key is read at l4 + 8, and the total is 16. */
  size_t header_len = (flags & kGreChecksumOrRouting) ? 8 : 4;
  if (flags & kGreKeyBit) {
    if (!fits(l4 + header_len, 4, end)) {
      h->payload_offset = offset16(l4);
      return 3;
    }
    h->tunnel_id = zorvik_rd32(p + l4 + header_len);
    header_len += 4;
  }
  if (flags & kGreSequenceBit)
    header_len += 4;
  h->payload_offset = offset16(l4 + header_len);
  uint16_t proto = zorvik_rd16(p + l4 + 2);
  if (level <= 4 || (proto != kEthTypeIpv4 && proto != kEthTypeIpv6))
    return 4;
  return 4 + parse_inner_packet(p, end, h, proto == kEthTypeIpv4 ? 4 : 6, l4 + header_len);
}

/* Fills ports and payload offset from the outer transport header and hands tunnels on. A result of
   3 means the header did not fit or the protocol is not handled; 4 and above mean it was parsed. */
static int parse_transport_layer(const uint8_t *p, size_t end, ZorvikPacketHeader *h,
                                 uint8_t level) {
  size_t l4 = h->l4_offset;
  switch (h->l3_proto) {
  case kProtoTcp:
    if (!fits(l4, kTcpMinHeaderLen, end))
      return 3;
    h->l4_src_port = zorvik_rd16(p + l4);
    h->l4_dst_port = zorvik_rd16(p + l4 + 2);
    h->tcp_seq_num = zorvik_rd32(p + l4 + 4);
    h->tcp_ack_num = zorvik_rd32(p + l4 + 8);
    /* The data offset is in the high four bits, in 32-bit words: 0x80 gives 8 * 4 = 32 bytes,
       options included. */
    h->payload_offset = offset16(l4 + (size_t)(p[l4 + 12] >> 4) * 4);
    /* Keeps the six flags FIN to URG and drops the two congestion bits above them. */
    h->tcp_flags = p[l4 + 13] & 0x3F;
    return 4;
  case kProtoUdp:
    if (!fits(l4, kUdpHeaderLen, end))
      return 3;
    h->l4_src_port = zorvik_rd16(p + l4);
    h->l4_dst_port = zorvik_rd16(p + l4 + 2);
    h->payload_offset = offset16(l4 + kUdpHeaderLen);
    return level >= 5 ? parse_gtp(p, end, h, l4) : 4;
  case kProtoSctp:
    if (!fits(l4, kSctpMinHeaderLen, end))
      return 3;
    h->l4_src_port = zorvik_rd16(p + l4);
    h->l4_dst_port = zorvik_rd16(p + l4 + 2);
    h->payload_offset = offset16(l4);
    return 4;
  case kProtoGre:
    return parse_gre(p, end, h, l4, level);
  default:
    h->payload_offset = offset16(l4);
    h->l4_src_port = 0;
    h->l4_dst_port = 0;
    return 3;
  }
}

static uint32_t address_sum(const ZorvikIpAddress *a, const ZorvikIpAddress *b, int ipv6) {
  uint32_t sum = a->v6_words[0] + b->v6_words[0];
  if (ipv6)
    for (int i = 1; i < 4; i++)
      sum += a->v6_words[i] + b->v6_words[i];
  return sum;
}

/* Sum of both addresses, protocol, both ports and VLAN: the same for both
 * directions of a flow. */
static uint32_t flow_hash(const ZorvikPacketHeader *h) {
  ZorvikIpAddress src, dst;
  uint32_t sum;
  /* Once a tunnel ID is known, the tunnelled addresses, protocol and ports replace the outer ones.
     The addresses are copied to locals because ip_src sits at odd offset 89 and a pointer into the
     header would be misaligned. */
  if (h->tunnel_id == ZORVIK_NO_TUNNEL_ID) {
    src = h->ip_src;
    dst = h->ip_dst;
    sum = address_sum(&src, &dst, h->ip_version == 6);
    sum += h->l3_proto + h->l4_src_port + h->l4_dst_port;
  } else {
    src = h->tunneled_ip_src;
    dst = h->tunneled_ip_dst;
    sum = address_sum(&src, &dst, h->tunneled_ip_version != 4);
    sum += h->tunneled_proto + h->tunneled_l4_src_port + h->tunneled_l4_dst_port;
  }
  /* Addition ignores order, so ports 1234 and 80 add 1314 in both directions. Overflow wraps
     harmlessly in unsigned arithmetic. */
  return sum + h->vlan_id;
}

static int parse_layers(const uint8_t *p, size_t end, ZorvikPacketHeader *h, uint8_t level) {
  /* Zero means the link layer is not parsed yet. A later call with a higher level can therefore
     resume from stored offsets, but a header reused for another packet must have l3_offset cleared
     first. */
  if (h->l3_offset == 0) {
    memset((uint8_t *)h + ZORVIK_PARSED_BLOCK_OFFSET, 0,
           sizeof(*h) - ZORVIK_PARSED_BLOCK_OFFSET);
    /* The memset also wiped the tunnel ID, so its "none" value must be set again. */
    h->tunnel_id = ZORVIK_NO_TUNNEL_ID;
    if (parse_link_layer(p, end, h) < 0)
      return 2;
  }
  if (level <= 2)
    return 2;
  /* A nonzero l4_offset likewise means the network layer is done and is not read again. */
  if (h->l4_offset == 0) {
    int later_fragment = 0;
    if (parse_network_layer(p, end, h, &later_fragment) < 0)
      return 2;
    if (later_fragment)
      return 3;
  }
  if (level <= 3)
    return 3;
  return parse_transport_layer(p, end, h, level);
}

int zorvik_parse_packet(const uint8_t *packet, ZorvikPacketHeader *hdr, uint8_t level,
                        uint8_t add_timestamp, uint8_t add_hash) {
  if (hdr == NULL)
    return 0;
  /* The smaller length bounds every read, and a null packet gets 0, which stops the link layer
     before it touches a byte. */
  size_t end = hdr->caplen < hdr->len ? hdr->caplen : hdr->len;
  if (end > kOffsetLimit)
    end = kOffsetLimit;
  if (packet == NULL)
    end = 0;
  /* Needed here too, because parse_layers resets the ID only when it starts from the link layer. */
  hdr->tunnel_id = ZORVIK_NO_TUNNEL_ID;

  int reached = parse_layers(packet, end, hdr, level);

  /* An existing timestamp is kept; zero seconds stands for none. Nanoseconds are divided down, so
     1500000 becomes 1500 microseconds. */
  if (add_timestamp && hdr->ts_sec == 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    hdr->ts_sec = now.tv_sec;
    hdr->ts_usec = now.tv_nsec / 1000;
  }
  /* A nonzero hash already in the header is kept. */
  if (add_hash && hdr->hash == 0)
    hdr->hash = flow_hash(hdr);
  return reached;
}
