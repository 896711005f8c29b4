/* The KJ flow table: creation and release, callbacks, find-or-create of a
 * packet's flow, housekeeping and the handing on of ended flows. */
#include <stdlib.h>
#include <string.h>

#include "flowtable/kj_export.h"
#include "flowtable/kj_internal.h"

void kj_action_set_clear(KjActionSet *a) {
  free(a->filter_by_protocol);
  free(a->filter_by_category);
  free(a->shunt_by_protocol);
  free(a->shunt_by_category);
  memset(a, 0, sizeof(*a));
}

static void copy_old(uint8_t *to, const uint8_t *from, size_t n) {
  if (from != NULL && n != 0)
    memcpy(to, from, n);
}

/* Copies a protocol table into one indexed with more bits: a single
 * protocol keeps its index, a pair master << old | app becomes
 * master << new | app. */
static void copy_reindexed(uint8_t *to, const uint8_t *from, uint32_t old_size,
                           uint32_t old_bits, uint32_t new_bits) {
  if (from == NULL)
    return;
  uint32_t app_mask = (1u << old_bits) - 1;
  for (uint32_t i = 0; i < old_size; i++) {
    if (from[i] == 0)
      continue;
    uint32_t master = i >> old_bits, app = i & app_mask;
    to[master == 0 ? app : master << new_bits | app] = from[i];
  }
}

/* Sizes the action tables from the library's protocol count: p * p bytes per
 * protocol table (p the power of two at or above the count), one byte per
 * category; old rules are kept, pairs under the new protocol bits. */
int kj_table_resize_actions(KjTable *t) {
  uint32_t count = kj_xandri_get_num_protocols(t->dpi_module);
  uint32_t p = 1, bits = 0;
  while (p < count || bits < t->protocol_bits) {
    p <<= 1;
    bits++;
  }
  size_t protocols = (size_t)p * p;
  size_t categories = (size_t)kj_xandri_category_count();
  KjActionSet *a = &t->actions;
  uint8_t *fp = calloc(protocols, 1), *fc = calloc(categories, 1);
  uint8_t *sp = calloc(protocols, 1), *sc = calloc(categories, 1);
  if (fp == NULL || fc == NULL || sp == NULL || sc == NULL) {
    free(fp);
    free(fc);
    free(sp);
    free(sc);
    return -1;
  }
  copy_reindexed(fp, a->filter_by_protocol, a->protocol_table_size, t->protocol_bits, bits);
  copy_reindexed(sp, a->shunt_by_protocol, a->protocol_table_size, t->protocol_bits, bits);
  copy_old(fc, a->filter_by_category, a->category_table_size);
  copy_old(sc, a->shunt_by_category, a->category_table_size);
  free(a->filter_by_protocol);
  free(a->filter_by_category);
  free(a->shunt_by_protocol);
  free(a->shunt_by_category);
  a->filter_by_protocol = fp;
  a->filter_by_category = fc;
  a->shunt_by_protocol = sp;
  a->shunt_by_category = sc;
  a->protocol_table_size = (uint32_t)protocols;
  a->category_table_size = (uint32_t)categories;
  t->protocol_bits = (uint8_t)bits;
  if (t->flags & KJ_FLAG_KEEP_INSPECTING)
    t->dpi_keep_inspecting = 1;
  return 0;
}

/* A record with its caller data behind it at a 16-byte boundary. */
static size_t flow_record_size(void) {
  return (sizeof(KjFlow) + 15) & ~(size_t)15;
}

