/* Direct reading: when the library's receive call is a socket's reader, the
 * call itself takes each frame from the block of the packet ring where the
 * kernel put it, applies the socket's rules and hands it out (in the block,
 * or copied once by the library), so no second thread touches a frame. The
 * block goes back to the kernel when the next call moves past it. A socket
 * whose ring is read from memory keeps the feeder thread (kmu_feeder.c): that
 * ring must fill while nobody calls.
 *
 * All of it runs in the reader's thread (a shared handle's receive lock
 * serialises its readers); other threads only ask whether frames wait. */
#include <linux/if_packet.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "zorvik.h"
#include "kmod_user/kmu_frame.h"
#include "kmod_user/kmu_internal.h"

/* Blocks one call may open (and find with nothing the socket keeps) before
 * it returns, so a call stays short whatever the filters drop. */
#define KMU_OPENS_PER_CALL 4

static int membarrier_cmd(int cmd) { return (int)syscall(SYS_membarrier, cmd, 0, 0); }

int kmu_reader_claim(kmu_socket *s) {
  if (s->mem)
    return s->direct; /* the ring exists: it is read from memory */
  /* kmu_reader_quiesce needs the process-wide barrier; without it the
   * socket keeps its feeder. */
  if (membarrier_cmd(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0)
    return 0;
  /* The caller's poll waits on the packet sockets from now on. */
  int count = atomic_load(&s->iface_count);
  for (int i = 0; i < count; i++) {
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    if (epoll_ctl(s->fd, EPOLL_CTL_ADD, s->ifaces[i].fd, &ev) != 0) {
      for (int k = 0; k < i; k++)
        epoll_ctl(s->fd, EPOLL_CTL_DEL, s->ifaces[k].fd, NULL);
      return 0;
    }
  }
  s->direct = 1;
  return 1;
}

int kmu_claim_reader(kmu_socket *s) {
  pthread_mutex_lock(&s->ctl_lock);
  int rc = kmu_reader_claim(s);
  pthread_mutex_unlock(&s->ctl_lock);
  return rc;
}

static int block_after_held(const kmu_socket *s, int i) {
  const kmu_iface *ifc = &s->ifaces[i];
  uint32_t b = ifc->next_block;
  if (s->rx_held && s->rx_iface == i)
    b = b + 1 == ifc->block_nr ? 0 : b + 1;
  return kmu_block_ready(ifc, b);
}

/* 1 when a frame waits: in the open block, or in a block the kernel handed
 * over. */
int kmu_reader_pending(kmu_socket *s) {
  int count = atomic_load_explicit(&s->iface_count, memory_order_acquire);
  for (int i = 0; i < count; i++)
    if (atomic_load_explicit(&s->ifaces[i].rx_left, memory_order_relaxed) || block_after_held(s, i))
      return 1;
  return 0;
}

int kmu_pending(kmu_socket *s) { return kmu_reader_pending(s); }

/* Frames waiting in the packet rings (before the socket's rules). */
uint64_t kmu_reader_queued(kmu_socket *s) {
  uint64_t n = 0;
  int count = atomic_load_explicit(&s->iface_count, memory_order_acquire);
  for (int i = 0; i < count; i++) {
    const kmu_iface *ifc = &s->ifaces[i];
    n += atomic_load_explicit(&ifc->rx_left, memory_order_relaxed);
    uint32_t b = ifc->next_block;
    if (s->rx_iface == i && (s->rx_held || atomic_load_explicit(&ifc->rx_left, memory_order_relaxed)))
      b = b + 1 == ifc->block_nr ? 0 : b + 1;
    for (uint32_t k = 0; k < ifc->block_nr && kmu_block_ready(ifc, b); k++) {
      const struct tpacket_block_desc *bd =
          (const struct tpacket_block_desc *)(ifc->ring + (size_t)b * ifc->block_size);
      n += bd->hdr.bh1.num_pkts;
      b = b + 1 == ifc->block_nr ? 0 : b + 1;
    }
  }
  return n;
}

static uint64_t stamp_ns(uint32_t sec, uint32_t nsec) { return (uint64_t)sec * 1000000000u + nsec; }

/* The kernel wrote the frames from another core: fetch the frame that comes
 * KMU_PREFETCH_AHEAD frames later (frames of a block follow each other,
 * mostly at one stride), far enough ahead for a line to come from another
 * core's cache while the frames before it are handed out. Never past the
 * block. */
#ifndef KMU_PREFETCH_AHEAD
#define KMU_PREFETCH_AHEAD 6
#endif
#define KMU_PREFETCH_OPEN 1024u /* bytes from the first frame of a block */
static inline void prefetch_ahead(const kmu_iface *ifc, const uint8_t *block, uint32_t stride) {
  uint64_t at = ifc->rx_at + (uint64_t)(KMU_PREFETCH_AHEAD - 1) * stride, end = at + stride;
  if (end > ifc->block_size)
    end = ifc->block_size;
  for (at &= ~(uint64_t)63; at < end; at += 64)
    __builtin_prefetch(block + at);
}

/* Opens the next block the kernel handed over, taking the interfaces in
 * turn; NULL when none waits. A block whose frames all came while the ring
 * was disabled goes straight back. */
static kmu_iface *open_block(kmu_socket *s, int count, uint64_t since, int *opens) {
  for (int k = 1; k <= count && *opens < KMU_OPENS_PER_CALL; k++) {
    int i = (s->rx_iface + k) % count;
    kmu_iface *ifc = &s->ifaces[i];
    if (!kmu_block_ready(ifc, ifc->next_block))
      continue;
    (*opens)++;
    const struct tpacket_block_desc *bd =
        (const struct tpacket_block_desc *)(ifc->ring + (size_t)ifc->next_block * ifc->block_size);
    /* The kernel marks a block closed after it dropped frames: collect the
     * count now rather than asking for it per block. */
    if (bd->hdr.bh1.block_status & TP_STATUS_LOSING) {
      uint64_t drops = kmu_iface_drops(ifc);
      if (drops)
        kmu_ring_count_lost(s, drops);
    }
    uint32_t n = bd->hdr.bh1.num_pkts;
    uint32_t first = bd->hdr.bh1.offset_to_first_pkt;
    if (n == 0 || (uint64_t)first + sizeof(struct tpacket3_hdr) > ifc->block_size || stamp_ns(bd->hdr.bh1.ts_last_pkt.ts_sec, bd->hdr.bh1.ts_last_pkt.ts_nsec) < since) {
      kmu_block_release(ifc);
      k--; /* the same interface may have another one */
      continue;
    }
    s->rx_iface = i;
    /* The first frames, until prefetch_ahead runs ahead of the reader. */
    const uint8_t *block = (const uint8_t *)bd;
    for (uint64_t at = first & ~(uint64_t)63; at < ifc->block_size && at < first + KMU_PREFETCH_OPEN; at += 64)
      __builtin_prefetch(block + at);
    ifc->rx_at = first;
    /* Frames follow in time: a block that began after the enable needs no
     * look at each frame's stamp, until the ring is enabled again. */
    ifc->rx_fresh_since =
        stamp_ns(bd->hdr.bh1.ts_first_pkt.ts_sec, bd->hdr.bh1.ts_first_pkt.ts_nsec) >= since ? since : UINT64_MAX;
    atomic_store_explicit(&ifc->rx_left, n, memory_order_relaxed);
    return ifc;
  }
  return NULL;
}

static int capturing(const kmu_socket *s) {
  return atomic_load_explicit(&s->enabled, memory_order_relaxed) &&
         !atomic_load_explicit(&s->shut_down, memory_order_relaxed) &&
         atomic_load_explicit(&s->socket_mode, memory_order_relaxed) != ZORVIK_MODE_SEND_ONLY;
}

static inline int take(kmu_socket *s, const uint8_t **frame, void *hdr) {
  int count = atomic_load_explicit(&s->iface_count, memory_order_acquire);
  if (count == 0 || !capturing(s))
    return 0;
  if (s->rx_held) {
    kmu_block_release(&s->ifaces[s->rx_iface]);
    s->rx_held = 0;
  }
  kmu_filters filters;
  kmu_filters_load(s, &filters);
  uint64_t since = atomic_load_explicit(&s->enabled_since_ns, memory_order_relaxed);
  kmu_iface *ifc = &s->ifaces[s->rx_iface < count ? s->rx_iface : 0];
  int opens = 0;
  for (;;) {
    uint32_t left = atomic_load_explicit(&ifc->rx_left, memory_order_relaxed);
    if (left == 0) {
      ifc = open_block(s, count, since, &opens);
      if (!ifc)
        return 0;
      continue;
    }
    uint8_t *block = ifc->ring + (size_t)ifc->next_block * ifc->block_size;
    const struct tpacket3_hdr *h = (const struct tpacket3_hdr *)(block + ifc->rx_at);
    uint64_t room = ifc->block_size - ifc->rx_at;
    int last = left == 1 || h->tp_next_offset == 0 || h->tp_next_offset >= room ||
               ifc->rx_at + h->tp_next_offset + sizeof(struct tpacket3_hdr) > ifc->block_size;
    ifc->rx_at += h->tp_next_offset;
    atomic_store_explicit(&ifc->rx_left, last ? 0 : left - 1, memory_order_relaxed);
    if (!last)
      prefetch_ahead(ifc, block, h->tp_next_offset);

    kmu_frame f;
    const uint8_t *pkt = NULL;
    if ((ifc->rx_fresh_since == since || stamp_ns(h->tp_sec, h->tp_nsec) >= since) &&
        kmu_frame_wanted(s, ifc, h, room, &f)) {
      pkt = kmu_frame_in_place(&f);
      if (!pkt) {
        f.caplen = kmu_frame_build(s->scratch, f.caplen, &f);
        pkt = s->scratch;
      }
      if (!kmu_frame_passes(s, pkt, &f, &filters))
        pkt = NULL;
    }
    if (!pkt) {
      if (last)
        kmu_block_release(ifc);
      continue;
    }
    kmu_frame_header(s, hdr, sizeof(ZorvikPacketHeader), &f, pkt);
    uint64_t *inserted = kmu_ring_u64(s, ZORVIK_RING_INSERTED_OFF);
    /* Relaxed: the count keeps step with the library's read count for those
     * who look; no slot is published by it. */
    __atomic_store_n(inserted, __atomic_load_n(inserted, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
    s->rx_held = last;
    *frame = pkt;
    return 1;
  }
}

int kmu_recv(kmu_socket *s, uint8_t **buffer, uint32_t buffer_len, uint32_t caplen, void *hdr) {
  uint64_t seq = atomic_load_explicit(&s->reader_seq, memory_order_relaxed);
  /* Relaxed, and only the compiler kept from moving it after the loads of
   * the filters: the membarrier in kmu_reader_quiesce orders it for the CPU. */
  atomic_store_explicit(&s->reader_seq, seq + 1, memory_order_relaxed);
  atomic_signal_fence(memory_order_seq_cst);
  const uint8_t *frame = NULL;
  int rc = take(s, &frame, hdr);
  /* Pairs with the acquire load in kmu_reader_quiesce: done with the filters. */
  atomic_store_explicit(&s->reader_seq, seq + 2, memory_order_release);
  if (!rc)
    return 0;
  ZorvikPacketHeader *r = hdr;
  uint32_t n = r->caplen < caplen ? r->caplen : caplen;
  zorvik_hand_out(buffer, buffer_len, frame, &n);
  r->caplen = n;
  uint64_t *read = kmu_ring_u64(s, ZORVIK_RING_READ_COUNT_OFF);
  /* Relaxed: no slot is handed back by it; statistics read it. */
  __atomic_store_n(read, __atomic_load_n(read, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
  return 1;
}

/* Returns once the reader holds no filter it loaded before the call. After
 * the barrier every thread sees the new filter, and a reader that loaded the
 * old one shows an odd count until it is done. */
void kmu_reader_quiesce(kmu_socket *s) {
  if (!s->direct)
    return;
  (void)membarrier_cmd(MEMBARRIER_CMD_PRIVATE_EXPEDITED); /* registered at the claim */
  uint64_t seq = atomic_load_explicit(&s->reader_seq, memory_order_acquire);
  if (!(seq & 1))
    return;
  while (atomic_load_explicit(&s->reader_seq, memory_order_acquire) == seq)
    sched_yield();
}
