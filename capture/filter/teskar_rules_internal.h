/* What the rule-list sources share and the modules need not see. */
#ifndef TESKAR_RULES_INTERNAL_H
#define TESKAR_RULES_INTERNAL_H

#include <stdio.h>

#include "filter/teskar_rules.h"

/* Debug lines name the rule code `rules` and the line they come from. */
#define TESKAR_RULES_DEBUG(format, ...) printf("[debug][%s:%d] " format, "rules", __LINE__, ##__VA_ARGS__)

/* 1 when all n bytes are 0 (a field not tested), or all 0xff (a full mask). */
int teskar_bytes_zero(const uint8_t *bytes, size_t n);
int teskar_bytes_full(const uint8_t *bytes, size_t n);

/* Leading one bits of an n-byte mask, -1 when its ones are not contiguous. */
int teskar_mask_prefix(const uint8_t *mask, size_t n);

/* Copies a chain of byte tests onto the end of *tail; -1 when out of memory. */
int teskar_byte_tests_append(TeskarByteTest ***tail, const TeskarByteTest *from);
void teskar_byte_tests_release(TeskarByteTest *tests);

/* A text being written into a caller's buffer: an append that does not
 * fit marks it cut and leaves what was there; a cut text is refused. */
typedef struct TeskarText {
  char *buf;
  size_t size;
  size_t len;
  int cut;
} TeskarText;

/* Starts at the buffer's current end (-1 leaves it cut when there is none). */
void teskar_text_open(TeskarText *t, char *buf, size_t size);
void teskar_text_add(TeskarText *t, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* The checks both rule texts share: what neither Fiberblaze nor NTPL can
 * say (NOT, MACs, MPLS, GTP, header bytes, an IP version without an address
 * that shows it, ports without TCP or UDP, address bits outside the mask). */
int teskar_rule_text_common_check(const TeskarRule *rule);
/* Address length of a rule's version, 0 without one. */
size_t teskar_rule_address_size(const TeskarRule *rule);

#endif
