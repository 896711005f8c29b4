/* State of one parse, shared by the driver, the scanner, the grammar and the
 * node constructors. */
#ifndef TESKAR_PARSE_INTERNAL_H
#define TESKAR_PARSE_INTERNAL_H

#include <setjmp.h>
#include <stdarg.h>

#include "filter/teskar.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Deepest tree a parse may build; deeper ones are refused so that no
 * recursive walk of a tree can run out of stack. */
#define TESKAR_MAX_TREE_DEPTH 10000u

/* Blocks the scanner holds; few are ever live (its state, its buffer record
 * and its buffer stack). */
#define TESKAR_SCAN_BLOCKS 8

/* A token text kept for the length of one parse. */
typedef struct TeskarText {
  struct TeskarText *next;
  char text[];
} TeskarText;

/* A node under construction with what the grammar carries beside it. */
typedef struct TeskarExpr {
  TeskarNode *node;
  TeskarQualifiers q;
  uint32_t depth;
} TeskarExpr;

typedef struct TeskarParse {
  TeskarL7Resolver resolver;
  TeskarNode *root;      /* pending result */
  int root_set;
  unsigned errors;
  TeskarQualifiers quals; /* qualifier set in force for the next id */
  TeskarParseOptions *options;
  long allocations;
  /* scanner */
  void *scanner;
  int scanner_dead; /* a fatal scanner error: nothing may touch it again */
  jmp_buf scanner_fatal;
  void *scan_blocks[TESKAR_SCAN_BLOCKS];
  TeskarText *texts;
} TeskarParse;

extern const TeskarQualifiers teskar_undefined_qualifiers;

/* The parse's allocator: every allocation of a parse passes here, so that a
 * test can fail any one of them. p may be NULL outside a parse. */
void *teskar_mem_alloc(TeskarParse *p, size_t size);
void *teskar_mem_zalloc(TeskarParse *p, size_t size);
void *teskar_mem_realloc(TeskarParse *p, void *ptr, size_t size);
void teskar_mem_free(TeskarParse *p, void *ptr);
char *teskar_mem_strdup(TeskarParse *p, const char *text);

/* Counts one error of the parse; the text is formatted printf style. */
void teskar_syntax_error(TeskarParse *p, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Counts an allocation failure. */
void teskar_memory_error(TeskarParse *p);

/* Keeps a copy of a token text until the parse ends; NULL on failure. */
const char *teskar_save_text(TeskarParse *p, const char *text, size_t len);

void teskar_parse_set_root(TeskarParse *p, TeskarNode *root);

/* Makes the tree's program from its nodes, in place of the one it had;
 * allocates through the parse's allocator (p may be NULL). 0, or -1 when
 * memory runs out (the tree then has no program). */
int teskar_program_build(TeskarTree *tree, TeskarParse *p);

/* Scanner (teskar_scan.l). `copy` ends in two NUL bytes, `size` counts them. */
int teskar_scanner_open(TeskarParse *p, char *copy, size_t size);
int teskar_scanner_next(TeskarParse *p, void *lval);
void teskar_scanner_close(TeskarParse *p);

/* Parser (generated from teskar_grammar.y). */
int teskar_parse(TeskarParse *p);

/* Node constructors. They return NULL only when the node cannot be
 * allocated, and have then counted an error. A failed check is counted and
 * the node still returned. */
TeskarNode *teskar_node_alloc(TeskarParse *p);
TeskarNode *teskar_node_new_join(TeskarParse *p, int kind, TeskarNode *left, TeskarNode *right);
TeskarNode *teskar_node_new_portrange(TeskarParse *p, TeskarQualifiers q, const char *range);
TeskarNode *teskar_node_new_mac(TeskarParse *p, TeskarQualifiers q, const uint8_t mac[6]);
TeskarNode *teskar_node_new_ipv4_net(TeskarParse *p, TeskarQualifiers q, uint32_t address, uint32_t mask);
TeskarNode *teskar_node_new_ipv4_dotted(TeskarParse *p, TeskarQualifiers q, const char *text);
TeskarNode *teskar_node_new_ipv4_length(TeskarParse *p, TeskarQualifiers q, const char *text, uint32_t length);
TeskarNode *teskar_node_new_ipv4_mask(TeskarParse *p, TeskarQualifiers q, const char *text, const char *mask);
TeskarNode *teskar_node_new_ipv6(TeskarParse *p, TeskarQualifiers q, const char *text, uint32_t length);
TeskarNode *teskar_node_new_number(TeskarParse *p, TeskarQualifiers q, uint32_t number);
TeskarNode *teskar_node_new_proto(TeskarParse *p, int protocol);
TeskarNode *teskar_node_new_header_bytes(TeskarParse *p, int protocol, uint32_t offset, uint32_t mask,
                                         int op, uint32_t value);
TeskarNode *teskar_node_new_vlan(TeskarParse *p, int given, uint32_t id);
TeskarNode *teskar_node_new_mpls(TeskarParse *p, int given, uint32_t label);
TeskarNode *teskar_node_new_gtp(TeskarParse *p);
TeskarNode *teskar_node_new_local_remote(TeskarParse *p, TeskarQualifiers q, int operation);
TeskarNode *teskar_node_new_l7_number(TeskarParse *p, uint32_t id);
TeskarNode *teskar_node_new_l7_name(TeskarParse *p, const char *name);
TeskarNode *teskar_node_new_device(TeskarParse *p, int operation, uint32_t id);
TeskarNode *teskar_node_new_device_name(TeskarParse *p, int operation, const char *name);
TeskarNode *teskar_node_new_custom(TeskarParse *p, const char *name, const char *value);
TeskarNode *teskar_node_new_custom_number(TeskarParse *p, const char *name, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
