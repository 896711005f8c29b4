/* Software matching of filter trees against packet header records.
 *
 * The match reads only the tree, the header and the switches; it allocates
 * nothing, copies nothing and stops at the first child of an AND or OR
 * that decides it. A parsed tree carries a program, its nodes as a flat
 * list of tests with jumps, that is run instead of walking the nodes. */
#include <arpa/inet.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "filter/teskar_parse_internal.h"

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

/* ---- The program ------------------------------------------------------ */

/* Ends of a program: the jump to one of them is the result. */
enum { kAccept = -1, kReject = -2 };

/* What a step tests. Every test but kStepNode reads one header part and has
 * no side effect, so a run of them under one OR is one step over a list of
 * values. */
enum {
  kStepNode,    /* one primitive, through match_primitive */
  kStepIpv4,    /* IPv4 host or net: any (address, mask) */
  kStepPort,    /* port or portrange: the transport protocol, then any range */
  kStepL4,      /* IP protocol: any number */
  kStepEthType, /* Ethernet type: any number */
};

typedef union TeskarValue {
  struct {
    uint32_t address, mask; /* network order */
  } ipv4;
  struct {
    uint16_t low, high; /* host order */
  } ports;
  uint16_t number;
} TeskarValue;

typedef struct TeskarStep {
  uint8_t test;
  uint8_t direction;
  uint8_t pass_off; /* TESKAR_MATCH_* bits: with any of them off the test passes */
  uint8_t l4;       /* port steps: the transport protocol needed, 0 for any */
  uint16_t part;    /* offset of the header part read */
  uint16_t count;   /* values from `first` on */
  int32_t on_true, on_false; /* the next step, or kAccept / kReject */
  uint32_t first;
  const TeskarNode *node; /* kStepNode */
} TeskarStep;

struct TeskarProgram {
  int32_t entry;
  uint32_t steps;
  size_t bytes; /* the whole allocation */
  TeskarStep *step;
  TeskarValue *value;
};

static const TeskarHeaderPart *part_at(const TeskarPacketHeader *h, uint16_t offset) {
  return (const TeskarHeaderPart *)((const char *)h + offset);
}

static inline int ipv4_hit(uint32_t address, const TeskarValue *v) {
  return (address & v->ipv4.mask) == v->ipv4.address;
}

static inline int port_hit(uint32_t port, const TeskarValue *v) {
  return (v->ports.low <= port) & (port <= v->ports.high);
}

/* Any value that the source or destination field hits, by direction. The
 * loops run without a branch per value. */
static inline __attribute__((always_inline)) int any_by_direction(uint8_t direction, uint32_t src, uint32_t dst,
                                                                  const TeskarValue *v, unsigned n,
                                                                  int (*hit)(uint32_t, const TeskarValue *)) {
  int any = 0;
  switch (direction) {
  case TESKAR_DIR_SRC:
    for (unsigned i = 0; i < n; i++)
      any |= hit(src, &v[i]);
    return any;
  case TESKAR_DIR_DST:
    for (unsigned i = 0; i < n; i++)
      any |= hit(dst, &v[i]);
    return any;
  case TESKAR_DIR_NONE:
  case TESKAR_DIR_SRC_OR_DST:
    for (unsigned i = 0; i < n; i++)
      any |= hit(src, &v[i]) | hit(dst, &v[i]);
    return any;
  case TESKAR_DIR_SRC_AND_DST:
    for (unsigned i = 0; i < n; i++)
      any |= hit(src, &v[i]) & hit(dst, &v[i]);
    return any;
  default:
    return 0;
  }
}

static int any_number(uint16_t number, const TeskarValue *v, unsigned n) {
  int any = 0;
  for (unsigned i = 0; i < n; i++)
    any |= v[i].number == number;
  return any;
}

static int run_step(const TeskarTree *tree, const TeskarStep *s, const TeskarValue *v, const TeskarPacketHeader *h,
                    void *arg, unsigned switches) {
  const TeskarHeaderPart *part = part_at(h, s->part);
  switch (s->test) {
  case kStepIpv4:
    if (part->eth_type != kEthTypeIpv4)
      return 0;
    return any_by_direction(s->direction, word_at(part->src), word_at(part->dst), v, s->count, ipv4_hit);
  case kStepPort:
    if (s->l4 && (switches & TESKAR_MATCH_L4_PROTOCOL) && part->l4_protocol != s->l4)
      return 0;
    return any_by_direction(s->direction, ntohs(part->src_port), ntohs(part->dst_port), v, s->count, port_hit);
  case kStepL4:
    return any_number(part->l4_protocol, v, s->count);
  case kStepEthType:
    return any_number(part->eth_type, v, s->count);
  default:
    return match_primitive(tree, s->node, h, arg, switches);
  }
}

