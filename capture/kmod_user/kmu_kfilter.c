/* Kernel filter of a packet socket: a classic BPF program that keeps what
 * the socket's direction, promiscuous mode and send marks let through and,
 * when the socket takes only some channels, computes kmu_symmetric_hash of
 * the frame as the reader will get it (the tag the kernel took out put
 * back, cut to the capture length) and keeps only the frames of those
 * channels. Frames of other channels are then never copied into the packet
 * ring. Every packet load is guarded by the lengths the C code checks, so no
 * load can fail (a failed load would drop the frame). */
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <string.h>

#include "kmod_user/kmu_internal.h"

#define KMU_ACCEPT 0x40000u
#define KMU_LABELS 64
#define KMU_FIXUPS 160

/* Scratch words of the program. */
enum { M_CAP, M_OFF, M_TYPE, M_PROTO, M_SPORT, M_DPORT, M_HA, M_HB, M_H, M_TMP };

typedef struct {
  struct sock_filter *code;
  unsigned len, max;
  int failed;
  unsigned labels;
  unsigned label_at[KMU_LABELS];
  unsigned fix_at[KMU_FIXUPS];
  unsigned fix_label[KMU_FIXUPS];
  unsigned fixes;
} emitter;

static void emit(emitter *e, uint16_t code, uint8_t jt, uint8_t jf, uint32_t k) {
  if (e->len == e->max) {
    e->failed = 1;
    return;
  }
  e->code[e->len++] = (struct sock_filter){code, jt, jf, k};
}

static void op(emitter *e, uint16_t code, uint32_t k) { emit(e, code, 0, 0, k); }

static unsigned label(emitter *e) {
  if (e->labels == KMU_LABELS) {
    e->failed = 1;
    return 0;
  }
  e->label_at[e->labels] = UINT32_MAX;
  return e->labels++;
}

static void place(emitter *e, unsigned l) { e->label_at[l] = e->len; }

/* Jumps go through BPF_JA, whose offset has 32 bits: a conditional jump
 * only skips the one instruction after it. */
static void jump(emitter *e, unsigned l) {
  if (e->fixes == KMU_FIXUPS) {
    e->failed = 1;
    return;
  }
  e->fix_at[e->fixes] = e->len;
  e->fix_label[e->fixes++] = l;
  op(e, BPF_JMP | BPF_JA, 0);
}

/* To l when (A cond k) holds; src is BPF_K or BPF_X. */
static void jump_if(emitter *e, uint16_t cond, uint16_t src, uint32_t k, unsigned l) {
  emit(e, BPF_JMP | cond | src, 0, 1, k);
  jump(e, l);
}

/* To l when (A cond k) does not hold. */
static void jump_unless(emitter *e, uint16_t cond, uint16_t src, uint32_t k, unsigned l) {
  emit(e, BPF_JMP | cond | src, 1, 0, k);
  jump(e, l);
}

static int finish(emitter *e) {
  for (unsigned i = 0; i < e->fixes && !e->failed; i++) {
    unsigned to = e->label_at[e->fix_label[i]];
    if (to == UINT32_MAX || to <= e->fix_at[i])
      e->failed = 1;
    else
      e->code[e->fix_at[i]].k = to - e->fix_at[i] - 1;
  }
  if (e->failed) {
    errno = ENOSPC;
    return -1;
  }
  return (int)e->len;
}

/* A = A > k ? k : A */
static void clamp(emitter *e, uint32_t k) {
  emit(e, BPF_JMP | BPF_JGT | BPF_K, 0, 1, k);
  op(e, BPF_LD | BPF_IMM, k);
}

/* X = (scratch word m) + k */
static void x_at(emitter *e, unsigned m, uint32_t k) {
  op(e, BPF_LD | BPF_MEM, m);
  op(e, BPF_ALU | BPF_ADD | BPF_K, k);
  op(e, BPF_MISC | BPF_TAX, 0);
}

/* Jumps to l unless the reader's capture length reaches (scratch word m) +
 * k bytes; lengths and offsets are those of the frame as the kernel holds
 * it. */
static void need(emitter *e, unsigned m, uint32_t k, unsigned l) {
  x_at(e, m, k);
  op(e, BPF_LD | BPF_MEM, M_CAP);
  jump_unless(e, BPF_JGE, BPF_X, 0, l);
}

