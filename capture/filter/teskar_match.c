/* Software matching of filter trees against packet header records.
 *
 * The match reads only the tree, the header and the switches; it allocates
 * nothing, copies nothing and stops at the first child of an AND or OR
 * that decides it. */
#include <arpa/inet.h>
#include <stdatomic.h>
#include <string.h>

#include "filter/teskar.h"

enum {
  kEthTypeIpv4 = 0x0800,
  kEthTypeIpv6 = 0x86DD,
  kProtoTcp = 6,
  kProtoUdp = 17,
  kProtoSctp = 132,
};

/* The process-wide switches, as TESKAR_MATCH_* bits. Relaxed on both sides:
 * they are set before matching starts, and whatever starts the matching
 * threads orders the setter's store before their loads; the atomic only
 * keeps a late change from being a data race. */
static _Atomic unsigned process_switches = TESKAR_MATCH_DEFAULT;

static void set_switch(unsigned bit, uint8_t on) {
  if (on)
    atomic_fetch_or_explicit(&process_switches, bit, memory_order_relaxed);
  else
    atomic_fetch_and_explicit(&process_switches, ~bit, memory_order_relaxed);
}

void teskar_set_mac_matching(TeskarTree *tree, uint8_t enabled) {
  (void)tree;
  set_switch(TESKAR_MATCH_MAC, enabled);
}

void teskar_set_l4_protocol_matching(TeskarTree *tree, uint8_t enabled) {
  (void)tree;
  set_switch(TESKAR_MATCH_L4_PROTOCOL, enabled);
}

void teskar_set_l7_matching(TeskarTree *tree, uint8_t enabled) {
  (void)tree;
  set_switch(TESKAR_MATCH_L7, enabled);
}

void teskar_set_inner_matching(TeskarTree *tree, uint8_t enabled) {
  (void)tree;
  set_switch(TESKAR_MATCH_INNER, enabled);
}

void teskar_set_ipv6_last_word_only(TeskarTree *tree, uint8_t enabled) {
  (void)tree;
  set_switch(TESKAR_MATCH_IPV6_LAST_WORD, enabled);
}

unsigned teskar_match_switches(void) {
  /* Pairs with the relaxed read-modify-writes of set_switch. */
  return atomic_load_explicit(&process_switches, memory_order_relaxed);
}

void teskar_set_custom_field_matcher(TeskarTree *tree, TeskarCustomFieldMatcher matcher) {
  if (tree)
    tree->custom_field_matcher = matcher;
}

void teskar_set_local_remote_matcher(TeskarTree *tree, TeskarLocalRemoteMatcher matcher) {
  if (tree)
    tree->local_remote_matcher = matcher;
}

/* Combines the tests of the source and the destination field by direction. */
static int by_direction(uint8_t direction, int src, int dst) {
  switch (direction) {
  case TESKAR_DIR_SRC:
    return src;
  case TESKAR_DIR_DST:
    return dst;
  case TESKAR_DIR_NONE:
  case TESKAR_DIR_SRC_OR_DST:
    return src | dst;
  case TESKAR_DIR_SRC_AND_DST:
    return src & dst;
  default:
    return 0;
  }
}

static uint32_t word_at(const uint8_t *bytes) {
  uint32_t word;
  memcpy(&word, bytes, sizeof(word));
  return word;
}

/* Both sides are in network order, so the words compare as they are. */
static int ipv4_in(const uint8_t *address, const TeskarNode *node) {
  return (word_at(address) & node->ipv4_mask) == node->ipv4;
}

static int ipv6_in(const uint8_t *address, const TeskarNode *node, unsigned switches) {
  if (switches & TESKAR_MATCH_IPV6_LAST_WORD)
    return (word_at(address + 12) & word_at(node->ipv6_mask + 12)) == word_at(node->ipv6 + 12);
  uint32_t differ = 0;
  for (int i = 0; i < 16; i += 4)
    differ |= (word_at(address + i) & word_at(node->ipv6_mask + i)) ^ word_at(node->ipv6 + i);
  return differ == 0;
}

/* Host and net tests (operations none, host and net). */
static int match_address(const TeskarNode *node, const TeskarPacketHeader *h, const TeskarHeaderPart *part,
                         unsigned switches) {
  switch (node->protocol) {
  case TESKAR_PROTO_NONE:
  case TESKAR_PROTO_IP:
    if (part->eth_type != kEthTypeIpv4)
      return 0;
    return by_direction(node->direction, ipv4_in(part->src, node), ipv4_in(part->dst, node));
  case TESKAR_PROTO_IP6:
    if (part->eth_type != kEthTypeIpv6)
      return 0;
    return by_direction(node->direction, ipv6_in(part->src, node, switches), ipv6_in(part->dst, node, switches));
  case TESKAR_PROTO_LINK:
    if (!(switches & TESKAR_MATCH_MAC))
      return 1;
    return by_direction(node->direction, memcmp(h->src_mac, node->mac, 6) == 0,
                        memcmp(h->dst_mac, node->mac, 6) == 0);
  default:
    return 0;
  }
}

