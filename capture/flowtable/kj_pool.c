/* Flow records of a table, carved from slabs of one huge page each: a known
 * flow's packet then misses no TLB entry on its record, and a new flow takes
 * a record off a free list instead of calling the allocator. The pool lives
 * while the table or any of its records does, since ended flows outlive the
 * table in a caller's hands. */
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "flowtable/kj_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KJ_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KJ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KJ_POISON(p, n) ((void)(p), (void)(n))
#define KJ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

/* The first cache line of a slab links it to the next one. */
typedef struct KjSlab {
  struct KjSlab *next;
} KjSlab;

struct KjPool {
  size_t stride;      /* record and user data, in whole cache lines */
  void *free_list;    /* records given back, linked through their first word */
  uint8_t *carve;     /* the newest slab's part not handed out yet */
  uint8_t *carve_end;
  KjSlab *slabs;
  uint64_t records_out;
  int table_gone;
};

/* Backs a slab with a huge page where the kernel has them on request; the
 * advice is only a hint, so its failure changes nothing. */
void *kj_huge_alloc(size_t size) {
  void *p = aligned_alloc(KJ_HUGE_PAGE, (size + KJ_HUGE_PAGE - 1) & ~(size_t)(KJ_HUGE_PAGE - 1));
  if (p != NULL)
    madvise(p, size, MADV_HUGEPAGE);
  return p;
}

KjPool *kj_pool_new(size_t record_size) {
  KjPool *pool = calloc(1, sizeof(*pool));
  if (pool != NULL)
    pool->stride = (record_size + KJ_FLOW_ALIGN - 1) & ~(size_t)(KJ_FLOW_ALIGN - 1);
  return pool;
}

static void pool_free(KjPool *pool) {
  while (pool->slabs != NULL) {
    KjSlab *next = pool->slabs->next;
    KJ_UNPOISON(pool->slabs, KJ_POOL_SLAB_BYTES);
    free(pool->slabs);
    pool->slabs = next;
  }
  free(pool);
}

/* The table lets go of its pool; the last record out frees it. */
void kj_pool_close(KjPool *pool) {
  if (pool == NULL)
    return;
  pool->table_gone = 1;
  if (pool->records_out == 0)
    pool_free(pool);
}

static int pool_grow(KjPool *pool) {
  KjSlab *slab = kj_huge_alloc(KJ_POOL_SLAB_BYTES);
  if (slab == NULL)
    return -1;
  slab->next = pool->slabs;
  pool->slabs = slab;
  pool->carve = (uint8_t *)slab + KJ_FLOW_ALIGN;
  pool->carve_end = (uint8_t *)slab + KJ_POOL_SLAB_BYTES;
  KJ_POISON(pool->carve, (size_t)(pool->carve_end - pool->carve));
  return 0;
}

/* A zero-filled record, or NULL when no slab could be had. */
KjFlow *kj_pool_get(KjPool *pool) {
  uint8_t *r = pool->free_list;
  if (r != NULL) {
    KJ_UNPOISON(r, pool->stride);
    memcpy(&pool->free_list, r, sizeof(void *));
  } else {
    if ((size_t)(pool->carve_end - pool->carve) < pool->stride && pool_grow(pool) != 0)
      return NULL;
    r = pool->carve;
    pool->carve += pool->stride;
    KJ_UNPOISON(r, pool->stride);
  }
  memset(r, 0, pool->stride);
  pool->records_out++;
  KjFlow *f = (KjFlow *)r;
  f->pool = pool;
  return f;
}

void kj_pool_put(KjPool *pool, KjFlow *f) {
  memcpy(f, &pool->free_list, sizeof(void *));
  pool->free_list = f;
  KJ_POISON(f, pool->stride);
  if (--pool->records_out == 0 && pool->table_gone)
    pool_free(pool);
}
