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

typedef struct TeskarTree {
  TeskarNode *root;
  uint32_t index_class;
  uint32_t all_negated;
  TeskarCustomFieldMatcher custom_field_matcher;
  TeskarLocalRemoteMatcher local_remote_matcher;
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

/* One line describing a node: every field, or (all == 0) the kind and the
 * fields that are not zero. Returns the length snprintf would write. */
int teskar_node_describe(const TeskarNode *node, int all, char *buf, size_t len);
/* The tree in pre-order, a node per line, indented by depth. */
void teskar_tree_print(const TeskarTree *tree, int all, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