/* A = mix32(A); X is spoilt. */
static void mix(emitter *e) {
  static const uint32_t shifts[] = {16, 13, 16};
  static const uint32_t muls[] = {0x85ebca6bu, 0xc2b2ae35u};
  for (int i = 0; i < 3; i++) {
    op(e, BPF_MISC | BPF_TAX, 0);
    op(e, BPF_ALU | BPF_RSH | BPF_K, shifts[i]);
    op(e, BPF_ALU | BPF_XOR | BPF_X, 0);
    if (i < 2)
      op(e, BPF_ALU | BPF_MUL | BPF_K, muls[i]);
  }
}

/* A = mix32(h ^ A), h in scratch word M_H. */
static void mix_word(emitter *e) {
  op(e, BPF_LDX | BPF_MEM, M_H);
  op(e, BPF_ALU | BPF_XOR | BPF_X, 0);
  mix(e);
}

/* Hash of one end whose address is words 32-bit words at the network
 * header + addr, port in scratch word port: into scratch word out. */
static void end_hash_ip(emitter *e, unsigned port, uint32_t addr, unsigned words, unsigned out) {
  op(e, BPF_LD | BPF_MEM, port);
  op(e, BPF_ALU | BPF_XOR | BPF_K, 0x9e3779b9u);
  for (unsigned i = 0; i < words; i++) {
    op(e, BPF_ST, M_H);
    op(e, BPF_LDX | BPF_MEM, M_OFF);
    op(e, BPF_LD | BPF_W | BPF_IND, addr + 4 * i);
    mix_word(e);
  }
  op(e, BPF_ALU | BPF_XOR | BPF_K, 4 * words);
  mix(e);
  op(e, BPF_ST, out);
}

/* Hash of one MAC address at frame offset at, as eight bytes with two zeros
 * after it and port 0: into scratch word out. */
static void end_hash_mac(emitter *e, uint32_t at, unsigned out) {
  op(e, BPF_LD | BPF_IMM, 0x9e3779b9u);
  op(e, BPF_ST, M_H);
  op(e, BPF_LD | BPF_W | BPF_ABS, at);
  mix_word(e);
  op(e, BPF_ST, M_H);
  op(e, BPF_LD | BPF_H | BPF_ABS, at + 4);
  op(e, BPF_ALU | BPF_LSH | BPF_K, 16);
  mix_word(e);
  op(e, BPF_ALU | BPF_XOR | BPF_K, 8);
  mix(e);
  op(e, BPF_ST, out);
}

/* A = mix32(min * 0x01000193 + max + proto) of the ends in M_HA, M_HB. */
static void combine(emitter *e, unsigned proto) {
  unsigned swap = label(e), tail = label(e);
  op(e, BPF_LD | BPF_MEM, M_HA);
  op(e, BPF_LDX | BPF_MEM, M_HB);
  jump_if(e, BPF_JGT, BPF_X, 0, swap);
  op(e, BPF_ALU | BPF_MUL | BPF_K, 0x01000193u);
  op(e, BPF_ALU | BPF_ADD | BPF_X, 0);
  jump(e, tail);
  place(e, swap);
  op(e, BPF_ST, M_TMP);
  op(e, BPF_MISC | BPF_TXA, 0);
  op(e, BPF_LDX | BPF_MEM, M_TMP);
  op(e, BPF_ALU | BPF_MUL | BPF_K, 0x01000193u);
  op(e, BPF_ALU | BPF_ADD | BPF_X, 0);
  place(e, tail);
  op(e, BPF_LDX | BPF_MEM, proto);
  op(e, BPF_ALU | BPF_ADD | BPF_X, 0);
  mix(e);
}

/* To l when the protocol in A carries ports (TCP, UDP, SCTP). */
static void jump_if_ports(emitter *e, unsigned l) {
  jump_if(e, BPF_JEQ, BPF_K, 6, l);
  jump_if(e, BPF_JEQ, BPF_K, 17, l);
  jump_if(e, BPF_JEQ, BPF_K, 132, l);
}

static void load_meta(emitter *e, uint32_t what) {
  op(e, BPF_LD | BPF_W | BPF_ABS, (uint32_t)(SKF_AD_OFF + what));
}

/* An IP header of at least min_len bytes at M_OFF, else to l: ports 0 for
 * now, the protocol (the byte at proto_at) into M_PROTO. X is M_OFF. */
