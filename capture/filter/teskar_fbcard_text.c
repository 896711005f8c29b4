/* Rule lists as Fiberblaze filter expressions. A rule holding a test the
 * expression cannot say, or a text that does not fit, is refused whole:
 * the card never gets a filter that passes more or less than the list. */
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "filter/teskar_rules_internal.h"

static uint32_t word(const uint8_t *bytes) {
  uint32_t w;
  memcpy(&w, bytes, 4);
  return ntohl(w);
}

static int address_sayable(const TeskarRule *r, const uint8_t *address, const uint8_t *mask) {
  if (r->ip_version == 4)
    return word(address) == 0 || teskar_mask_prefix(mask, 4) >= 0;
  /* add_address writes an IPv6 address without a prefix length, so a mask such as /64 would be
     lost and the test would become one for a single host. */
  return teskar_bytes_zero(address, 16) || teskar_bytes_full(mask, 16); /* no IPv6 nets */
}

/* Counts the terms add_rule will write, so both must skip the same fields: a zero VLAN id,
   protocol, address or low port is no test. A port range counts once, though it may hold two
   comparisons. */
static int terms(const TeskarRule *r) {
  size_t n = teskar_rule_address_size(r);
  return (r->vlan_id != 0) + (r->l4_protocol != 0) + (n && !teskar_bytes_zero(r->src, n)) +
         (n && !teskar_bytes_zero(r->dst, n)) +
         (r->src_port_low != 0) + (r->dst_port_low != 0);
}

static int check_rule(const TeskarRule *r) {
  if (teskar_rule_text_common_check(r) != 0)
    return -1;
  /* add_rule leaves out a zero id, so the text would drop the tag test and pass untagged packets
     as well. */
  if (r->vlan && !r->vlan_id) /* any tag: not sayable */
    return -1;
  if (r->ip_version && (!address_sayable(r, r->src, r->src_mask) || !address_sayable(r, r->dst, r->dst_mask)))
    return -1;
  return 0;
}

int teskar_rule_list_fbcard_check(const TeskarRule *list) {
  for (const TeskarRule *r = list; r; r = r->next) {
    if (check_rule(r) != 0)
      return -1;
    /* A rule without terms passes everything: only alone is its empty
     * text the same filter. */
    if (terms(r) == 0 && (r != list || r->next))
      return -1;
  }
  return 0;
}

/* The attribute has the compiler check the arguments against the printf format. GCC does not
   accept it in this place on a definition, hence the separate declaration. */
static void add_term(TeskarText *t, int *index, const char *format, ...) __attribute__((format(printf, 3, 4)));

static void add_term(TeskarText *t, int *index, const char *format, ...) {
  char term[128];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(term, sizeof(term), format, ap);
  va_end(ap);
  /* vsnprintf returns the length it needed, so 128 or more means a shortened term. Nothing of it
     is added, and cut makes the writer refuse the whole text. */
  if (n < 0 || (size_t)n >= sizeof(term)) {
    t->cut = 1;
    return;
  }
  teskar_text_add(t, "%s%s", (*index)++ > 0 ? " and " : "", term);
}

static void add_address(TeskarText *t, int *index, const TeskarRule *r, const char *side, const uint8_t *address,
                        const uint8_t *mask) {
  char text[48];
  if (r->ip_version == 4) {
    if (word(address) == 0)
      return;
    const char *dotted = teskar_format_ipv4(word(address) & word(mask), text, sizeof(text));
    add_term(t, index, "(ip.%s = %s/%d)", side, dotted, teskar_mask_prefix(mask, 4));
  } else if (!teskar_bytes_zero(address, 16)) {
    add_term(t, index, "(ip6.%s = %s)", side, teskar_format_ipv6_hex(address, text, sizeof(text)));
  }
}

/* Ranges include their bounds; only ">" and "<" compare, so the bounds
 * are written one step outside. */
static void add_ports(TeskarText *t, int *index, const char *word, const char *side, uint16_t low_n,
                      uint16_t high_n) {
  unsigned low = ntohs(low_n), high = ntohs(high_n);
  if (!low)
    return;
  /* Equal bounds go first, so 65535 alone is an "=" test. An open upper end then avoids "< 65536":
     1024-65535 gives "> 1023", while 80-90 gives "> 79" and "< 91". */
  if (low == high)
    add_term(t, index, "(%s.%s = %u)", word, side, low);
  else if (high == 65535)
    add_term(t, index, "(%s.%s > %u)", word, side, low - 1);
  else
    add_term(t, index, "(%s.%s > %u and %s.%s < %u)", word, side, low - 1, word, side, high + 1);
}

/* One rule, without its either-direction copy. */
static void add_rule(TeskarText *t, const TeskarRule *r) {
  const char *word = r->l4_protocol == 6 ? "tcp" : "udp";
  /* Several terms need a pair of parentheses to stay one unit next to an " or "; a single term
     brings its own. */
  int wrap = terms(r) > 1, index = 0;
  if (wrap)
    teskar_text_add(t, "(");
  if (r->vlan_id)
    add_term(t, &index, "(vlan.id = %u)", r->vlan_id);
  if (r->l4_protocol)
    add_term(t, &index, "(ip.protocol = %u)", r->l4_protocol);
  if (r->ip_version) {
    add_address(t, &index, r, "src", r->src, r->src_mask);
    add_address(t, &index, r, "dst", r->dst, r->dst_mask);
  }
  add_ports(t, &index, word, "src", r->src_port_low, r->src_port_high);
  add_ports(t, &index, word, "dst", r->dst_port_low, r->dst_port_high);
  if (wrap)
    teskar_text_add(t, ")");
}

/* The rule, then its swapped copy when it has the either-direction flag. */
static void add_alternatives(TeskarText *t, const TeskarRule *r) {
  add_rule(t, r);
  if (r->either_direction) {
    TeskarRule swapped;
    teskar_rule_swapped(r, &swapped);
    teskar_text_add(t, " or ");
    add_rule(t, &swapped);
  }
}

char *teskar_rule_to_fbcard_text(char *buffer, size_t size, const TeskarRule *rule) {
  TeskarText t;
  teskar_text_open(&t, buffer, size);
  /* Where this rule's text starts. On refusal the buffer is ended here again, provided the
     position lies inside it. */
  size_t before = t.len;
  if (!t.cut && check_rule(rule) == 0)
    add_alternatives(&t, rule);
  else
    t.cut = 1;
  if (t.cut) {
    if (before < size)
      buffer[before] = '\0';
    return NULL;
  }
  return buffer;
}

char *teskar_rule_list_to_fbcard_text(const TeskarRule *list, char *buffer, size_t size) {
  if (!buffer || size == 0)
    return NULL;
  buffer[0] = '\0';
  if (teskar_rule_list_fbcard_check(list) != 0)
    return NULL;
  /* Counts swapped copies too, so a single either-direction rule also gets the outer parentheses,
     and a single one-way rule does not. */
  size_t alternatives = 0;
  for (const TeskarRule *r = list; r; r = r->next)
    alternatives += r->either_direction ? 2 : 1;
  TeskarText t;
  teskar_text_open(&t, buffer, size);
  if (alternatives > 1)
    teskar_text_add(&t, "(");
  for (const TeskarRule *r = list; r; r = r->next) {
    if (r != list)
      teskar_text_add(&t, " or ");
    add_alternatives(&t, r);
  }
  if (alternatives > 1)
    teskar_text_add(&t, ")");
  if (t.cut) {
    buffer[0] = '\0';
    return NULL;
  }
  return buffer;
}
