/* Filter trees flattened into rule lists: an OR of rules, each an AND of
 * field tests. A tree that a list would filter more or less than is given
 * no list, so the caller filters in software. */
#include <stdlib.h>
#include <string.h>

#include "filter/teskar_rules_internal.h"

enum { kEthTypeIpv4 = 0x0800, kEthTypeIpv6 = 0x86DD };

void teskar_byte_tests_release(TeskarByteTest *tests) {
  while (tests) {
    TeskarByteTest *next = tests->next;
    free(tests);
    tests = next;
  }
}

int teskar_byte_tests_append(TeskarByteTest ***tail, const TeskarByteTest *from) {
  for (; from; from = from->next) {
    TeskarByteTest *copy = malloc(sizeof(*copy));
    if (!copy)
      return -1;
    *copy = *from;
    copy->next = NULL;
    **tail = copy;
    *tail = &copy->next;
  }
  return 0;
}

void teskar_rule_list_release(TeskarRule *list) {
  while (list) {
    TeskarRule *next = list->next;
    teskar_byte_tests_release(list->bytes);
    free(list);
    list = next;
  }
}

size_t teskar_rule_list_length(const TeskarRule *list) {
  size_t n = 0;
  for (; list; list = list->next)
    n++;
  return n;
}

void teskar_rule_swapped(const TeskarRule *rule, TeskarRule *out) {
  *out = *rule;
  memcpy(out->src_mac, rule->dst_mac, 6);
  memcpy(out->dst_mac, rule->src_mac, 6);
  memcpy(out->src, rule->dst, 16);
  memcpy(out->dst, rule->src, 16);
  memcpy(out->src_mask, rule->dst_mask, 16);
  memcpy(out->dst_mask, rule->src_mask, 16);
  out->src_port_low = rule->dst_port_low;
  out->src_port_high = rule->dst_port_high;
  out->dst_port_low = rule->src_port_low;
  out->dst_port_high = rule->src_port_high;
  out->next = NULL;
}

/* Leading one bits of a mask, or -1 when its ones are not contiguous. */
int teskar_mask_prefix(const uint8_t *mask, size_t n) {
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
  if (b || !teskar_bytes_zero(mask + i + 1, n - i - 1))
    return -1;
  return bits;
}

/* ---- Rule from a primitive -------------------------------------------- */

/* What an address or port primitive tests on one side of the packet. */
typedef struct Side {
  const uint8_t *mac;
  uint8_t version;
  uint8_t address[16];
  uint8_t mask[16];
  uint16_t port_low, port_high;
} Side;

static void put_side(TeskarRule *rule, int to_dst, const Side *side) {
  if (side->mac)
    memcpy(to_dst ? rule->dst_mac : rule->src_mac, side->mac, 6);
  if (side->version) {
    rule->ip_version = side->version;
    memcpy(to_dst ? rule->dst : rule->src, side->address, 16);
    memcpy(to_dst ? rule->dst_mask : rule->src_mask, side->mask, 16);
  }
  if (side->port_low) {
    *(to_dst ? &rule->dst_port_low : &rule->src_port_low) = side->port_low;
    *(to_dst ? &rule->dst_port_high : &rule->src_port_high) = side->port_high;
  }
}

int teskar_bytes_zero(const uint8_t *bytes, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (bytes[i])
      return 0;
  return 1;
}

int teskar_bytes_full(const uint8_t *bytes, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (bytes[i] != 0xff)
      return 0;
  return 1;
}

/* The side an address primitive tests; -1 when a rule cannot hold it. A
 * zero address means "not tested" in a rule, so only a zero mask may go
 * with it (net 0.0.0.0/0: any packet of that version). */
static int address_side(const TeskarNode *node, Side *side) {
  switch (node->protocol) {
  case TESKAR_PROTO_NONE:
  case TESKAR_PROTO_IP:
    if (node->ipv4 == 0 && node->ipv4_mask != 0)
      return -1;
    side->version = 4;
    memcpy(side->address, &node->ipv4, 4);
    memcpy(side->mask, &node->ipv4_mask, 4);
    return 0;
  case TESKAR_PROTO_IP6:
    if (teskar_ipv6_is_zero(node->ipv6) && !teskar_ipv6_is_zero(node->ipv6_mask))
      return -1;
    side->version = 6;
    memcpy(side->address, node->ipv6, 16);
    memcpy(side->mask, node->ipv6_mask, 16);
    return 0;
  case TESKAR_PROTO_LINK:
    if (teskar_bytes_zero(node->mac, 6))
      return -1;
    side->mac = node->mac;
    return 0;
  default:
    return -1;
  }
}

