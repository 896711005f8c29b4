/* Rule lists as NTPL commands for Napatech adapters: the macro definitions
 * and one Assign command per rule (two for an either-direction rule). A
 * rule NTPL cannot say is refused before any command runs. */
#include <arpa/inet.h>
#include <string.h>

#include "filter/teskar_rules_internal.h"

/* No command comes near this: the longest holds two IPv6 addresses. */
enum { kNtplCommandSize = 1024 };

void teskar_ntpl_emit_macros(void *unused, void *context, TeskarNtplCallback callback) {
  static const char *const macros[] = {
      "DefineMacro(\"mUdpSrcPort\",\"Data[DynOffset=DynOffUDPFrame;Offset=0;DataType=ByteStr2]\")",
      "DefineMacro(\"mUdpDestPort\",\"Data[DynOffset=DynOffUDPFrame;Offset=2;DataType=ByteStr2]\")",
      "DefineMacro(\"mTcpSrcPort\",\"Data[DynOffset=DynOffTCPFrame;Offset=0;DataType=ByteStr2]\")",
      "DefineMacro(\"mTcpDestPort\",\"Data[DynOffset=DynOffTCPFrame;Offset=2;DataType=ByteStr2]\")",
      "DefineMacro(\"mIPv4SrcAddr\",\"Data[DynOffset=DynOffIPv4Frame;Offset=12;DataType=IPv4Addr]\")",
      "DefineMacro(\"mIPv4DestAddr\",\"Data[DynOffset=DynOffIPv4Frame;Offset=16;DataType=IPv4Addr]\")",
      "DefineMacro(\"mIPv6SrcAddr\",\"Data[DynOffset=DynOffIPv6Frame;Offset=8;DataType=IPv6Addr]\")",
      "DefineMacro(\"mIPv6DestAddr\",\"Data[DynOffset=DynOffIPv6Frame;Offset=24;DataType=IPv6Addr]\")",
  };
  (void)unused;
  if (!callback)
    return;
  for (size_t i = 0; i < sizeof(macros) / sizeof(macros[0]); i++)
    callback(context, macros[i]);
}

/* NTPL compares whole addresses and single ports, and has no VLAN id. */
static int check_rule(const TeskarRule *r) {
  if (teskar_rule_text_common_check(r) != 0 || r->vlan_id)
    return -1;
  if (r->l4_protocol && r->l4_protocol != 6 && r->l4_protocol != 17 && r->l4_protocol != 1)
    return -1;
  size_t n = teskar_rule_address_size(r);
  if (n && !teskar_bytes_zero(r->src, n) && !teskar_bytes_full(r->src_mask, n))
    return -1;
  if (n && !teskar_bytes_zero(r->dst, n) && !teskar_bytes_full(r->dst_mask, n))
    return -1;
  if (r->src_port_low != r->src_port_high || r->dst_port_low != r->dst_port_high)
    return -1;
  return 0;
}

static void add_address(TeskarText *t, const TeskarRule *r, const char *side, const uint8_t *address) {
  char text[48];
  if (r->ip_version == 4) {
    uint32_t w;
    memcpy(&w, address, 4);
    if (w)
      teskar_text_add(t, " AND mIPv4%sAddr == [%s]", side, teskar_format_ipv4(ntohl(w), text, sizeof(text)));
  } else if (!teskar_bytes_zero(address, 16)) {
    teskar_text_add(t, " AND mIPv6%sAddr == [%s]", side, teskar_format_ipv6_hex(address, text, sizeof(text)));
  }
}

/* The Assign command of a checked rule (without its swapped copy). Terms
 * follow "Port == N" joined by " AND "; a VLAN test opens a group that the
 * closing parenthesis ends. */
static void assignment(TeskarText *t, uint32_t stream_id, uint32_t port, const TeskarRule *r) {
  static const char *const l4_terms[] = {[1] = "(Layer4Protocol == ICMP)", [6] = "(Layer4Protocol == TCP)",
                                         [17] = "(Layer4Protocol == UDP)"};
  const char *prefix = r->l4_protocol == 6 ? "Tcp" : "Udp";
  teskar_text_add(t, "Assign[StreamId = %u] = Port == %u", stream_id, port);
  if (r->vlan)
    teskar_text_add(t, " AND ((Encapsulation == VLAN)");
  if (r->l4_protocol)
    teskar_text_add(t, " AND %s", l4_terms[r->l4_protocol]);
  if (r->ip_version) {
    add_address(t, r, "Src", r->src);
    add_address(t, r, "Dest", r->dst);
  }
  if (r->src_port_low)
    teskar_text_add(t, " AND m%sSrcPort == %u", prefix, ntohs(r->src_port_low));
  if (r->dst_port_low)
    teskar_text_add(t, " AND m%sDestPort == %u", prefix, ntohs(r->dst_port_low));
  if (r->vlan)
    teskar_text_add(t, ")");
}

/* Builds the rule's commands (the swapped copy second) into buf; -1 when
 * refused or one does not fit. */
static int build(uint32_t stream_id, uint32_t port, const TeskarRule *r, int swapped, char *buf, size_t size) {
  if (stream_id > 255 || port > 255 || check_rule(r) != 0 || !buf || size == 0)
    return -1;
  TeskarRule copy;
  if (swapped)
    teskar_rule_swapped(r, &copy);
  TeskarText t;
  buf[0] = '\0';
  teskar_text_open(&t, buf, size);
  assignment(&t, stream_id, port, swapped ? &copy : r);
  return t.cut ? -1 : 0;
}

static int check_one(uint32_t stream_id, uint32_t port, const TeskarRule *r, size_t size) {
  char scratch[kNtplCommandSize];
  size_t fit = size < sizeof(scratch) ? size : sizeof(scratch);
  for (int swapped = 0; swapped <= (r->either_direction ? 1 : 0); swapped++)
    if (build(stream_id, port, r, swapped, scratch, fit) != 0)
      return -1;
  return 0;
}

int teskar_rule_list_ntpl_check(uint32_t stream_id, uint32_t port, const TeskarRule *list, size_t size) {
  for (const TeskarRule *r = list; r; r = r->next)
    if (check_one(stream_id, port, r, size) != 0)
      return -1;
  return 0;
}

/* The commands of a rule already checked for this stream, port and size. */
static int emit_checked(uint32_t stream_id, uint32_t port, void *context, char *buffer, size_t size,
                        const TeskarRule *rule, TeskarNtplCallback callback) {
  for (int swapped = 0; swapped <= (rule->either_direction ? 1 : 0); swapped++) {
    if (build(stream_id, port, rule, swapped, buffer, size) != 0)
      return -1;
    if (callback)
      callback(context, buffer);
  }
  return 0;
}

int teskar_rule_list_to_ntpl(uint32_t stream_id, uint32_t port, void *context, char *buffer, size_t size,
                             const TeskarRule *rule, TeskarNtplCallback callback) {
  if (!rule || check_one(stream_id, port, rule, size) != 0)
    return -1;
  return emit_checked(stream_id, port, context, buffer, size, rule, callback);
}

int teskar_rule_list_to_ntpl_all(uint32_t stream_id, uint32_t port, void *context, const TeskarRule *list,
                                 TeskarNtplCallback callback) {
  char buffer[kNtplCommandSize];
  if (teskar_rule_list_ntpl_check(stream_id, port, list, sizeof(buffer)) != 0)
    return -1;
  teskar_ntpl_emit_macros(NULL, context, callback);
  for (const TeskarRule *r = list; r; r = r->next)
    if (emit_checked(stream_id, port, context, buffer, sizeof(buffer), r, callback) != 0)
      return -1;
  return 0;
}
