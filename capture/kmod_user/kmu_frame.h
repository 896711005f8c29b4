/* The socket's rules for one frame of a packet ring, in their order, and the
 * blocks of the rings: what the feeder and direct reading share. Inline, so
 * that each of them runs its frames without a call per rule. */
#ifndef ZORVIK_KMU_FRAME_H
#define ZORVIK_KMU_FRAME_H

#include <linux/if_packet.h>
#include <string.h>

#include "zorvik.h"
#include "kmod_user/kmu_internal.h"

typedef struct {
  const struct tpacket3_hdr *h;
  const kmu_iface *ifc;
  const uint8_t *data; /* the frame in the block */
  uint32_t snap;       /* bytes of it in the block */
  uint32_t caplen;     /* what the reader gets, with a tag put back */
  uint32_t wire_len;
  int retag;           /* the kernel took a VLAN tag out: put it back */
  int outgoing;
} kmu_frame;

#define KMU_PARSE_LEVEL 5 /* inside tunnels too */

/* VLAN id of the frame's first tag: the one the kernel took out, or the
 * first one in the frame; -1 when untagged. */
static inline int first_vlan(const struct tpacket3_hdr *h, const uint8_t *data, uint32_t snap) {
  if (h->tp_status & TP_STATUS_VLAN_VALID)
    return h->hv1.tp_vlan_tci & 0xFFF;
  if (snap >= 16 && ((data[12] == 0x81 && data[13] == 0x00) || (data[12] == 0x88 && data[13] == 0xA8)))
    return ((data[14] << 8) | data[15]) & 0xFFF;
  return -1;
}

/* Direction, lengths, VLAN filter and sampling: the rules that need only the
 * ring's frame header. Fills f and returns 1 when the frame goes on. */
static inline int kmu_frame_wanted(kmu_socket *s, const kmu_iface *ifc, const struct tpacket3_hdr *h, uint64_t room,
                     kmu_frame *f) {
  if (TPACKET_ALIGN(sizeof(*h)) + sizeof(struct sockaddr_ll) > room)
    return 0;
  const struct sockaddr_ll *sll = (const struct sockaddr_ll *)((const uint8_t *)h + TPACKET_ALIGN(sizeof(*h)));
  int outgoing = sll->sll_pkttype == PACKET_OUTGOING;
  int dir = atomic_load_explicit(&s->direction, memory_order_relaxed);
  if ((outgoing && dir == ZORVIK_DIR_RX_ONLY) || (!outgoing && dir == ZORVIK_DIR_TX_ONLY))
    return 0;
  uint32_t snap = h->tp_snaplen;
  if (h->tp_mac + (uint64_t)snap > room)
    return 0; /* never trust a length we cannot check */
  const uint8_t *data = (const uint8_t *)h + h->tp_mac;
  int retag = (h->tp_status & TP_STATUS_VLAN_VALID) != 0 && snap >= KMU_ADDRS_LEN;

  uint16_t want_vlan = atomic_load_explicit(&ifc->vlan_id, memory_order_relaxed);
  if (want_vlan && first_vlan(h, data, snap) != want_vlan)
    return 0;
  uint32_t rate = atomic_load_explicit(&s->sampling_rate, memory_order_relaxed);
  if (rate > 1 && (s->sample_counter++ % rate) != 0)
    return 0;

  uint32_t caplen = snap + (retag ? KMU_TAG_LEN : 0);
  f->h = h;
  f->ifc = ifc;
  f->data = data;
  f->snap = snap;
  f->caplen = caplen < s->bucket_len ? caplen : s->bucket_len;
  f->wire_len = h->tp_len + (retag ? KMU_TAG_LEN : 0);
  f->retag = retag;
  f->outgoing = outgoing;
  return 1;
}

static inline void vlan_tag(const struct tpacket3_hdr *h, uint8_t tag[KMU_TAG_LEN]) {
  uint16_t tpid =
      (h->tp_status & TP_STATUS_VLAN_TPID_VALID) && h->hv1.tp_vlan_tpid ? h->hv1.tp_vlan_tpid : 0x8100;
  uint16_t tci = h->hv1.tp_vlan_tci;
  tag[0] = (uint8_t)(tpid >> 8);
  tag[1] = (uint8_t)tpid;
  tag[2] = (uint8_t)(tci >> 8);
  tag[3] = (uint8_t)tci;
}

/* Copies the frame to dst with the tag the kernel took out put back after
 * the two addresses; returns the bytes written (at most cap). */
static inline uint32_t kmu_frame_build(uint8_t *dst, uint32_t cap, const kmu_frame *f) {
  if (!f->retag) {
    uint32_t n = f->snap < cap ? f->snap : cap;
    memcpy(dst, f->data, n);
    return n;
  }
  uint8_t tag[KMU_TAG_LEN];
  vlan_tag(f->h, tag);
  uint32_t total = f->snap + KMU_TAG_LEN;
  if (total > cap)
    total = cap;
  uint32_t pos = KMU_ADDRS_LEN < total ? KMU_ADDRS_LEN : total;
  memcpy(dst, f->data, pos);
  uint32_t t = total - pos < KMU_TAG_LEN ? total - pos : KMU_TAG_LEN;
  memcpy(dst + pos, tag, t);
  pos += t;
  if (pos < total)
    memcpy(dst + pos, f->data + KMU_ADDRS_LEN, total - pos);
  return total;
}

/* The frame where it lies in the block, with a tag the kernel took out put
 * back in the headroom the kernel leaves before it: the two addresses move
 * four bytes down. NULL when the headroom is too small (build it elsewhere).
 * The block is ours until it is handed back, and only we read it. */
