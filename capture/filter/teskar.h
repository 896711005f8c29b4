/* Teskar filter language: trees, nodes and the parse entry point.
 * Internal header for the capture library's modules. */
#ifndef TESKAR_H
#define TESKAR_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Node kinds. */
enum {
  TESKAR_EMPTY = 0, /* matches everything */
  TESKAR_PRIMITIVE = 1,
  TESKAR_AND = 2,
  TESKAR_OR = 3,
};

/* Header qualifier. */
enum { TESKAR_HEADER_NONE = 0, TESKAR_HEADER_OUTER = 1, TESKAR_HEADER_INNER = 2 };

/* Protocol qualifier. */
enum {
  TESKAR_PROTO_NONE = 0,
  TESKAR_PROTO_LINK = 1,
  TESKAR_PROTO_IP = 2,
  TESKAR_PROTO_SCTP = 3,
  TESKAR_PROTO_TCP = 4,
  TESKAR_PROTO_UDP = 5,
  TESKAR_PROTO_IP6 = 6,
  TESKAR_PROTO_GTP = 7,
  TESKAR_PROTO_ICMP = 8,
};

/* Direction qualifier. */
enum {
  TESKAR_DIR_NONE = 0,
  TESKAR_DIR_SRC = 1,
  TESKAR_DIR_DST = 2,
  TESKAR_DIR_SRC_OR_DST = 3,
  TESKAR_DIR_SRC_AND_DST = 4,
};

/* Operation of a primitive (address kind of the qualifier set). */
enum {
  TESKAR_OP_NONE = 0,
  TESKAR_OP_HOST = 1,
  TESKAR_OP_NET = 2,
  TESKAR_OP_PORT = 3,
  TESKAR_OP_PROTO = 5,
  TESKAR_OP_PORTRANGE = 7,
  TESKAR_OP_VLAN = 8,
  TESKAR_OP_MPLS = 9,
  TESKAR_OP_L7PROTO = 10,
  TESKAR_OP_HEADER_BYTES = 11,
  TESKAR_OP_CUSTOM = 12,
  TESKAR_OP_LOCAL = 13,
  TESKAR_OP_REMOTE = 14,
  TESKAR_OP_DEVICE = 15,
  TESKAR_OP_INTERFACE = 16,
};

/* Comparison operators of header-byte tests. */
enum {
  TESKAR_CMP_EQ = 0,
  TESKAR_CMP_NE = 1,
  TESKAR_CMP_LT = 2,
  TESKAR_CMP_GT = 3,
  TESKAR_CMP_LE = 4,
  TESKAR_CMP_GE = 5,
};

/* The qualifier set a value carries while parsing. */
typedef struct TeskarQualifiers {
  uint8_t header;
  uint8_t protocol;
  uint8_t direction;
  uint8_t address;
} TeskarQualifiers;

typedef struct TeskarNode {
  int32_t kind;
  int32_t level;
  uint8_t header;
  uint8_t protocol;
  uint8_t direction;
  uint8_t operation;
  uint8_t negated; /* NOT, toggled by each "not" applied */
  uint16_t device_id;
  uint16_t interface_id;
  uint8_t vlan_id_given;
  uint8_t mpls_label_given;
  uint16_t vlan_id;
  uint16_t mpls_label;
  uint8_t mac[6];
  uint8_t ipv6[16];
  uint8_t ipv6_mask[16];
  uint32_t ipv4;      /* network order */
  uint32_t ipv4_mask; /* network order */
  uint16_t port_low;  /* network order */
  uint16_t port_high; /* network order */
  uint16_t protocol_number; /* host order: Ethernet type or IP protocol */
  uint16_t l7_protocol;
  struct {
    uint16_t protocol;
    uint16_t offset;
    uint8_t mask;
    uint8_t op;
    uint8_t value;
  } bytes;
  char *custom_name;
  char *custom_value;
  struct TeskarNode *left;
  struct TeskarNode *right;
} TeskarNode;

typedef int (*TeskarCustomFieldMatcher)(const char *name, const char *value, void *arg);
typedef int (*TeskarLocalRemoteMatcher)(const uint8_t *address, int ip_version, void *arg);
/* Maps an L7 protocol name to its id, negative when unknown. */
typedef int (*TeskarL7Resolver)(const char *name);

struct TeskarProgram;

typedef struct TeskarTree {
  TeskarNode *root;
  uint32_t index_class;
  uint32_t all_negated;
  TeskarCustomFieldMatcher custom_field_matcher;
  TeskarLocalRemoteMatcher local_remote_matcher;
  /* The nodes as a flat list of tests, made by the parse and the copy and
   * used by teskar_tree_match; NULL: the nodes are walked. Owned. */
  struct TeskarProgram *program;
} TeskarTree;

/* Parses `text`; NULL when any error was counted. */
TeskarTree *teskar_tree_from_text(const char *text, TeskarL7Resolver resolver);

/* Options of a parse beyond the plain entry point: where the counted error
 * texts go, and a test hook that fails one allocation of the parse. */
typedef struct TeskarParseOptions {
  void (*report)(const char *error_text, void *arg);
  void *report_arg;
  long fail_allocation;  /* index of the allocation to fail; -1 for none */
  long allocations;      /* out: allocations the parse asked for */
} TeskarParseOptions;