/* The side a port primitive tests; port 0 cannot be told from "not tested". */
static int port_side(TeskarRule *rule, const TeskarNode *node, Side *side) {
  static const uint8_t l4_of[] = {[TESKAR_PROTO_SCTP] = 132, [TESKAR_PROTO_TCP] = 6, [TESKAR_PROTO_UDP] = 17};
  if (node->protocol != TESKAR_PROTO_NONE && node->protocol != TESKAR_PROTO_SCTP &&
      node->protocol != TESKAR_PROTO_TCP && node->protocol != TESKAR_PROTO_UDP)
    return -1;
  if (node->port_low == 0)
    return -1;
  rule->l4_protocol = l4_of[node->protocol];
  side->port_low = node->port_low;
  side->port_high = node->port_high;
  return 0;
}

/* An Ethernet type at the link level (IPv4 and IPv6 only: the rule holds an
 * IP version, no other type), else an IP protocol number (0 would read as
 * "not tested"). */
static int proto_test(TeskarRule *rule, const TeskarNode *node) {
  switch (node->protocol) {
  case TESKAR_PROTO_LINK:
    if (node->protocol_number == kEthTypeIpv4)
      rule->ip_version = 4;
    else if (node->protocol_number == kEthTypeIpv6)
      rule->ip_version = 6;
    else {
      TESKAR_RULES_DEBUG("Ethernet protocol cannot be compared with wildcard filters\n");
      return -1;
    }
    return 0;
  case TESKAR_PROTO_NONE:
  case TESKAR_PROTO_IP:
  case TESKAR_PROTO_IP6:
    if ((node->protocol_number & 0xff) == 0)
      return -1;
    rule->l4_protocol = (uint8_t)node->protocol_number;
    return 0;
  default:
    TESKAR_RULES_DEBUG("Unexpected protocol qualifier (%d)\n", __LINE__);
    return -1;
  }
}

static int byte_test(TeskarRule *rule, const TeskarNode *node) {
  if (node->protocol == TESKAR_PROTO_LINK && proto_test(rule, node) != 0)
    return -1;
  TeskarByteTest *test = calloc(1, sizeof(*test));
  if (!test) {
    TESKAR_RULES_DEBUG("Memory allocation error (%d)\n", __LINE__);
    return -1;
  }
  test->protocol = node->bytes.protocol;
  test->offset = node->bytes.offset;
  test->mask = node->bytes.mask;
  test->op = node->bytes.op;
  test->value = node->bytes.value;
  rule->bytes = test;
  return 0;
}

/* The address and port tests by direction: "src and dst" fills both sides,
 * an unqualified or "src or dst" test the source side with the
 * either-direction flag. */
static int directed_test(TeskarRule *rule, const TeskarNode *node) {
  Side side;
  memset(&side, 0, sizeof(side));
  int rc = node->operation == TESKAR_OP_PORT || node->operation == TESKAR_OP_PORTRANGE
               ? port_side(rule, node, &side)
               : address_side(node, &side);
  if (rc != 0)
    return -1;
  switch (node->direction) {
  case TESKAR_DIR_SRC:
    put_side(rule, 0, &side);
    return 0;
  case TESKAR_DIR_DST:
    put_side(rule, 1, &side);
    return 0;
  case TESKAR_DIR_SRC_AND_DST:
    put_side(rule, 0, &side);
    put_side(rule, 1, &side);
    return 0;
  case TESKAR_DIR_NONE:
  case TESKAR_DIR_SRC_OR_DST:
    put_side(rule, 0, &side);
    rule->either_direction = side.mac || !teskar_bytes_zero(side.address, 16) || side.port_low;
    return 0;
  default:
    TESKAR_RULES_DEBUG("Unexpected direction qualifier (%d)\n", __LINE__);
    return -1;
  }
}

