/* Small pieces the ring drivers share: descriptor access through volatile
 * pointers, the store fence before a tail write, bounded register polls and
 * the batch rule of the tail writes. */
#ifndef ZORVIK_VQ_RING_H
#define ZORVIK_VQ_RING_H

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "vq/vq_driver.h"

#define VQ_QUEUE_ENABLE 0x02000000u

static inline volatile uint8_t *vq_rx_desc(const VQDevice *d, uint32_t slot, uint32_t bytes) {
  return d->info.rx_ring + (uint64_t)slot * bytes;
}
static inline volatile uint8_t *vq_tx_desc(const VQDevice *d, uint32_t slot) {
  return d->info.tx_ring + (uint64_t)slot * 16u;
}

static inline uint8_t vq_desc_u8(volatile uint8_t *p, uint32_t off) { return p[off]; }
static inline uint16_t vq_desc_u16(volatile uint8_t *p, uint32_t off) { return *(volatile uint16_t *)(p + off); }
static inline uint32_t vq_desc_u32(volatile uint8_t *p, uint32_t off) { return *(volatile uint32_t *)(p + off); }
static inline uint64_t vq_desc_u64(volatile uint8_t *p, uint32_t off) { return *(volatile uint64_t *)(p + off); }
static inline void vq_desc_put_u8(volatile uint8_t *p, uint32_t off, uint8_t v) { p[off] = v; }
static inline void vq_desc_put_u32(volatile uint8_t *p, uint32_t off, uint32_t v) {
  *(volatile uint32_t *)(p + off) = v;
}
static inline void vq_desc_put_u64(volatile uint8_t *p, uint32_t off, uint64_t v) {
  *(volatile uint64_t *)(p + off) = v;
}

/* Ring writes before the tail register that hands them to the device. x86
 * keeps stores in order, to memory and to registers alike: only the compiler
 * must be held back there. */
static inline void vq_store_fence(void) {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ __volatile__("" ::: "memory");
#else
  __atomic_thread_fence(__ATOMIC_RELEASE);
#endif
}

static inline uint32_t vq_ring_next(uint32_t slot, uint32_t size) { return slot + 1 >= size ? 0 : slot + 1; }

/* Polls until (register & mask) != 0 equals want: a first sleep, then at
 * most polls - 1 more, step µs apart. */
static inline void vq_wait_bit(const VQDevice *d, uint32_t reg, uint32_t mask, int want, int polls,
                               useconds_t step) {
  for (int i = 0; i < polls; i++) {
    usleep(step);
    if (((vq_reg_read(d, reg) & mask) != 0) == want)
      return;
  }
}

static inline void vq_rx_write_tail(VQDevice *d) {
  vq_store_fence();
  vq_reg_write(d, d->rx_tail_reg, d->ring.rx_tail);
  d->ring.rx_pending = 0;
}

static inline void vq_tx_write_tail(VQDevice *d) {
  vq_store_fence();
  vq_reg_write(d, d->tx_tail_reg, d->ring.tx_next);
  d->ring.tx_pending = 0;
}

/* One more slot handed back: the tail goes to the device once the batch is
 * reached, before this slot becomes the tail. */
static inline void vq_rx_account(VQDevice *d) {
  if (d->ring.rx_pending >= d->ring.rx_batch)
    vq_rx_write_tail(d);
  else
    d->ring.rx_pending++;
}

static inline void vq_tx_account(VQDevice *d, int flush) {
  if (flush || d->ring.tx_pending >= d->ring.tx_batch)
    vq_tx_write_tail(d);
  else
    d->ring.tx_pending++;
}

/* A received slot is done with: counted, handed back at the batch, and the
 * cursors moved past it. */
static inline void vq_rx_advance(VQDevice *d, uint32_t slot) {
  d->ring.received++;
  vq_rx_account(d);
  d->ring.rx_tail = slot;
  d->ring.rx_next = vq_ring_next(slot, d->info.rx_slots);
}

/* The done bit (bit 0 of the u32 at 8) of the 16-byte receive descriptor
 * at receive next. */
static inline int vq16_rx_ready(const VQDevice *d) {
  return (vq_desc_u32(vq_rx_desc(d, d->ring.rx_next, 16), 8) & 1u) != 0;
}

/* 16-byte transmit descriptors with length << 14 in the word at 12: free
 * when that word is 0 or the device set its bit 0. */
static inline int vq16_tx_free(volatile uint8_t *p) {
  uint32_t w = vq_desc_u32(p, 12);
  return w == 0 || (w & 1u);
}

/* Slot s may be filled when it and the one after it are free: a full ring
 * keeps one slot, so that its tail never meets the device's head (which the
 * device would read as an empty ring). */
static inline int vq16_tx_room(const VQDevice *d, uint32_t s) {
  return vq16_tx_free(vq_tx_desc(d, s)) && vq16_tx_free(vq_tx_desc(d, vq_ring_next(s, d->info.tx_slots)));
}

/* Queues one packet on such a ring, length | command in the word at 8. */
static inline int vq16_tx_transfer(VQDevice *d, VQDescriptor *desc, int flush, uint32_t command) {
  uint32_t slot = d->ring.tx_next;
  volatile uint8_t *p = vq_tx_desc(d, slot);
  if (!vq16_tx_room(d, slot))
    return 0;
  desc->slot = slot;
  vq_desc_put_u64(p, 0, desc->address);
  vq_desc_put_u32(p, 8, (desc->length & 0xFFFFu) | command);
  vq_desc_put_u32(p, 12, desc->length << 14);
  d->ring.tx_next = vq_ring_next(slot, d->info.tx_slots);
  vq_tx_account(d, flush);
  return 1;
}

