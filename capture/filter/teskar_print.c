/* Text form of a tree: a node per line in pre-order, for tests and tools. */
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "filter/teskar.h"

/* Renders tree nodes as text, one indented line each, by appending fields to a bounded buffer. The
   describe call fills a line through small field helpers, which skip zero or absent values unless
   all fields are wanted, and they all write through one append routine that keeps counting after
   the buffer is full. The tree printer describes a node, writes the line out, then descends into
   the children of and/or nodes, reusing the same buffer. */
typedef struct Line {
  char *buf;
  size_t len;
  size_t used; /* what snprintf would have written */
} Line;

static void put(Line *line, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void put(Line *line, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  /* Once the text has outgrown the buffer, room is 0 and vsnprintf only measures. With len 8 and
     used 10, nothing is written but used still grows. */
  size_t room = line->used < line->len ? line->len - line->used : 0;
  int n = vsnprintf(room ? line->buf + line->used : NULL, room, format, ap);
  va_end(ap);
  if (n > 0)
    line->used += (size_t)n;
}

/* A field as " name=value", skipped when zero unless every field is asked. */
static void number_field(Line *line, int all, const char *name, unsigned value) {
  if (all || value)
    put(line, " %s=%u", name, value);
}

static void ipv4_field(Line *line, int all, const char *name, uint32_t address) {
  char text[INET_ADDRSTRLEN];
  if (all || address)
    put(line, " %s=%s", name, inet_ntop(AF_INET, &address, text, sizeof(text)));
}

static void ipv6_field(Line *line, int all, const char *name, const uint8_t address[16]) {
  char text[INET6_ADDRSTRLEN];
  if (all || !teskar_ipv6_is_zero(address))
    put(line, " %s=%s", name, inet_ntop(AF_INET6, address, text, sizeof(text)));
}

/* The pointer decides, not the content: an empty string still prints as name="", while NULL prints
   as a dash, and only when all is set. */
static void text_field(Line *line, int all, const char *name, const char *text) {
  if (text)
    put(line, " %s=\"%s\"", name, text);
  else if (all)
    put(line, " %s=-", name);
}

/* Returns the length the full line needs without its terminator, as snprintf does, so a result of
   len or more means the text was cut. A len of 0 only measures, and buf is then not touched. */
int teskar_node_describe(const TeskarNode *node, int all, char *buf, size_t len) {
  static const char *const kinds[] = {"empty", "prim", "and", "or"};
  Line line = {buf, len, 0};
  if (len)
    buf[0] = '\0';
  if (!node) {
    put(&line, "missing");
    return (int)line.used;
  }
  /* The names are indexed by kind, so their order must follow the kind values up to TESKAR_OR;
     other kinds print as a number instead of reading past the table. */
  if (node->kind >= 0 && node->kind <= TESKAR_OR)
    put(&line, "%s", kinds[node->kind]);
  else
    put(&line, "kind=%d", node->kind);
  number_field(&line, all, "level", (unsigned)node->level);
  number_field(&line, all, "header", node->header);
  number_field(&line, all, "protocol", node->protocol);
  number_field(&line, all, "direction", node->direction);
  number_field(&line, all, "operation", node->operation);
  number_field(&line, all, "not", node->negated);
  number_field(&line, all, "device", node->device_id);
  number_field(&line, all, "interface", node->interface_id);
  number_field(&line, all, "vlan_given", node->vlan_id_given);
  number_field(&line, all, "vlan", node->vlan_id);
  number_field(&line, all, "mpls_given", node->mpls_label_given);
  number_field(&line, all, "mpls", node->mpls_label);
  static const uint8_t no_mac[6];
  if (all || memcmp(node->mac, no_mac, 6) != 0)
    put(&line, " mac=%02x:%02x:%02x:%02x:%02x:%02x", node->mac[0], node->mac[1], node->mac[2], node->mac[3],
        node->mac[4], node->mac[5]);
  ipv6_field(&line, all, "ip6", node->ipv6);
  ipv6_field(&line, all, "ip6_mask", node->ipv6_mask);
  ipv4_field(&line, all, "ip", node->ipv4);
  ipv4_field(&line, all, "ip_mask", node->ipv4_mask);
  /* Ports are held in network byte order: stored bytes 01 BB print as 443. */
  number_field(&line, all, "port_low", ntohs(node->port_low));
  number_field(&line, all, "port_high", ntohs(node->port_high));
  number_field(&line, all, "protocol_number", node->protocol_number);
  number_field(&line, all, "l7", node->l7_protocol);
  number_field(&line, all, "bytes_protocol", node->bytes.protocol);
  number_field(&line, all, "bytes_offset", node->bytes.offset);
  number_field(&line, all, "bytes_mask", node->bytes.mask);
  number_field(&line, all, "bytes_op", node->bytes.op);
  number_field(&line, all, "bytes_value", node->bytes.value);
  text_field(&line, all, "custom_name", node->custom_name);
  text_field(&line, all, "custom_value", node->custom_value);
  return (int)line.used;
}

/* One line buffer serves every level, so that a deep tree costs little
 * stack. */
static void print_node(const TeskarNode *node, int all, int depth, char *buf, size_t len, FILE *out) {
  teskar_node_describe(node, all, buf, len);
  /* The line must be written before the recursion, since the children overwrite buf. The empty
     string padded to depth * 2 makes the indent, so depth 3 gives six spaces. */
  fprintf(out, "%*s%s\n", depth * 2, "", buf);
  /* A NULL child of an and/or node is still visited and prints as "missing", which keeps a damaged
     tree visible. */
  if (node && (node->kind == TESKAR_AND || node->kind == TESKAR_OR)) {
    print_node(node->left, all, depth + 1, buf, len, out);
    print_node(node->right, all, depth + 1, buf, len, out);
  }
}

void teskar_tree_print(const TeskarTree *tree, int all, FILE *out) {
  char buf[1024];
  /* A NULL tree prints the single line "missing". Lines longer than 1023 characters are cut. */
  print_node(tree ? tree->root : NULL, all, 0, buf, sizeof(buf), out);
}
