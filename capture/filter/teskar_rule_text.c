/* Text helpers and checks the Fiberblaze and NTPL translators share. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "filter/teskar_rules_internal.h"

/* Appends whole pieces of text to fixed buffers, formats addresses and refuses rules with tests
   outside a common subset. A TeskarText picks up after the text already in its buffer; once a
   piece does not fit, cut drops the later ones too, so a caller can add many and test once. A
   buffer with no terminator within size starts out cut. */
void teskar_text_open(TeskarText *t, char *buf, size_t size) {
  t->buf = buf;
  t->size = size;
  t->len = buf && size ? strnlen(buf, size) : 0;
  t->cut = t->len >= size;
}

void teskar_text_add(TeskarText *t, const char *format, ...) {
  if (t->cut)
    return;
  va_list ap;
  va_start(ap, format);
  size_t room = t->size - t->len;
  int n = vsnprintf(t->buf + t->len, room, format, ap);
  va_end(ap);
  /* The returned length leaves out the terminator, so n equal to room is already too long. Putting
     the old terminator back hides the partial piece. */
  if (n < 0 || (size_t)n >= room) {
    t->buf[t->len] = '\0';
    t->cut = 1;
    return;
  }
  t->len += (size_t)n;
}

int teskar_append_term(char *text, size_t size, int index, int upper, const char *term) {
  TeskarText t;
  teskar_text_open(&t, text, size);
  size_t before = t.len;
  if (index > 0)
    teskar_text_add(&t, "%s", upper ? " AND " : " and ");
  teskar_text_add(&t, "%s", term);
  /* The separator may have fitted when the term did not, so both are taken back. An unterminated
     text has before equal to size and no byte to restore. */
  if (t.cut) {
    if (before < size)
      text[before] = '\0';
    return -1;
  }
  return 0;
}

char *teskar_format_ipv4(uint32_t value, char *buffer, size_t size) {
  char text[16];
  int n = snprintf(text, sizeof(text), "%u.%u.%u.%u", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff,
                   value & 0xff);
  if (n < 0 || (size_t)n >= size)
    return NULL;
  char *start = buffer + size - 1 - n;
  memcpy(start, text, (size_t)n + 1);
  return start;
}

char *teskar_format_ipv6_hex(const uint8_t address[16], char *buffer, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  if (size < 48)
    return NULL;
  for (int i = 0; i < 16; i++) {
    buffer[i * 3] = digits[address[i] >> 4];
    buffer[i * 3 + 1] = digits[address[i] & 15];
    buffer[i * 3 + 2] = i < 15 ? ':' : '\0';
  }
  return buffer;
}

size_t teskar_rule_address_size(const TeskarRule *rule) {
  return rule->ip_version == 4 ? 4 : rule->ip_version == 6 ? 16 : 0;
}

/* Address bits outside the mask: a rule that never matches, which a
 * prefix or a plain address in a text would not say. */
static int outside_mask(const uint8_t *address, const uint8_t *mask, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (address[i] & ~mask[i])
      return 1;
  return 0;
}

int teskar_rule_text_common_check(const TeskarRule *rule) {
  if (rule->negated || !teskar_bytes_zero(rule->src_mac, 6) || !teskar_bytes_zero(rule->dst_mac, 6) ||
      rule->mpls || rule->mpls_label || rule->gtp || rule->bytes)
    return -1;
  size_t n = teskar_rule_address_size(rule);
  /* An unknown version has size 0 and is refused, as is a version with no address to test. */
  if (rule->ip_version && (!n || (teskar_bytes_zero(rule->src, n) && teskar_bytes_zero(rule->dst, n))))
    return -1;
  if (n && (outside_mask(rule->src, rule->src_mask, n) || outside_mask(rule->dst, rule->dst_mask, n)))
    return -1;
  /* Ports need TCP (6) or UDP (17); a port with no protocol is refused. */
  if ((rule->src_port_low || rule->dst_port_low) && rule->l4_protocol != 6 && rule->l4_protocol != 17)
    return -1;
  return 0;
}
