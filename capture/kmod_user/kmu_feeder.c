/* The feeder thread of a socket whose ring is read from memory (a socket the
 * library's receive call reads is read directly instead, kmu_reader.c): takes
 * the blocks of the packet rings of the bound interfaces and writes the
 * frames the socket's settings keep into the version-21 ring. No lock and no allocation per frame; the ring's inserted
 * count is published once per batch, and system calls happen only per batch
 * and only when needed (the wait when idle, the wake-up of a sleeping reader,
 * the drop counters). */
#include <errno.h>
#include <linux/if_packet.h>
#include <sched.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include "kmod_user/kmu_frame.h"
#include "kmod_user/kmu_internal.h"

#define KMU_BATCH_BLOCKS 4  /* blocks of one interface before the next one */
#define KMU_PUBLISH_EVERY 128 /* frames between two publishes inside a block */
#define KMU_WAIT_MS 50
/* One frame, the socket's rules in their order. */
static void deliver(kmu_socket *s, const kmu_iface *ifc, const struct tpacket3_hdr *h, uint64_t room,
                    const kmu_filters *filters) {
  kmu_frame f;
  if (!kmu_frame_wanted(s, ifc, h, room, &f))
    return;
  uint8_t *pkt = kmu_ring_reserve(s, f.caplen);
  int full = pkt == NULL;
  if (full)
    pkt = s->scratch;
  f.caplen = kmu_frame_build(pkt, f.caplen, &f);
  if (!kmu_frame_passes(s, pkt, &f, filters))
    return;
  if (full) {
    kmu_ring_count_lost(s, 1);
    return;
  }
  kmu_frame_header(s, pkt - s->slot_header_len, s->slot_header_len, &f, pkt);
  kmu_ring_commit(s, f.caplen);
}

/* Takes up to budget blocks of one interface, publishing every few frames
 * so that a reading reader starts on a block before the feeder is through
 * it; a sleeping reader is woken once per block. Returns how many blocks. */
static int drain(kmu_socket *s, kmu_iface *ifc, int budget, int capturing, const kmu_filters *filters) {
  int n = 0;
  while (n < budget) {
    if (!kmu_block_ready(ifc, ifc->next_block))
      break;
    uint8_t *block = ifc->ring + (size_t)ifc->next_block * ifc->block_size;
    struct tpacket_block_desc *bd = (struct tpacket_block_desc *)block;
    if (capturing) {
      uint32_t count = bd->hdr.bh1.num_pkts;
      uint64_t at = bd->hdr.bh1.offset_to_first_pkt;
      for (uint32_t i = 0; i < count && at + sizeof(struct tpacket3_hdr) <= ifc->block_size; i++) {
        const struct tpacket3_hdr *h = (const struct tpacket3_hdr *)(block + at);
        deliver(s, ifc, h, ifc->block_size - at, filters);
        if ((i + 1) % KMU_PUBLISH_EVERY == 0)
          kmu_ring_publish(s, 0);
        if (h->tp_next_offset == 0)
          break;
        at += h->tp_next_offset;
      }
      kmu_ring_publish(s, 1);
    }
    kmu_block_release(ifc);
    n++;
  }
  return n;
}

static uint64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

static void collect_drops(kmu_socket *s, int count, int capturing) {
  uint64_t drops = kmu_iface_take_drops(s, count);
  if (capturing && drops)
    kmu_ring_count_lost(s, drops);
}

static void *feeder_main(void *arg) {
  kmu_socket *s = arg;
  uint64_t last_stats = now_ms();
  while (!atomic_load_explicit(&s->stop, memory_order_acquire)) {
    /* Odd while the batch runs; kmu_feeder_quiesce waits on it before a BPF
     * program is freed. */
    atomic_fetch_add_explicit(&s->feeder_seq, 1, memory_order_seq_cst);
    int count = atomic_load_explicit(&s->iface_count, memory_order_acquire);
    int capturing = atomic_load_explicit(&s->enabled, memory_order_relaxed) &&
                    !atomic_load_explicit(&s->shut_down, memory_order_relaxed) &&
                    atomic_load_explicit(&s->socket_mode, memory_order_relaxed) != ZORVIK_MODE_SEND_ONLY;
    kmu_filters filters;
    kmu_filters_load(s, &filters);
    int busy = 0;
    for (int i = 0; i < count; i++)
      busy |= drain(s, &s->ifaces[i], KMU_BATCH_BLOCKS, capturing, &filters) > 0;
    atomic_fetch_add_explicit(&s->feeder_seq, 1, memory_order_seq_cst);

    uint64_t now = now_ms();
    if (now - last_stats >= KMU_WAIT_MS) {
      collect_drops(s, count, capturing);
      last_stats = now;
    }
    if (!busy) {
      struct epoll_event ev[KMU_MAX_IFACES + 1];
      int n = epoll_wait(s->epoll_fd, ev, KMU_MAX_IFACES + 1, KMU_WAIT_MS);
      for (int i = 0; i < n; i++) {
        if (ev[i].data.u32 == UINT32_MAX) {
          uint64_t v;
          ssize_t r = read(s->wake_fd, &v, sizeof(v));
          (void)r;
        }
      }
    }
  }
  return NULL;
}

int kmu_feeder_start(kmu_socket *s) {
  int rc = pthread_create(&s->feeder, NULL, feeder_main, s);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  s->feeder_started = 1;
  return 0;
}

void kmu_feeder_stop(kmu_socket *s) {
  if (!s->feeder_started)
    return;
  atomic_store_explicit(&s->stop, 1, memory_order_release);
  uint64_t one = 1;
  ssize_t r = write(s->wake_fd, &one, sizeof(one));
  (void)r;
  pthread_join(s->feeder, NULL);
  s->feeder_started = 0;
}

/* Returns once the feeder (or the direct reader) is outside any batch that
 * began before the call, so that it no longer holds what it loaded in that
 * batch. */
void kmu_feeder_quiesce(kmu_socket *s) {
  kmu_reader_quiesce(s);
  if (!s->feeder_started)
    return;
  uint64_t seq = atomic_load_explicit(&s->feeder_seq, memory_order_seq_cst);
  if (!(seq & 1))
    return;
  while (atomic_load_explicit(&s->feeder_seq, memory_order_seq_cst) == seq)
    sched_yield();
}