static int port_in(uint16_t port, const TeskarNode *node) {
  uint16_t value = ntohs(port);
  return ntohs(node->port_low) <= value && value <= ntohs(node->port_high);
}

/* Port and portrange tests: the transport protocol first, then the ports. */
static int match_port(const TeskarNode *node, const TeskarHeaderPart *part, unsigned switches) {
  uint8_t needed;
  switch (node->protocol) {
  case TESKAR_PROTO_NONE:
    return by_direction(node->direction, port_in(part->src_port, node), port_in(part->dst_port, node));
  case TESKAR_PROTO_TCP:
    needed = kProtoTcp;
    break;
  case TESKAR_PROTO_UDP:
    needed = kProtoUdp;
    break;
  case TESKAR_PROTO_SCTP:
    needed = kProtoSctp;
    break;
  default:
    return 0;
  }
  if ((switches & TESKAR_MATCH_L4_PROTOCOL) && part->l4_protocol != needed)
    return 0;
  return by_direction(node->direction, port_in(part->src_port, node), port_in(part->dst_port, node));
}

/* Protocol tests: an Ethernet type at the link level, else the IP protocol. */
static int match_proto(const TeskarNode *node, const TeskarHeaderPart *part, unsigned switches) {
  switch (node->protocol) {
  case TESKAR_PROTO_LINK:
    return part->eth_type == node->protocol_number;
  case TESKAR_PROTO_NONE:
  case TESKAR_PROTO_IP:
  case TESKAR_PROTO_IP6:
    if (!(switches & TESKAR_MATCH_L4_PROTOCOL))
      return 1;
    return part->l4_protocol == node->protocol_number;
  default:
    return 0;
  }
}

/* A tagged packet: "vlan" alone asks for an outer tag (id not 0); with an id
 * either tag may carry it. */
static int match_vlan(const TeskarNode *node, const TeskarPacketHeader *h) {
  if (node->protocol != TESKAR_PROTO_LINK)
    return 0;
  if (!node->vlan_id_given)
    return h->outer_vlan_id != 0;
  return node->vlan_id == h->outer_vlan_id || node->vlan_id == h->inner_vlan_id;
}

/* Local and remote tests through the tree's matcher, asked only about the
 * addresses the direction needs. */
static int match_local_remote(const TeskarTree *tree, const TeskarNode *node, const TeskarHeaderPart *part,
                              void *arg) {
  TeskarLocalRemoteMatcher local = tree->local_remote_matcher;
  if (!local)
    return 1;
  int version;
  if (part->eth_type == kEthTypeIpv4)
    version = 4;
  else if (part->eth_type == kEthTypeIpv6)
    version = 6;
  else
    return 0;
  /* A remote test asks the same of "not local". */
  int want = node->operation == TESKAR_OP_LOCAL;
  switch (node->direction) {
  case TESKAR_DIR_SRC:
    return (local(part->src, version, arg) != 0) == want;
  case TESKAR_DIR_DST:
    return (local(part->dst, version, arg) != 0) == want;
  case TESKAR_DIR_NONE:
  case TESKAR_DIR_SRC_OR_DST:
    return (local(part->src, version, arg) != 0) == want || (local(part->dst, version, arg) != 0) == want;
  case TESKAR_DIR_SRC_AND_DST:
    return (local(part->src, version, arg) != 0) == want && (local(part->dst, version, arg) != 0) == want;
  default:
    return 0;
  }
}

/* The operations that read an L3/L4 part of the header. */
static int reads_part(uint8_t operation) {
  switch (operation) {
  case TESKAR_OP_NONE:
  case TESKAR_OP_HOST:
  case TESKAR_OP_NET:
  case TESKAR_OP_PORT:
  case TESKAR_OP_PORTRANGE:
  case TESKAR_OP_PROTO:
  case TESKAR_OP_LOCAL:
  case TESKAR_OP_REMOTE:
    return 1;
  default:
    return 0;
  }
}

