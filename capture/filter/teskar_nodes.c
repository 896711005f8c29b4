/* Node constructors: one per production, each with its checks. A failed
 * check is counted (the whole parse is then refused) and the node still
 * returned; a node that cannot be allocated is counted too. */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "filter/teskar_parse_internal.h"

/* Builds the nodes of a filter tree from the values the grammar has read. Most constructors get a
   zeroed node from primitive, check their input against the qualifiers and store it in the form
   the matching code reads: addresses and ports in network order, other numbers in host order. The
   IPv4 forms differ only in how they find address and mask, and all end in
   teskar_node_new_ipv4_net. Errors gather in the shared TeskarParse while construction goes on, so
   a returned node says nothing about success; NULL means an allocation failed and has been counted
   already. */
TeskarNode *teskar_node_alloc(TeskarParse *p) {
  TeskarNode *node = teskar_mem_zalloc(p, sizeof(*node));
  if (!node)
    teskar_memory_error(p);
  return node;
}

/* A primitive with the qualifier set stored in header, protocol, direction
 * and operation. */
static TeskarNode *primitive(TeskarParse *p, TeskarQualifiers q) {
  TeskarNode *node = teskar_node_alloc(p);
  if (!node)
    return NULL;
  node->kind = TESKAR_PRIMITIVE;
  node->header = q.header;
  node->protocol = q.protocol;
  node->direction = q.direction;
  /* The field named address carries the TESKAR_OP_* value. Tests such as q.address > TESKAR_OP_NET
     rely on none, host and net coming first in that enumeration. */
  node->operation = q.address;
  return node;
}

/* Counts a value that its field cannot hold, rather than cutting it. */
static void check_range(TeskarParse *p, const char *what, uint32_t value, uint32_t max) {
  /* This only reports; the callers go on and cast the value. Port 65616 is still stored as 80, in
     a tree that the counted error refuses. */
  if (value > max)
    teskar_syntax_error(p, "%s %u out of range", what, value);
}

/* Takes over both children, even on failure: they are released here when the join cannot be
   allocated, so the caller must not release them again. */
TeskarNode *teskar_node_new_join(TeskarParse *p, int kind, TeskarNode *left, TeskarNode *right) {
  TeskarNode *node = teskar_node_alloc(p);
  if (!node) {
    teskar_node_release(left);
    teskar_node_release(right);
    return NULL;
  }
  node->kind = kind;
  node->left = left;
  node->right = right;
  return node;
}

/* The same four protocols that match_port has a case for; none stands for any transport protocol. */
static int is_port_protocol(uint8_t protocol) {
  return protocol == TESKAR_PROTO_NONE || protocol == TESKAR_PROTO_SCTP || protocol == TESKAR_PROTO_TCP ||
         protocol == TESKAR_PROTO_UDP;
}

/* Stored in network order, as port_in and lower convert them back with ntohs. The casts cut to 16
   bits, so callers run check_range first. */
static void set_ports(TeskarNode *node, uint32_t low, uint32_t high) {
  node->port_low = htons((uint16_t)low);
  node->port_high = htons((uint16_t)high);
}

/* Reads "low-high" in decimal; -1 unless both numbers are there. */
static int read_range(const char *text, uint32_t *low, uint32_t *high) {
  uint32_t *bound[2] = {low, high};
  const char *s = text;
  /* The first pass has to end at the dash and the second at the end of the text, so "80", "80-"
     and "80-90x" are all refused. */
  for (int i = 0; i < 2; i++) {
    if (*s < '0' || *s > '9')
      return -1;
    /* The value stops growing once it reaches 2^32, so a long row of digits cannot wrap around to
       a small number. It is then held at UINT32_MAX, which check_range still reports as out of
       range. */
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
      v = v < 0x100000000ull ? v * 10 + (uint64_t)(*s - '0') : v;
    *bound[i] = v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
    if (i == 0 && *s++ != '-')
      return -1;
  }
  return *s ? -1 : 0;
}

