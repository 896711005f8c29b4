/* Default module: software filtering rules of the kernel module and their
 * hardware forms on devices that take hardware rules (device type 1). */
#include <string.h>

#include "core/zorvik_kmod_abi.h"
#include "core/zorvik_module.h"

enum {
  kFilteringBoth = 0,
  kFilteringHardwareOnly = 1,
  kFilteringSoftwareOnly = 2,
  kDeviceTypeHwRules = 1,
  kRuleActionHwPass = 1, /* software actions that become a hardware rule */
  kRuleActionNone0 = 0,
  kRuleActionNone4 = 4,
  kHwRuleGeneral = 4,
  kHwRuleFromHash = 1,
  kHwRuleFromWildcard = 0,
  kHwRuleIdAuto = 0xFFFF,
};

int zorvik_mod_add_hw_rule(ZorvikHandle *h, ZorvikHwRule *rule) {
  if (rule == NULL)
    return ZORVIK_ERR_INVALID_ARGUMENT;
  if (h->device_type != kDeviceTypeHwRules)
    return 0;
  return zorvik_kopt_set(h, ZORVIK_SO_ADD_HW_RULE, rule, sizeof(*rule));
}

int zorvik_mod_remove_hw_rule(ZorvikHandle *h, uint16_t rule_id) {
  if (h->device_type != kDeviceTypeHwRules)
    return 0;
  return zorvik_kopt_set(h, ZORVIK_SO_REMOVE_HW_RULE, &rule_id, sizeof(rule_id));
}

/* The kernel module's software rule, unless the handle filters in hardware
 * only; 1 in *done when the hardware form must not follow. */
static int software_rule(ZorvikHandle *h, int option, const void *rule, uint32_t len, int *done) {
  *done = 0;
  if (h->filtering_mode == kFilteringHardwareOnly)
    return 0;
  int rc = zorvik_kopt_set(h, option, rule, len);
  *done = rc < 0 || h->filtering_mode == kFilteringSoftwareOnly;
  return rc;
}

static void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, sizeof(v)); }
static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

/* Hardware form of a software rule whose action asks for one; 0 for the
 * actions without a hardware form, -3 for unknown ones. */
static int hw_form_add(ZorvikHandle *h, int32_t action, ZorvikHwRule *hw) {
  if (h->device_type != kDeviceTypeHwRules)
    return 0;
  if (action == kRuleActionNone0 || action == kRuleActionNone4)
    return 0;
  if (action != kRuleActionHwPass)
    return -3;
  return zorvik_kopt_set(h, ZORVIK_SO_ADD_HW_RULE, hw, sizeof(*hw));
}

static int hash_rule_hw(ZorvikHandle *h, const ZorvikHashFilteringRule *r, uint8_t add) {
  if (!add)
    return zorvik_mod_remove_hw_rule(h, r->rule_id);
  ZorvikHwRule hw;
  memset(&hw, 0, sizeof(hw));
  hw.rule_type = kHwRuleFromHash;
  hw.rule_id = r->rule_id;
  uint8_t *b = hw.u.raw; /* bytes from offset 8 */
  put16(b + 0, r->vlan_id);
  b[2] = r->proto;
  put32(b + 3, r->host_a.v4);
  put32(b + 7, r->host_b.v4);
  put16(b + 11, r->port_a);
  put16(b + 13, r->port_b);
  put16(b + 15, kHwRuleIdAuto);
  return hw_form_add(h, r->action, &hw);
}

int zorvik_mod_handle_hash_rule(ZorvikHandle *h, ZorvikHashFilteringRule *rule, uint8_t add) {
  if (rule == NULL)
    return -1;
  int done;
  int rc = software_rule(h, add ? ZORVIK_SO_ADD_RULE : ZORVIK_SO_REMOVE_RULE, rule, sizeof(*rule), &done);
  if (done)
    return rc;
  return hash_rule_hw(h, rule, add);
}

int zorvik_mod_add_filtering_rule(ZorvikHandle *h, ZorvikFilteringRule *rule) {
  if (rule == NULL)
    return -1;
  rule->src.v4 &= rule->src_mask.v4;
  rule->dst.v4 &= rule->dst_mask.v4;
  if (rule->byte6 > rule->byte7)
    rule->byte6 = 0;
  int done;
  int rc = software_rule(h, ZORVIK_SO_ADD_RULE, rule, sizeof(*rule), &done);
  if (done)
    return rc;
  ZorvikHwRule hw;
  memset(&hw, 0, sizeof(hw));
  hw.rule_type = kHwRuleFromWildcard;
  hw.rule_id = rule->rule_id;
  uint8_t *b = hw.u.raw;
  b[0] = rule->proto;
  put32(b + 1, rule->src.v4);
  put32(b + 5, rule->dst.v4);
  put16(b + 9, rule->sport_low);
  put16(b + 11, rule->dport_low);
  put16(b + 13, kHwRuleIdAuto);
  return hw_form_add(h, rule->action, &hw);
}

int zorvik_mod_remove_filtering_rule(ZorvikHandle *h, uint16_t rule_id) {
  int done;
  int rc = software_rule(h, ZORVIK_SO_REMOVE_RULE, &rule_id, sizeof(rule_id), &done);
  if (done)
    return rc;
  return zorvik_mod_remove_hw_rule(h, rule_id);
}
