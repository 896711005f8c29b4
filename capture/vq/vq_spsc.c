/* Single-producer single-consumer queues: a ring of buffer indexes in the
 * cluster's shared memory. A send exchanges the caller's buffer with the one
 * in the slot it fills, a receive the other way round, so every slot always
 * holds a buffer. Each side publishes its index only every publish_mask + 1
 * packets (or when asked), which keeps the two sides off each other's cache
 * lines; each side also remembers the other's published index and reads it
 * again only when the remembered value says the ring is empty or full. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/zorvik_kmod_abi.h"
#include "vq/vq_internal.h"

_Static_assert(__builtin_offsetof(VQSpscRing, write_index) == 68, "write index at 68");
_Static_assert(__builtin_offsetof(VQSpscRing, sent) == 72, "sent at 72");
_Static_assert(__builtin_offsetof(VQSpscRing, full) == 80, "full at 80");
_Static_assert(__builtin_offsetof(VQSpscRing, published_write) == 132, "published write index at 132");
_Static_assert(__builtin_offsetof(VQSpscRing, published_read) == 196, "published read index at 196");
_Static_assert(__builtin_offsetof(VQSpscRing, read_index) == 260, "read index at 260");
_Static_assert(__builtin_offsetof(VQSpscRing, received) == 264, "received at 264");
_Static_assert(sizeof(VQSpscRing) == VQ_SPSC_HEADER_SIZE, "slots at 320");

uint32_t zorvik_vq_spsc_size_for(uint32_t length) {
  uint32_t size = 32;
  while (size < length && size < (1u << 31))
    size <<= 1;
  return size;
}

void zorvik_vq_spsc_init(VQSpscRing *r, uint32_t size) {
  memset(r, 0, VQ_SPSC_HEADER_SIZE);
  r->size = size;
  r->mask = size - 1;
  r->publish_mask = (size / 4 < 512 ? size / 4 : 512) - 1;
  r->write_index = 0;
  r->published_write = 0;
  r->read_index = r->mask;
  r->published_read = r->mask;
}

/* Counters have one writer; the other process reads them for statistics. */
static inline void count(uint64_t *counter, uint64_t n) {
  __atomic_store_n(counter, __atomic_load_n(counter, __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
}

/* How many slots past a burst the prefetch of buffers looks (two more
 * bursts), and how much further the prefetch of ring slots. */
#define BURST_LOOKAHEAD 16u
#define SLOT_LOOKAHEAD 32u

static inline uint32_t index_of(VQBufferHandle h) { return *vq_handle_index(h); }

static inline VQBufferHandle handle_of(const VQQueue *q, uint32_t idx) {
  return vq_handle_at(q->metadata_base, q->slot_size, idx);
}

/* A buffer's metadata slot begins 8 bytes before its handle. In the
 * cluster's layout slot 0 begins 56 bytes into a cache line, so the index
 * and data offset end one line and the packet fields begin the next: both
 * lines are asked for. */
static inline void prefetch_metadata(VQBufferHandle h) {
  vq_prefetch((const uint8_t *)h - VQ_SLOT_HANDLE_OFFSET);
  vq_prefetch(h);
}

static inline void prefetch_metadata_write(VQBufferHandle h) {
  vq_prefetch_write((const uint8_t *)h - VQ_SLOT_HANDLE_OFFSET);
  vq_prefetch_write(h);
}

/* The queue's filter over the packet, never reading past the buffer. */
static bool filter_passes(const VQQueue *q, VQBufferHandle h) {
  uint32_t caplen;
  const uint8_t *data = vq_packet_span(q, h, &caplen);
  return zorvik_bpf_match(q->bpf.bf_insns, data, h->length, caplen);
}

/* Pairs with the consumer's release store of published_read: the slots up
 * to it hold the buffers the consumer gave back. */
static inline uint32_t load_published_read(VQSpscRing *r) {
  return __atomic_load_n(&r->published_read, __ATOMIC_ACQUIRE);
}

/* Pairs with the producer's release store of published_write: the slots
 * before it, and the packets in their buffers, are written. */
static inline uint32_t load_published_write(VQSpscRing *r) {
  return __atomic_load_n(&r->published_write, __ATOMIC_ACQUIRE);
}

static inline void publish_write(VQSpscRing *r, uint32_t w) {
  __atomic_store_n(&r->published_write, w, __ATOMIC_RELEASE);
}

static inline void publish_read(VQSpscRing *r, uint32_t rd) { __atomic_store_n(&r->published_read, rd, __ATOMIC_RELEASE); }

/* 1 when the slot after w is the consumer's last published one (one slot
 * always stays empty). */
static inline bool ring_full(VQQueue *q, VQSpscRing *r, uint32_t next) {
  if (next != q->seen_read)
    return false;
  q->seen_read = load_published_read(r);
  return next == q->seen_read;
}

static inline bool ring_empty(VQQueue *q, VQSpscRing *r, uint32_t next) {
  if (next != q->seen_write)
    return false;
  q->seen_write = load_published_write(r);
  return next == q->seen_write;
}

static int spsc_send_pkt(VQQueue *q, VQBufferHandle *h, int flush) {
  VQSpscRing *r = q->ring;
  if (q->bpf_set && !filter_passes(q, *h))
    return 0;
  uint32_t w = r->write_index;
  uint32_t next = (w + 1) & r->mask;
  if (ring_full(q, r, next)) {
    count(&r->full, 1);
    return -1;
  }
  int length = (*h)->length;
  uint32_t old = r->slots[w];
  r->slots[w] = index_of(*h);
  r->write_index = next;
  if (flush || (next & r->publish_mask) == 0)
    publish_write(r, next);
  count(&r->sent, 1);
  *h = handle_of(q, old);
  return length;
}

/* Slots the producer may fill before it meets the consumer's last
 * published slot, as far as it knows. */
static inline uint32_t room_known(const VQQueue *q, const VQSpscRing *r, uint32_t w) {
  return (q->seen_read - w - 1) & r->mask;
}

/* Filled slots after rd that the consumer knows of. */
static inline uint32_t filled_known(const VQQueue *q, const VQSpscRing *r, uint32_t rd) {
  return (q->seen_write - rd - 1) & r->mask;
}

/* A run that moved an index from `from` on by n slots: the last slot of
 * the run on a publish boundary, which is what publishing packet by packet
 * would leave published. False when the run crossed no boundary. The ring
 * size is a multiple of the publish step, so the test may ignore the wrap. */
static inline bool crossed_boundary(const VQSpscRing *r, uint32_t from, uint32_t n, uint32_t *at) {
  uint32_t last = (from + n) & ~r->publish_mask;
  if (last <= from)
    return false;
  *at = last & r->mask;
  return true;
}

/* A burst with a filter: packet by packet, skipping rejected ones. */
static uint32_t send_filtered(VQQueue *q, VQSpscRing *r, VQBufferHandle *hs, uint32_t n) {
  uint32_t w = r->write_index;
  uint32_t sent = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (!filter_passes(q, hs[i]))
      continue;
    uint32_t next = (w + 1) & r->mask;
    if (ring_full(q, r, next))
      break;
    uint32_t old = r->slots[w];
    r->slots[w] = index_of(hs[i]);
    r->write_index = w = next;
    if ((next & r->publish_mask) == 0)
      publish_write(r, next);
    hs[i] = handle_of(q, old);
    sent++;
  }
  return sent;
}

/* The producer reads every slot it fills (the buffer it gets back) after
 * the consumer wrote it, and then writes that buffer's metadata and data:
 * misses on lines the other core holds. After a run that ended at slot w,
 * having taken n slots, the slots entering the window [w, w + lookahead)
 * get their buffers' lines asked for (for writing), and the slot lines
 * entering a window further on, so that the slot reads themselves hit.
 * Only slots the consumer has given back (before its published index) are
 * touched, so nothing here takes a line the consumer is still writing. */
static inline void prefetch_free(const VQQueue *q, const VQSpscRing *r, uint32_t w, uint32_t n) {
  uint32_t room = room_known(q, r, w);
  uint32_t end = BURST_LOOKAHEAD < room ? BURST_LOOKAHEAD : room;
  uint32_t k = BURST_LOOKAHEAD > n ? BURST_LOOKAHEAD - n : 0;
  for (; k < end; k++) {
    uint32_t idx = r->slots[(w + k) & r->mask];
    prefetch_metadata_write(handle_of(q, idx));
    vq_prefetch_write(q->buffers[idx].virt + ZORVIK_VQ_HEADROOM);
  }
  uint32_t far = BURST_LOOKAHEAD + SLOT_LOOKAHEAD;
  if (far < room) {
    vq_prefetch_write(&r->slots[(w + far - (n ? n - 1 : 0)) & r->mask]);
    vq_prefetch_write(&r->slots[(w + far) & r->mask]);
  }
}

/* Without a filter a burst exchanges its slots in one run: the room is
 * known up front, the write index is stored once, and the published index
 * moves at most once, to the last boundary the run crossed. */
static int spsc_send_burst(VQQueue *q, VQBufferHandle *hs, uint32_t n, int flush) {
  VQSpscRing *r = q->ring;
  uint32_t sent;
  if (q->bpf_set) {
    sent = send_filtered(q, r, hs, n);
  } else {
    uint32_t w = r->write_index;
    uint32_t mask = r->mask;
    if (room_known(q, r, w) < n)
      q->seen_read = load_published_read(r);
    uint32_t room = room_known(q, r, w);
    sent = n < room ? n : room;
    for (uint32_t i = 0; i < sent; i++) {
      uint32_t s = (w + i) & mask;
      uint32_t old = r->slots[s];
      r->slots[s] = index_of(hs[i]);
      hs[i] = handle_of(q, old);
    }
    uint32_t next = (w + sent) & mask;
    r->write_index = next;
    uint32_t at;
    if (!flush && crossed_boundary(r, w, sent, &at))
      publish_write(r, at);
    prefetch_free(q, r, next, sent);
  }
  if (flush)
    publish_write(r, r->write_index);
  count(&r->sent, sent);
  if (sent < n)
    count(&r->full, n - sent);
  return (int)sent;
}

/* Prefetches what the next receives will touch: the packets of up to four
 * published buffers, then the metadata of up to four more. Only at every
 * fourth slot and away from the wrap. */
static void prefetch_ahead(const VQQueue *q, const VQSpscRing *r, uint32_t rd) {
  uint32_t next = (rd + 1) & r->mask;
  if ((next & 3) != 0 || next >= r->size - 8)
    return;
  uint32_t k = 1;
  for (; k <= 4 && ((rd + k) & r->mask) != q->seen_write; k++) {
    VQBufferHandle h = handle_of(q, r->slots[(rd + k) & r->mask]);
    uint32_t len = h->length < q->buffer_length ? h->length : q->buffer_length;
    const uint8_t *data = q->buffers[index_of(h)].virt + *vq_handle_data_offset(h);
    for (uint32_t off = 0; off < len; off += 64)
      vq_prefetch(data + off);
  }
  for (; k <= 8 && ((rd + k) & r->mask) != q->seen_write; k++)
    prefetch_metadata(handle_of(q, r->slots[(rd + k) & r->mask]));
}

static int spsc_recv_pkt(VQQueue *q, VQBufferHandle *h, int wait) {
  VQSpscRing *r = q->ring;
  for (;;) {
    uint32_t rd = (r->read_index + 1) & r->mask;
    if (ring_empty(q, r, rd)) {
      if (!wait || vq_take_break(q))
        return 0;
      usleep(1);
      continue;
    }
    uint32_t filled = r->slots[rd];
    r->slots[rd] = index_of(*h);
    r->read_index = rd;
    if ((rd & r->publish_mask) == 0)
      publish_read(r, rd);
    count(&r->received, 1);
    *h = handle_of(q, filled);
    /* A rejected packet is now the caller's buffer and goes back into the
     * ring with the next exchange. */
    if (q->bpf_set && !filter_passes(q, *h))
      continue;
    prefetch_ahead(q, r, rd);
    return 1;
  }
}

/* The consumer's side of the same: after a run that ended at slot rd,
 * having taken n packets, the published buffers entering the window after
 * rd get their metadata and first data line asked for (the data offset is
 * the headroom unless the sender moved it, so the guess needs no read of
 * the metadata), and published slot lines further on (the consumer writes
 * its buffers back into them). */
static inline void prefetch_filled(const VQQueue *q, const VQSpscRing *r, uint32_t rd, uint32_t n) {
  uint32_t filled = filled_known(q, r, rd);
  uint32_t end = BURST_LOOKAHEAD < filled ? BURST_LOOKAHEAD : filled;
  uint32_t k = BURST_LOOKAHEAD > n ? BURST_LOOKAHEAD - n : 0;
  for (; k < end; k++) {
    uint32_t idx = r->slots[(rd + 1 + k) & r->mask];
    prefetch_metadata(handle_of(q, idx));
    vq_prefetch(q->buffers[idx].virt + ZORVIK_VQ_HEADROOM);
  }
  uint32_t far = BURST_LOOKAHEAD + SLOT_LOOKAHEAD;
  if (far < filled) {
    vq_prefetch_write(&r->slots[(rd + 1 + far - (n ? n - 1 : 0)) & r->mask]);
    vq_prefetch_write(&r->slots[(rd + 1 + far) & r->mask]);
  }
}

/* A burst with a filter: packet by packet, rejected packets skipped in
 * place. */
static uint32_t recv_filtered(VQQueue *q, VQSpscRing *r, VQBufferHandle *hs, uint32_t n) {
  uint32_t got = 0;
  uint32_t rd = r->read_index;
  while (got < n) {
    uint32_t next = (rd + 1) & r->mask;
    if (ring_empty(q, r, next))
      break;
    uint32_t filled = r->slots[next];
    r->slots[next] = index_of(hs[got]);
    r->read_index = rd = next;
    if ((next & r->publish_mask) == 0)
      publish_read(r, next);
    hs[got] = handle_of(q, filled);
    prefetch_metadata(hs[got]);
    vq_prefetch(q->buffers[filled].virt + ZORVIK_VQ_HEADROOM);
    if (!filter_passes(q, hs[got]))
      continue;
    got++;
  }
  return got;
}

/* Without a filter the burst takes what is known to be there in one run,
 * as the send does, and then asks for the lines of the next burst so that
 * their misses overlap the caller's work on this one. */
static uint32_t recv_run(VQQueue *q, VQSpscRing *r, VQBufferHandle *hs, uint32_t n) {
  uint32_t rd = r->read_index;
  uint32_t mask = r->mask;
  if (filled_known(q, r, rd) < n)
    q->seen_write = load_published_write(r);
  uint32_t filled = filled_known(q, r, rd);
  uint32_t got = n < filled ? n : filled;
  for (uint32_t k = 0; k < got; k++) {
    uint32_t s = (rd + 1 + k) & mask;
    uint32_t idx = r->slots[s];
    r->slots[s] = index_of(hs[k]);
    hs[k] = handle_of(q, idx);
  }
  if (got == 0)
    return 0;
  uint32_t last = (rd + got) & mask;
  r->read_index = last;
  uint32_t at;
  if (crossed_boundary(r, rd, got, &at))
    publish_read(r, at);
  prefetch_filled(q, r, last, got);
  return got;
}

static int spsc_recv_burst(VQQueue *q, VQBufferHandle *hs, uint32_t n, int wait) {
  VQSpscRing *r = q->ring;
  for (;;) {
    uint32_t got = q->bpf_set ? recv_filtered(q, r, hs, n) : recv_run(q, r, hs, n);
    if (got) {
      count(&r->received, got);
      return (int)got;
    }
    if (!wait || vq_take_break(q))
      return 0;
    usleep(1);
  }
}

static int spsc_tx_is_full(VQQueue *q) {
  return load_published_read(q->ring) == ((q->ring->write_index + 1) & q->ring->mask);
}

static int spsc_rx_is_empty(VQQueue *q) {
  return load_published_write(q->ring) == ((q->ring->read_index + 1) & q->ring->mask);
}

static void spsc_sync(VQQueue *q, int side) {
  VQSpscRing *r = q->ring;
  if (side == ZORVIK_VQ_SIDE_SEND) {
    if (r->published_write != r->write_index)
      publish_write(r, r->write_index);
  } else if (r->published_read != r->read_index) {
    publish_read(r, r->read_index);
  }
}

static int spsc_stats(VQQueue *q, VQStats *s) {
  VQSpscRing *r = q->ring;
  s->received = __atomic_load_n(&r->received, __ATOMIC_RELAXED) - q->base_received;
  s->sent = __atomic_load_n(&r->sent, __ATOMIC_RELAXED) - q->base_sent;
  s->dropped = __atomic_load_n(&r->full, __ATOMIC_RELAXED) - q->base_dropped;
  return 0;
}

static int spsc_set_bpf(VQQueue *q, const char *expression) {
  struct bpf_program prog;
  int rc = zorvik_compile_bpf(expression, q->buffer_length, &prog);
  if (rc != 0)
    return rc < 0 ? rc : -1;
  if (q->bpf_set)
    zorvik_free_bpf(&q->bpf);
  q->bpf = prog;
  q->bpf_set = true;
  return 0;
}

static int spsc_remove_bpf(VQQueue *q) {
  if (!q->bpf_set)
    return -1;
  q->bpf_set = false;
  zorvik_free_bpf(&q->bpf);
  return 0;
}

VQQueue *zorvik_vq_queue_alloc(void) {
  VQQueue *q = aligned_alloc(64, (sizeof(VQQueue) + 63) / 64 * 64);
  if (q)
    memset(q, 0, sizeof(*q));
  return q;
}

void zorvik_vq_queue_free(VQQueue *q) {
  if (q->bpf_set)
    zorvik_free_bpf(&q->bpf);
  free(q->chunk);
  free(q);
}

const VQQueueOps zorvik_vq_spsc_ops = {
    .rx_is_empty = spsc_rx_is_empty,
    .recv_pkt = spsc_recv_pkt,
    .recv_burst = spsc_recv_burst,
    .tx_is_full = spsc_tx_is_full,
    .send_pkt = spsc_send_pkt,
    .send_burst = spsc_send_burst,
    .sync = spsc_sync,
    .stats = spsc_stats,
    .set_bpf = spsc_set_bpf,
    .remove_bpf = spsc_remove_bpf,
    .close = zorvik_vq_queue_free,
};

VQQueue *zorvik_vq_create_queue_with_id(VQCluster *c, uint32_t length, uint32_t id) {
  if (!c) {
    zorvik_vq_debug("Invalid cluster handle (NULL)");
    errno = EINVAL;
    return NULL;
  }
  if (id > UINT16_MAX) {
    errno = EINVAL;
    return NULL;
  }
  uint32_t size = zorvik_vq_spsc_size_for(length);
  if (c->free_stack->top < size) {
    zorvik_vq_debug("%u buffers requested by zorvik_vq_create_queue, %u available\n", size, c->free_stack->top);
    errno = ENOBUFS;
    return NULL;
  }
  VQQueue *q = zorvik_vq_queue_alloc();
  if (!q) {
    zorvik_vq_debug("Unable to allocate queue handle");
    errno = ENOMEM;
    return NULL;
  }
  uint64_t bytes = VQ_SPSC_HEADER_SIZE + 4ull * size;
  q->chunk = zorvik_vq_memory_alloc(c->memory, VQ_CHUNK_SPSC, (uint16_t)id, bytes);
  if (!q->chunk) {
    zorvik_vq_debug("Unable to allocate %ju-bytes segment for SPSC queue\n", (uintmax_t)bytes);
    free(q);
    errno = ENOBUFS;
    return NULL;
  }
  VQSpscRing *r = (VQSpscRing *)q->chunk->data;
  zorvik_vq_spsc_init(r, size);
  /* The ring's buffers reach producers through exchanges: they start with
   * the headroom a handed-out buffer has. */
  for (uint32_t i = 0; i < size; i++) {
    vq_stack_pop(c->free_stack, &r->slots[i]);
    *vq_handle_data_offset(vq_handle_at(c->metadata_base, c->slot_size, r->slots[i])) = ZORVIK_VQ_HEADROOM;
  }
  if (zorvik_vq_kmod_publish(c->fd, c->id, VQ_CHUNK_SPSC, id) != 0) {
    for (uint32_t i = size; i-- > 0;)
      vq_stack_push(c->free_stack, r->slots[i]);
    zorvik_vq_queue_free(q);
    return NULL;
  }
  q->buffers = c->buffers;
  q->metadata_base = c->metadata_base;
  q->slot_size = c->slot_size;
  q->buffer_length = c->buffer_length;
  q->buffer_count = c->buffer_count;
  q->ring = r;
  q->seen_write = r->published_write;
  q->seen_read = r->published_read;
  q->kind = VQ_KIND_SPSC;
  q->id = id;
  q->ops = &zorvik_vq_spsc_ops;
  q->cluster = c;
  q->next = c->queues;
  c->queues = q;
  c->next_queue_id = id + 1;
  return q;
}

VQQueue *zorvik_vq_create_queue(VQCluster *c, uint32_t length) {
  if (!c) {
    zorvik_vq_debug("Invalid cluster handle (NULL)");
    errno = EINVAL;
    return NULL;
  }
  return zorvik_vq_create_queue_with_id(c, length, c->next_queue_id);
}
