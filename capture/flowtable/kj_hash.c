/* One flow hash of the KJ table: buckets of singly linked flows, an LRU list,
 * and the expiry work done on the way through a chain and by the purges. */
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "flowtable/kj_internal.h"

static uint32_t next_power_of_two(uint32_t n) {
  uint32_t p = 1;
  while (p < n && p < 0x80000000u)
    p <<= 1;
  return p;
}

/* Random hash key; a weak but distinct fallback when the kernel has none. */
static void random_key(uint64_t key[4]) {
  if (getrandom(key, 4 * sizeof(uint64_t), GRND_NONBLOCK) != (ssize_t)(4 * sizeof(uint64_t))) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t seed = (uint64_t)ts.tv_nsec ^ (uint64_t)ts.tv_sec << 32 ^ (uint64_t)(uintptr_t)key;
    for (int i = 0; i < 4; i++) {
      seed += 0x9E3779B97F4A7C15ull;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      key[i] = z ^ (z >> 31);
    }
  }
  /* The multipliers must be odd. */
  key[1] |= 1;
  key[3] |= 1;
}

int kj_hash_init(KjHash *h, uint32_t requested, uint32_t idle_timeout, uint32_t flags) {
  memset(h, 0, sizeof(*h));
  if (requested == 0)
    requested = 1;
  h->bucket_count = next_power_of_two(requested);
  h->mask = h->bucket_count - 1;
  h->max_flows = 2 * requested;
  h->idle_timeout = idle_timeout;
  /* At least one bucket, so that the window purge always moves on. */
  h->purge_window =
      h->bucket_count < KJ_PURGE_WINDOW_LARGE_TABLE ? h->bucket_count / 100 : KJ_PURGE_WINDOW_MAX;
  if (h->purge_window == 0)
    h->purge_window = 1;
  h->no_vlan = (flags & KJ_FLAG_NO_VLAN_IN_KEY) != 0;
  h->with_mac = (flags & KJ_FLAG_MAC_IN_KEY) != 0;
  random_key(h->key);
  h->lru.next = h->lru.prev = &h->lru;
  /* Arrays of a huge page or more get huge pages, like the records. */
  size_t bytes = (size_t)h->bucket_count * sizeof(KjFlow *);
  if (bytes < KJ_HUGE_PAGE) {
    h->buckets = calloc(h->bucket_count, sizeof(KjFlow *));
  } else {
    h->buckets = kj_huge_alloc(bytes);
    if (h->buckets != NULL)
      memset(h->buckets, 0, bytes);
  }
  return h->buckets != NULL ? 0 : -1;
}

/* Releases every flow the hash holds, ended ones not yet handed on too. */
void kj_hash_free(KjHash *h) {
  if (h->buckets != NULL) {
    for (uint32_t b = 0; b < h->bucket_count; b++) {
      KjFlow *f = h->buckets[b];
      while (f != NULL) {
        KjFlow *next = f->next;
        zorvik_kj_flow_release(f);
        f = next;
      }
    }
    free(h->buckets);
    h->buckets = NULL;
  }
  zorvik_kj_flow_list_release(h->expired.head);
  h->expired.head = h->expired.tail = NULL;
}

static void lru_unlink(KjLruNode *n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  n->next = n->prev = n;
}

static void lru_push_back(KjHash *h, KjLruNode *n) {
  n->prev = h->lru.prev;
  n->next = &h->lru;
  h->lru.prev->next = n;
  h->lru.prev = n;
}

void kj_hash_lru_touch(KjHash *h, KjFlow *flow, uint64_t sec) {
  flow->lru_sec = (uint32_t)sec;
  lru_unlink(&flow->lru);
  lru_push_back(h, &flow->lru);
}

/* End of a flow already out of its bucket chain. */
static void end_unlinked(KjTable *t, KjHash *h, KjFlow *f, uint32_t reason) {
  f->next = NULL;
  lru_unlink(&f->lru);
  f->end_reason = reason;
  kj_frag_detach(f);
  kj_flow_finish_dpi(t, f);
  t->stats.active_flows--;
  h->flow_count--;
  kj_list_push_front(&h->expired, f);
}

void kj_hash_end_flow(KjTable *t, KjHash *h, KjFlow *flow, uint32_t reason) {
  KjFlow **link = &h->buckets[flow->bucket];
  while (*link != NULL && *link != flow)
    link = &(*link)->next;
  if (*link == NULL)
    return;
  *link = flow->next;
  end_unlinked(t, h, flow, reason);
}

