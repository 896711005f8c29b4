/* One packet through a KJ table: decoding down to the transport layer
 * (VLAN, MPLS, PPPoE, IPv4 fragments, IPv6 and, on request, GTP-U, L2TP,
 * CAPWAP and VXLAN), its flow, detection and the flow's action. Every read
 * is bounded by the captured bytes: the smaller of caplen and len. */
#include <stdlib.h>
#include <string.h>

#include "flowtable/kj_internal.h"

/* Takes each packet from raw bytes to a verdict. zorvik_kj_handle_packet clears the table's single
   KjPacket and calls judge, which runs decode, kj_parse_l3_l4 and packet_key, gets the flow from
   kj_account_packet, and lets flow_action run detection and pick the action before the callbacks
   see the result. A first IPv4 fragment waits in t->current_fragment until its flow is known and
   frag_link joins the two, so later fragments are counted without a flow lookup. Packet, current
   flow and current fragment all live in the table, so a table can work on only one packet at a
   time. Housekeeping comes last because it may hand flows on. */
enum {
  kEtherIpv4 = 0x0800,
  kEtherIpv6 = 0x86DD,
  kEtherVlan = 0x8100,
  kEtherMpls = 0x8847,
  kEtherPppoeSession = 0x8864,
  kPppIpv4 = 0x0021,
  kPppIpv6 = 0x0057,
  kIpProtoIcmp = 1,
  kIpProtoTcp = 6,
  kIpProtoUdp = 17,
  kIpProtoIcmpv6 = 58,
  kIpv6DestOptions = 60,
  kPortGtpU = 2152,
  kPortL2tp = 1701,
  kPortCapwapData = 5247,
  kPortVxlan = 4789,
  kGtpTypeGpdu = 255,
  /* Tunnels inside tunnels are followed this many times. */
  kMaxEncapsulations = 4,
  kSlowVoicePackets = 100,
  kSlowRelayPackets = 20,
  kProtoRelay = 3,
  kProtoVoice = 77,
};

/* Big-endian read from single bytes, so neither alignment nor host byte order matters: 0x08, 0x00
   gives 0x0800. There is no bounds check; callers compare the offset with the captured length
   first. */
static inline uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static inline uint32_t rd32(const uint8_t *p) { return (uint32_t)rd16(p) << 16 | rd16(p + 2); }

/* --- Fragments ---------------------------------------------------------- */

int kj_frag_table_new(KjFragTable *ft, uint32_t n) {
  /* Rounds n up to a power of two so that kj_frag_lookup can wrap slots with a mask: n = 1000
     gives 1024 entries and mask 1023, and n = 0 still gives one entry. */
  uint32_t count = 1;
  while (count < n)
    count <<= 1;
  /* The zeroed entries matter: in_use == 0 marks a slot as never used, which is what ends a probe. */
  ft->entries = calloc(count, sizeof(*ft->entries));
  if (ft->entries == NULL)
    return -1;
  ft->count = count;
  ft->mask = count - 1;
  return 0;
}

/* Writes into every flow still linked, so those flows must still exist when this runs. Clearing
   the table afterwards makes a second call do nothing. */
void kj_frag_table_free(KjFragTable *ft) {
  for (uint32_t i = 0; ft->entries != NULL && i < ft->count; i++)
    if (ft->entries[i].flow != NULL)
      ft->entries[i].flow->fragment = NULL;
  free(ft->entries);
  memset(ft, 0, sizeof(*ft));
}

/* Both pointers are cleared together: an entry left pointing at an ended flow would have later
   fragments counted into a record that may be gone. Does nothing for a flow without an entry, so
   the hash can call it for each flow it ends. */
void kj_frag_detach(KjFlow *f) {
  KjFragEntry *e = f->fragment;
  if (e == NULL)
    return;
  e->flow = NULL;
  f->fragment = NULL;
}

/* Keeps the link one to one. The entry's previous flow and the flow's previous entry are both let
   go before the new pair is joined; otherwise one of them would keep a pointer to a partner that
   no longer points back. */
static void frag_link(KjFragEntry *e, KjFlow *f) {
  if (e->flow == f)
    return;
  if (e->flow != NULL)
    e->flow->fragment = NULL;
  if (f->fragment != NULL)
    ((KjFragEntry *)f->fragment)->flow = NULL;
  e->flow = f;
  f->fragment = e;
  e->flow_id = f->flow_id;
}

