/* Action sets of a KJ table: shunt counts and filter actions per protocol
 * (or master.application pair) and per category, the rules file that fills
 * them, the protocols file, and the setters. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "flowtable/kj_internal.h"

/* A rule value is stored in one byte, hence the ceiling of 255. kMaxLine also sizes the section
   buffer, so a header taken from one line fits in it. */
enum {
  kMaxLine = 1024,
  kMaxName = 127,
  kMaxCount = 255,
};

/* The flag is shared by all tables of the process and goes from 0 to 1 only. Nothing else is
   published through it, so relaxed atomic access is enough. */
static int debug_enabled;

void zorvik_kj_set_debug(void) {
  /* Read by every table's rule calls; set once, any thread. */
  __atomic_store_n(&debug_enabled, 1, __ATOMIC_RELAXED);
}

int kj_debug_on(void) { return __atomic_load_n(&debug_enabled, __ATOMIC_RELAXED); }

/* The do/while form makes a call one statement, so it can stand in an if/else without braces as
   protocol_rule does. With debug off the arguments are not evaluated. */
#define KJ_DEBUG(...)            \
  do {                           \
    if (kj_debug_on())           \
      printf(__VA_ARGS__);       \
  } while (0)

/* The position in names is the action code that gets stored, so the order of the strings matters:
   "slice" gives 5. Case is ignored and an unknown or empty name falls back to the default action. */
static uint8_t action_by_name(const char *name) {
  static const char *const names[] = {"default", "forward", "discard", "user_1", "user_2", "slice"};
  for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++)
    if (strcasecmp(name, names[i]) == 0)
      return (uint8_t)i;
  return KJ_ACTION_DEFAULT;
}

/* Caps before narrowing to a byte: "300" gives 255, where a plain cast would leave 44. Text
   without leading digits gives 0. */
static uint8_t packet_count(const char *value) {
  unsigned long n = strtoul(value, NULL, 10);
  return n > kMaxCount ? kMaxCount : (uint8_t)n;
}

/* Index of a protocol name or a master.app pair under the table's protocol
 * bits; -1 when a name is unknown. */
int64_t zorvik_kj_protocol_index(const KjTable *t, const char *name) {
  /* The name is split by overwriting its dot, so this works on a copy; anything past 127
     characters is cut off. */
  char copy[kMaxName + 1];
  snprintf(copy, sizeof(copy), "%s", name);
  char *dot = strchr(copy, '.');
  if (dot == NULL) {
    uint16_t id = kj_xandri_get_proto_by_name(t->dpi_module, copy);
    /* Id 0 counts as not found, for a single name and for either half of a pair. */
    return id != 0 ? (int64_t)id : -1;
  }
  *dot = '\0';
  uint16_t master = kj_xandri_get_proto_by_name(t->dpi_module, copy);
  uint16_t app = kj_xandri_get_proto_by_name(t->dpi_module, dot + 1);
  if (master == 0 || app == 0)
    return -1;
  /* With 9 protocol bits, master 7 and app 5 give 7 << 9 | 5 = 3589. Widening before the shift
     keeps the result clear of the -1 used for failure. */
  return (int64_t)master << t->protocol_bits | app;
}

/* Stores value at the protocol's index in table; the messages say what
 * happened when debug is on. */
static void protocol_rule(const KjTable *t, uint8_t *table, uint32_t size, const char *name,
                          uint8_t value, int shunt) {
  if (table == NULL)
    return;
  int64_t index = zorvik_kj_protocol_index(t, name);
  if (index < 0) {
    KJ_DEBUG("[KJ] Error: unknown protocol '%s'\n", name);
    return;
  }
  /* The index is compared at 64 bits before any narrowing. In a table of 512 * 512 = 262144 bytes,
     the pair 511.511 gives 262143 and is the last one to fit. */
  if (index >= (int64_t)size) {
    KJ_DEBUG("[KJ] Error: protocol '%s' #%d out of %d supported protocols\n", name, (int)index,
             (int)size);
    return;
  }
  /* A later rule for the same index replaces the earlier one. A value of 0 equals having no rule,
     and copy_reindexed skips it when the tables are resized. */
  table[index] = value;
  if (shunt)
    KJ_DEBUG("[KJ] Adding shunt rule (%u packets) for %s (%d)\n", value, name, (int)index);
  else
    KJ_DEBUG("[KJ] Adding filter for %s (%d)\n", name, (int)index);
}

static void category_rule(const KjTable *t, uint8_t *table, uint32_t size, const char *name,
                          uint8_t value, int shunt) {
  if (table == NULL)
    return;
  int id = kj_xandri_category_by_name(t->dpi_module, name);
  /* Unlike protocol ids, category 0 is valid here; just negative ids mean unknown. */
  if (id < 0) {
    KJ_DEBUG("[KJ] Error: unknown category '%s'\n", name);
    return;
  }
  if ((uint32_t)id >= size) {
    KJ_DEBUG("[KJ] Error: category '%s' #%d out of %d supported categories\n", name, id,
             (int)size);
    return;
  }
  table[id] = value;
  if (shunt)
    KJ_DEBUG("[KJ] Adding shunt rule (%u packets) for category %s (%d)\n", value, name, id);
  else
    KJ_DEBUG("[KJ] Adding filter for category %s (%d)\n", name, id);
}