static int run_program(const TeskarTree *tree, const struct TeskarProgram *program, const TeskarPacketHeader *h,
                       void *arg, unsigned switches) {
  int32_t at = program->entry;
  while (at >= 0) {
    const TeskarStep *s = &program->step[at];
    int hit = (s->pass_off & ~switches) || run_step(tree, s, program->value + s->first, h, arg, switches);
    at = hit ? s->on_true : s->on_false;
  }
  return at == kAccept;
}

/* The step of one primitive, before its NOT, with its one value. */
static void lower(const TeskarNode *node, TeskarStep *s, TeskarValue *v) {
  memset(s, 0, sizeof(*s));
  memset(v, 0, sizeof(*v));
  s->test = kStepNode;
  s->node = node;
  s->count = 1;
  if (node->direction > TESKAR_DIR_SRC_AND_DST)
    return;
  uint8_t test = kStepNode, l4 = 0, pass_off = 0;
  switch (node->operation) {
  case TESKAR_OP_NONE:
  case TESKAR_OP_HOST:
  case TESKAR_OP_NET:
    if (node->protocol == TESKAR_PROTO_NONE || node->protocol == TESKAR_PROTO_IP) {
      test = kStepIpv4;
      v->ipv4.address = node->ipv4;
      v->ipv4.mask = node->ipv4_mask;
    }
    break;
  case TESKAR_OP_PORT:
  case TESKAR_OP_PORTRANGE:
    switch (node->protocol) {
    case TESKAR_PROTO_NONE:
      break;
    case TESKAR_PROTO_TCP:
      l4 = kProtoTcp;
      break;
    case TESKAR_PROTO_UDP:
      l4 = kProtoUdp;
      break;
    case TESKAR_PROTO_SCTP:
      l4 = kProtoSctp;
      break;
    default:
      return;
    }
    test = kStepPort;
    v->ports.low = ntohs(node->port_low);
    v->ports.high = ntohs(node->port_high);
    break;
  case TESKAR_OP_PROTO:
    if (node->protocol == TESKAR_PROTO_LINK) {
      test = kStepEthType;
    } else if (node->protocol == TESKAR_PROTO_NONE || node->protocol == TESKAR_PROTO_IP ||
               node->protocol == TESKAR_PROTO_IP6) {
      test = kStepL4;
      pass_off = TESKAR_MATCH_L4_PROTOCOL;
    }
    v->number = node->protocol_number;
    break;
  default:
    break;
  }
  if (test == kStepNode)
    return;
  int inner = node->header == TESKAR_HEADER_INNER;
  s->test = test;
  s->direction = node->direction;
  s->l4 = l4;
  s->pass_off = pass_off | (inner ? TESKAR_MATCH_INNER : 0);
  s->part = inner ? offsetof(TeskarPacketHeader, inner) : offsetof(TeskarPacketHeader, outer);
}

static uint32_t count_primitives(const TeskarNode *node) {
  uint32_t n = 0;
  for (; node && (node->kind == TESKAR_AND || node->kind == TESKAR_OR); node = node->left)
    n += count_primitives(node->right);
  return n + (node && node->kind == TESKAR_PRIMITIVE);
}

/* Writes the steps of `node` below `*next`, the last first, so that every
 * jump goes forward; control reaches `on_true` when the node matches, else
 * `on_false`. Returns the node's first step (or the end it goes to at once).
 * The same outcomes as match_node: a missing or empty node matches, a node
 * of unknown kind fails, NOTs swap the two ends. Left children are followed
 * in the loop, so a long left-deep chain takes no stack. */
static int32_t emit(TeskarStep *step, TeskarValue *value, int32_t *next, const TeskarNode *node, int32_t on_true,
                    int32_t on_false) {
  for (;;) {
    if (!node || node->kind == TESKAR_EMPTY)
      return on_true;
    if (node->kind != TESKAR_PRIMITIVE && node->kind != TESKAR_AND && node->kind != TESKAR_OR)
      return on_false;
    if (node->negated) {
      int32_t swap = on_true;
      on_true = on_false;
      on_false = swap;
    }
    if (node->kind == TESKAR_PRIMITIVE) {
      int32_t at = --*next;
      lower(node, &step[at], &value[at]);
      step[at].first = (uint32_t)at;
      step[at].on_true = on_true;
      step[at].on_false = on_false;
      return at;
    }
    int32_t right = emit(step, value, next, node->right, on_true, on_false);
    if (node->kind == TESKAR_AND)
      on_true = right;
    else
      on_false = right;
    node = node->left;
  }
}