static int frag_matches(const KjFragEntry *e, uint32_t src, uint32_t dst, uint8_t protocol,
                        uint16_t ip_id) {
  return e->src == src && e->dst == dst && e->protocol == protocol && e->ip_id == ip_id;
}

/* Linear probing from the sum's slot over at most KJ_FRAG_PROBE_LIMIT
 * slots. Expired entries and the first never-used slot may be reused; a
 * match found beyond a reusable slot moves into it. A reused entry lets go
 * of its old flow. */
KjFragEntry *kj_frag_lookup(KjFragTable *ft, uint32_t src, uint32_t dst, uint8_t protocol,
                            uint16_t ip_id, uint32_t sec) {
  /* The sum may wrap and different datagrams may share it; that only lengthens the probe, since
     frag_matches compares the real fields. For ip_id 1, protocol 17, src 10 and dst 20 it is 7 +
     17 + 10 + 60 = 94, the home slot when the mask is 1023. */
  uint32_t key = (uint32_t)ip_id * 7u + protocol + src + 3u * dst;
  uint32_t probes = ft->count < KJ_FRAG_PROBE_LIMIT ? ft->count : KJ_FRAG_PROBE_LIMIT;
  KjFragEntry *reusable = NULL, *found = NULL;
  for (uint32_t i = 0; i < probes; i++) {
    KjFragEntry *e = &ft->entries[(key + i) & ft->mask];
    /* A used slot never goes back to in_use == 0, so no match can lie beyond a never-used one and
       the search may stop here. */
    if (!e->in_use) {
      if (reusable == NULL)
        reusable = e;
      break;
    }
    /* An expired slot is remembered for reuse but does not stop the search, because the live entry
       may sit further on. An entry touched in second 100 expires at 102, so it still matches in
       second 101. */
    if (e->expiry_sec <= sec) {
      if (reusable == NULL)
        reusable = e;
      continue;
    }
    if (frag_matches(e, src, dst, protocol, ip_id)) {
      found = e;
      break;
    }
  }
  if (found != NULL && reusable != NULL) {
    /* Move the live entry nearer its home slot. */
    if (reusable->flow != NULL)
      reusable->flow->fragment = NULL;
    *reusable = *found;
    /* The copied entry has a new address, so its flow's back pointer has to follow it. */
    if (reusable->flow != NULL)
      reusable->flow->fragment = reusable;
    memset(found, 0, sizeof(*found));
    found->in_use = 1; /* keeps the probe chain unbroken; expired at once */
    found = reusable;
  } else if (found == NULL) {
    /* All probed slots hold live entries of other datagrams. The caller gets NULL and handles the
       fragment without an entry. */
    if (reusable == NULL)
      return NULL;
    if (reusable->flow != NULL)
      reusable->flow->fragment = NULL;
    memset(reusable, 0, sizeof(*reusable));
    found = reusable;
  }
  found->in_use = 1;
  found->src = src;
  found->dst = dst;
  found->protocol = protocol;
  found->ip_id = ip_id;
  found->key = key;
  /* Runs for a match as well as for a new entry, so each fragment seen extends the datagram's
     lifetime. */
  found->expiry_sec = sec + KJ_FRAG_LIFETIME;
  return found;
}

/* --- Decoding ----------------------------------------------------------- */

/* Transport layer of a decoded IP packet: ports, flags, payload and the
 * bucket hash. 1 decoded, 0 not. */