static void ip_start(emitter *e, uint32_t min_len, uint32_t proto_at, unsigned l) {
  need(e, M_OFF, min_len, l);
  op(e, BPF_LD | BPF_IMM, 0);
  op(e, BPF_ST, M_SPORT);
  op(e, BPF_ST, M_DPORT);
  op(e, BPF_LDX | BPF_MEM, M_OFF);
  op(e, BPF_LD | BPF_B | BPF_IND, proto_at);
  op(e, BPF_ST, M_PROTO);
}

/* The two ports at (scratch word m) + at into M_SPORT and M_DPORT. */
static void load_ports(emitter *e, unsigned m, uint32_t at) {
  op(e, BPF_LDX | BPF_MEM, m);
  op(e, BPF_LD | BPF_H | BPF_IND, at);
  op(e, BPF_ST, M_SPORT);
  op(e, BPF_LD | BPF_H | BPF_IND, at + 2);
  op(e, BPF_ST, M_DPORT);
}

/* The ports at (scratch word m) + at when the capture holds them (else 0),
 * then, from label hash on, the hash of the two ends (addresses of words
 * 32-bit words at the network header + addr, the destination's right after
 * the source's) and the protocol, and on to done. */
static void ports_then_hash(emitter *e, unsigned m, uint32_t at, unsigned hash, uint32_t addr, unsigned words,
                            unsigned done) {
  need(e, m, at + 4, hash);
  load_ports(e, m, at);
  place(e, hash);
  end_hash_ip(e, M_SPORT, addr, words, M_HA);
  end_hash_ip(e, M_DPORT, addr + 4 * words, words, M_HB);
  combine(e, M_PROTO);
  jump(e, done);
}

/* A = kmu_symmetric_hash of the frame as the reader gets it. The kernel may
 * hold a VLAN tag outside the frame; the reader gets it back after the
 * addresses, so past byte 12 the reader's offsets are the kernel's plus 4.
 * The program works on the kernel's offsets: M_CAP is the reader's capture
 * length less the tag, M_OFF the offset of the field at hand. */
