/* Teskar rule lists: filter trees flattened into flat rules for adapters
 * that filter in hardware, and the Fiberblaze and NTPL texts of a list.
 * Internal header for the capture library's modules. */
#ifndef TESKAR_RULES_H
#define TESKAR_RULES_H

#include <stddef.h>
#include <stdint.h>

#include "filter/teskar.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One header-byte test of a rule: proto[offset] & mask <op> value, with the
 * protocol codes and operators of the tree's nodes. */
typedef struct TeskarByteTest {
  uint16_t protocol;
  uint16_t offset;
  uint8_t mask;
  uint8_t op;
  uint8_t value;
  struct TeskarByteTest *next;
} TeskarByteTest;

/* A conjunction of field tests; a zero field is not tested. A list is a
 * chain through `next`: a packet passes when any rule matches, or, for a
 * list of negated rules, when none does (drop rules over a default pass). */
typedef struct TeskarRule {
  uint8_t negated;
  uint8_t src_mac[6];
  uint8_t dst_mac[6];
  uint8_t l4_protocol;
  uint8_t ip_version; /* 0, 4 or 6 */
  uint8_t gtp;
  uint8_t vlan; /* a VLAN tag is required */
  uint8_t mpls; /* an MPLS tag is required */
  uint16_t vlan_id;
  uint16_t mpls_label;
  uint8_t src[16]; /* IPv4 in the first 4 bytes, network order */
  uint8_t dst[16];
  uint8_t src_mask[16];
  uint8_t dst_mask[16];
  uint16_t src_port_low; /* ports in network order */
  uint16_t src_port_high;
  uint16_t dst_port_low;
  uint16_t dst_port_high;
  TeskarByteTest *bytes; /* owned */
  /* The rule also matches with its source and destination fields swapped. */
  uint32_t either_direction;
  struct TeskarRule *next;
} TeskarRule;

/* Lists of this many rules or more are refused: no adapter takes them. */
enum { TESKAR_RULES_MAX = 65536 };

/* The tree as a rule list after a depth check at one level; NULL when it
 * cannot be expressed without filtering more or less than the tree. */
TeskarRule *teskar_tree_to_rule_list(TeskarTree *tree);
TeskarRule *teskar_node_to_rule_list(const TeskarNode *node);
/* Fills a zeroed rule from one primitive: 0, or -1 when the rule cannot
 * hold the primitive's test (the rule is then to be released). */
int teskar_rule_from_node(TeskarRule *rule, const TeskarNode *node);
/* The AND of two lists of plain rules; consumes both. */
TeskarRule *teskar_rule_list_cross(TeskarRule *a, TeskarRule *b);
/* A new rule testing what both test, A's (B's) source and destination
 * exchanged when swap_a (swap_b) is set; NULL on a conflict. */
TeskarRule *teskar_rule_merge(const TeskarRule *a, const TeskarRule *b, int swap_a, int swap_b);
void teskar_rule_list_release(TeskarRule *list);
/* The rule with source and destination fields exchanged, into *out (which
 * shares the byte tests of the rule and has no next). */
void teskar_rule_swapped(const TeskarRule *rule, TeskarRule *out);
size_t teskar_rule_list_length(const TeskarRule *list);

/* One line for a rule: its tested fields in order, "any" for none. Returns
 * its length, or -1 when it does not fit in len bytes. */
int teskar_rule_describe(const TeskarRule *rule, char *buf, size_t len);

/* Block variant: a chain of blocks whose AND is the filter, each block a
 * list of alternatives (a negated rule there matches when its tests do not
 * all pass). Everything lives in one allocation; free it with
 * teskar_packed_rules_release. */
typedef struct TeskarRuleBlock {
  TeskarRule *rules;
  struct TeskarRuleBlock *next;
} TeskarRuleBlock;

TeskarRuleBlock *teskar_tree_to_packed_rules(TeskarTree *tree);
TeskarRuleBlock *teskar_node_to_rule_blocks(const TeskarNode *node);
TeskarRuleBlock *teskar_pack_rule_blocks(TeskarRuleBlock *chain);
void teskar_rule_blocks_release(TeskarRuleBlock *chain);
void teskar_packed_rules_release(TeskarRuleBlock *packed);

/* ---- Rule texts -------------------------------------------------------- */

/* The Fiberblaze expression of the list in buffer: the buffer, or NULL
 * (and an empty buffer) when a rule holds what the expression cannot say
 * or the text does not fit. Every rule is checked before any is written. */
char *teskar_rule_list_to_fbcard_text(const TeskarRule *list, char *buffer, size_t size);
/* Appends the expression of one rule; NULL, with the buffer as it was,
 * when refused. */
char *teskar_rule_to_fbcard_text(char *buffer, size_t size, const TeskarRule *rule);
/* 0 when every rule of the list can be written as a Fiberblaze expression. */
int teskar_rule_list_fbcard_check(const TeskarRule *list);

typedef void (*TeskarNtplCallback)(void *context, const char *command);

/* Runs the eight macro definitions the assignments use; nothing without a
 * callback. */
void teskar_ntpl_emit_macros(void *unused, void *context, TeskarNtplCallback callback);
/* Builds the Assign command of one rule in buffer and runs it through the
 * callback (twice, the second time swapped, for an either-direction rule).
 * -1, with no callback run, when the rule, the stream id or the port cannot
 * be said in NTPL or a command does not fit; else 0. */
int teskar_rule_list_to_ntpl(uint32_t stream_id, uint32_t port, void *context, char *buffer, size_t size,
                             const TeskarRule *rule, TeskarNtplCallback callback);
/* 0 when every rule of the list can be assigned to the stream and port with
 * commands of at most size bytes; run before any command is. */
int teskar_rule_list_ntpl_check(uint32_t stream_id, uint32_t port, const TeskarRule *list, size_t size);
/* The whole list: the check, then the macros and every rule's commands. */
int teskar_rule_list_to_ntpl_all(uint32_t stream_id, uint32_t port, void *context, const TeskarRule *list,
                                 TeskarNtplCallback callback);

/* Appends term, after " and " (" AND " when upper) unless index <= 0; -1,
 * with the text unchanged, when it does not fit in size. */
int teskar_append_term(char *text, size_t size, int index, int upper, const char *term);
/* value (most significant byte first) as dotted decimal at the end of the
 * buffer; its start, or NULL when it does not fit. */
char *teskar_format_ipv4(uint32_t value, char *buffer, size_t size);
/* 16 bytes as "%02X" pairs joined by ":"; the buffer, or NULL when it does
 * not fit (48 bytes do). */
char *teskar_format_ipv6_hex(const uint8_t address[16], char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