int kj_parse_l3_l4(KjTable *t, KjPacket *p) {
  (void)t;
  const uint8_t *b = p->bytes;
  uint32_t cap = p->captured;
  uint32_t at = p->transport_offset;
  /* Works from the network and transport offsets that decode left, which belong to the innermost
     IP header when tunnels were followed. */
  if (p->ip_version == 4) {
    if ((uint32_t)p->network_offset + 20 > cap)
      return 0;
    uint32_t ihl = (uint32_t)(b[p->network_offset] & 15) * 4;
    if (ihl == 0)
      return 0;
    uint16_t total = rd16(b + p->network_offset + 2);
    /* A total length no larger than the header gives 0 rather than wrapping: 1500 with a 20-byte
       header gives 1480, and a total of 0 gives 0. */
    p->ip_payload_length = total > ihl ? (uint16_t)(total - ihl) : 0;
    /* A plain sum is the same for both directions of a conversation. For IPv6 only the last four
       bytes of each address go in. */
    p->address_sum = p->src_v4 + p->dst_v4;
  } else {
    if ((uint32_t)p->network_offset + 40 > cap)
      return 0;
    p->address_sum = rd32(p->src_v6 + 12) + rd32(p->dst_v6 + 12);
  }
  p->transport = b + at;
  switch (p->l4_proto) {
  case kIpProtoTcp: {
    if (at + 20 > cap)
      return 0;
    /* The header length is the upper four bits in 4-byte units: 5 gives the minimum of 20 bytes, 8
       gives 32. Smaller values are rejected, as the payload would start inside the fixed header. */
    uint32_t data = (uint32_t)(b[at + 12] >> 4) * 4;
    if (data < 20)
      return 0;
    p->src_port = rd16(b + at);
    p->dst_port = rd16(b + at + 2);
    p->tcp_flags = b[at + 13];
    /* Options may be cut off by the capture. The payload then starts at the end of the captured
       bytes and has length 0, so the subtraction below cannot wrap. */
    p->payload_offset = (uint16_t)(at + data < cap ? at + data : cap);
    break;
  }
  case kIpProtoUdp:
    if (at + 8 > cap)
      return 0;
    p->src_port = rd16(b + at);
    p->dst_port = rd16(b + at + 2);
    p->payload_offset = (uint16_t)(at + 8);
    break;
  case kIpProtoIcmp:
  case kIpProtoIcmpv6:
    if (at + 2 > cap)
      return 0;
    p->icmp_type = b[at];
    p->icmp_code = b[at + 1];
    p->src_port = 0;
    /* ICMP has no ports, so type and code take the destination port's place in the flow key: an
       echo request, type 8 code 0, gives 2048. */
    p->dst_port = (uint16_t)(p->icmp_type << 8 | p->icmp_code);
    p->payload_offset = (uint16_t)(at + 2);
    break;
  default:
    /* Other protocols have zero ports, so their flows are told apart by addresses, protocol and
       the optional key parts alone. */
    p->src_port = p->dst_port = 0;
    p->payload_offset = (uint16_t)(at < cap ? at : cap);
    break;
  }
  p->payload = b + p->payload_offset;
  p->l4_payload_length = (uint16_t)(cap - p->payload_offset);
  return 1;
}

/* Only kDecoded leads on to a flow lookup in judge. kFragmentCounted means that the packet has
   already been added to its flow while decoding. */
typedef enum { kDecoded, kIgnored, kFragmentCounted } DecodeResult;

/* Where decoding goes on after a tunnel header: none, the inner frame's
 * link layer, or the network layer by the EtherType found. */
enum { kRestartNone, kRestartLink, kRestartNetwork };

/* Counts a later fragment under the flow its first fragment made. */
static void count_fragment(KjFlow *f, const KjPacket *p) {
  /* Only times and length are set; the zeroed rest means that a later fragment brings no TCP flags
     to the flow. */
  KjPacketKey k;
  memset(&k, 0, sizeof(k));
  k.sec = (uint64_t)p->header->ts_sec;
  k.usec = (uint64_t)p->header->ts_usec;
  k.counted_length = p->counted_length;
  /* A source equal to the flow's destination address means the reply direction, 1. Addresses have
     to decide this, since there are no ports to compare. */
  unsigned d = p->src_v4 == f->key.dst.v4;
  kj_flow_update_direction(f, d, &k);
}

/* IPv4 at the network offset: its fragments and, with tunnels on, what a
 * UDP tunnel carries. */