static void symmetric_hash(emitter *e, uint32_t caplen) {
  unsigned untagged = label(e), tags = label(e), types_done = label(e), zero = label(e), done = label(e);
  unsigned v4 = label(e), v4_hash = label(e), v4_ports = label(e);
  unsigned v6 = label(e), v6_hash = label(e), v6_ports = label(e), mac = label(e);

  load_meta(e, SKF_AD_VLAN_TAG_PRESENT);
  jump_if(e, BPF_JEQ, BPF_K, 0, untagged);
  op(e, BPF_LD | BPF_W | BPF_LEN, 0);
  jump_unless(e, BPF_JGE, BPF_K, KMU_ADDRS_LEN, untagged); /* too short to take the tag back */
  op(e, BPF_ALU | BPF_ADD | BPF_K, KMU_TAG_LEN);
  clamp(e, caplen);
  jump_unless(e, BPF_JGE, BPF_K, 14, zero);
  op(e, BPF_ALU | BPF_SUB | BPF_K, KMU_TAG_LEN);
  op(e, BPF_ST, M_CAP);
  op(e, BPF_LD | BPF_IMM, 12 - KMU_TAG_LEN); /* the tag's type is not in the frame */
  op(e, BPF_ST, M_OFF);
  load_meta(e, SKF_AD_VLAN_TPID);
  emit(e, BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0);
  op(e, BPF_LD | BPF_IMM, 0x8100);
  jump(e, tags);

  place(e, untagged);
  op(e, BPF_LD | BPF_W | BPF_LEN, 0);
  clamp(e, caplen);
  jump_unless(e, BPF_JGE, BPF_K, 14, zero);
  op(e, BPF_ST, M_CAP);
  op(e, BPF_LD | BPF_IMM, 12);
  op(e, BPF_ST, M_OFF);
  op(e, BPF_LD | BPF_H | BPF_ABS, 12);

  /* A: the type at M_OFF. Up to two VLAN tags are stepped over. */
  place(e, tags);
  for (int k = 0; k < 2; k++) {
    unsigned tag = label(e), more = label(e);
    jump_if(e, BPF_JEQ, BPF_K, 0x8100, tag);
    jump_if(e, BPF_JEQ, BPF_K, 0x88A8, tag);
    jump(e, types_done);
    place(e, tag);
    op(e, BPF_ST, M_TYPE);
    x_at(e, M_OFF, 6);
    op(e, BPF_LD | BPF_MEM, M_CAP);
    jump_if(e, BPF_JGE, BPF_X, 0, more);
    op(e, BPF_LD | BPF_MEM, M_TYPE);
    jump(e, types_done);
    place(e, more);
    op(e, BPF_LD | BPF_MEM, M_OFF);
    op(e, BPF_ALU | BPF_ADD | BPF_K, 4);
    op(e, BPF_ST, M_OFF);
    op(e, BPF_MISC | BPF_TAX, 0);
    op(e, BPF_LD | BPF_H | BPF_IND, 0);
  }
  place(e, types_done);
  op(e, BPF_ST, M_TYPE);
  op(e, BPF_LD | BPF_MEM, M_OFF);
  op(e, BPF_ALU | BPF_ADD | BPF_K, 2);
  op(e, BPF_ST, M_OFF); /* now the network header */
  op(e, BPF_LD | BPF_MEM, M_TYPE);
  jump_if(e, BPF_JEQ, BPF_K, 0x0800, v4);
  jump_if(e, BPF_JEQ, BPF_K, 0x86DD, v6);
  jump(e, mac);

  /* IPv4: ports of first fragments of TCP, UDP and SCTP. */
  place(e, v4);
  ip_start(e, 20, 9, mac);
  op(e, BPF_LD | BPF_B | BPF_IND, 0);
  op(e, BPF_ALU | BPF_AND | BPF_K, 15);
  op(e, BPF_ALU | BPF_LSH | BPF_K, 2);
  op(e, BPF_ST, M_TMP); /* header length */
  jump_unless(e, BPF_JGE, BPF_K, 20, v4_hash);
  op(e, BPF_LD | BPF_H | BPF_IND, 6);
  op(e, BPF_ALU | BPF_AND | BPF_K, 0x1FFF);
  jump_unless(e, BPF_JEQ, BPF_K, 0, v4_hash);
  op(e, BPF_LD | BPF_MEM, M_PROTO);
  jump_if_ports(e, v4_ports);
  jump(e, v4_hash);
  place(e, v4_ports);
  op(e, BPF_LD | BPF_MEM, M_OFF);
  op(e, BPF_LDX | BPF_MEM, M_TMP);
  op(e, BPF_ALU | BPF_ADD | BPF_X, 0);
  op(e, BPF_ST, M_TMP); /* transport header */
  ports_then_hash(e, M_TMP, 0, v4_hash, 12, 1, done);

  /* IPv6: ports when the first next header is TCP, UDP or SCTP. */
  place(e, v6);
  ip_start(e, 40, 6, mac);
  jump_if_ports(e, v6_ports);
  jump(e, v6_hash);
  place(e, v6_ports);
  ports_then_hash(e, M_OFF, 40, v6_hash, 8, 4, done);

  /* Anything else: the two MAC addresses and the type. */
  place(e, mac);
  end_hash_mac(e, 6, M_HA);
  end_hash_mac(e, 0, M_HB);
  combine(e, M_TYPE);
  jump(e, done);

  place(e, zero);
  op(e, BPF_LD | BPF_IMM, 0);
  place(e, done);
}

/* Keeps (returns accept) the frames whose channel is in the mask. */
static void channel_check(emitter *e, const kmu_filter_conf *c, uint32_t accept) {
  unsigned keep = label(e), drop = label(e), high = label(e);
  uint32_t lo = (uint32_t)c->channel_mask, hi = (uint32_t)(c->channel_mask >> 32);
  if (c->channels > 1) {
    symmetric_hash(e, c->caplen);
    op(e, BPF_ALU | BPF_MOD | BPF_K, c->channels);
  } else {
    op(e, BPF_LD | BPF_IMM, 0);
  }
  op(e, BPF_MISC | BPF_TAX, 0);
  jump_if(e, BPF_JGE, BPF_K, 64, drop);
  jump_if(e, BPF_JGE, BPF_K, 32, high);
  op(e, BPF_LD | BPF_IMM, lo);
  op(e, BPF_ALU | BPF_RSH | BPF_X, 0);
  jump_if(e, BPF_JSET, BPF_K, 1, keep);
  jump(e, drop);
  place(e, high);
  op(e, BPF_MISC | BPF_TXA, 0);
  op(e, BPF_ALU | BPF_SUB | BPF_K, 32);
  op(e, BPF_MISC | BPF_TAX, 0);
  op(e, BPF_LD | BPF_IMM, hi);
  op(e, BPF_ALU | BPF_RSH | BPF_X, 0);
  jump_if(e, BPF_JSET, BPF_K, 1, keep);
  place(e, drop);
  op(e, BPF_RET | BPF_K, 0);
  place(e, keep);
  op(e, BPF_RET | BPF_K, accept);
}

