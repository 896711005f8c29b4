/* Pieces shared by the receive paths of "vq" capture handles. */
#ifndef ZORVIK_VQ_HANDLE_H
#define ZORVIK_VQ_HANDLE_H

#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "core/zorvik_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sampling: with a rate of 2 or more one packet in rate is handed on. After
 * each one the countdown restarts at rate - 1 plus the step from the last
 * pseudo-random offset below rate to a new one. */
typedef struct VQSampler {
  uint32_t countdown;
  uint32_t offset;
  uint32_t seed;
} VQSampler;

/* 1 when this packet is handed on, 0 when it is skipped. */
static inline int vq_sample_take(VQSampler *s, uint32_t rate) {
  if (rate < 2)
    return 1;
  if (s->countdown > 0) {
    s->countdown--;
    return 0;
  }
  uint32_t x = s->seed ? s->seed : 0x9E3779B9u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  s->seed = x;
  uint32_t next = x % rate;
  uint32_t prev = s->offset < rate ? s->offset : rate - 1;
  s->countdown = rate - 1 + next - prev;
  s->offset = next;
  return 1;
}

/* Fills the header of a received packet: lengths, hash, time (sec 0 and
 * nsec 0 leave it empty). */
static inline void vq_fill_header(ZorvikPacketHeader *hdr, uint32_t caplen, uint32_t len, uint32_t hash,
                                  uint32_t sec, uint32_t nsec) {
  memset(hdr, 0, sizeof(*hdr));
  hdr->caplen = caplen;
  hdr->len = len;
  hdr->hash = hash;
  hdr->ts_sec = sec;
  hdr->ts_usec = nsec / 1000;
  hdr->timestamp_ns = (uint64_t)sec * 1000000000ull + nsec;
  hdr->rx_direction = 1;
}

typedef int (*VQRecvFn)(ZorvikHandle *h, uint8_t **buffer, uint32_t n, ZorvikPacketHeader *hdr, uint8_t wait);

/* A receive, under the receive lock for the whole call on a reentrant handle. */
static inline int vq_recv_serialised(VQRecvFn recv, ZorvikHandle *h, uint8_t **buffer, uint32_t n,
                                     ZorvikPacketHeader *hdr, uint8_t wait) {
  if (!h->reentrant)
    return recv(h, buffer, n, hdr, wait);
  pthread_rwlock_wrlock(&h->rx_lock);
  int rc = recv(h, buffer, n, hdr, wait);
  pthread_rwlock_unlock(&h->rx_lock);
  return rc;
}

/* Real time as seconds and nanoseconds. */
static inline void vq_clock_now(uint32_t *sec, uint32_t *nsec) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *sec = (uint32_t)ts.tv_sec;
  *nsec = (uint32_t)ts.tv_nsec;
}

/* Plain VQ device handles (vq_handle_plain.c): ring memory at enable,
 * receive and send through the device's drivers, and the release of that
 * memory at close. */
uint32_t zorvik_vq_plain_buffer_size(uint32_t mtu, uint32_t rx_max, uint32_t tx_max);
int zorvik_vq_plain_enable_ring(ZorvikHandle *h);
int zorvik_vq_plain_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t n, ZorvikPacketHeader *hdr, uint8_t wait);
int zorvik_vq_plain_send(ZorvikHandle *h, const uint8_t *frame, uint32_t len, uint8_t flush);
void zorvik_vq_plain_release(ZorvikHandle *h);
/* The device's ethtool speed in Mb/s, raised to what its model runs at the
 * least: 1000 for models 0, 1, 5 and 6, 10000 for the others. */
uint32_t zorvik_vq_link_speed(uint32_t model, uint32_t ethtool_speed);

/* The cluster queue handle's open (vq_handle_queue.c). */
int zorvik_vq_mod_open_remote_queue(ZorvikHandle *h);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_VQ_HANDLE_H */