static DecodeResult decode_ipv4(KjTable *t, KjPacket *p, int *restart) {
  const uint8_t *b = p->bytes;
  uint32_t cap = p->captured, net = p->network_offset;
  if (net + 20 > cap || b[net] >> 4 != 4)
    return kIgnored;
  uint32_t ihl = (uint32_t)(b[net] & 15) * 4;
  /* The header with its options must be captured in full, so that the transport offset never lies
     beyond the captured bytes. */
  if (ihl < 20 || net + ihl > cap)
    return kIgnored;
  uint16_t total = rd16(b + net + 2);
  p->ip_version = 4;
  p->ipv4 = 1;
  p->l4_proto = b[net + 9];
  p->src_v4 = rd32(b + net + 12);
  p->dst_v4 = rd32(b + net + 16);
  p->network = b + net;
  p->transport_offset = p->ipv4_transport_offset = (uint16_t)(net + ihl);
  p->counted_length = (uint16_t)p->header->len;
  /* Uses the header's total length when it is plausible and captured, which leaves out link
     padding: a 60-byte frame with total 40 at offset 14 gives 40, not 46. Otherwise it takes what
     was captured: total 1500 in 96 bytes gives 82. */
  p->ip_length = total >= ihl && net + total <= cap ? total : cap - net;
  uint16_t frag = rd16(b + net + 6);
  /* The mask covers the more-fragments bit and the offset, so it is nonzero for every fragment,
     the first included, and zero for a whole datagram. */
  if (frag & 0x3FFF) {
    uint32_t sec = (uint32_t)p->header->ts_sec;
    KjFragEntry *e = kj_frag_lookup(&t->fragments, p->src_v4, p->dst_v4, p->l4_proto,
                                    rd16(b + net + 4), sec);
    if (e != NULL && e->flow != NULL) {
      e->packets++;
      e->bytes += p->counted_length;
      count_fragment(e->flow, p);
      /* No more fragments are announced after this one, so the link is dropped. The entry itself
         stays until it expires, now without a flow. */
      if (!(frag & 0x2000))
        kj_frag_detach(e->flow);
      return kFragmentCounted;
    }
    /* A nonzero offset with no linked flow: the data does not start with a transport header, so no
       ports can be read and no flow can be chosen. */
    if (frag & 0x1FFF)
      return kIgnored;
    /* Offset 0, the first fragment. judge links the entry once the flow is known; it may be NULL
       when no slot was free. */
    t->current_fragment = e;
  }
  if (!(t->flags & KJ_FLAG_DECODE_TUNNELS) || p->l4_proto != kIpProtoUdp)
    return kDecoded;
  uint32_t udp = p->transport_offset;
  /* From here on, a tunnel header that is cut short or not understood returns kDecoded without a
     restart, so the packet is accounted as the outer UDP flow. */
  if (udp + 8 > cap)
    return kDecoded;
  uint16_t sport = rd16(b + udp), dport = rd16(b + udp + 2);
  uint32_t after = udp + 8;
  if (sport == kPortGtpU || dport == kPortGtpU) {
    /* First bytes 32 to 63 have 001 in the top three bits, which is GTP version 1. Other message
       types carry no user packet. */
    if (after + 8 > cap || b[after + 1] != kGtpTypeGpdu || b[after] < 32 || b[after] > 63)
      return kDecoded;
    /* Sequence number, N-PDU number and next extension type come together
     * when any of their flags is set; extension headers follow, each
     * giving its length in 4-byte units and the next type in its last
     * byte. */
    uint32_t inner = after + 8;
    if (b[after] & 7)
      inner += 4;
    if (b[after] & 4) {
      if (inner > cap)
        return kDecoded;
      uint8_t next = b[inner - 1];
      while (next != 0) {
        /* A zero length would leave inner where it is and the loop would never end. */
        if (inner + 1 > cap || b[inner] == 0)
          return kDecoded;
        inner += (uint32_t)b[inner] * 4;
        /* Checked after each step, so that the next type, read from the byte just before inner, is
           always a captured one. */
        if (inner > cap)
          return kDecoded;
        next = b[inner - 1];
      }
    }
    if (inner < cap && b[inner] >> 4 == 4) {
      p->tunnel_type = KJ_TUNNEL_GTP;
      p->tunnel_id = rd32(b + after + 4);
      /* A hash of 0 has the bucket computed from the decoded inner key instead of taken from the
         caller's value. */
      p->hash = 0;
      p->network_offset = (uint16_t)inner;
      p->ether_type = kEtherIpv4;
      *restart = kRestartNetwork;
    }
    return kDecoded;
  }
  if (sport == kPortL2tp && dport == kPortL2tp) {
    if (cap <= after + 5)
      return kDecoded;
    uint16_t flags = rd16(b + after);
    /* The top bit marks a control message, which carries no user packet; the low four bits are the
       version, and only 2 is followed. */
    if ((flags & 0x8000) || (flags & 15) != 2)
      return kDecoded;
    uint32_t at = after + 2;
    /* Optional fields shift everything after them, so their flags must be tested in wire order.
       With flags 0x4002 only the length field is present: the ids start at after + 4, the PPP
       protocol is at after + 10 and the IP header at after + 12. */
    if (flags & 0x4000)
      at += 2;
    if (at + 4 > cap)
      return kDecoded;
    uint32_t tunnel = rd16(b + at);
    at += 4; /* tunnel and session ids */
    if (flags & 0x0800)
      at += 4;
    if (flags & 0x0200) {
      if (at + 2 > cap)
        return kDecoded;
      /* The offset size comes from the packet and can be as large as 65535, hence the new bounds
         check before the next read. */
      at += 2u + rd16(b + at);
    }
    if (at + 4 > cap)
      return kDecoded;
    uint16_t ppp = rd16(b + at + 2);
    if (ppp != kPppIpv4 && ppp != kPppIpv6)
      return kDecoded;
    p->tunnel_type = KJ_TUNNEL_L2TP;
    p->tunnel_id = tunnel;
    p->network_offset = (uint16_t)(at + 4);
    p->ether_type = ppp == kPppIpv6 ? kEtherIpv6 : kEtherIpv4;
    *restart = kRestartNetwork;
    return kDecoded;
  }
  if ((sport == kPortCapwapData && dport > 1024) || (dport == kPortCapwapData && sport > 1024)) {
    if (cap <= after + 48)
      return kDecoded;
    /* The header length is the upper five bits of the second byte, in 4-byte units: a value of 4
       gives 16 bytes, which puts the inner network layer at after + 48. */
    uint32_t at = after + (uint32_t)(b[after + 1] >> 3) * 4;
    /* IEEE 802.11 data frame (type 2 in the frame control) with LLC/SNAP:
     * the EtherType follows the 24-byte header and 6 bytes of SNAP. */
    if (at + 32 > cap || ((b[at] >> 2) & 3) != 2)
      return kDecoded;
    p->tunnel_type = KJ_TUNNEL_CAPWAP;
    p->ether_type = rd16(b + at + 30);
    p->network_offset = (uint16_t)(at + 32);
    *restart = kRestartNetwork;
    return kDecoded;
  }
  if (dport == kPortVxlan) {
    if (after + 8 > cap)
      return kDecoded;
    p->tunnel_type = KJ_TUNNEL_VXLAN;
    /* The network id is 24 bits wide and valid only when its flag is set; without the flag,
       tunnel_id keeps its earlier value. */
    if (b[after] & 8)
      p->tunnel_id = (uint32_t)b[after + 4] << 16 | (uint32_t)b[after + 5] << 8 | b[after + 6];
    /* The payload is a whole Ethernet frame, so decoding restarts at the link layer, where VLAN
       tags and MAC addresses are read anew. */
    p->inner_frame_offset = (uint16_t)(after + 8);
    *restart = kRestartLink;
    return kDecoded;
  }
  return kDecoded;
}