/* 1 when the mask takes every channel there is: no frame to drop. */
static int takes_all_channels(const kmu_filter_conf *c) {
  if (c->channel_mask == KMU_ALL_CHANNELS)
    return 1;
  if (c->channels > 64)
    return 0;
  uint64_t all = c->channels == 64 ? UINT64_MAX : (1ull << c->channels) - 1;
  return (c->channel_mask & all) == all;
}

int kmu_filter_wants_channels(const kmu_filter_conf *c) { return !c->send_only && !takes_all_channels(c); }

/* Returns v, or goes to the channel check when v keeps the frame. */
static void verdict(emitter *e, uint32_t v, int channels, unsigned check) {
  if (v && channels)
    jump(e, check);
  else
    op(e, BPF_RET | BPF_K, v);
}

/* The program, kept to frames by direction:
 *   outgoing frames: kept unless receive only; on a stack socket, the ones
 *     our sockets sent are dropped (it sees what the host stack sends);
 *   incoming frames that a stack socket injected: dropped;
 *   incoming frames that one of our sockets sent (mark): dropped when receive only;
 *   incoming frames for another host: kept only in promiscuous mode;
 *   other incoming frames: kept unless transmit only;
 * then, with_channels, to the frames of the socket's channels. A send-only
 * socket keeps nothing. */
int kmu_filter_build(const kmu_filter_conf *c, int with_channels, struct sock_filter *code, unsigned max) {
  emitter e;
  memset(&e, 0, sizeof(e));
  e.code = code;
  e.max = max;
  if (c->send_only) {
    op(&e, BPF_RET | BPF_K, 0);
    return finish(&e);
  }
  int channels = with_channels && kmu_filter_wants_channels(c);
  uint32_t out_v = c->direction == ZORVIK_DIR_RX_ONLY ? 0 : KMU_ACCEPT;
  uint32_t out_ours_v = c->stack ? 0 : out_v;
  uint32_t in_v = c->direction == ZORVIK_DIR_TX_ONLY ? 0 : KMU_ACCEPT;
  uint32_t other_v = c->promisc ? in_v : 0;
  unsigned incoming = label(&e), out_other = label(&e), in_unmarked = label(&e), in_kept = label(&e);
  unsigned to_host = label(&e), check = label(&e);

  op(&e, BPF_LD | BPF_B | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PKTTYPE));
  jump_unless(&e, BPF_JEQ, BPF_K, PACKET_OUTGOING, incoming);
  load_meta(&e, SKF_AD_MARK);
  jump_unless(&e, BPF_JEQ, BPF_K, KMU_SEND_MARK, out_other);
  verdict(&e, out_ours_v, channels, check);
  place(&e, out_other);
  verdict(&e, out_v, channels, check);

  place(&e, incoming);
  load_meta(&e, SKF_AD_MARK);
  jump_unless(&e, BPF_JEQ, BPF_K, KMU_STACK_MARK, in_unmarked);
  op(&e, BPF_RET | BPF_K, 0);
  place(&e, in_unmarked);
  if (c->direction == ZORVIK_DIR_RX_ONLY) {
    jump_unless(&e, BPF_JEQ, BPF_K, KMU_SEND_MARK, in_kept);
    op(&e, BPF_RET | BPF_K, 0);
  }
  place(&e, in_kept);
  op(&e, BPF_LD | BPF_B | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PKTTYPE));
  jump_unless(&e, BPF_JEQ, BPF_K, PACKET_OTHERHOST, to_host);
  verdict(&e, other_v, channels, check);
  place(&e, to_host);
  verdict(&e, in_v, channels, check);

  if (channels) {
    place(&e, check);
    channel_check(&e, c, KMU_ACCEPT);
  }
  return finish(&e);
}