static int same_test(const TeskarStep *a, const TeskarStep *b) {
  return a->test == b->test && a->test != kStepNode && a->direction == b->direction &&
         a->pass_off == b->pass_off && a->l4 == b->l4 && a->part == b->part;
}

/* Folds each run of steps where one goes on to the next on failure, the next
 * is reached from nowhere else, both test the same field the same way and
 * go to the same step on success: that is one step over all their values.
 * Steps [lo, n) move down to [0, steps); `scratch` holds n entries. */
static uint32_t fold(struct TeskarProgram *program, int32_t lo, int32_t n, int32_t *scratch) {
  TeskarStep *step = program->step;
  TeskarValue *value = program->value;
  int32_t *refs = scratch; /* jumps into each step; then, where read, its new index */
  memset(refs, 0, sizeof(*refs) * (size_t)n);
  if (program->entry >= 0)
    refs[program->entry]++;
  for (int32_t i = lo; i < n; i++) {
    if (step[i].on_true >= 0)
      refs[step[i].on_true]++;
    if (step[i].on_false >= 0)
      refs[step[i].on_false]++;
  }
  int32_t out = 0;
  uint32_t values = 0;
  for (int32_t i = lo; i < n;) {
    TeskarStep group = step[i];
    refs[i] = out;
    group.first = values;
    value[values++] = value[i];
    int32_t j = i + 1;
    for (; j < n && group.on_false == j && refs[j] == 1 && same_test(&group, &step[j]) &&
           step[j].on_true == group.on_true && group.count < UINT16_MAX;
         j++) {
      value[values++] = value[j];
      group.count++;
      group.on_false = step[j].on_false;
    }
    step[out++] = group;
    i = j;
  }
  /* Jumps only reach the first step of a group. */
  for (int32_t i = 0; i < out; i++) {
    if (step[i].on_true >= 0)
      step[i].on_true = refs[step[i].on_true];
    if (step[i].on_false >= 0)
      step[i].on_false = refs[step[i].on_false];
  }
  if (program->entry >= 0)
    program->entry = refs[program->entry];
  return (uint32_t)out;
}

void teskar_program_release(struct TeskarProgram *program) {
  free(program);
}

int teskar_program_build(TeskarTree *tree, TeskarParse *p) {
  teskar_program_release(tree->program);
  tree->program = NULL;
  uint32_t n = count_primitives(tree->root);
  /* The record, the steps, the values and the scratch of the fold. */
  size_t size = sizeof(struct TeskarProgram) + n * (sizeof(TeskarStep) + sizeof(TeskarValue) + sizeof(int32_t));
  struct TeskarProgram *program = teskar_mem_alloc(p, size);
  if (!program)
    return -1;
  program->bytes = size;
  program->step = (TeskarStep *)(program + 1);
  program->value = (TeskarValue *)(program->step + n);
  int32_t next = (int32_t)n;
  program->entry = emit(program->step, program->value, &next, tree->root, kAccept, kReject);
  program->steps = fold(program, next, (int32_t)n, (int32_t *)(program->value + n));
  tree->program = program;
  return 0;
}

size_t teskar_tree_program_bytes(const TeskarTree *tree) {
  return tree && tree->program ? tree->program->bytes : 0;
}

int teskar_tree_refresh(TeskarTree *tree) {
  if (!tree)
    return -1;
  return teskar_program_build(tree, NULL);
}

static inline int match_tree(const TeskarTree *tree, const TeskarPacketHeader *header, void *arg,
                             unsigned switches) {
  if (!tree || !header)
    return 0;
  if (tree->program)
    return run_program(tree, tree->program, header, arg, switches);
  return match_node(tree, tree->root, header, arg, switches);
}

int teskar_tree_match_switched(const TeskarTree *tree, const TeskarPacketHeader *header, void *arg,
                               unsigned switches) {
  return match_tree(tree, header, arg, switches);
}

int teskar_tree_match_with_arg(const TeskarTree *tree, const TeskarPacketHeader *header, void *arg) {
  return match_tree(tree, header, arg, teskar_match_switches());
}

int teskar_tree_match(const TeskarTree *tree, const TeskarPacketHeader *header) {
  return match_tree(tree, header, NULL, teskar_match_switches());
}

int teskar_node_match(const TeskarTree *tree, const TeskarNode *node, const TeskarPacketHeader *header,
                      void *arg) {
  if (!tree || !header)
    return 0;
  return match_node(tree, node, header, arg, teskar_match_switches());
}