static DecodeResult decode_ipv6(KjPacket *p) {
  const uint8_t *b = p->bytes;
  uint32_t cap = p->captured, net = p->network_offset;
  if (net + 40 > cap || b[net] >> 4 != 6)
    return kIgnored;
  p->ip_version = 6;
  p->network = b + net;
  p->counted_length = (uint16_t)(p->header->len > net ? p->header->len - net : 0);
  /* These point into the captured bytes and are not copies; packet_key copies the addresses into
     the key. */
  p->src_v6 = b + net + 8;
  p->dst_v6 = b + net + 24;
  uint32_t payload = rd16(b + net + 4);
  p->ip_length = net + 40 + payload <= cap ? 40 + payload : cap - net;
  p->l4_proto = b[net + 6];
  uint32_t at = net + 40;
  /* Steps over one destination options header, whose length byte counts 8-byte units beyond the
     first: 0 means 8 bytes. If it is not fully captured, protocol 60 stays and the packet is
     accounted without ports. */
  if (p->l4_proto == kIpv6DestOptions && at + 2 <= cap) {
    uint32_t len = ((uint32_t)b[at + 1] + 1) * 8;
    if (at + len <= cap) {
      p->l4_proto = b[at];
      at += len;
    }
  }
  p->transport_offset = (uint16_t)at;
  return kDecoded;
}

