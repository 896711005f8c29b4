/* Teskar header records from frames through zorvik_parse_packet. */
#include "TeskarHeaders.h"

#include <arpa/inet.h>
#include <string.h>

#include "zorvik.h"

/* The parser keeps IPv4 as a host-order word and IPv6 as the wire bytes;
 * the record wants the wire bytes of both. */
static void put_address(uint8_t out[16], const ZorvikIpAddress *address, uint8_t version) {
  /* For version 4 only the first 4 of the 16 bytes are written, and for any other version but 6
     none; the rest keeps the zeros the caller's memset put there. */
  if (version == 4) {
    uint32_t wire = htonl(address->v4);
    memcpy(out, &wire, sizeof(wire));
  } else if (version == 6) {
    memcpy(out, address->v6, 16);
  }
}

static uint16_t eth_type_of(uint8_t version) {
  return version == 4 ? 0x0800 : version == 6 ? 0x86DD : 0;
}

int teskar_header_from_frame(const uint8_t *frame, uint32_t caplen, uint32_t len, TeskarPacketHeader *out) {
  memset(out, 0, sizeof(*out));
  ZorvikPacketHeader parsed;
  memset(&parsed, 0, sizeof(parsed));
  parsed.caplen = caplen;
  parsed.len = len;
  int level = zorvik_parse_packet(frame, &parsed, 5, 0, 0);
  /* parsed was zeroed before the call, so an offset still 0 means no link header was parsed, and
     *out stays all zero. */
  if (parsed.l3_offset == 0)
    return 0;

  memcpy(out->dst_mac, parsed.dmac, 6);
  memcpy(out->src_mac, parsed.smac, 6);
  out->outer_vlan_id = parsed.vlan_id;
  out->inner_vlan_id = parsed.qinq_vlan_id;

  TeskarHeaderPart *outer = &out->outer;
  outer->eth_type = parsed.eth_type;
  outer->ip_version = parsed.ip_version;
  outer->l4_protocol = parsed.l3_proto;
  put_address(outer->src, &parsed.ip_src, parsed.ip_version);
  put_address(outer->dst, &parsed.ip_dst, parsed.ip_version);
  /* Ports go into the record in network order, while the EtherTypes are copied without a swap:
     port 443 is stored as the bytes 01 BB. */
  outer->src_port = htons(parsed.l4_src_port);
  outer->dst_port = htons(parsed.l4_dst_port);

  uint8_t version = parsed.tunneled_ip_version;
  /* Without a tunnelled IP packet the inner part stays all zero. */
  if (version == 4 || version == 6) {
    TeskarHeaderPart *inner = &out->inner;
    inner->eth_type = eth_type_of(version);
    inner->ip_version = version;
    inner->l4_protocol = parsed.tunneled_proto;
    put_address(inner->src, &parsed.tunneled_ip_src, version);
    put_address(inner->dst, &parsed.tunneled_ip_dst, version);
    inner->src_port = htons(parsed.tunneled_l4_src_port);
    inner->dst_port = htons(parsed.tunneled_l4_dst_port);
  }
  return level;
}