int teskar_rule_from_node(TeskarRule *rule, const TeskarNode *node) {
  rule->negated = node->negated ? 1 : 0;
  /* A rule tests the outer headers only. */
  if (node->header == TESKAR_HEADER_INNER) {
    TESKAR_RULES_DEBUG("Inner header tests cannot be expressed with wildcard filters\n");
    return -1;
  }
  switch (node->operation) {
  case TESKAR_OP_NONE:
    if (node->protocol == TESKAR_PROTO_GTP) {
      rule->gtp = 1;
      return 0;
    }
    return directed_test(rule, node);
  case TESKAR_OP_HOST:
  case TESKAR_OP_NET:
  case TESKAR_OP_PORT:
  case TESKAR_OP_PORTRANGE:
    return directed_test(rule, node);
  case TESKAR_OP_PROTO:
    return proto_test(rule, node);
  case TESKAR_OP_HEADER_BYTES:
    return byte_test(rule, node);
  case TESKAR_OP_VLAN:
    /* Id 0 would read as "any tag". */
    if (node->vlan_id_given && node->vlan_id == 0)
      return -1;
    rule->vlan = 1;
    rule->vlan_id = node->vlan_id;
    return 0;
  case TESKAR_OP_MPLS:
    if (node->mpls_label_given && node->mpls_label == 0)
      return -1;
    rule->mpls = 1;
    rule->mpls_label = node->mpls_label;
    return 0;
  default: /* l7proto, custom fields, local, remote, device, interface */
    TESKAR_RULES_DEBUG("Filter test cannot be expressed with wildcard filters\n");
    return -1;
  }
}

/* ---- Merge -------------------------------------------------------------- */

/* Copies n bytes into an untested target; a tested one is a conflict. */
static int put_field(uint8_t *target, const uint8_t *value, size_t n, const char *field) {
  if (teskar_bytes_zero(value, n))
    return 0;
  if (!teskar_bytes_zero(target, n)) {
    TESKAR_RULES_DEBUG("Conflict merging filters on %s\n", field);
    return -1;
  }
  memcpy(target, value, n);
  return 0;
}

static int put_tag(uint16_t *target, uint16_t value, const char *what) {
  if (!value)
    return 0;
  if (*target) {
    TESKAR_RULES_DEBUG("Conflict merging filters on %s\n", what);
    return -1;
  }
  *target = value;
  return 0;
}

static int put_address(TeskarRule *r, int to_dst, const uint8_t *address, const uint8_t *mask, size_t n,
                       const char *field) {
  if (teskar_bytes_zero(address, n))
    return 0;
  if (put_field(to_dst ? r->dst : r->src, address, n, field) != 0)
    return -1;
  memcpy(to_dst ? r->dst_mask : r->src_mask, mask, n);
  return 0;
}

/* Both addresses of one rule, in the sizes of its version. */
static int put_addresses(TeskarRule *r, const TeskarRule *from, int swap) {
  size_t n = from->ip_version == 4 ? 4 : 16;
  const char *src = from->ip_version == 4 ? "src ip" : "src ipv6";
  const char *dst = from->ip_version == 4 ? "dst ip" : "dst ipv6";
  return put_address(r, swap, from->src, from->src_mask, n, src) ||
         put_address(r, !swap, from->dst, from->dst_mask, n, dst);
}

static int put_ports(TeskarRule *r, int to_dst, uint16_t low, uint16_t high, const char *field) {
  if (!low)
    return 0;
  uint16_t *target_low = to_dst ? &r->dst_port_low : &r->src_port_low;
  if (*target_low) {
    TESKAR_RULES_DEBUG("Conflict merging filters on %s\n", field);
    return -1;
  }
  *target_low = low;
  *(to_dst ? &r->dst_port_high : &r->src_port_high) = high;
  return 0;
}