/* The test of one primitive, before its NOT. */
static int match_primitive(const TeskarTree *tree, const TeskarNode *node, const TeskarPacketHeader *h,
                           void *arg, unsigned switches) {
  const TeskarHeaderPart *part = &h->outer;
  if (node->header == TESKAR_HEADER_INNER && reads_part(node->operation)) {
    if (!(switches & TESKAR_MATCH_INNER))
      return 1;
    part = &h->inner;
  }
  switch (node->operation) {
  case TESKAR_OP_NONE:
  case TESKAR_OP_HOST:
  case TESKAR_OP_NET:
    return match_address(node, h, part, switches);
  case TESKAR_OP_PORT:
  case TESKAR_OP_PORTRANGE:
    return match_port(node, part, switches);
  case TESKAR_OP_PROTO:
    return match_proto(node, part, switches);
  case TESKAR_OP_VLAN:
    return match_vlan(node, h);
  case TESKAR_OP_L7PROTO:
    if (!(switches & TESKAR_MATCH_L7))
      return 1;
    return node->l7_protocol == h->l7_master_protocol || node->l7_protocol == h->l7_app_protocol;
  case TESKAR_OP_CUSTOM:
    if (!tree->custom_field_matcher)
      return 0;
    return tree->custom_field_matcher(node->custom_name, node->custom_value, arg) != 0;
  case TESKAR_OP_LOCAL:
  case TESKAR_OP_REMOTE:
    return match_local_remote(tree, node, part, arg);
  case TESKAR_OP_DEVICE:
    return node->device_id == h->input_device;
  case TESKAR_OP_INTERFACE:
    return node->interface_id == h->output_device;
  default: /* mpls, header bytes: the header record does not hold them */
    return 0;
  }
}

static int match_node(const TeskarTree *tree, const TeskarNode *node, const TeskarPacketHeader *h, void *arg,
                      unsigned switches);

/* A child's result; a primitive without the call. */
static inline int match_child(const TeskarTree *tree, const TeskarNode *node, const TeskarPacketHeader *h,
                              void *arg, unsigned switches) {
  if (node && node->kind == TESKAR_PRIMITIVE)
    return match_primitive(tree, node, h, arg, switches) ^ (node->negated != 0);
  return match_node(tree, node, h, arg, switches);
}

/* True when the left child continues a chain of the node's operator. */
static inline int chain_continues(const TeskarNode *node) {
  return node->left && node->left->kind == node->kind && !node->left->negated;
}

/* Chains are walked this many nodes at a time without a call per node. */
enum { kChainStep = 16 };

/* 'a or b or c' is OR(OR(a, b), c): below `top`, a chain of its operator
 * down the left side without NOT inside is that operator over the leaves
 * from left to right. Evaluates every leaf but the top's right child, in
 * order, up to the first decisive one; returns `decisive` when one was. */
static int match_chain(const TeskarTree *tree, const TeskarNode *top, const TeskarPacketHeader *h, void *arg,
                       unsigned switches, int decisive) {
  const TeskarNode *chain[kChainStep];
  int depth = 0;
  const TeskarNode *bottom = top;
  while (depth < kChainStep && chain_continues(bottom)) {
    chain[depth++] = bottom;
    bottom = bottom->left;
  }
  if (match_child(tree, bottom->left, h, arg, switches) == decisive ||
      match_child(tree, bottom->right, h, arg, switches) == decisive)
    return decisive;
  while (--depth > 0)
    if (match_child(tree, chain[depth]->right, h, arg, switches) == decisive)
      return decisive;
  return !decisive;
}

/* Evaluates a node. The right child of an AND or OR decides its parent's
 * result once the left did not, so it is followed in the loop (with the
 * NOTs met on the way) rather than by a call. */
static int match_node(const TeskarTree *tree, const TeskarNode *node, const TeskarPacketHeader *h, void *arg,
                      unsigned switches) {
  int invert = 0; /* NOTs of the ancestors whose result is this node's */
  for (;;) {
    if (!node)
      return 1 ^ invert;
    int negated = node->negated != 0;
    switch (node->kind) {
    case TESKAR_EMPTY:
      return 1 ^ invert;
    case TESKAR_PRIMITIVE:
      return match_primitive(tree, node, h, arg, switches) ^ negated ^ invert;
    case TESKAR_AND:
    case TESKAR_OR:
      break;
    default:
      return invert;
    }
    /* The child result that decides: a failure for AND, a match for OR. */
    int decisive = node->kind == TESKAR_OR;
    int left = chain_continues(node) ? match_chain(tree, node, h, arg, switches, decisive)
                                     : match_child(tree, node->left, h, arg, switches);
    if (left == decisive)
      return decisive ^ negated ^ invert;
    invert ^= negated;
    node = node->right;
  }
}

int teskar_tree_match_switched(const TeskarTree *tree, const TeskarPacketHeader *header, void *arg,
                               unsigned switches) {
  if (!tree || !header)
    return 0;
  return match_node(tree, tree->root, header, arg, switches);
}

int teskar_tree_match_with_arg(const TeskarTree *tree, const TeskarPacketHeader *header, void *arg) {
  return teskar_tree_match_switched(tree, header, arg, teskar_match_switches());
}

int teskar_tree_match(const TeskarTree *tree, const TeskarPacketHeader *header) {
  return teskar_tree_match_switched(tree, header, NULL, teskar_match_switches());
}

int teskar_node_match(const TeskarTree *tree, const TeskarNode *node, const TeskarPacketHeader *header,
                      void *arg) {
  if (!tree || !header)
    return 0;
  return match_node(tree, node, header, arg, teskar_match_switches());
}