void zorvik_kj_set_default_action(KjTable *t, uint8_t action) { t->default_action = action; }

void zorvik_kj_set_shunt_for_protocol(KjTable *t, const char *name, uint8_t packets) {
  protocol_rule(t, t->actions.shunt_by_protocol, t->actions.protocol_table_size, name, packets, 1);
}

void zorvik_kj_set_filter_for_protocol(KjTable *t, const char *name, uint8_t action) {
  if (t->dpi_module != NULL)
    protocol_rule(t, t->actions.filter_by_protocol, t->actions.protocol_table_size, name, action,
                  0);
}

void zorvik_kj_set_shunt_for_category(KjTable *t, const char *name, uint8_t packets) {
  category_rule(t, t->actions.shunt_by_category, t->actions.category_table_size, name, packets, 1);
}

void zorvik_kj_set_filter_for_category(KjTable *t, const char *name, uint8_t action) {
  category_rule(t, t->actions.filter_by_category, t->actions.category_table_size, name, action, 0);
}

/* Overwrites every slot, pairs included, so rules for single protocols have to be set after this
   call to survive it. */
void zorvik_kj_set_filter_for_all_protocols(KjTable *t, uint8_t action) {
  if (t->actions.filter_by_protocol != NULL)
    memset(t->actions.filter_by_protocol, action, t->actions.protocol_table_size);
}

void zorvik_kj_set_filter_for_all_categories(KjTable *t, uint8_t action) {
  if (t->actions.filter_by_category != NULL)
    memset(t->actions.filter_by_category, action, t->actions.category_table_size);
}

/* One key of a section into a set; the table's own set also takes
 * [global]. */
static void apply_rule(KjTable *t, KjActionSet *set, int own, const char *section, const char *key,
                       const char *value) {
  KJ_DEBUG("[KJ] Evaluating rule [%s] %s = %s\n", section, key, value);
  if (strcasecmp(section, "shunt") == 0) {
    /* The keys default, tcp and udp are matched before the protocol lookup, so here they set the
       set's own counts and never reach the per-protocol table. */
    uint8_t n = packet_count(value);
    if (strcasecmp(key, "default") == 0)
      set->shunt_default = n;
    else if (strcasecmp(key, "tcp") == 0)
      set->shunt_tcp = n;
    else if (strcasecmp(key, "udp") == 0)
      set->shunt_udp = n;
    else
      protocol_rule(t, set->shunt_by_protocol, set->protocol_table_size, key, n, 1);
  } else if (strcasecmp(section, "filter") == 0) {
    protocol_rule(t, set->filter_by_protocol, set->protocol_table_size, key,
                  action_by_name(value), 0);
  } else if (own && strcasecmp(section, "global") == 0) {
    /* Parsed before the key is known; for the default key the value is an action name and n goes
       unused. */
    uint32_t n = (uint32_t)strtoul(value, NULL, 10);
    if (strcasecmp(key, "default") == 0) {
      t->default_action = action_by_name(value);
    } else if (strcasecmp(key, "dpi_min_num_tcp_packets") == 0) {
      t->dpi_tcp_packets = (uint16_t)n;
    } else if (strcasecmp(key, "dpi_min_num_udp_packets") == 0) {
      t->dpi_udp_packets = (uint16_t)n;
    } else if (strcasecmp(key, "flow_idle_timeout") == 0) {
      /* Each hash holds its own idle time-out, which the packet path compares against, so both
         must be changed together. */
      t->ipv4_flows.idle_timeout = n;
      t->ipv6_flows.idle_timeout = n;
    } else if (strcasecmp(key, "flow_lifetime_timeout") == 0) {
      t->lifetime_timeout = n;
    }
  }
}

/* Cuts the tail in place and returns a pointer into the same buffer, so the result lives as long
   as s. A blank string comes back empty. */
static char *trim(char *s) {
  while (isspace((unsigned char)*s))
    s++;
  size_t n = strlen(s);
  while (n > 0 && isspace((unsigned char)s[n - 1]))
    s[--n] = '\0';
  return s;
}