/* Link and network layers, through VLAN tags, MPLS, PPPoE and tunnels. */
static DecodeResult decode(KjTable *t, KjPacket *p) {
  const uint8_t *b = p->bytes;
  uint32_t cap = p->captured;
  int step = kRestartLink;
  /* The first round handles the outer packet and each further one a tunnel's content. A packet
     that still asks for a restart after the fifth round is ignored. */
  for (int round = 0; round <= kMaxEncapsulations; round++) {
    if (step == kRestartLink) {
      uint32_t off = p->inner_frame_offset;
      if (off + 14 > cap)
        return kIgnored;
      p->ethernet = b + off;
      uint16_t et = rd16(b + off + 12);
      uint32_t net = off + 14;
      while (et == kEtherVlan) {
        if (net + 4 > cap)
          return kIgnored;
        /* Priority bits are masked off, so 0x6064 gives VLAN 100. With stacked tags the last one
           read stays, and it becomes part of the flow key. */
        p->vlan_id = rd16(b + net) & 0x0FFF;
        et = rd16(b + net + 2);
        net += 4;
      }
      if (et == kEtherMpls) {
        int bottom = 0;
        while (!bottom) {
          if (net + 4 > cap)
            return kIgnored;
          /* The lowest bit of a label's third byte marks the bottom of the stack. */
          bottom = b[net + 2] & 1;
          net += 4;
        }
        /* Labels do not name their payload, so IPv4 is assumed; decode_ipv4 checks the version and
           ignores anything else. */
        et = kEtherIpv4;
      }
      p->ether_type = et;
      p->link_end = (uint16_t)net;
      p->network_offset = (uint16_t)net;
    }
    if (p->ether_type == kEtherPppoeSession) {
      if ((uint32_t)p->network_offset + 8 > cap)
        return kIgnored;
      /* Skips six bytes of PPPoE header and two of PPP protocol. The content is taken as IPv4,
         again subject to the version check. */
      p->network_offset = (uint16_t)(p->network_offset + 8);
      p->ether_type = kEtherIpv4;
    }
    if (p->ether_type == kEtherIpv6)
      return decode_ipv6(p);
    if (p->ether_type != kEtherIpv4)
      return kIgnored;
    int restart = kRestartNone;
    DecodeResult r = decode_ipv4(t, p, &restart);
    if (r != kDecoded || restart == kRestartNone)
      return r;
    /* The outer datagram's fragment entry is not the inner flow's. */
    t->current_fragment = NULL;
    /* Offsets and EtherType for the next round were already set by decode_ipv4; step only tells
       whether the link layer has to be parsed first. */
    step = restart;
  }
  return kIgnored;
}

/* --- Detection and actions ---------------------------------------------- */

static int pair_has(const KjFlow *f, uint16_t id) {
  return f->master_protocol == id || f->app_protocol == id;
}

void kj_flow_dpi_process(KjTable *t, KjFlow *f, KjPacket *p) {
  uint32_t limit = f->key.l4_proto == kIpProtoTcp ? t->dpi_tcp_packets : t->dpi_udp_packets;
  /* Packets of both directions together count against the limit. */
  uint64_t n = f->dir0.packets + f->dir1.packets;
  /* Milliseconds for the detection library: 10 s and 250000 us give 10250. */
  uint64_t ms = (uint64_t)p->header->ts_sec * 1000u + (uint64_t)p->header->ts_usec / 1000u;
  uint16_t length = (uint16_t)(p->ip_length < 0xFFFF ? p->ip_length : 0xFFFF);
  KjDpiResult r = kj_xandri_process_packet(t->dpi_module, f->dpi, p->network, length, ms);
  int done = 0;
  if (r.master_protocol != 0 || r.app_protocol != 0) {
    f->master_protocol = r.master_protocol;
    f->app_protocol = r.app_protocol;
    f->category = r.category;
    if (pair_has(f, kProtoVoice))
      done = n > (limit > kSlowVoicePackets ? limit : kSlowVoicePackets);
    else if (pair_has(f, kProtoRelay))
      done = n > (limit > kSlowRelayPackets ? limit : kSlowRelayPackets);
    else
      done = n > limit;
    /* Unless the table keeps inspecting, the first protocol found ends detection. Otherwise it
       goes on, to refine the result, until the packet limit is passed or the library reports that
       it has finished. */
    done = done || !t->dpi_keep_inspecting || r.dissection_state == XANDRI_DISSECTION_FINISHED;
  } else if (n > limit) {
    int guessed = 0;
    /* Nothing was found within the limit, so the library is asked for its final answer. With a
       limit of 5, a count of 5 still waits and 6 gives up. Detection ends here even if both
       protocols remain 0. */
    r = kj_xandri_detection_giveup(t->dpi_module, f->dpi, !(t->flags & KJ_FLAG_NO_GUESSING),
                                   &guessed);
    f->master_protocol = r.master_protocol;
    f->app_protocol = r.app_protocol;
    f->category = r.category;
    f->flags |= KJ_FLOW_GUESSED;
    done = 1;
  }
  if (!done)
    return;
  /* From now on flow_action no longer calls detection for this flow and may use the rules by
     protocol. */
  f->dpi_done = 1;
  if (f->master_protocol == 0)
    f->master_protocol = f->app_protocol;
  kj_flow_keep_dpi_extras(f);
}

/* A rule of a flow: the protocol pair, then the application, then the
 * master protocol, then the category. */