static inline const uint8_t *kmu_frame_in_place(kmu_frame *f) {
  if (!f->retag)
    return f->data;
  size_t headers = TPACKET_ALIGN(sizeof(struct tpacket3_hdr)) + sizeof(struct sockaddr_ll);
  if (f->h->tp_mac < headers + KMU_TAG_LEN)
    return NULL;
  uint8_t *at = (uint8_t *)f->data - KMU_TAG_LEN;
  uint8_t tag[KMU_TAG_LEN];
  vlan_tag(f->h, tag);
  memmove(at, f->data, KMU_ADDRS_LEN);
  memcpy(at + KMU_ADDRS_LEN, tag, KMU_TAG_LEN);
  f->data = at;
  f->retag = 0;
  f->snap += KMU_TAG_LEN;
  return at;
}

/* The filters of the socket as one call or batch sees them: loaded once, so
 * that a socket without any pays one branch per frame. */
typedef struct {
  uint64_t channel_mask;
  uint64_t kernel_since; /* frames stamped from then on: channel checked in the kernel */
  const kmu_bpf *bpf;
  kmu_rules *rules;
  int policy;
  int any; /* a channel mask, a program, rules or a drop policy */
} kmu_filters;

static inline void kmu_filters_load(kmu_socket *s, kmu_filters *v) {
  /* Acquire: pairs with the release store of a new program or rule set. */
  v->bpf = atomic_load_explicit(&s->bpf, memory_order_acquire);
  v->rules = atomic_load_explicit(&s->rules, memory_order_acquire);
  v->channel_mask = atomic_load_explicit(&s->channel_mask, memory_order_relaxed);
  /* Relaxed: set once the kernel filters are in place; seen late, the
   * channel of a few more frames is checked here as well. */
  v->kernel_since = atomic_load_explicit(&s->kernel_channels_since_ns, memory_order_relaxed);
  v->policy = atomic_load_explicit(&s->filtering_policy, memory_order_relaxed);
  v->any = v->channel_mask != KMU_ALL_CHANNELS || v->bpf || v->rules || !v->policy;
}

/* Channels (of frames no kernel filter checked), BPF and the filtering
 * rules: the rules that read the frame as the reader gets it (pkt,
 * f->caplen bytes). */
static inline int kmu_frame_passes(kmu_socket *s, const uint8_t *pkt, const kmu_frame *f, const kmu_filters *v) {
  if (__builtin_expect(!v->any, 1))
    return 1;
  if (v->channel_mask != KMU_ALL_CHANNELS &&
      (uint64_t)f->h->tp_sec * 1000000000u + f->h->tp_nsec < v->kernel_since) {
    /* Relaxed: a bind that adds queues changes the spread from then on. */
    uint32_t channels = atomic_load_explicit(&s->channels, memory_order_relaxed);
    uint32_t channel = kmu_symmetric_hash(pkt, f->caplen) % channels;
    if (channel >= 64 || !((v->channel_mask >> channel) & 1))
      return 0;
  }
  if (v->bpf && !kmu_bpf_accepts(v->bpf, pkt, f->wire_len, f->caplen))
    return 0;
  if ((v->rules || !v->policy) && !kmu_rules_pass(v->rules, v->policy, pkt, f->caplen, f->wire_len))
    return 0;
  return 1;
}

/* The slot header of a frame into a record of hdr_len bytes: the ring's slot
 * header, or a whole packet header record. Every byte of it is written, with
 * plain stores (no string instruction for the zeros). Long headers carry the
 * parsed packet, as the module keeps it; otherwise a whole record gets an
 * empty parsed block. */
static inline void kmu_frame_header(const kmu_socket *s, uint8_t *hdr, uint32_t hdr_len, const kmu_frame *f,
                                    const uint8_t *pkt) {
  const struct tpacket3_hdr *h = f->h;
  ZorvikPacketHeader *r = (ZorvikPacketHeader *)hdr;
  uint32_t sec = h->tp_sec, nsec = h->tp_nsec;
  r->ts_sec = sec;
  r->ts_usec = nsec / 1000;
  r->caplen = f->caplen;
  r->len = f->wire_len;
  r->timestamp_ns = (uint64_t)sec * 1000000000u + nsec;
  r->flow_offload_state = 0;
  r->rx_direction = f->outgoing ? 0 : 1;
  r->port_id = 0;
  r->device_id = 0;
  r->if_index = f->ifc->ifindex;
  r->hash = 0;
  r->bounce_value = 0;
  memset(r->reserved_52, 0, sizeof(r->reserved_52));
  if (s->slot_header_len >= ZORVIK_SLOT_HEADER_LONG) {
    r->l3_offset = 0; /* the parser fills the block from scratch */
    zorvik_parse_packet(pkt, r, KMU_PARSE_LEVEL, 0, 1);
  } else if (hdr_len >= sizeof(ZorvikPacketHeader)) {
    zorvik_slot_zero_parsed(hdr);
  }
}

static inline int kmu_block_ready(const kmu_iface *ifc, uint32_t block) {
  const struct tpacket_block_desc *bd =
      (const struct tpacket_block_desc *)(ifc->ring + (size_t)block * ifc->block_size);
  /* Pairs with the kernel's release of the block to user space. */
  return (__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) != 0;
}

/* Hands the block at next_block back to the kernel once we are done reading
 * it, and moves on to the next one. */
static inline void kmu_block_release(kmu_iface *ifc) {
  struct tpacket_block_desc *bd = (struct tpacket_block_desc *)(ifc->ring + (size_t)ifc->next_block * ifc->block_size);
  __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
  ifc->next_block = ifc->next_block + 1 == ifc->block_nr ? 0 : ifc->next_block + 1;
}

#endif /* ZORVIK_KMU_FRAME_H */