static int merge_into(TeskarRule *r, const TeskarRule *a, const TeskarRule *b, int swap_a, int swap_b) {
  if (a->ip_version && b->ip_version && a->ip_version != b->ip_version)
    return -1;
  r->vlan = a->vlan | b->vlan;
  if (put_tag(&r->vlan_id, a->vlan_id, "VLAN") || put_tag(&r->vlan_id, b->vlan_id, "VLAN"))
    return -1;
  r->mpls = a->mpls | b->mpls;
  if (put_tag(&r->mpls_label, a->mpls_label, "MPLS") || put_tag(&r->mpls_label, b->mpls_label, "MPLS"))
    return -1;
  if (a->l4_protocol && b->l4_protocol) {
    TESKAR_RULES_DEBUG("Conflict merging filters on protocol\n");
    return -1;
  }
  r->l4_protocol = a->l4_protocol ? a->l4_protocol : b->l4_protocol;

  TeskarByteTest **tail = &r->bytes;
  if (teskar_byte_tests_append(&tail, a->bytes) || teskar_byte_tests_append(&tail, b->bytes)) {
    TESKAR_RULES_DEBUG("Memory allocation error\n");
    return -1;
  }

  if (put_field(swap_a ? r->dst_mac : r->src_mac, a->src_mac, 6, "src mac") ||
      put_field(swap_b ? r->dst_mac : r->src_mac, b->src_mac, 6, "src mac") ||
      put_field(swap_a ? r->src_mac : r->dst_mac, a->dst_mac, 6, "dst mac") ||
      put_field(swap_b ? r->src_mac : r->dst_mac, b->dst_mac, 6, "dst mac"))
    return -1;

  r->ip_version = a->ip_version;
  if (a->ip_version && put_addresses(r, a, swap_a))
    return -1;
  if (b->ip_version) {
    if (r->ip_version && r->ip_version != b->ip_version) {
      TESKAR_RULES_DEBUG("Conflict merging filters with different IP version\n");
      return -1;
    }
    r->ip_version = b->ip_version;
    if (put_addresses(r, b, swap_b))
      return -1;
  }

  if (put_ports(r, swap_a, a->src_port_low, a->src_port_high, "src port") ||
      put_ports(r, swap_b, b->src_port_low, b->src_port_high, "src port") ||
      put_ports(r, !swap_a, a->dst_port_low, a->dst_port_high, "dst port") ||
      put_ports(r, !swap_b, b->dst_port_low, b->dst_port_high, "dst port"))
    return -1;

  if (a->gtp && b->gtp && a->gtp != b->gtp) {
    TESKAR_RULES_DEBUG("Conflict merging filters with different GTP version\n");
    return -1;
  }
  r->gtp = a->gtp ? a->gtp : b->gtp;
  return 0;
}

TeskarRule *teskar_rule_merge(const TeskarRule *a, const TeskarRule *b, int swap_a, int swap_b) {
  TeskarRule *r = calloc(1, sizeof(*r));
  if (!r)
    return NULL;
  if (merge_into(r, a, b, swap_a, swap_b) != 0) {
    teskar_rule_list_release(r);
    return NULL;
  }
  return r;
}

/* ---- Lists -------------------------------------------------------------- */

/* A list under construction: its ends and its length. */
typedef struct Chain {
  TeskarRule *head;
  TeskarRule *tail;
  size_t count;
} Chain;

static void chain_add(Chain *c, TeskarRule *rule) {
  if (c->tail)
    c->tail->next = rule;
  else
    c->head = rule;
  c->tail = rule;
  c->count++;
}

/* The right list after the left one, unless together they reach the limit. */
static int chain_join(Chain *left, Chain *right) {
  if (left->count + right->count >= TESKAR_RULES_MAX) {
    TESKAR_RULES_DEBUG("Too many rules (%zu)\n", left->count + right->count);
    return -1;
  }
  if (!right->head)
    return 0;
  if (left->tail)
    left->tail->next = right->head;
  else
    left->head = right->head;
  left->tail = right->tail;
  left->count += right->count;
  *right = (Chain){NULL, NULL, 0};
  return 0;
}

/* Rules a list stands for once either-direction rules are expanded. */
static uint64_t expanded(const TeskarRule *list) {
  uint64_t n = 0;
  for (; list; list = list->next)
    n += list->either_direction ? 2 : 1;
  return n;
}

static int merge_add(Chain *out, const TeskarRule *x, const TeskarRule *y, int swap_x, int swap_y) {
  TeskarRule *r = teskar_rule_merge(x, y, swap_x, swap_y);
  if (!r)
    return -1;
  chain_add(out, r);
  return 0;
}