/* The receive start of the 16-byte scheme: queue off (10 µs polls), the
 * family's own programming, every slot posted, head and tail 0, the kept
 * control with the enable bits (1 ms polls), then the whole ring. */
static inline void vq16_rx_start(ZorvikHandle *h, VQDevice *d, const uint64_t *phys, uint32_t control, uint32_t head,
                                 uint32_t tail, uint32_t enable_bits, void (*program)(ZorvikHandle *, VQDevice *)) {
  uint32_t size = d->info.rx_slots;
  d->ring.rx_pending = 0;
  uint32_t ctl = vq_reg_read(d, control);
  vq_reg_write(d, control, ctl & ~VQ_QUEUE_ENABLE);
  vq_wait_bit(d, control, VQ_QUEUE_ENABLE, 0, 10, 10);
  if (program)
    program(h, d);
  for (uint32_t s = 0; s < size; s++) {
    volatile uint8_t *p = vq_rx_desc(d, s, 16);
    vq_desc_put_u64(p, 0, phys[s]);
    vq_desc_put_u64(p, 8, 0);
  }
  vq_reg_write(d, head, 0);
  vq_reg_write(d, tail, 0);
  vq_reg_write(d, control, ctl | enable_bits);
  vq_wait_bit(d, control, VQ_QUEUE_ENABLE, 1, 10, 1000);
  vq_store_fence();
  vq_reg_write(d, d->rx_tail_reg, size - 1);
  d->ring.rx_tail = size - 1;
  d->ring.rx_next = 0;
}

/* The transmit start of the 16-byte scheme once the queue is stopped:
 * every slot posted, head and tail 0, the kept control with the enable bit
 * (1 ms polls), tail 0. */
static inline void vq16_tx_start(VQDevice *d, const uint64_t *phys, uint32_t control, uint32_t head, uint32_t tail,
                                 uint32_t kept) {
  for (uint32_t s = 0; s < d->info.tx_slots; s++) {
    volatile uint8_t *p = vq_tx_desc(d, s);
    vq_desc_put_u64(p, 0, phys[s]);
    vq_desc_put_u32(p, 12, 0);
  }
  vq_reg_write(d, head, 0);
  vq_reg_write(d, tail, 0);
  vq_reg_write(d, control, kept | VQ_QUEUE_ENABLE);
  vq_wait_bit(d, control, VQ_QUEUE_ENABLE, 1, 10, 1000);
  vq_store_fence();
  vq_reg_write(d, d->tx_tail_reg, 0);
  d->ring.tx_next = 0;
  d->ring.tx_pending = 0;
}

/* The channel check every family's open starts with. */
static inline int vq_open_channel_ok(const VQDevice *d) {
  if (d->channel < d->channels)
    return 1;
  printf("You can't open RX channel %d (# channels: %d)\n", (int)d->channel, (int)d->channels);
  return 0;
}

/* Both directions' tails on an enabled handle, as a sync before close. */
static inline void vq_sync_both(ZorvikHandle *h, void (*rx_flush)(ZorvikHandle *), void (*tx_flush)(ZorvikHandle *)) {
  VQDevice *d = vq_device_of(h);
  if (!h->enabled)
    return;
  if (h->socket_mode != ZORVIK_SOCKET_SEND_ONLY && d->info.rx_ring)
    rx_flush(h);
  if (h->socket_mode != ZORVIK_SOCKET_RECV_ONLY && d->info.tx_ring)
    tx_flush(h);
}

/* Flush and sync operations of the families that write their tails as is. */
static inline void vq_rx_flush_op(ZorvikHandle *h) { vq_rx_write_tail(vq_device_of(h)); }
static inline void vq_tx_flush_op(ZorvikHandle *h) { vq_tx_write_tail(vq_device_of(h)); }
static inline void vq_sync_op(ZorvikHandle *h) { vq_sync_both(h, vq_rx_flush_op, vq_tx_flush_op); }

/* A device queue's receive reads ahead: the metadata and the address
 * entry of the buffer a few slots on, which the queue layer's take writes
 * and reads next. Only the driver's
 * side touches it; descriptors and packet data the device may still be
 * writing are left alone. Plain handles (the record its own owner) have
 * no such metadata. Always inlined: GCC takes a function whose only effect
 * is a prefetch for one without effects and drops its calls. */
static inline __attribute__((always_inline)) void vq_rx_prefetch_ahead(const VQDevice *d) {
  uint32_t n = d->info.rx_slots;
  if (d->owner == (const void *)d)
    return;
  const VQQueue *q = (const VQQueue *)d->owner;
  uint32_t s = d->ring.rx_next + 8;
  if (s >= n)
    s -= n;
  if (s >= n) /* rings of 8 slots or fewer */
    s = 0;
  uint32_t idx = q->driver->slot_index[s];
  __builtin_prefetch(vq_handle_at(q->metadata_base, q->slot_size, idx), 1);
  __builtin_prefetch(&q->buffers[idx]);
}

/* The receive repost of the 16-byte scheme: address, cleared second half. */
static inline void vq16_rx_repost(VQDevice *d, volatile uint8_t *p, uint32_t slot, uint64_t address) {
  vq_desc_put_u64(p, 0, address);
  vq_desc_put_u64(p, 8, 0);
  vq_rx_advance(d, slot);
}

static inline uint64_t vq_monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* How long a driver waits for a part or a stamp the device owes it. */
#define VQ_DEVICE_WAIT_NS 1000000000ull

#endif /* ZORVIK_VQ_RING_H */
