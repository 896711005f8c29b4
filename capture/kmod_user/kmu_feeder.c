/* The feeder thread: takes the blocks of the packet rings of the bound
 * interfaces and writes the frames the socket's settings keep into the
 * version-21 ring. No lock and no allocation per frame; the ring's inserted
 * count is published once per batch, and system calls happen only per batch
 * and only when needed (the wait when idle, the wake-up of a sleeping reader,
 * the drop counters). */
#include <errno.h>
#include <linux/if_packet.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include "zorvik.h"
#include "kmod_user/kmu_internal.h"

#define KMU_BATCH_BLOCKS 4  /* blocks of one interface before the next one */
#define KMU_PUBLISH_EVERY 128 /* frames between two publishes inside a block */
#define KMU_WAIT_MS 50
#define KMU_ALL_CHANNELS UINT64_MAX
#define KMU_PARSE_LEVEL 5 /* inside tunnels too */

/* VLAN id of the frame's first tag: the one the kernel took out, or the
 * first one in the frame; -1 when untagged. */
static int first_vlan(const struct tpacket3_hdr *h, const uint8_t *data, uint32_t snap) {
  if (h->tp_status & TP_STATUS_VLAN_VALID)
    return h->hv1.tp_vlan_tci & 0xFFF;
  if (snap >= 16 && ((data[12] == 0x81 && data[13] == 0x00) || (data[12] == 0x88 && data[13] == 0xA8)))
    return ((data[14] << 8) | data[15]) & 0xFFF;
  return -1;
}

/* Copies the frame to dst with the tag the kernel took out put back after
 * the two addresses; returns the bytes written (at most cap). */
static uint32_t build_frame(uint8_t *dst, uint32_t cap, const struct tpacket3_hdr *h, const uint8_t *data,
                            uint32_t snap, int retag) {
  if (!retag) {
    uint32_t n = snap < cap ? snap : cap;
    memcpy(dst, data, n);
    return n;
  }
  uint16_t tpid =
      (h->tp_status & TP_STATUS_VLAN_TPID_VALID) && h->hv1.tp_vlan_tpid ? h->hv1.tp_vlan_tpid : 0x8100;
  uint16_t tci = h->hv1.tp_vlan_tci;
  uint8_t tag[4] = {(uint8_t)(tpid >> 8), (uint8_t)tpid, (uint8_t)(tci >> 8), (uint8_t)tci};
  uint32_t head = snap < 12 ? snap : 12;
  uint32_t total = snap + 4;
  if (total > cap)
    total = cap;
  uint32_t pos = head < total ? head : total;
  memcpy(dst, data, pos);
  uint32_t t = total - pos < 4 ? total - pos : 4;
  memcpy(dst + pos, tag, t);
  pos += t;
  if (pos < total)
    memcpy(dst + pos, data + head, total - pos);
  return total;
}

static void fill_slot_header(const kmu_socket *s, uint8_t *hdr, const struct tpacket3_hdr *h, const kmu_iface *ifc,
                             uint32_t caplen, uint32_t wire_len, int outgoing) {
  memset(hdr, 0, s->slot_header_len);
  int64_t sec = h->tp_sec, usec = h->tp_nsec / 1000;
  uint64_t ns = (uint64_t)h->tp_sec * 1000000000u + h->tp_nsec;
  memcpy(hdr + ZORVIK_SLOT_TS_SEC_OFF, &sec, 8);
  memcpy(hdr + ZORVIK_SLOT_TS_USEC_OFF, &usec, 8);
  memcpy(hdr + ZORVIK_SLOT_CAPLEN_OFF, &caplen, 4);
  memcpy(hdr + ZORVIK_SLOT_LEN_OFF, &wire_len, 4);
  memcpy(hdr + ZORVIK_SLOT_TIMESTAMP_NS_OFF, &ns, 8);
  hdr[ZORVIK_SLOT_RX_DIRECTION_OFF] = outgoing ? 0 : 1;
  int32_t ifindex = ifc->ifindex;
  memcpy(hdr + ZORVIK_SLOT_IF_INDEX_OFF, &ifindex, 4);
}

