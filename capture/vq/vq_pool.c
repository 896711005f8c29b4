/* Buffer pools: stacks of buffers taken from a cluster, kept in a shared
 * chunk so that another process can attach the pool. */
#include <errno.h>
#include <stdlib.h>

#include "vq/vq_internal.h"

/* Builds buffer pools by moving buffer indexes from the cluster's free stack to a stack inside a
   shared chunk. A pool is filled first, then published through the kernel module, and joins the
   cluster's list once that succeeded. Getting and putting buffers afterwards touches just the
   pool's own stack. A queue and a pool can also be created as a pair under one id. */
static void close_local(VQBufferPool *p) {
  free(p->chunk);
  free(p);
}

/* Moves n indexes from one stack to another (as many as the first holds). */
static void move_indexes(VQIndexStack *from, VQIndexStack *to, uint32_t n) {
  uint32_t idx;
  while (n-- > 0 && vq_stack_pop(from, &idx))
    vq_stack_push(to, idx);
}

VQBufferPool *zorvik_vq_create_buffer_pool_with_id(VQCluster *c, uint32_t size, uint32_t id) {
  if (!c) {
    errno = EINVAL;
    return NULL;
  }
  if (size == 0)
    size = 1;
  if (id > UINT16_MAX) {
    errno = EINVAL;
    return NULL;
  }
  /* Checked before anything is allocated, so move_indexes can later fill the whole pool. */
  if (c->free_stack->top < size) {
    errno = ENOBUFS;
    return NULL;
  }
  VQBufferPool *p = calloc(1, sizeof(*p));
  if (!p) {
    errno = ENOMEM;
    return NULL;
  }
  /* Four bytes per index plus 8 for top and capacity: 1000 buffers take 4008 bytes. */
  p->chunk = zorvik_vq_memory_alloc(c->memory, VQ_CHUNK_POOL, (uint16_t)id, (uint64_t)size * 4 + 8);
  if (!p->chunk) {
    free(p);
    errno = ENOBUFS;
    return NULL;
  }
  p->stack = (VQIndexStack *)p->chunk->data;
  p->stack->top = 0;
  p->stack->capacity = size;
  move_indexes(c->free_stack, p->stack, size);
  if (zorvik_vq_kmod_publish(c->fd, c->id, VQ_CHUNK_POOL, id) != 0) {
    /* The indexes go back before close_local frees the pool's records, or the cluster would lose
       these buffers. */
    move_indexes(p->stack, c->free_stack, size);
    close_local(p);
    return NULL;
  }
  p->buffers = c->buffers;
  p->metadata_base = c->metadata_base;
  p->slot_size = c->slot_size;
  p->id = id;
  p->cluster_id = c->id;
  p->close = close_local;
  p->next = c->pools;
  c->pools = p;
  c->next_pool_id = id + 1;
  return p;
}

VQBufferPool *zorvik_vq_create_buffer_pool(VQCluster *c, uint32_t size) {
  if (!c) {
    errno = EINVAL;
    return NULL;
  }
  return zorvik_vq_create_buffer_pool_with_id(c, size, c->next_pool_id);
}

VQBufferHandle zorvik_vq_pool_get_buffer(VQBufferPool *p) {
  return zorvik_vq_stack_get(p->stack, p->metadata_base, p->slot_size);
}

void zorvik_vq_pool_put_buffer(VQBufferPool *p, VQBufferHandle h) { vq_stack_push(p->stack, *vq_handle_index(h)); }

uint32_t zorvik_vq_get_pool_id(const VQBufferPool *p) { return p->id; }

int zorvik_vq_create_queue_and_pool(VQCluster *c, uint32_t queue_length, uint32_t pool_size, VQQueue **queue,
                                    VQBufferPool **pool) {
  if (!c || !queue || !pool) {
    errno = EINVAL;
    return -1;
  }
  uint32_t slots = zorvik_vq_spsc_size_for(queue_length);
  /* Summed in 64 bits so that two large 32-bit counts cannot wrap and pass the check. */
  uint64_t need = (uint64_t)slots + (pool_size ? pool_size : 1);
  if (c->free_stack->top < need) {
    errno = ENOBUFS;
    return -1;
  }
  /* The larger counter serves both: next ids 3 and 5 give queue 5 and pool 5. */
  uint32_t id = c->next_queue_id > c->next_pool_id ? c->next_queue_id : c->next_pool_id;
  VQQueue *q = zorvik_vq_create_queue_with_id(c, queue_length, id);
  if (!q)
    return -1;
  VQBufferPool *p = zorvik_vq_create_buffer_pool_with_id(c, pool_size, id);
  if (!p) {
    /* Closing the queue may change errno, and the caller needs the pool's error. */
    int saved = errno;
    zorvik_vq_close_queue(q);
    errno = saved;
    return -1;
  }
  *queue = q;
  *pool = p;
  return 0;
}
