/* Multi-queues: one buffer sent to several queues of a cluster at once,
 * shared by a reference count in its metadata slot instead of copied.
 *
 * Each buffer has one owner, or a count of the extra queues that hold it:
 * the first queue that keeps the buffer owns it, every later one adds 1.
 * When a queue gives a buffer back through an exchange, a count above 0 only
 * goes down (another queue still holds the buffer); at 0 the buffer is free
 * again. The counts are plain words: only the thread that sends into the
 * queues changes them, when it sends and when it gets buffers back. */
#include <errno.h>
#include <stdlib.h>

#include "vq/vq_internal.h"

static inline uint16_t *refcount(VQBufferHandle h) { return vq_handle_refcount(h); }

static inline VQBufferHandle handle_of(const VQMultiQueue *mq, uint32_t idx) {
  return vq_handle_at(mq->metadata_base, mq->slot_size, idx);
}

static void close_multi(VQMultiQueue *mq) {
  free(mq->spare);
  free(mq->queues);
  free(mq);
}

/* The cluster a queue belongs to, by id. */
static uint32_t cluster_id_of(const VQQueue *q) { return q->cluster ? q->cluster->id : q->cluster_id; }

VQMultiQueue *zorvik_vq_create_multi_queue(VQQueue **queues, uint32_t count) {
  if (!queues || count == 0) {
    errno = EINVAL;
    return NULL;
  }
  for (uint32_t i = 0; i < count; i++) {
    if (!queues[i] || !queues[i]->ops->send_pkt || cluster_id_of(queues[i]) != cluster_id_of(queues[0]) ||
        queues[i]->metadata_base != queues[0]->metadata_base) {
      errno = EINVAL;
      return NULL;
    }
  }
  VQMultiQueue *mq = calloc(1, sizeof(*mq));
  if (!mq) {
    errno = ENOMEM;
    return NULL;
  }
  mq->queues = malloc(count * sizeof(*mq->queues));
  uint32_t capacity = queues[0]->buffer_count;
  mq->spare = malloc(sizeof(VQIndexStack) + (size_t)capacity * sizeof(uint32_t));
  if (!mq->queues || !mq->spare) {
    close_multi(mq);
    errno = ENOBUFS;
    return NULL;
  }
  for (uint32_t i = 0; i < count; i++)
    mq->queues[i] = queues[i];
  mq->count = count;
  mq->spare->top = 0;
  mq->spare->capacity = capacity;
  mq->buffers = queues[0]->buffers;
  mq->metadata_base = queues[0]->metadata_base;
  mq->slot_size = queues[0]->slot_size;
  mq->attached = queues[0]->kind == VQ_KIND_ATTACHED;
  mq->close = close_multi;
  VQCluster *c = queues[0]->cluster;
  if (c && !mq->attached) {
    mq->next = c->multi_queues;
    c->multi_queues = mq;
  }
  return mq;
}

uint32_t zorvik_vq_multi_queue_count(const VQMultiQueue *mq) { return mq->count; }

/* A buffer a queue gave back: still held elsewhere (count down), or free
 * (onto the spare stack). The stack holds as many indexes as the cluster
 * has buffers, and an index is on it at most once. */
static void take_back(VQMultiQueue *mq, VQBufferHandle z) {
  uint16_t *rc = refcount(z);
  if (*rc != 0)
    (*rc)--;
  else
    vq_stack_push(mq->spare, *vq_handle_index(z));
}

/* How a queue answered a send of x, given what it left in the handle. */
enum { SEND_REFUSED, SEND_FILTERED, SEND_COPIED, SEND_KEPT };

static int send_one(VQQueue *q, VQBufferHandle *h, int flush) {
  VQBufferHandle x = *h;
  int rc = zorvik_vq_send_pkt(q, h, flush);
  if (rc < 0)
    return SEND_REFUSED;
  if (*h != x)
    return SEND_KEPT;
  return rc > 0 ? SEND_COPIED : SEND_FILTERED;
}

/* The next set bit of the 128-bit mask at or after bit, or 128. */
static uint32_t next_bit(const uint64_t mask[2], uint32_t bit) {
  while (bit < 128) {
    uint64_t w = mask[bit >> 6] >> (bit & 63);
    if (w)
      return bit + (uint32_t)__builtin_ctzll(w);
    bit = (bit | 63) + 1;
  }
  return 128;
}

/* The masked send. Queues are tried from the lowest set bit until one keeps
 * x (refusing, filtering and copying queues do not); every later queue that
 * keeps x adds to its count and gives back a buffer through a scratch
 * handle. The caller's replacement is taken only at the end, so that
 * buffers freed by the later queues of this very send can serve. */