/* 1 when a copy of the slice went to the expired list. */
int kj_hash_slice_flow(KjTable *t, KjHash *h, KjFlow *f, uint64_t sec) {
  f->last_slice_sec = (uint32_t)sec;
  kj_flow_finish_dpi(t, f);
  if (f->dir0.packets + f->dir1.packets == 0)
    return 0;
  KjFlow *copy = kj_flow_slice_copy(f);
  if (copy == NULL) {
    /* Without a copy the counters carry on into the next slice. */
    t->stats.flow_alloc_failures++;
    return 0;
  }
  kj_list_push_front(&h->expired, copy);
  for (unsigned d = 0; d < 2; d++) {
    KjDirection *dir = kj_flow_dir(f, d);
    dir->packets = 0;
    dir->bytes = 0;
    dir->first_sec = dir->last_sec;
    dir->first_usec = dir->last_usec;
  }
  kj_hash_lru_touch(h, f, sec);
  return 1;
}

KjFlow *kj_hash_lookup(KjTable *t, KjHash *h, const KjFlowKey *key, uint32_t bucket,
                       uint64_t sec, unsigned *direction) {
  KjFlow **link = &h->buckets[bucket];
  KjFlow *found = NULL;
  uint32_t walked = 0;
  while (*link != NULL) {
    KjFlow *f = *link;
    /* The first direction's line, read after a match, comes in beside the
     * key's. */
    __builtin_prefetch((const char *)f + 64, 1);
    walked++;
    int d = kj_flow_match(h, f, key);
    if (d >= 0) {
      *direction = (unsigned)d;
      found = f;
      break;
    }
    /* Flows passed on the way: end the idle ones, slice the due ones. */
    if (kj_flow_idle(f, sec, h->idle_timeout)) {
      *link = f->next;
      end_unlinked(t, h, f, KJ_END_IDLE);
      continue;
    }
    if (h->slice_interval != 0 && kj_flow_slice_due(f, sec, h->slice_interval))
      kj_hash_slice_flow(t, h, f, sec);
    link = &f->next;
  }
  if (walked > h->longest_chain)
    h->longest_chain = walked;
  return found;
}

int kj_hash_insert(KjHash *h, KjFlow *flow, uint32_t bucket) {
  if (h->flow_count >= h->max_flows)
    return -1;
  flow->bucket = bucket;
  flow->next = h->buckets[bucket];
  h->buckets[bucket] = flow;
  lru_push_back(h, &flow->lru);
  h->flow_count++;
  return 0;
}

/* Walks the LRU list from its least recently used end: idle flows end
 * (reason 4 for a flush), due ones are sliced; the first flow that is
 * neither stops the walk. Returns how many flows ended or were sliced. */
unsigned kj_hash_lru_purge(KjTable *t, KjHash *h, uint64_t sec) {
  uint32_t reason = sec == KJ_FLUSH_SECOND ? KJ_END_FLUSH : KJ_END_IDLE;
  unsigned done = 0;
  KjLruNode *n = h->lru.next;
  while (n != &h->lru) {
    KjFlow *f = kj_lru_flow(n);
    KjLruNode *next = n->next;
    if (kj_flow_idle(f, sec, h->idle_timeout)) {
      kj_hash_end_flow(t, h, f, reason);
    } else if (h->slice_interval != 0 && kj_flow_slice_due(f, sec, h->slice_interval) &&
               f->dir0.packets + f->dir1.packets != 0) {
      kj_hash_slice_flow(t, h, f, sec);
      /* A sliced flow moved to the back; the walk goes on from its old place. */
    } else {
      break;
    }
    done++;
    n = next;
  }
  return done;
}

/* Visits purge_window buckets from the purge position, ending idle flows and
 * slicing due ones; the position moves on cyclically. */
unsigned kj_hash_window_purge(KjTable *t, KjHash *h, uint64_t sec) {
  unsigned done = 0;
  for (uint32_t i = 0; i < h->purge_window; i++) {
    KjFlow **link = &h->buckets[(h->purge_position + i) & h->mask];
    while (*link != NULL) {
      KjFlow *f = *link;
      if (kj_flow_idle(f, sec, h->idle_timeout)) {
        *link = f->next;
        end_unlinked(t, h, f, KJ_END_IDLE);
        done++;
        continue;
      }
      if (h->slice_interval != 0 && kj_flow_slice_due(f, sec, h->slice_interval))
        done += (unsigned)kj_hash_slice_flow(t, h, f, sec);
      link = &f->next;
    }
  }
  h->purge_position = (h->purge_position + h->purge_window) & h->mask;
  return done;
}