static uint8_t flow_rule(const KjTable *t, const uint8_t *by_protocol, const uint8_t *by_category,
                         const KjFlow *f) {
  const KjActionSet *a = &t->actions;
  if (by_protocol != NULL) {
    /* Pair rules share one table with the single protocols; the master id sits above
       protocol_bits. With 9 bits, master 7 and application 126 give 7 * 512 + 126 = 3710. An index
       beyond the table falls through to the single ids. */
    uint32_t pair = (uint32_t)f->master_protocol << t->protocol_bits | f->app_protocol;
    if (f->master_protocol != 0 && f->app_protocol != 0 && pair < a->protocol_table_size &&
        by_protocol[pair] != 0)
      return by_protocol[pair];
    if (f->app_protocol < a->protocol_table_size && by_protocol[f->app_protocol] != 0)
      return by_protocol[f->app_protocol];
    if (f->master_protocol < a->protocol_table_size && by_protocol[f->master_protocol] != 0)
      return by_protocol[f->master_protocol];
  }
  /* The category can be negative, so the sign is tested before the unsigned comparison. A 0 from
     any table means no rule. */
  if (by_category != NULL && f->category >= 0 && (uint32_t)f->category < a->category_table_size)
    return by_category[f->category];
  return 0;
}

/* The action of the packet's flow, the rules in their order. */
static uint8_t flow_action(KjTable *t, KjFlow *f, KjPacket *p, int created, int *detected) {
  int completed = 0;
  /* completed is true only for the packet on which detection ends, or for the first packet of a
     flow that starts out with detection done. Filter rules are therefore applied once, not on
     every packet. */
  if (t->dpi_module != NULL && !f->dpi_done) {
    kj_flow_dpi_process(t, f, p);
    completed = f->dpi_done;
  } else if (created && f->dpi_done) {
    completed = 1;
  }
  *detected = completed;
  uint8_t a = f->action;
  /* An action once set is kept without looking at the rules again, until the end of detection
     gives cause to reconsider it. */
  if (a != 0 && !completed)
    return a;
  const KjActionSet *set = &t->actions;
  uint8_t s = 0;
  /* The shunt limit comes from the most specific source that has one: the detected protocol or
     category, then TCP or UDP, then the default. 0 at the end means no limit. */
  if (f->dpi_done)
    s = flow_rule(t, set->shunt_by_protocol, set->shunt_by_category, f);
  if (s == 0) {
    if (f->key.l4_proto == kIpProtoTcp)
      s = set->shunt_tcp;
    else if (f->key.l4_proto == kIpProtoUdp)
      s = set->shunt_udp;
    if (s == 0)
      s = set->shunt_default;
  }
  /* With a limit of 10, discarding starts once the flow's packet count reaches 11. */
  if (s != 0 && s < f->dir0.packets + f->dir1.packets)
    a = KJ_ACTION_DISCARD;
  if (completed) {
    /* A filter rule overrides even a shunt discard. The default action applies only where neither
       an action nor a shunt limit exists. */
    uint8_t filter = flow_rule(t, set->filter_by_protocol, set->filter_by_category, f);
    if (filter != 0)
      a = filter;
    else if (a == 0 && s == 0 && t->default_action != 0)
      a = t->default_action;
  }
  f->action = a;
  return a;
}

static void packet_key(const KjTable *t, const KjPacket *p, KjPacketKey *k) {
  /* Fields not set below must be 0, among them the MACs when they are not part of the key. */
  memset(k, 0, sizeof(*k));
  k->key.ip_version = p->ip_version;
  k->key.l4_proto = p->l4_proto;
  k->key.src_port = p->src_port;
  k->key.dst_port = p->dst_port;
  k->key.vlan_id = p->vlan_id;
  if (p->ip_version == 4) {
    k->key.src.v4 = p->src_v4;
    k->key.dst.v4 = p->dst_v4;
  } else {
    memcpy(k->key.src.v6, p->src_v6, 16);
    memcpy(k->key.dst.v6, p->dst_v6, 16);
  }
  if (t->flags & KJ_FLAG_MAC_IN_KEY) {
    /* An Ethernet header holds the destination first. The pointer is that of the last link layer
       decoded, so after VXLAN these are the inner frame's addresses. */
    memcpy(k->key.dst_mac, p->ethernet, 6);
    memcpy(k->key.src_mac, p->ethernet + 6, 6);
  }
  k->caller_hash = p->hash;
  k->sec = (uint64_t)p->header->ts_sec;
  k->usec = (uint64_t)p->header->ts_usec;
  k->counted_length = p->counted_length;
  k->tcp_flags = p->tcp_flags;
  if (p->record != NULL) {
    k->interface = p->record->interface;
    k->value = p->record->value;
  }
}