static int send_masked(VQMultiQueue *mq, VQBufferHandle *h, const uint64_t mask[2], int flush) {
  VQBufferHandle x = *h;
  int taken = 0;
  bool kept = false, need_spare = false;
  for (uint32_t bit = next_bit(mask, 0); bit < mq->count; bit = next_bit(mask, bit + 1)) {
    VQBufferHandle scratch = x;
    VQBufferHandle *given = kept ? &scratch : h;
    switch (send_one(mq->queues[bit], given, flush)) {
    case SEND_KEPT:
      taken++;
      if (kept) {
        (*refcount(x))++;
        take_back(mq, scratch);
      } else if (*refcount(*h) != 0) {
        /* The first keeper gave back a buffer still shared elsewhere. */
        (*refcount(*h))--;
        need_spare = true;
      }
      kept = true;
      break;
    case SEND_COPIED:
      taken++;
      break;
    default:
      break;
    }
  }
  if (need_spare) {
    uint32_t idx;
    if (vq_stack_pop(mq->spare, &idx)) {
      *h = handle_of(mq, idx);
      *vq_handle_data_offset(*h) = ZORVIK_VQ_HEADROOM;
    } else {
      *h = NULL;
      errno = ENOBUFS;
    }
  }
  return taken;
}

/* Sends to one queue the buffers of a run that its bit selects, in their
 * order; staged[i] holds what the queue left for buffer who[i]. A queue
 * without a burst send gets them one by one. Buffers longer than the
 * queue's are refused, as the single send does. */
static void send_staged(VQQueue *q, VQBufferHandle *staged, uint32_t n) {
  if (q->ops->send_burst) {
    (void)zorvik_vq_send_burst(q, staged, n, 0);
    return;
  }
  for (uint32_t i = 0; i < n; i++)
    if (zorvik_vq_send_pkt(q, &staged[i], 0) < 0)
      break;
}

#define MULTI_RUN 8u

/* Queue by queue instead of buffer by buffer: the same owners and counts
 * as the masked send of each buffer in turn, since every queue sees its
 * buffers in the same order. A buffer a queue gives back in place of x is
 * how a keeping queue shows itself (a refusing, filtering or copying one
 * leaves x). Replacements are taken at the end of the run. */
static void send_masked_run(VQMultiQueue *mq, VQBufferHandle *hs, const uint64_t (*masks)[2], uint32_t n) {
  VQBufferHandle x[MULTI_RUN];
  bool kept[MULTI_RUN], need_spare[MULTI_RUN];
  uint64_t any[2] = {0, 0};
  for (uint32_t j = 0; j < n; j++) {
    x[j] = hs[j];
    kept[j] = need_spare[j] = false;
    any[0] |= masks[j][0];
    any[1] |= masks[j][1];
  }
  for (uint32_t bit = next_bit(any, 0); bit < mq->count; bit = next_bit(any, bit + 1)) {
    VQQueue *q = mq->queues[bit];
    VQBufferHandle staged[MULTI_RUN];
    uint8_t who[MULTI_RUN];
    uint32_t k = 0;
    for (uint32_t j = 0; j < n; j++)
      if ((masks[j][bit >> 6] >> (bit & 63)) & 1 && x[j]->length <= q->buffer_length) {
        who[k] = (uint8_t)j;
        staged[k++] = x[j];
      }
    if (k == 0)
      continue;
    send_staged(q, staged, k);
    for (uint32_t i = 0; i < k; i++) {
      uint32_t j = who[i];
      if (staged[i] == x[j])
        continue;
      if (kept[j]) {
        (*refcount(x[j]))++;
        take_back(mq, staged[i]);
        continue;
      }
      hs[j] = staged[i];
      if (*refcount(hs[j]) != 0) {
        (*refcount(hs[j]))--;
        need_spare[j] = true;
      }
      kept[j] = true;
    }
  }
  for (uint32_t j = 0; j < n; j++) {
    if (!need_spare[j])
      continue;
    uint32_t idx;
    if (vq_stack_pop(mq->spare, &idx)) {
      hs[j] = handle_of(mq, idx);
      *vq_handle_data_offset(hs[j]) = ZORVIK_VQ_HEADROOM;
    } else {
      hs[j] = NULL;
      errno = ENOBUFS;
    }
  }
}

void zorvik_vq_send_multi_burst(VQMultiQueue *mq, VQBufferHandle *hs, const uint64_t (*masks)[2], uint32_t n) {
  for (uint32_t base = 0; base < n; base += MULTI_RUN)
    send_masked_run(mq, hs + base, masks + base, n - base < MULTI_RUN ? n - base : MULTI_RUN);
}

int zorvik_vq_send_pkt_multi(VQMultiQueue *mq, VQBufferHandle *h, uint64_t mask, int flush) {
  const uint64_t m[2] = {mask, 0};
  return send_masked(mq, h, m, flush);
}

int zorvik_vq_send_pkt_multi_wide(VQMultiQueue *mq, VQBufferHandle *h, uint64_t mask_low, uint64_t mask_high,
                                  int flush) {
  const uint64_t m[2] = {mask_low, mask_high};
  return send_masked(mq, h, m, flush);
}
