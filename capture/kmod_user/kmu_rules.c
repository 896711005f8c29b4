/* Software filtering rules of the stand-in: hash rules (one IPv4 flow, both
 * ways) and wildcard rules (masked addresses, port ranges), checked on every
 * frame the other settings kept. A frame that no rule matches follows the
 * filtering policy. Actions: 0 pass, 1 drop; other actions are refused.
 *
 * The feeder reads an immutable rule set through an atomic pointer; a change
 * builds a new set, publishes it, waits until the feeder left the old one
 * and frees it (as BPF programs are replaced). */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "zorvik.h"
#include "kmod_user/kmu_internal.h"

enum { kActionPass = 0, kActionDrop = 1, kProtoAny = 0 };

typedef struct {
  uint16_t id;
  int32_t action;
  uint16_t vlan_id; /* 0: any */
  uint8_t proto;
  uint32_t a, b;
  uint16_t port_a, port_b;
  _Atomic uint64_t packets;
} kmu_hash_rule;

typedef struct {
  uint16_t id;
  int32_t action;
  uint8_t proto; /* 0: any */
  uint32_t src, dst, src_mask, dst_mask;
  uint16_t sport_low, sport_high, dport_low, dport_high; /* 0, 0: any */
  _Atomic uint64_t packets;
} kmu_wild_rule;

struct kmu_rules {
  int hash_count, wild_count;
  kmu_hash_rule hash[KMU_MAX_RULES];
  kmu_wild_rule wild[KMU_MAX_RULES]; /* in id order */
};

static int fail(int err) {
  errno = err;
  return -1;
}

static kmu_rules *copy_rules(const kmu_rules *old) {
  kmu_rules *r = calloc(1, sizeof(*r));
  if (!r)
    return NULL;
  if (old) {
    r->hash_count = old->hash_count;
    r->wild_count = old->wild_count;
    for (int i = 0; i < old->hash_count; i++) {
      r->hash[i] = old->hash[i];
      atomic_init(&r->hash[i].packets, 0);
    }
    for (int i = 0; i < old->wild_count; i++) {
      r->wild[i] = old->wild[i];
      atomic_init(&r->wild[i].packets, 0);
    }
  }
  return r;
}

/* Publishes the new set; the counts the old one gathered move over once the
 * feeder no longer uses it. */
static void publish(kmu_socket *s, kmu_rules *next) {
  kmu_rules *old = atomic_exchange_explicit(&s->rules, next, memory_order_acq_rel);
  kmu_feeder_quiesce(s);
  if (!old)
    return;
  for (int i = 0; i < next->hash_count; i++)
    for (int j = 0; j < old->hash_count; j++)
      if (old->hash[j].id == next->hash[i].id)
        atomic_fetch_add(&next->hash[i].packets, atomic_load(&old->hash[j].packets));
  for (int i = 0; i < next->wild_count; i++)
    for (int j = 0; j < old->wild_count; j++)
      if (old->wild[j].id == next->wild[i].id)
        atomic_fetch_add(&next->wild[i].packets, atomic_load(&old->wild[j].packets));
  free(old);
}

/* A copy of the current set to change, for a rule of that action; NULL with
 * errno set when the action is unknown or memory is short. */
static kmu_rules *start_change(kmu_socket *s, int32_t action) {
  if (action != kActionPass && action != kActionDrop) {
    errno = EINVAL;
    return NULL;
  }
  kmu_rules *r = copy_rules(atomic_load(&s->rules));
  if (!r)
    errno = ENOMEM;
  return r;
}

static int add_hash(kmu_socket *s, const ZorvikHashFilteringRule *in) {
  kmu_rules *r = start_change(s, in->action);
  if (!r)
    return -1;
  int i = 0;
  while (i < r->hash_count && r->hash[i].id != in->rule_id)
    i++;
  if (i == KMU_MAX_RULES) {
    free(r);
    return fail(ENOSPC);
  }
  if (i == r->hash_count)
    r->hash_count++;
  kmu_hash_rule *h = &r->hash[i];
  h->id = in->rule_id;
  h->action = in->action;
  h->vlan_id = in->vlan_id;
  h->proto = in->proto;
  h->a = in->host_a.v4;
  h->b = in->host_b.v4;
  h->port_a = in->port_a;
  h->port_b = in->port_b;
  atomic_init(&h->packets, 0);
  publish(s, r);
  return 0;
}

static int add_wild(kmu_socket *s, const ZorvikFilteringRule *in) {
  kmu_rules *r = start_change(s, in->action);
  if (!r)
    return -1;
  int i = 0;
  while (i < r->wild_count && r->wild[i].id < in->rule_id)
    i++;
  if (i == r->wild_count || r->wild[i].id != in->rule_id) { /* a new id: make room at i */
    if (r->wild_count == KMU_MAX_RULES) {
      free(r);
      return fail(ENOSPC);
    }
    memmove(&r->wild[i + 1], &r->wild[i], (size_t)(r->wild_count - i) * sizeof(r->wild[0]));
    r->wild_count++;
  }
  kmu_wild_rule *w = &r->wild[i];
  w->id = in->rule_id;
  w->action = in->action;
  w->proto = in->proto;
  w->src = in->src.v4;
  w->dst = in->dst.v4;
  w->src_mask = in->src_mask.v4;
  w->dst_mask = in->dst_mask.v4;
  w->sport_low = in->sport_low;
  w->sport_high = in->sport_high < in->sport_low ? in->sport_low : in->sport_high;
  w->dport_low = in->dport_low;
  w->dport_high = in->dport_high < in->dport_low ? in->dport_low : in->dport_high;
  atomic_init(&w->packets, 0);
  publish(s, r);
  return 0;
}