/* The product of two lists into out; both inputs are left to the caller. */
static int cross_into(Chain *out, const TeskarRule *a, const TeskarRule *b) {
  uint64_t count = expanded(a) * expanded(b);
  if (count >= TESKAR_RULES_MAX) {
    TESKAR_RULES_DEBUG("Too many rules (%llu)\n", (unsigned long long)count);
    return -1;
  }
  for (const TeskarRule *x = a; x; x = x->next) {
    for (const TeskarRule *y = b; y; y = y->next) {
      if (merge_add(out, x, y, 0, 0) || (x->either_direction && merge_add(out, x, y, 1, 0)))
        return -1;
      if (y->either_direction &&
          (merge_add(out, x, y, 0, 1) || (x->either_direction && merge_add(out, x, y, 1, 1))))
        return -1;
    }
  }
  return 0;
}

TeskarRule *teskar_rule_list_cross(TeskarRule *a, TeskarRule *b) {
  if (!a)
    return b;
  if (!b)
    return a;
  Chain out = {NULL, NULL, 0};
  int rc = cross_into(&out, a, b);
  teskar_rule_list_release(a);
  teskar_rule_list_release(b);
  if (rc != 0) {
    teskar_rule_list_release(out.head);
    return NULL;
  }
  return out.head;
}

static int convert(const TeskarNode *node, Chain *out);

/* AND and OR. Negated rules are drop rules over a default pass, so only
 * an AND of negated sides (not A and not B: drop A, drop B) keeps them; an
 * OR with a negated side, or an AND mixing both kinds, has no list. */
static int convert_join(const TeskarNode *node, Chain *out) {
  if (node->negated) {
    TESKAR_RULES_DEBUG("Negated operator cannot be expressed with wildcard filters\n");
    return -1;
  }
  Chain left = {NULL, NULL, 0}, right = {NULL, NULL, 0};
  int rc = -1;
  if (convert(node->left, &left) != 0 || convert(node->right, &right) != 0)
    goto done;
  int left_negated = left.head->negated, right_negated = right.head->negated;
  if (left_negated != right_negated || (node->kind == TESKAR_OR && left_negated)) {
    TESKAR_RULES_DEBUG("Negated and plain tests mixed: not supported with wildcard filters\n");
    goto done;
  }
  if (node->kind == TESKAR_AND && !left_negated) {
    rc = cross_into(out, left.head, right.head);
    goto done;
  }
  rc = chain_join(&left, &right);
  if (rc == 0) {
    *out = left;
    left = (Chain){NULL, NULL, 0};
  }
done:
  teskar_rule_list_release(left.head);
  teskar_rule_list_release(right.head);
  if (rc != 0) {
    teskar_rule_list_release(out->head);
    *out = (Chain){NULL, NULL, 0};
  }
  return rc;
}

/* Converts a node into *out (empty on entry); -1 leaves it empty. */
static int convert(const TeskarNode *node, Chain *out) {
  if (!node)
    return -1;
  switch (node->kind) {
  case TESKAR_EMPTY:
  case TESKAR_PRIMITIVE: {
    TeskarRule *rule = calloc(1, sizeof(*rule));
    if (!rule)
      return -1;
    if (node->kind == TESKAR_PRIMITIVE && teskar_rule_from_node(rule, node) != 0) {
      teskar_rule_list_release(rule);
      return -1;
    }
    chain_add(out, rule);
    return 0;
  }
  case TESKAR_AND:
  case TESKAR_OR:
    return convert_join(node, out);
  default:
    TESKAR_RULES_DEBUG("Unexpected node type\n");
    return -1;
  }
}

TeskarRule *teskar_node_to_rule_list(const TeskarNode *node) {
  Chain out = {NULL, NULL, 0};
  if (convert(node, &out) != 0)
    return NULL;
  return out.head;
}

TeskarRule *teskar_tree_to_rule_list(TeskarTree *tree) {
  if (!tree || !teskar_tree_depth_check(tree, 1))
    return NULL;
  return teskar_node_to_rule_list(tree->root);
}