/* One frame, the socket's rules in their order. */
static void deliver(kmu_socket *s, const kmu_iface *ifc, const struct tpacket3_hdr *h, uint64_t room,
                    const kmu_bpf *bpf, kmu_rules *rules) {
  if (TPACKET_ALIGN(sizeof(*h)) + sizeof(struct sockaddr_ll) > room)
    return;
  const struct sockaddr_ll *sll = (const struct sockaddr_ll *)((const uint8_t *)h + TPACKET_ALIGN(sizeof(*h)));
  int outgoing = sll->sll_pkttype == PACKET_OUTGOING;
  int dir = atomic_load_explicit(&s->direction, memory_order_relaxed);
  if ((outgoing && dir == ZORVIK_DIR_RX_ONLY) || (!outgoing && dir == ZORVIK_DIR_TX_ONLY))
    return;

  const uint8_t *data = (const uint8_t *)h + h->tp_mac;
  uint32_t snap = h->tp_snaplen;
  if (h->tp_mac + (uint64_t)snap > room)
    return; /* never trust a length we cannot check */
  int retag = (h->tp_status & TP_STATUS_VLAN_VALID) != 0 && snap >= 12;

  uint16_t want_vlan = atomic_load_explicit(&ifc->vlan_id, memory_order_relaxed);
  if (want_vlan && first_vlan(h, data, snap) != want_vlan)
    return;

  uint32_t rate = atomic_load_explicit(&s->sampling_rate, memory_order_relaxed);
  if (rate > 1 && (s->sample_counter++ % rate) != 0)
    return;

  uint32_t caplen = snap + (retag ? 4 : 0);
  if (caplen > s->bucket_len)
    caplen = s->bucket_len;
  uint32_t wire_len = h->tp_len + (retag ? 4 : 0);
  uint8_t *pkt = kmu_ring_reserve(s, caplen);
  int full = pkt == NULL;
  if (full)
    pkt = s->scratch;
  caplen = build_frame(pkt, caplen, h, data, snap, retag);

  uint64_t mask = atomic_load_explicit(&s->channel_mask, memory_order_relaxed);
  if (mask != KMU_ALL_CHANNELS) {
    /* Relaxed: a bind that adds queues changes the spread from then on. */
    uint32_t channels = atomic_load_explicit(&s->channels, memory_order_relaxed);
    uint32_t channel = kmu_symmetric_hash(pkt, caplen) % channels;
    if (channel >= 64 || !((mask >> channel) & 1))
      return;
  }
  if (bpf && !kmu_bpf_accepts(bpf, pkt, wire_len, caplen))
    return;
  int policy = atomic_load_explicit(&s->filtering_policy, memory_order_relaxed);
  if ((rules || !policy) && !kmu_rules_pass(rules, policy, pkt, caplen, wire_len))
    return;
  if (full) {
    kmu_ring_count_lost(s, 1);
    return;
  }
  fill_slot_header(s, pkt - s->slot_header_len, h, ifc, caplen, wire_len, outgoing);
  /* Long slot headers carry the parsed packet, as the module keeps it. */
  if (s->slot_header_len >= ZORVIK_SLOT_HEADER_LONG)
    zorvik_parse_packet(pkt, (ZorvikPacketHeader *)(pkt - s->slot_header_len), KMU_PARSE_LEVEL, 0, 1);
  kmu_ring_commit(s, caplen);
}

/* Takes up to budget blocks of one interface, publishing every few frames
 * so that a reading reader starts on a block before the feeder is through
 * it; a sleeping reader is woken once per block. Returns how many blocks. */
static int drain(kmu_socket *s, kmu_iface *ifc, int budget, int capturing, const kmu_bpf *bpf,
                 kmu_rules *rules) {
  int n = 0;
  while (n < budget) {
    uint8_t *block = ifc->ring + (size_t)ifc->next_block * ifc->block_size;
    struct tpacket_block_desc *bd = (struct tpacket_block_desc *)block;
    /* Pairs with the kernel's release of the block to user space. */
    if (!(__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER))
      break;
    if (capturing) {
      uint32_t count = bd->hdr.bh1.num_pkts;
      uint64_t at = bd->hdr.bh1.offset_to_first_pkt;
      for (uint32_t i = 0; i < count && at + sizeof(struct tpacket3_hdr) <= ifc->block_size; i++) {
        const struct tpacket3_hdr *h = (const struct tpacket3_hdr *)(block + at);
        deliver(s, ifc, h, ifc->block_size - at, bpf, rules);
        if ((i + 1) % KMU_PUBLISH_EVERY == 0)
          kmu_ring_publish(s, 0);
        if (h->tp_next_offset == 0)
          break;
        at += h->tp_next_offset;
      }
      kmu_ring_publish(s, 1);
    }
    /* Hands the block back to the kernel once we are done reading it. */
    __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    ifc->next_block = ifc->next_block + 1 == ifc->block_nr ? 0 : ifc->next_block + 1;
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
  uint64_t drops = 0;
  for (int i = 0; i < count; i++)
    drops += kmu_iface_drops(&s->ifaces[i]);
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
    const kmu_bpf *bpf = atomic_load_explicit(&s->bpf, memory_order_acquire);
    kmu_rules *rules = atomic_load_explicit(&s->rules, memory_order_acquire);
    int busy = 0;
    for (int i = 0; i < count; i++)
      busy |= drain(s, &s->ifaces[i], KMU_BATCH_BLOCKS, capturing, bpf, rules) > 0;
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

/* Returns once the feeder is outside any batch that began before the call,
 * so that it no longer holds what it loaded in that batch. */
void kmu_feeder_quiesce(kmu_socket *s) {
  if (!s->feeder_started)
    return;
  uint64_t seq = atomic_load_explicit(&s->feeder_seq, memory_order_seq_cst);
  if (!(seq & 1))
    return;
  while (atomic_load_explicit(&s->feeder_seq, memory_order_seq_cst) == seq)
    sched_yield();
}