TeskarNode *teskar_node_new_portrange(TeskarParse *p, TeskarQualifiers q, const char *range) {
  TeskarNode *node = primitive(p, q);
  if (!node)
    return NULL;
  if (!is_port_protocol(q.protocol))
    teskar_syntax_error(p, "illegal qualifier of 'portrange'");
  uint32_t low, high;
  /* The bounds may be unset after a failed read, so the node goes back with its ports still zero. */
  if (read_range(range, &low, &high) != 0) {
    teskar_syntax_error(p, "illegal 'portrange' value");
    return node;
  }
  /* port_in asks for low <= port <= high, so a range left in reverse would match nothing. */
  if (low > high) { /* 90-80 is 80-90 */
    uint32_t t = low;
    low = high;
    high = t;
  }
  check_range(p, "port", low, 65535);
  check_range(p, "port", high, 65535);
  set_ports(node, low, high);
  return node;
}

/* A MAC address is a link-layer test: without a protocol it takes the link
 * level, and under any other protocol it is refused. */
TeskarNode *teskar_node_new_mac(TeskarParse *p, TeskarQualifiers q, const uint8_t mac[6]) {
  if (q.protocol == TESKAR_PROTO_NONE)
    q.protocol = TESKAR_PROTO_LINK;
  TeskarNode *node = primitive(p, q);
  if (!node)
    return NULL;
  memcpy(node->mac, mac, 6);
  /* by_direction answers 0 for directions past this one, so such a test could not match. */
  if (q.direction > TESKAR_DIR_SRC_AND_DST)
    teskar_syntax_error(p, "eth address applied to unsupported direction");
  if (q.protocol != TESKAR_PROTO_LINK)
    teskar_syntax_error(p, "eth address applied to unsupported protocol");
  if (q.address > TESKAR_OP_NET)
    teskar_syntax_error(p, "eth address applied to unsupported qualifier");
  return node;
}

/* Takes both values in host order and stores them in network order, so that ipv4_in can compare
   packet words unconverted. The address must have no bits outside the mask, since the packet's
   address is masked before the comparison; this is left to the callers. */
TeskarNode *teskar_node_new_ipv4_net(TeskarParse *p, TeskarQualifiers q, uint32_t address, uint32_t mask) {
  TeskarNode *node = primitive(p, q);
  if (!node)
    return NULL;
  node->ipv4 = htonl(address);
  node->ipv4_mask = htonl(mask);
  if (q.direction > TESKAR_DIR_SRC_AND_DST)
    teskar_syntax_error(p, "host or net applied to unsupported direction");
  return node;
}

/* An IPv4 host or net matches only IPv4 packets: under the link words or a
 * transport protocol no packet could carry it. */
static void check_ipv4_protocol(TeskarParse *p, TeskarQualifiers q) {
  if (q.protocol != TESKAR_PROTO_NONE && q.protocol != TESKAR_PROTO_IP)
    teskar_syntax_error(p, "host or net applied to unsupported protocol");
}

/* A dotted address of one to four parts; "10.1" is 10.1.0.0 with mask
 * 255.255.0.0. */
static uint32_t dotted(TeskarParse *p, const char *text, uint32_t *mask) {
  /* The parts arrive at the low end of value, with their width in bits. For "10.1" that is 0x0a01
     and 16, which gives address 0x0a010000 and mask ~(0xffffffff >> 16) = 0xffff0000. Full width
     is a case of its own because shifting a 32-bit value by 32 is undefined in C. */
  uint32_t value;
  int bits;
  if (teskar_parse_dotted_net(text, &value, &bits) != 0)
    teskar_syntax_error(p, "ip address part out of range in %s", text);
  *mask = bits >= 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
  return bits >= 32 ? value : value << (32 - bits);
}

/* The mask follows from the number of parts written, under host and no qualifier just as under
   net. */
TeskarNode *teskar_node_new_ipv4_dotted(TeskarParse *p, TeskarQualifiers q, const char *text) {
  uint32_t mask;
  uint32_t address = dotted(p, text, &mask);
  if (q.address > TESKAR_OP_NET)
    teskar_syntax_error(p, "ip syntax for host and network only");
  check_ipv4_protocol(p, q);
  return teskar_node_new_ipv4_net(p, q, address, mask);
}

/* Checks shared by both masked forms. */
static void check_masked(TeskarParse *p, TeskarQualifiers q) {
  if (q.address != TESKAR_OP_NET)
    teskar_syntax_error(p, "mask syntax for networks only");
  if (q.protocol != TESKAR_PROTO_NONE && q.protocol != TESKAR_PROTO_IP)
    teskar_syntax_error(p, "net mask applied to unsupported protocol");
}

