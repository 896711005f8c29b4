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

/* Ring writes before the tail register that hands them to the device. */
static inline void vq_store_fence(void) { __atomic_thread_fence(__ATOMIC_RELEASE); }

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

static inline uint64_t vq_monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* How long a driver waits for a part or a stamp the device owes it. */
#define VQ_DEVICE_WAIT_NS 1000000000ull

#endif /* ZORVIK_VQ_RING_H */