KjTable *zorvik_kj_table_new(uint32_t flags, uint32_t max_flows, uint32_t idle_timeout,
                             uint32_t lifetime_timeout, uint16_t user_data_size) {
  if (max_flows == 0)
    max_flows = KJ_DEFAULT_MAX_FLOWS;
  uint32_t n = 1;
  while (n < max_flows && n < 0x80000000u)
    n <<= 1;
  KjTable *t = calloc(1, sizeof(*t));
  if (t == NULL)
    return NULL;
  t->flags = flags;
  t->idle_timeout = idle_timeout != 0 ? idle_timeout : KJ_DEFAULT_IDLE_TIMEOUT;
  t->lifetime_timeout = lifetime_timeout != 0 ? lifetime_timeout : KJ_DEFAULT_LIFETIME_TIMEOUT;
  t->user_data_size = user_data_size;
  t->dpi_tcp_packets = KJ_DPI_TCP_PACKETS;
  t->dpi_udp_packets = KJ_DPI_UDP_PACKETS;
  t->default_action = KJ_ACTION_DEFAULT;
  t->housekeeping_countdown = KJ_HOUSEKEEPING_COUNTDOWN;
  t->pool = kj_pool_new(flow_record_size() + user_data_size);
  if (t->pool == NULL || kj_hash_init(&t->ipv4_flows, n, t->idle_timeout, flags) != 0 ||
      kj_hash_init(&t->ipv6_flows, n / 2, t->idle_timeout, flags) != 0 ||
      kj_frag_table_new(&t->fragments, n / 8) != 0)
    goto fail;
  if (flags & KJ_FLAG_DPI) {
    t->dpi_module = kj_xandri_init(!(flags & KJ_FLAG_NO_GUESSING));
    if (t->dpi_module == NULL)
      goto fail;
    t->dpi_module_owned = 1;
    if (kj_table_resize_actions(t) != 0)
      goto fail;
  }
  return t;
fail:
  zorvik_kj_table_free(t);
  return NULL;
}

/* Every flow still held goes through its reference count, so that slice
 * copies a caller keeps stay valid after the table. */
void zorvik_kj_table_free(KjTable *t) {
  if (t == NULL)
    return;
  kj_export_free(t);
  kj_hash_free(&t->ipv4_flows);
  kj_hash_free(&t->ipv6_flows);
  zorvik_kj_flow_list_release(t->expired.head);
  /* Flows a caller still holds lose their link to the entries here. */
  kj_frag_table_free(&t->fragments);
  kj_pool_close(t->pool);
  kj_action_set_clear(&t->actions);
  if (t->dpi_module_owned)
    kj_xandri_exit_detection_module(t->dpi_module);
  free(t);
}

void zorvik_kj_set_flow_slice_interval(KjTable *t, uint32_t seconds) {
  t->slice_interval = seconds;
  t->ipv4_flows.slice_interval = seconds;
  t->ipv6_flows.slice_interval = seconds;
}

static void set_callback(KjTable *t, int which, void *fn, void *user) {
  t->callbacks[which].fn = fn;
  t->callbacks[which].user = user;
}

void zorvik_kj_set_new_flow_callback(KjTable *t, KjNewFlowCallback fn, void *user) {
  set_callback(t, KJ_CB_NEW_FLOW, (void *)fn, user);
}
void zorvik_kj_set_flow_export_callback(KjTable *t, KjFlowExportCallback fn, void *user) {
  set_callback(t, KJ_CB_FLOW_EXPORT, (void *)fn, user);
}
void zorvik_kj_set_flow_list_export_callback(KjTable *t, KjFlowListExportCallback fn,
                                             void *user) {
  set_callback(t, KJ_CB_FLOW_LIST_EXPORT, (void *)fn, user);
}
void zorvik_kj_set_flow_packet_callback(KjTable *t, KjPacketCallback fn, void *user) {
  set_callback(t, KJ_CB_PACKET, (void *)fn, user);
}
void zorvik_kj_set_l7_detected_callback(KjTable *t, KjPacketCallback fn, void *user) {
  set_callback(t, KJ_CB_L7, (void *)fn, user);
}

int zorvik_kj_set_xandri_module(KjTable *t, void *module) {
  if (t->dpi_module_owned) {
    kj_xandri_exit_detection_module(t->dpi_module);
    t->dpi_module = NULL;
    t->dpi_module_owned = 0;
  }
  if (t->dpi_module == NULL && kj_xandri_load_library() != 0)
    return -1;
  t->flags |= KJ_FLAG_DPI;
  t->dpi_module = module;
  return kj_table_resize_actions(t);
}

int zorvik_kj_load_categories_file(KjTable *t, const char *path) {
  return t->dpi_module != NULL ? kj_xandri_load_categories_file(t->dpi_module, path) : -1;
}

/* Gives the ended flows to the list callback, else one by one to the
 * per-flow callback, else releases them. */
void kj_hand_on_expired(KjTable *t) {
  kj_list_append(&t->expired, &t->ipv4_flows.expired);
  kj_list_append(&t->expired, &t->ipv6_flows.expired);
  KjFlow *f = t->expired.head;
  t->expired.head = t->expired.tail = NULL;
  if (f == NULL)
    return;
  KjCallback *list = &t->callbacks[KJ_CB_FLOW_LIST_EXPORT];
  KjCallback *each = &t->callbacks[KJ_CB_FLOW_EXPORT];
  if (list->fn != NULL) {
    ((KjFlowListExportCallback)list->fn)(f, list->user);
    return;
  }
  while (f != NULL) {
    KjFlow *next = f->next;
    f->next = NULL;
    if (each->fn != NULL)
      ((KjFlowExportCallback)each->fn)(f, each->user);
    else
      zorvik_kj_flow_release(f);
    f = next;
  }
}