TeskarNode *teskar_node_new_ipv4_length(TeskarParse *p, TeskarQualifiers q, const char *text, uint32_t length) {
  /* The mask implied by the number of parts is dropped, as the written length replaces it. */
  uint32_t unused;
  uint32_t address = dotted(p, text, &unused);
  check_masked(p, q);
  uint32_t mask = 0xffffffffu;
  if (length > 32)
    teskar_syntax_error(p, "mask length must be <= 32");
  else
    mask = length == 0 ? 0 : ~(0xffffffffu >> length);
  /* "10.1/8" leaves 0x00010000 outside the mask. Stored like that, the test could not match a
     packet, so it is refused. */
  if (address & ~mask)
    teskar_syntax_error(p, "non-network bits set in \"%s/%u\"", text, length);
  return teskar_node_new_ipv4_net(p, q, address, mask);
}

TeskarNode *teskar_node_new_ipv4_mask(TeskarParse *p, TeskarQualifiers q, const char *text, const char *mask_text) {
  uint32_t unused;
  uint32_t address = dotted(p, text, &unused);
  /* The mask is read like an address, so "255.255" means 255.255.0.0. Its bits need not be
     contiguous. */
  uint32_t mask = dotted(p, mask_text, &unused);
  check_masked(p, q);
  if (address & ~mask)
    teskar_syntax_error(p, "non-network bits set in \"%s mask %s\"", text, mask_text);
  return teskar_node_new_ipv4_net(p, q, address, mask);
}

TeskarNode *teskar_node_new_ipv6(TeskarParse *p, TeskarQualifiers q, const char *text, uint32_t length) {
  if (q.protocol != TESKAR_PROTO_NONE && q.protocol != TESKAR_PROTO_IP6)
    teskar_syntax_error(p, "invalid proto modifies applied to ipv6");
  if (q.protocol == TESKAR_PROTO_NONE)
    q.protocol = TESKAR_PROTO_IP6;
  if (q.address > TESKAR_OP_NET) {
    teskar_syntax_error(p, "invalid qualifier against IPv6 address");
    /* A zeroed node rather than NULL, which would stand for a failed allocation. */
    return teskar_node_alloc(p);
  }
  TeskarNode *node = primitive(p, q);
  if (!node)
    return NULL;
  if (inet_pton(AF_INET6, text, node->ipv6) != 1)
    teskar_syntax_error(p, "invalid ip6 address %s", text);
  /* An excessive length leaves the mask zero and skips the host-bit test, which would otherwise
     add a second, misleading error. */
  if (length > 128) {
    teskar_syntax_error(p, "mask length must be <= %u", 128u);
  } else {
    for (uint32_t i = 0; i < 16; i++) {
      uint32_t bits = length > i * 8 ? length - i * 8 : 0;
      /* With length 20, bytes 0 and 1 become 0xff, byte 2 has 4 bits left and gets 0xff00 >> 4 cut
         to 0xf0, and the rest get 0xff00 cut to 0. */
      node->ipv6_mask[i] = bits >= 8 ? 0xff : (uint8_t)(0xff00 >> bits);
    }
    for (int i = 0; i < 16; i++) {
      if (node->ipv6[i] & ~node->ipv6_mask[i]) {
        teskar_syntax_error(p, "non-network bits set in \"%s/%u\"", text, length);
        /* One report is enough, however many bytes have host bits. */
        break;
      }
    }
  }
  /* Without the net qualifier the address is a single host, so the caller has to pass 128 when no
     length was written. */
  if (q.address <= TESKAR_OP_HOST && length != 128)
    teskar_syntax_error(p, "mask syntax for networks only");
  if (q.direction > TESKAR_DIR_SRC_AND_DST)
    teskar_syntax_error(p, "net mask applied to unsupported direction");
  return node;
}

