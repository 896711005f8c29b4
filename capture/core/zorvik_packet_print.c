/* One-line text of a parsed packet header, for debugging. */
#include <arpa/inet.h>
#include <string.h>

#include "zorvik.h"
#include "core/zorvik_format_internal.h"
#include "core/zorvik_wire.h"

/* Turns a parsed header into one line of text by appending bracketed pieces to the caller's
   buffer, with a shared position carried through the helpers. MACs and VLAN tags come first, the
   EtherType then selects the IP, ARP, STP or plain form, and lengths and offsets close the line.
   Most text comes from the header; ARP also reads the packet bytes. One entry point expects a
   parsed header, the other parses the raw packet first. */
enum {
  kEthTypeStp = 39,
  kEthTypeIpv4 = 0x0800,
  kEthTypeArp = 0x0806,
  kEthTypeIpv6 = 0x86DD,
  kArpPrintedLen = 30,
  kProtoTcp = 6,
};

/* Address text by IP version: dotted decimal, or the standard IPv6 form
 * (empty when that fails). */
static const char *address_text(const ZorvikIpAddress *a, int ipv4, char buf[INET6_ADDRSTRLEN]) {
  ZorvikIpAddress copy = *a;
  if (ipv4)
    return zorvik_format_ipv4_into(copy.v4, buf);
  if (inet_ntop(AF_INET6, copy.v6, buf, INET6_ADDRSTRLEN) == NULL)
    buf[0] = '\0';
  return buf;
}

static void append_endpoints(char *buf, size_t size, size_t *pos, int ipv4,
                             const ZorvikIpAddress *src, uint16_t sport,
                             const ZorvikIpAddress *dst, uint16_t dport) {
  char text[INET6_ADDRSTRLEN];
  /* Both addresses are written to the same text buffer, so they need two appends. In a single call
     the second address would overwrite the first before formatting. */
  zorvik_format_append(buf, size, pos, "[IPv%d][%s:%d ", ipv4 ? 4 : 6,
                       address_text(src, ipv4, text), sport);
  zorvik_format_append(buf, size, pos, "-> %s:%d] ", address_text(dst, ipv4, text), dport);
}

static void append_ip(char *buf, size_t size, size_t *pos, const ZorvikPacketHeader *h) {
  ZorvikIpAddress src = h->ip_src, dst = h->ip_dst;
  /* The outer address form follows the EtherType, while the tunnelled one below follows its own
     stored version. */
  append_endpoints(buf, size, pos, h->eth_type == kEthTypeIpv4, &src, h->l4_src_port, &dst,
                   h->l4_dst_port);
  zorvik_format_append(buf, size, pos, "[l3_proto=%s]", zorvik_proto_name(h->l3_proto));
  if (h->tunnel_id != ZORVIK_NO_TUNNEL_ID) {
    zorvik_format_append(buf, size, pos, "[TEID=0x%08X][tunneled_proto=%s]", h->tunnel_id,
                         zorvik_proto_name(h->tunneled_proto));
    ZorvikIpAddress tsrc = h->tunneled_ip_src, tdst = h->tunneled_ip_dst;
    append_endpoints(buf, size, pos, h->tunneled_ip_version == 4, &tsrc,
                     h->tunneled_l4_src_port, &tdst, h->tunneled_l4_dst_port);
  }
  zorvik_format_append(buf, size, pos, "[hash=%u]", h->hash);
  if (h->l3_proto == kProtoTcp)
    zorvik_format_append(buf, size, pos, "[tos=%d][tcp_seq_num=%u]", h->tos, h->tcp_seq_num);
}

static void append_arp(char *buf, size_t size, size_t *pos, const uint8_t *p,
                       const ZorvikPacketHeader *h) {
  zorvik_format_append(buf, size, pos, "[ARP]");
  size_t end = h->caplen < h->len ? h->caplen : h->len;
  size_t l3 = h->l3_offset;
  /* The fields printed end at byte 28 of the ARP header (target address at 24, four bytes long),
     inside the 30 required here. A short or null packet prints the bare "[ARP]" tag. */
  if (p == NULL || end < l3 + kArpPrintedLen)
    return;
  char mac[18], ip[16];
  zorvik_format_append(buf, size, pos, "[Sender=%s/%s]", zorvik_format_mac(p + l3 + 8, mac),
                       zorvik_format_ipv4_into(zorvik_rd32(p + l3 + 14), ip));
  zorvik_format_append(buf, size, pos, "[Target=%s/%s]", zorvik_format_mac(p + l3 + 18, mac),
                       zorvik_format_ipv4_into(zorvik_rd32(p + l3 + 24), ip));
}

int zorvik_print_parsed_packet(char *buf, size_t size, const uint8_t *packet,
                               const ZorvikPacketHeader *hdr) {
  if (buf == NULL || size == 0)
    return 0;
  /* The buffer is emptied before the header check, so a null header leaves an empty string rather
     than old contents. */
  buf[0] = '\0';
  if (hdr == NULL)
    return 0;
  size_t pos = 0;
  char smac[18], dmac[18];
  zorvik_format_append(buf, size, &pos, "[%s -> %s] ", zorvik_format_mac(hdr->smac, smac),
                       zorvik_format_mac(hdr->dmac, dmac));
  /* The offset, not the ID, tells whether a tag was present: a tag with VLAN ID 0 still prints
     "[vlan 0]". */
  if (hdr->vlan_offset != 0) {
    zorvik_format_append(buf, size, &pos, "[vlan %u] ", hdr->vlan_id);
    if (hdr->qinq_vlan_id != 0)
      zorvik_format_append(buf, size, &pos, "[QinQ-vlan %u] ", hdr->qinq_vlan_id);
  }
  switch (hdr->eth_type) {
  case kEthTypeStp:
    zorvik_format_append(buf, size, &pos, "[STP]");
    break;
  case kEthTypeIpv4:
  case kEthTypeIpv6:
    append_ip(buf, size, &pos, hdr);
    break;
  case kEthTypeArp:
    append_arp(buf, size, &pos, packet, hdr);
    break;
  default:
    zorvik_format_append(buf, size, &pos, "[eth_type=0x%04X]", hdr->eth_type);
    break;
  }
  zorvik_format_append(buf, size, &pos,
                       " [caplen=%d][len=%d][eth_offset=%d][l3_offset=%d][l4_offset=%d]"
                       "[payload_offset=%d]",
                       (int)hdr->caplen, (int)hdr->len, hdr->eth_offset, hdr->l3_offset,
                       hdr->l4_offset, hdr->payload_offset);
  return (int)pos;
}

int zorvik_print_packet(char *buf, size_t size, const uint8_t *packet, uint32_t len,
                        uint32_t caplen) {
  ZorvikPacketHeader hdr;
  /* Zeroing is required: the parser takes nonzero offsets as layers already done and a nonzero
     hash as already computed. */
  memset(&hdr, 0, sizeof(hdr));
  hdr.len = len;
  hdr.caplen = caplen;
  /* Level 5 lets the parser enter GTP and GRE tunnels. The hash is requested because the IP form
     prints it; no timestamp is, as none is printed. */
  zorvik_parse_packet(packet, &hdr, 5, 0, 1);
  return zorvik_print_parsed_packet(buf, size, packet, &hdr);
}