static int any_expired(const KjTable *t) {
  return t->expired.head != NULL || t->ipv4_flows.expired.head != NULL ||
         t->ipv6_flows.expired.head != NULL;
}

/* Once per packet second: the window and LRU purges of both hashes. When
 * anything ended it is handed on and the second is not stored, so that the
 * next packet goes on with the work. */
static int purge_second(KjTable *t, uint32_t sec) {
  if (sec == t->last_housekeeping_second)
    return 0;
  unsigned done = kj_hash_window_purge(t, &t->ipv4_flows, sec);
  done += kj_hash_lru_purge(t, &t->ipv4_flows, sec);
  done += kj_hash_window_purge(t, &t->ipv6_flows, sec);
  done += kj_hash_lru_purge(t, &t->ipv6_flows, sec);
  if (done == 0 && !any_expired(t)) {
    t->last_housekeeping_second = sec;
    return 0;
  }
  kj_hand_on_expired(t);
  return 1;
}

/* The purges, then the exporter sends what waits. */
int kj_housekeeping(KjTable *t, uint32_t sec) {
  int handed_on = purge_second(t, sec);
  return kj_export_housekeeping(t) | handed_on;
}

void zorvik_kj_flush_all(KjTable *t) {
  kj_hash_lru_purge(t, &t->ipv4_flows, KJ_FLUSH_SECOND);
  kj_hash_lru_purge(t, &t->ipv6_flows, KJ_FLUSH_SECOND);
  kj_hand_on_expired(t);
}

const KjStats *zorvik_kj_get_stats(KjTable *t) {
  uint32_t longest = t->ipv4_flows.longest_chain;
  if (t->ipv6_flows.longest_chain > longest)
    longest = t->ipv6_flows.longest_chain;
  t->stats.max_chain = longest;
  return &t->stats;
}

/* DPI state of a new flow: none without a module (DPI done), a zero-filled
 * library state for TCP and UDP (DPI done when it cannot be had, so the
 * library never sees the flow without one), a guess for the rest. */
static void start_dpi(KjTable *t, KjFlow *f) {
  if (t->dpi_module == NULL) {
    f->dpi_done = 1;
    return;
  }
  uint8_t proto = f->key.l4_proto;
  if (proto == 6 || proto == 17) {
    uint32_t size = kj_xandri_flow_state_size();
    f->dpi = size != 0 ? calloc(1, size) : NULL;
    if (f->dpi == NULL)
      f->dpi_done = 1;
    return;
  }
  int v4 = f->key.ip_version == 4;
  KjDpiResult r = kj_xandri_guess_undetected_protocol_v4(
      t->dpi_module, NULL, proto, v4 ? f->key.src.v4 : 0, f->key.src_port, v4 ? f->key.dst.v4 : 0,
      f->key.dst_port);
  f->master_protocol = r.master_protocol;
  f->app_protocol = r.app_protocol;
  f->category = r.category;
  f->flags |= KJ_FLOW_GUESSED;
  f->dpi_done = 1;
}

static KjFlow *new_flow(KjTable *t, KjHash *h, const KjPacketKey *p, uint32_t bucket) {
  if (h->flow_count >= h->max_flows) {
    t->stats.flows_refused++;
    return NULL;
  }
  KjFlow *f = kj_pool_get(t->pool);
  if (f == NULL) {
    t->stats.flow_alloc_failures++;
    return NULL;
  }
  f->key = p->key;
  f->refcount = 1;
  f->lru.next = f->lru.prev = &f->lru;
  f->flow_id = t->next_flow_id++;
  f->action = KJ_ACTION_DEFAULT;
  f->dir0.first_sec = p->sec;
  f->dir0.first_usec = p->usec;
  f->lru_sec = (uint32_t)p->sec;
  if (t->user_data_size != 0)
    f->user_data = (uint8_t *)f + flow_record_size();
  start_dpi(t, f);
  if (kj_hash_insert(h, f, bucket) != 0) {
    zorvik_kj_flow_release(f);
    t->stats.flows_refused++;
    return NULL;
  }
  t->stats.active_flows++;
  t->stats.flows_created++;
  return f;
}