TeskarNode *teskar_node_new_number(TeskarParse *p, TeskarQualifiers q, uint32_t number) {
  switch (q.address) {
  case TESKAR_OP_NONE:
  case TESKAR_OP_HOST:
    check_ipv4_protocol(p, q);
    /* The number is the whole 32-bit address: 167772161 is 10.0.0.1. */
    return teskar_node_new_ipv4_net(p, q, number, 0xffffffffu);
  case TESKAR_OP_NET: {
    uint32_t address = number, mask = 0xffffffffu;
    if (address) {
      while (address < 0x1000000u) {
        address <<= 8;
        mask <<= 8;
      }
    }
    check_ipv4_protocol(p, q);
    return teskar_node_new_ipv4_net(p, q, address, mask);
  }
  case TESKAR_OP_PORT:
  case TESKAR_OP_PORTRANGE: {
    TeskarNode *node = primitive(p, q);
    if (!node)
      return NULL;
    if (!is_port_protocol(q.protocol))
      teskar_syntax_error(p, "illegal qualifier of 'port'");
    check_range(p, "port", number, 65535);
    /* A single port is a range with equal bounds, so matching needs no separate case for it. */
    set_ports(node, number, number);
    return node;
  }
  case TESKAR_OP_PROTO: {
    TeskarNode *node = primitive(p, q);
    if (!node)
      return NULL;
    /* An Ethernet type at the link level, an IP protocol number elsewhere. */
    check_range(p, "protocol number", number, q.protocol == TESKAR_PROTO_LINK ? 65535 : 255);
    node->protocol_number = (uint16_t)number;
    return node;
  }
  default:
    teskar_syntax_error(p, "unexpected number for the specified address qualifier");
    return teskar_node_alloc(p);
  }
}

TeskarNode *teskar_node_new_proto(TeskarParse *p, int protocol) {
  /* Each name maps to the level at which its number is tested: an Ethernet type for ip and ip6, an
     IP protocol number for the others. Protocols not listed are zero-filled, so level 0 marks a
     missing entry. */
  static const struct {
    uint8_t level;
    uint16_t number;
  } by_name[] = {
      [TESKAR_PROTO_IP] = {TESKAR_PROTO_LINK, 0x0800}, [TESKAR_PROTO_IP6] = {TESKAR_PROTO_LINK, 0x86DD},
      [TESKAR_PROTO_SCTP] = {TESKAR_PROTO_IP, 132},    [TESKAR_PROTO_TCP] = {TESKAR_PROTO_IP, 6},
      [TESKAR_PROTO_UDP] = {TESKAR_PROTO_IP, 17},      [TESKAR_PROTO_ICMP] = {TESKAR_PROTO_IP, 1},
  };
  TeskarNode *node = primitive(p, (TeskarQualifiers){0, 0, 0, TESKAR_OP_PROTO});
  if (!node)
    return NULL;
  /* The bounds are tested before the table is read, because protocol is a signed int and may lie
     outside it. */
  if (protocol <= TESKAR_PROTO_LINK || protocol >= (int)(sizeof(by_name) / sizeof(by_name[0])) ||
      by_name[protocol].level == 0) {
    teskar_syntax_error(p, "Unexpected protocol\n");
    return node;
  }
  node->protocol = by_name[protocol].level;
  node->protocol_number = by_name[protocol].number;
  return node;
}

TeskarNode *teskar_node_new_header_bytes(TeskarParse *p, int protocol, uint32_t offset, uint32_t mask, int op,
                                         uint32_t value) {
  /* Starts as a protocol node so that the name passes through the same table and checks; the
     operation is replaced below, and bytes.protocol keeps the name's own value. */
  TeskarNode *node = teskar_node_new_proto(p, protocol);
  if (!node)
    return NULL;
  check_range(p, "header byte offset", offset, 65535);
  check_range(p, "header byte mask", mask, 255);
  check_range(p, "header byte value", value, 255);
  node->operation = TESKAR_OP_HEADER_BYTES;
  node->bytes.protocol = (uint16_t)protocol;
  node->bytes.offset = (uint16_t)offset;
  node->bytes.mask = (uint8_t)mask;
  node->bytes.op = (uint8_t)op;
  node->bytes.value = (uint8_t)value;
  return node;
}

TeskarNode *teskar_node_new_vlan(TeskarParse *p, int given, uint32_t id) {
  TeskarNode *node = primitive(p, (TeskarQualifiers){0, TESKAR_PROTO_LINK, 0, TESKAR_OP_VLAN});
  if (!node || !given)
    return node;
  check_range(p, "vlan id", id, 4095);
  /* The flag tells "vlan 0" from a bare "vlan", since the id is 0 in both. match_vlan compares ids
     only when it is set. */
  node->vlan_id_given = 1;
  node->vlan_id = (uint16_t)id;
  return node;
}