/* Reads the INI-like file line by line into set (own: the table's). */
static int read_rules(KjTable *t, const char *path, KjActionSet *set, int own) {
  if (t->dpi_module == NULL)
    return -1;
  FILE *f = fopen(path, "r");
  if (f == NULL)
    return -1;
  char buffer[kMaxLine], section[kMaxLine] = "";
  while (fgets(buffer, sizeof(buffer), f) != NULL) {
    /* Must be noted before trim, whose result no longer shows the leading blank. */
    int began_blank = isspace((unsigned char)buffer[0]);
    char *line = trim(buffer);
    if (strlen(line) < 2 || line[0] == '#' || line[0] == ';')
      continue;
    if (line[0] == '[') {
      /* Stops at the bracket or at the end of the line, so "[shunt]" copies 5 characters. Keys
         ahead of the first header carry an empty section name and match no rule. */
      size_t n = strcspn(line + 1, "]");
      memcpy(section, line + 1, n);
      section[n] = '\0';
      continue;
    }
    char *split = strchr(line, '=');
    /* Without an equals sign the first blank separates key from value, so "tcp 12" reads like "tcp
       = 12". */
    if (split == NULL)
      split = line + strcspn(line, " \t");
    if (*split == '\0') {
      apply_rule(t, set, own, section, began_blank ? line : "", "");
      continue;
    }
    *split = '\0';
    apply_rule(t, set, own, section, trim(line), trim(split + 1));
  }
  fclose(f);
  return 0;
}

int zorvik_kj_read_rules_file(KjTable *t, const char *path) {
  return read_rules(t, path, &t->actions, 1);
}

/* Starts with null tables and size 0, which the accessors below read as 0 for every index. */
KjActionSet *zorvik_kj_action_set_new(void) { return calloc(1, sizeof(KjActionSet)); }

void zorvik_kj_action_set_free(KjActionSet *set) {
  if (set == NULL)
    return;
  kj_action_set_clear(set);
  free(set);
}

/* The set's protocol tables are sized as the table's and start empty; its
 * category tables are left as they are. */
int zorvik_kj_read_rules_file_into(KjTable *t, const char *path, KjActionSet *set) {
  if (t->dpi_module == NULL)
    return -1;
  uint32_t size = t->actions.protocol_table_size;
  /* The sizes differ for a fresh set, or after a protocols file enlarged the table's own. Both new
     arrays are obtained before the old ones are freed, so running out of memory leaves the set
     unchanged. */
  if (set->protocol_table_size != size) {
    uint8_t *fp = calloc(size, 1), *sp = calloc(size, 1);
    if (fp == NULL || sp == NULL) {
      free(fp);
      free(sp);
      return -1;
    }
    free(set->filter_by_protocol);
    free(set->shunt_by_protocol);
    set->filter_by_protocol = fp;
    set->shunt_by_protocol = sp;
    set->protocol_table_size = size;
  } else {
    memset(set->filter_by_protocol, 0, size);
    memset(set->shunt_by_protocol, 0, size);
  }
  /* Clears counts left by an earlier read. This happens before the file is opened, so a failed
     open returns -1 with the protocol rules and counts already emptied. */
  set->shunt_default = set->shunt_tcp = set->shunt_udp = 0;
  return read_rules(t, path, set, 0);
}

int zorvik_kj_read_protocols_file(KjTable *t, const char *path) {
  if (t->dpi_module == NULL)
    return -1;
  int rc = kj_xandri_load_protocols_file(t->dpi_module, path);
  if (rc != 0)
    return rc;
  KJ_DEBUG("[KJ] The number of supported protocols is now %u\n",
           kj_xandri_get_num_protocols(t->dpi_module));
  /* More protocols may need more index bits: growing from 500 to 520 moves the bits from 9 to 10,
     and pair 7.5 from 3589 to 7173. The resize carries existing rules over to their new places. */
  return kj_table_resize_actions(t);
}

/* A missing table or an index out of range reads as 0, the same as no rule, so callers need no
   bounds check. */
static uint8_t at_or_zero(const uint8_t *table, uint32_t size, uint32_t index) {
  return table != NULL && index < size ? table[index] : 0;
}

uint8_t zorvik_kj_action_set_shunt(const KjActionSet *s, uint32_t index) {
  return at_or_zero(s->shunt_by_protocol, s->protocol_table_size, index);
}
uint8_t zorvik_kj_action_set_filter(const KjActionSet *s, uint32_t index) {
  return at_or_zero(s->filter_by_protocol, s->protocol_table_size, index);
}
uint8_t zorvik_kj_action_set_category_filter(const KjActionSet *s, uint32_t category) {
  return at_or_zero(s->filter_by_category, s->category_table_size, category);
}

/* Points into the table itself, so it must not be used after the table is freed; a resize also
   replaces the arrays inside it. */
const KjActionSet *zorvik_kj_actions(const KjTable *t) { return &t->actions; }
uint8_t zorvik_kj_default_action(const KjTable *t) { return t->default_action; }
/* Any version other than 6 gets the IPv4 value. */
uint32_t zorvik_kj_idle_timeout(const KjTable *t, int ip_version) {
  return ip_version == 6 ? t->ipv6_flows.idle_timeout : t->ipv4_flows.idle_timeout;
}
uint32_t zorvik_kj_lifetime_timeout(const KjTable *t) { return t->lifetime_timeout; }
/* Both pointers are written unconditionally, so neither may be NULL. */
void zorvik_kj_dpi_limits(const KjTable *t, uint16_t *tcp, uint16_t *udp) {
  *tcp = t->dpi_tcp_packets;
  *udp = t->dpi_udp_packets;
}