static uint8_t judge(KjTable *t, KjPacket *p) {
  /* Besides skipping such frames, this bound lets the uint16_t offsets hold any position within
     the captured bytes. */
  if (p->header->len > KJ_MAX_FRAME_LEN) {
    t->stats.packets_ignored++;
    return 0;
  }
  DecodeResult r = decode(t, p);
  if (r == kDecoded && !kj_parse_l3_l4(t, p))
    r = kIgnored;
  if (r != kDecoded) {
    t->stats.packets_ignored++;
    return 0;
  }
  KjPacketKey k;
  packet_key(t, p, &k);
  unsigned direction = 0;
  int created = 0;
  KjFlow *f = kj_account_packet(t, &k, &direction, &created);
  t->current_flow = f;
  /* A new flow did not fit: verdict 0, and no callback is called. */
  if (f == NULL)
    return 0;
  p->direction = direction;
  /* Tunnel type and id are taken from the packet that creates the flow; later packets do not
     change them. */
  if (created) {
    f->tunnel_type = p->tunnel_type;
    f->tunnel_id = p->tunnel_id;
  }
  if (p->icmp_type != 0 || p->icmp_code != 0) {
    f->icmp_type = p->icmp_type;
    f->icmp_code = p->icmp_code;
  }
  /* Must come before the next fragment arrives, because only a linked entry lets decode_ipv4 count
     it. */
  if (t->current_fragment != NULL)
    frag_link(t->current_fragment, f);
  int detected = 0;
  uint8_t verdict = flow_action(t, f, p, created, &detected);
  p->verdict = verdict;
  /* Callbacks run after the action is settled, so they see it in both the flow and the packet.
     Order for one packet: new flow, detection finished, packet. */
  KjCallback *cb = &t->callbacks[KJ_CB_NEW_FLOW];
  if (created && cb->fn != NULL)
    ((KjNewFlowCallback)cb->fn)(f, cb->user);
  cb = &t->callbacks[KJ_CB_L7];
  if (detected && cb->fn != NULL)
    ((KjPacketCallback)cb->fn)(p->bytes, p, f, cb->user);
  cb = &t->callbacks[KJ_CB_PACKET];
  if (cb->fn != NULL)
    ((KjPacketCallback)cb->fn)(p->bytes, p, f, cb->user);
  return verdict;
}

uint8_t zorvik_kj_handle_packet(KjTable *t, const uint8_t *bytes, const ZorvikPacketHeader *h,
                                const KjPacketRecord *record) {
  t->stats.packets++;
  t->stats.bytes += (uint64_t)h->len + 24;
  KjPacket *p = &t->packet;
  /* Decoding relies on zeroed fields: inner_frame_offset 0 starts at the outer frame, and
     untouched ports, flags and tunnel fields must not carry over from the previous packet. */
  memset(p, 0, sizeof(*p));
  p->header = h;
  p->record = record;
  p->bytes = bytes;
  p->captured = h->caplen < h->len ? h->caplen : h->len;
  /* Without a record, or when the flag says to ignore it, 0 has the bucket computed from the key. */
  p->hash = (t->flags & KJ_FLAG_IGNORE_CALLER_HASH) || record == NULL ? 0 : record->hash;
  t->current_flow = NULL;
  t->current_fragment = NULL;
  p->verdict = judge(t, p);
  uint32_t sec = (uint32_t)h->ts_sec;
  /* Runs when the packet second differs from the last housekeeping second, in either direction, or
     when the countdown runs out within one second. */
  if (--t->housekeeping_countdown == 0 || sec != t->last_housekeeping_second) {
    /* Flows handed on may be gone: the current flow is no longer known. */
    if (kj_housekeeping(t, sec) != 0)
      t->current_flow = NULL;
    t->housekeeping_countdown = KJ_HOUSEKEEPING_COUNTDOWN;
  }
  return p->verdict;
}

/* NULL after a packet that was ignored, counted as a later fragment or given no flow, and after
   housekeeping that handed flows on. */
KjFlow *zorvik_kj_current_flow(const KjTable *t) { return t->current_flow; }

uint8_t zorvik_kj_flow_tunnel(const KjFlow *f, uint32_t *tunnel_id) {
  if (tunnel_id != NULL)
    *tunnel_id = f->tunnel_id;
  return f->tunnel_type;
}