TeskarNode *teskar_node_new_mpls(TeskarParse *p, int given, uint32_t label) {
  TeskarNode *node = primitive(p, (TeskarQualifiers){0, TESKAR_PROTO_LINK, 0, TESKAR_OP_MPLS});
  if (!node || !given)
    return node;
  /* The limit is that of the 16-bit field. MPLS labels can have 20 bits, and one above 65535 is
     refused rather than cut. */
  check_range(p, "mpls label", label, 65535);
  node->mpls_label_given = 1;
  node->mpls_label = (uint16_t)label;
  return node;
}

TeskarNode *teskar_node_new_gtp(TeskarParse *p) {
  return primitive(p, (TeskarQualifiers){0, TESKAR_PROTO_GTP, 0, TESKAR_OP_NONE});
}

/* Only the head's direction is kept. */
TeskarNode *teskar_node_new_local_remote(TeskarParse *p, TeskarQualifiers q, int operation) {
  /* The IP protocol set here does not limit the test to IPv4: match_local_remote goes by the
     packet's Ethernet type and handles both versions. */
  return primitive(p, (TeskarQualifiers){0, TESKAR_PROTO_IP, q.direction, (uint8_t)operation});
}

TeskarNode *teskar_node_new_l7_number(TeskarParse *p, uint32_t id) {
  TeskarNode *node = primitive(p, (TeskarQualifiers){0, 0, 0, TESKAR_OP_L7PROTO});
  if (!node)
    return NULL;
  check_range(p, "l7proto id", id, 65535);
  node->l7_protocol = (uint16_t)id;
  return node;
}

TeskarNode *teskar_node_new_l7_name(TeskarParse *p, const char *name) {
  TeskarNode *node = primitive(p, (TeskarQualifiers){0, 0, 0, TESKAR_OP_L7PROTO});
  if (!node)
    return NULL;
  if (!p->resolver) {
    teskar_syntax_error(p, "l7proto with protocol name not supported (Teskar library compiled without "
                           "Xandri support)\n");
    return node;
  }
  int id = p->resolver(name);
  /* A negative answer from the resolver is taken as id 0 and not refused. Cast as it is, -1 would
     become 4294967295 and fail the range check. */
  if (id < 0)
    id = 0;
  check_range(p, "l7proto id", (uint32_t)id, 65535);
  node->l7_protocol = (uint16_t)id;
  return node;
}

TeskarNode *teskar_node_new_device(TeskarParse *p, int operation, uint32_t id) {
  TeskarNode *node = primitive(p, (TeskarQualifiers){0, 0, 0, (uint8_t)operation});
  if (!node)
    return NULL;
  check_range(p, operation == TESKAR_OP_DEVICE ? "device id" : "interface id", id, 65535);
  /* The two ids are matched against different header fields: device_id against the input device,
     interface_id against the output device. An operation other than TESKAR_OP_DEVICE is stored as
     an interface. */
  if (operation == TESKAR_OP_DEVICE)
    node->device_id = (uint16_t)id;
  else
    node->interface_id = (uint16_t)id;
  return node;
}

TeskarNode *teskar_node_new_device_name(TeskarParse *p, int operation, const char *name) {
  TeskarNode *node = primitive(p, (TeskarQualifiers){0, 0, 0, (uint8_t)operation});
  /* There is no success case: each call counts an error, even when the node could not be
     allocated. */
  teskar_syntax_error(p, "Device name not supported '%s'\n", name);
  return node;
}

TeskarNode *teskar_node_new_custom(TeskarParse *p, const char *name, const char *value) {
  TeskarNode *node = primitive(p, (TeskarQualifiers){0, 0, 0, TESKAR_OP_CUSTOM});
  if (!node)
    return NULL;
  node->custom_name = teskar_mem_strdup(p, name);
  /* The value is copied only once the name has been, so the single test below covers a failure of
     either copy. */
  node->custom_value = node->custom_name ? teskar_mem_strdup(p, value) : NULL;
  if (!node->custom_value) {
    teskar_memory_error(p);
    teskar_node_release(node);
    return NULL;
  }
  return node;
}

TeskarNode *teskar_node_new_custom_number(TeskarParse *p, const char *name, uint32_t value) {
  /* Sixteen bytes hold the ten digits of 4294967295 and the terminator. The custom matcher thus
     gets text for numbers too, in plain decimal without leading zeros. */
  char text[16];
  snprintf(text, sizeof(text), "%u", value);
  return teskar_node_new_custom(p, name, text);
}