void kj_flow_update_direction(KjFlow *f, unsigned direction, const KjPacketKey *p) {
  KjDirection *d = kj_flow_dir(f, direction);
  if (direction == 1 && !(f->flags & KJ_FLOW_REPLY_SEEN)) {
    f->flags |= KJ_FLOW_REPLY_SEEN;
    d->first_sec = p->sec;
    d->first_usec = p->usec;
  }
  /* Last seen only moves forward: an older packet leaves the times alone. */
  if (p->sec > d->last_sec || (p->sec == d->last_sec && p->usec > d->last_usec)) {
    d->last_sec = p->sec;
    d->last_usec = p->usec;
  }
  d->packets++;
  d->bytes += p->counted_length;
  d->tcp_flags |= p->tcp_flags;
  if (p->interface != 0)
    d->interface = p->interface;
  if (p->value != 0)
    d->value = p->value;
}

/* Find-or-create of a packet's flow, every case: the chain walk, the ends by
 * idle time and lifetime, slicing, the LRU move and a new flow. */
static __attribute__((noinline)) KjFlow *account_any(KjTable *t, KjHash *h, const KjPacketKey *p,
                                                     uint32_t bucket, unsigned *direction,
                                                     int *created) {
  unsigned d = 0;
  *created = 0;
  KjFlow *f = kj_hash_lookup(t, h, &p->key, bucket, p->sec, &d);
  if (f != NULL) {
    /* A flow idle beyond its time-out has ended even when housekeeping has
     * not reached it yet: its packet starts a new flow. */
    if (kj_flow_idle(f, p->sec, h->idle_timeout)) {
      kj_hash_end_flow(t, h, f, KJ_END_IDLE);
      f = NULL;
    } else if (p->sec > kj_flow_start(f) + t->lifetime_timeout) {
      kj_hash_end_flow(t, h, f, KJ_END_LIFETIME);
      f = NULL;
    } else {
      if (h->slice_interval != 0 && kj_flow_slice_due(f, p->sec, h->slice_interval))
        kj_hash_slice_flow(t, h, f, p->sec);
      /* The LRU list stays in last-seen order to a quarter of the idle
       * time-out, so a purge stops early by at most that much. */
      if (p->sec > (uint64_t)f->lru_sec + h->idle_timeout / KJ_LRU_TOUCH_PARTS)
        kj_hash_lru_touch(h, f, p->sec);
    }
  }
  if (f == NULL) {
    f = new_flow(t, h, p, bucket);
    if (f == NULL)
      return NULL;
    d = 0;
    *created = 1;
  }
  kj_flow_update_direction(f, d, p);
  *direction = d;
  return f;
}

/* Find-or-create of a packet's flow (lifetime end and slicing of a found
 * flow included) and the update of its direction record. Most packets
 * belong to the first flow of their chain with nothing due: they take the
 * short way, which leaves the cores room to start on the next packet while
 * this one waits for its record. */
KjFlow *kj_account_packet(KjTable *t, const KjPacketKey *p, unsigned *direction, int *created) {
  KjHash *h = p->key.ip_version == 6 ? &t->ipv6_flows : &t->ipv4_flows;
  uint32_t caller = (t->flags & KJ_FLAG_IGNORE_CALLER_HASH) ? 0 : p->caller_hash;
  uint32_t bucket = kj_hash_bucket(h, &p->key, caller);
  KjFlow *f = h->buckets[bucket];
  if (f != NULL) {
    /* The first direction's line, read after a match, comes in beside the
     * key's. */
    __builtin_prefetch((const char *)f + 64, 1);
    int d = kj_flow_match(h, f, &p->key);
    if (d >= 0 && h->longest_chain != 0 && !kj_flow_idle(f, p->sec, h->idle_timeout) &&
        p->sec <= kj_flow_start(f) + t->lifetime_timeout &&
        (h->slice_interval == 0 || !kj_flow_slice_due(f, p->sec, h->slice_interval)) &&
        p->sec <= (uint64_t)f->lru_sec + h->idle_timeout / KJ_LRU_TOUCH_PARTS) {
      *created = 0;
      kj_flow_update_direction(f, (unsigned)d, p);
      *direction = (unsigned)d;
      return f;
    }
  }
  return account_any(t, h, p, bucket, direction, created);
}