TeskarTree *teskar_tree_from_text_with(const char *text, TeskarL7Resolver resolver,
                                       TeskarParseOptions *options);

void teskar_tree_release(TeskarTree *tree);
void teskar_node_release(TeskarNode *node);
TeskarNode *teskar_node_new(void);
TeskarNode *teskar_node_copy(const TeskarNode *node);
TeskarTree *teskar_tree_copy(const TeskarTree *tree);

/* 1 when the tree flattens into a rule list of at most max_levels levels. */
int teskar_tree_depth_check(TeskarTree *tree, int max_levels);

/* Reads one to four dot-separated decimal parts, the first most significant.
 * Returns 0, or -1 when a part does not fit in 8 bits (it is then wrapped).
 * *bits is 8 per part read. */
int teskar_parse_dotted_net(const char *text, uint32_t *value, int *bits);
int teskar_ipv6_is_zero(const uint8_t address[16]);

/* ---- Software matching ------------------------------------------------ */

/* The L3/L4 fields of one header level (outer, or tunnelled inner). */
typedef struct TeskarHeaderPart {
  uint16_t eth_type;   /* host order: 0x0800 IPv4, 0x86DD IPv6 */
  uint8_t ip_version;  /* 4 or 6 */
  uint8_t l4_protocol; /* IP protocol number */
  uint8_t src[16];     /* IPv4 in the first 4 bytes, network order */
  uint8_t dst[16];
  uint16_t src_port; /* network order */
  uint16_t dst_port; /* network order */
} TeskarHeaderPart;

/* The header fields of one packet that a tree is matched against; fields
 * the caller does not know are zero. */
typedef struct TeskarPacketHeader {
  uint16_t input_device;
  uint16_t output_device;
  uint8_t dst_mac[6];
  uint8_t src_mac[6];
  uint16_t outer_vlan_id;
  uint16_t inner_vlan_id;
  uint16_t l7_master_protocol;
  uint16_t l7_app_protocol;
  TeskarHeaderPart outer;
  TeskarHeaderPart inner;
} TeskarPacketHeader;

/* Process-wide match switches. Each setter ignores its tree: the switch
 * applies to every tree in the process. Set them before matching starts. */
void teskar_set_mac_matching(TeskarTree *tree, uint8_t enabled);
void teskar_set_l4_protocol_matching(TeskarTree *tree, uint8_t enabled);
void teskar_set_l7_matching(TeskarTree *tree, uint8_t enabled);
void teskar_set_inner_matching(TeskarTree *tree, uint8_t enabled);
void teskar_set_ipv6_last_word_only(TeskarTree *tree, uint8_t enabled);

void teskar_set_custom_field_matcher(TeskarTree *tree, TeskarCustomFieldMatcher matcher);
void teskar_set_local_remote_matcher(TeskarTree *tree, TeskarLocalRemoteMatcher matcher);

/* Remakes the tree's program from its nodes as they are now: a caller that
 * edits the nodes of a tree calls it before matching again. Returns 0, or -1
 * when memory runs out (the tree is then left without a program, and its
 * nodes are walked). */
int teskar_tree_refresh(TeskarTree *tree);
void teskar_program_release(struct TeskarProgram *program);
/* Bytes the tree's program takes; 0 without one. */
size_t teskar_tree_program_bytes(const TeskarTree *tree);

/* 1 when the header matches the tree, else 0. The callbacks get argument 0,
 * or `arg`. Nothing is allocated or copied. */
int teskar_tree_match(const TeskarTree *tree, const TeskarPacketHeader *header);
int teskar_tree_match_with_arg(const TeskarTree *tree, const TeskarPacketHeader *header, void *arg);
int teskar_node_match(const TeskarTree *tree, const TeskarNode *node, const TeskarPacketHeader *header,
                      void *arg);

/* The switches as bits, for callers whose records differ in what they
 * carry: a bit set means the fields are matched (or, for the last word,
 * that only the last IPv6 word is compared). */
enum {
  TESKAR_MATCH_MAC = 1u << 0,
  TESKAR_MATCH_L4_PROTOCOL = 1u << 1,
  TESKAR_MATCH_L7 = 1u << 2,
  TESKAR_MATCH_INNER = 1u << 3,
  TESKAR_MATCH_IPV6_LAST_WORD = 1u << 4,
  TESKAR_MATCH_DEFAULT = TESKAR_MATCH_MAC | TESKAR_MATCH_L4_PROTOCOL | TESKAR_MATCH_L7 | TESKAR_MATCH_INNER,
};

/* The switches in force in the process. */
unsigned teskar_match_switches(void);
/* teskar_tree_match_with_arg with these switches instead of the process's. */
int teskar_tree_match_switched(const TeskarTree *tree, const TeskarPacketHeader *header, void *arg,
                               unsigned switches);

/* One line describing a node: every field, or (all == 0) the kind and the
 * fields that are not zero. Returns the length snprintf would write. */
int teskar_node_describe(const TeskarNode *node, int all, char *buf, size_t len);
/* The tree in pre-order, a node per line, indented by depth. */
void teskar_tree_print(const TeskarTree *tree, int all, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