int kmu_rules_add(kmu_socket *s, const void *val, socklen_t len) {
  if (!val)
    return fail(EINVAL);
  if (len == sizeof(ZorvikHashFilteringRule)) {
    ZorvikHashFilteringRule rule;
    memcpy(&rule, val, sizeof(rule));
    return add_hash(s, &rule);
  }
  if (len == sizeof(ZorvikFilteringRule)) {
    ZorvikFilteringRule rule;
    memcpy(&rule, val, sizeof(rule));
    return add_wild(s, &rule);
  }
  return fail(EINVAL);
}

/* Removes a wildcard rule (2 bytes: its id) or a hash rule (the rule). */
int kmu_rules_remove(kmu_socket *s, const void *val, socklen_t len) {
  uint16_t id;
  if (!val || (len != sizeof(id) && len != sizeof(ZorvikHashFilteringRule)))
    return fail(EINVAL);
  memcpy(&id, val, sizeof(id));
  int hash = len != sizeof(id);
  kmu_rules *r = copy_rules(atomic_load(&s->rules));
  if (!r)
    return fail(ENOMEM);
  int found = 0;
  if (hash) {
    for (int i = 0; i < r->hash_count; i++)
      if (r->hash[i].id == id) {
        r->hash[i] = r->hash[--r->hash_count];
        found = 1;
        break;
      }
  } else {
    for (int i = 0; i < r->wild_count; i++)
      if (r->wild[i].id == id) {
        memmove(&r->wild[i], &r->wild[i + 1], (size_t)(r->wild_count - i - 1) * sizeof(r->wild[0]));
        r->wild_count--;
        found = 1;
        break;
      }
  }
  if (!found) {
    free(r);
    return fail(ENOENT);
  }
  publish(s, r);
  return 0;
}

/* Packets matched by the rule of that id; -1 (ENOENT) when there is none. */
int kmu_rules_count(const kmu_socket *s, int hash, uint16_t id, uint64_t *packets) {
  const kmu_rules *r = atomic_load(&s->rules);
  if (r) {
    int n = hash ? r->hash_count : r->wild_count;
    for (int i = 0; i < n; i++) {
      const _Atomic uint64_t *count = hash ? &r->hash[i].packets : &r->wild[i].packets;
      if ((hash ? r->hash[i].id : r->wild[i].id) == id) {
        *packets = atomic_load(count);
        return 0;
      }
    }
  }
  return fail(ENOENT);
}

void kmu_rules_free(kmu_rules *r) { free(r); }

static int in_range(uint16_t port, uint16_t low, uint16_t high) {
  return (low == 0 && high == 0) || (port >= low && port <= high);
}

static int hash_matches(const kmu_hash_rule *h, const ZorvikPacketHeader *p) {
  if (h->vlan_id && h->vlan_id != p->vlan_id)
    return 0;
  if (h->proto != p->l3_proto)
    return 0;
  uint32_t src = p->ip_src.v4, dst = p->ip_dst.v4;
  return (src == h->a && dst == h->b && p->l4_src_port == h->port_a && p->l4_dst_port == h->port_b) ||
         (src == h->b && dst == h->a && p->l4_src_port == h->port_b && p->l4_dst_port == h->port_a);
}

static int wild_matches(const kmu_wild_rule *w, const ZorvikPacketHeader *p) {
  if (w->proto != kProtoAny && w->proto != p->l3_proto)
    return 0;
  return (p->ip_src.v4 & w->src_mask) == w->src && (p->ip_dst.v4 & w->dst_mask) == w->dst &&
         in_range(p->l4_src_port, w->sport_low, w->sport_high) && in_range(p->l4_dst_port, w->dport_low, w->dport_high);
}

int kmu_rules_pass(kmu_rules *r, int policy, const uint8_t *frame, uint32_t caplen, uint32_t wire_len) {
  if (!r)
    return policy;
  ZorvikPacketHeader p;
  memset(&p, 0, sizeof(p));
  p.caplen = caplen;
  p.len = wire_len;
  zorvik_parse_packet(frame, &p, 4, 0, 0);
  if (p.ip_version != 4)
    return policy;
  for (int i = 0; i < r->hash_count; i++)
    if (hash_matches(&r->hash[i], &p)) {
      atomic_fetch_add_explicit(&r->hash[i].packets, 1, memory_order_relaxed);
      return r->hash[i].action == kActionPass;
    }
  for (int i = 0; i < r->wild_count; i++)
    if (wild_matches(&r->wild[i], &p)) {
      atomic_fetch_add_explicit(&r->wild[i].packets, 1, memory_order_relaxed);
      return r->wild[i].action == kActionPass;
    }
  return policy;
}
