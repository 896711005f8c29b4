/* Direction-independent flow hash that spreads frames over channels: a flow
 * and its reply get the same value. Every read is bounded by the captured
 * length. */
#include <string.h>

#include "kmod_user/kmu_internal.h"

/* Hashes the two ends of a frame separately, then merges them with the protocol in an order that
   ignores direction. The ends are IP addresses, with ports where these can be read, or else the
   MAC addresses with the EtherType. Only the frame's bytes count, and no state is kept between
   calls. */
static uint32_t mix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

static uint32_t load_be16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }

static uint32_t load_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* Hash of one end (address words and port). */
static uint32_t end_hash(const uint8_t *addr, size_t addr_len, uint32_t port) {
  uint32_t h = 0x9e3779b9u ^ port;
  for (size_t i = 0; i + 4 <= addr_len; i += 4)
    h = mix32(h ^ load_be32(addr + i));
  return mix32(h ^ (uint32_t)addr_len);
}

static uint32_t combine(uint32_t a, uint32_t b, uint32_t proto) {
  /* Sorting makes the reply match: end hashes 7 and 3 give lo 3 and hi 7 whichever comes first. */
  uint32_t lo = a < b ? a : b;
  uint32_t hi = a < b ? b : a;
  return mix32(lo * 0x01000193u + hi + proto);
}

static int has_ports(uint8_t proto) { return proto == 6 || proto == 17 || proto == 132; }

uint32_t kmu_symmetric_hash(const uint8_t *frame, uint32_t caplen) {
  if (caplen < 14)
    return 0;
  uint32_t off = 12;
  uint32_t type = load_be16(frame + off);
  for (int tags = 0; tags < 2 && (type == 0x8100 || type == 0x88A8); tags++) {
    /* A tag cut short leaves type at the tag's own value, so neither IP branch matches and the MAC
       addresses are hashed. */
    if (caplen < off + 6)
      break;
    off += 4;
    type = load_be16(frame + off);
  }
  off += 2;

  if (type == 0x0800 && caplen >= off + 20) {
    const uint8_t *ip = frame + off;
    uint32_t ihl = (uint32_t)(ip[0] & 15) * 4;
    uint8_t proto = ip[9];
    uint32_t sport = 0, dport = 0;
    /* Later fragments hold payload where the ports would be, so their ports stay 0. */
    int first_fragment = (load_be16(ip + 6) & 0x1FFF) == 0;
    if (ihl >= 20 && first_fragment && has_ports(proto) && caplen >= off + ihl + 4) {
      sport = load_be16(ip + ihl);
      dport = load_be16(ip + ihl + 2);
    }
    return combine(end_hash(ip + 12, 4, sport), end_hash(ip + 16, 4, dport), proto);
  }
  if (type == 0x86DD && caplen >= off + 40) {
    const uint8_t *ip = frame + off;
    uint8_t proto = ip[6];
    uint32_t sport = 0, dport = 0;
    if (has_ports(proto) && caplen >= off + 44) {
      sport = load_be16(ip + 40);
      dport = load_be16(ip + 42);
    }
    return combine(end_hash(ip + 8, 16, sport), end_hash(ip + 24, 16, dport), proto);
  }
  /* Padded to 8 bytes because end_hash reads whole 4-byte words; with 6 it would skip an address's
     last two bytes. */
  uint8_t dst[8] = {0}, src[8] = {0};
  memcpy(dst, frame, 6);
  memcpy(src, frame + 6, 6);
  return combine(end_hash(src, 8, 0), end_hash(dst, 8, 0), type);
}
