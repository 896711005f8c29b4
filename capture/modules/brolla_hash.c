/* The hash filter: sets of IPv4 hosts and flows that a record, or the
 * bitmaps of a whole index, are tested against. */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uthash.h>

#include "brolla.h"

/* Keeps exact-match sets of IPv4 addresses and flows in two hash tables and tells whether a
   decoded record belongs to them. Additions and lookups build their byte keys through the same two
   helpers, so a lookup finds what an addition stored. A record is expanded to a packet header, its
   addresses and ports are turned to host byte order, and it is tried as a host first, then as a
   flow in both directions. For a whole index the sets are walked instead, and one entry whose bits
   are set is enough to keep the file. */
#define HOST_KEY_LEN 16
#define FLOW_KEY_LEN 38

typedef struct HostEntry {
  uint8_t key[HOST_KEY_LEN]; /* the address (host order) in the first 4 bytes */
  /* Kept beside the key so that a walk can hand the address out without unpacking key bytes. */
  uint32_t address;
  UT_hash_handle hh;
} HostEntry;

typedef struct FlowEntry {
  uint8_t key[FLOW_KEY_LEN]; /* A, B in 16 bytes each, port B x 65536 + port A, protocol */
  uint32_t a, b;
  uint16_t port_a, port_b;
  UT_hash_handle hh;
} FlowEntry;

struct BrollaHashFilter {
  HostEntry *hosts;
  FlowEntry *flows;
};

/* The zero fill matters: the table hashes and compares the full 16 bytes, so leftover stack bytes
   behind the address would make equal addresses differ. */
static void host_key(uint8_t key[HOST_KEY_LEN], uint32_t address) {
  memset(key, 0, HOST_KEY_LEN);
  memcpy(key, &address, 4);
}

/* Bytes outside the copied fields stay zero, as in host_key. Exchanging the two ends gives a
   different key, so direction is left to the caller. */
static void flow_key(uint8_t key[FLOW_KEY_LEN], uint32_t a, uint32_t b, uint16_t port_a, uint16_t port_b,
                     uint8_t protocol) {
  memset(key, 0, FLOW_KEY_LEN);
  /* Ports 1234 (A) and 80 (B) give 80 x 65536 + 1234 = 5244114. The cast keeps the shift unsigned
     for ports from 32768 up. */
  uint32_t ports = (uint32_t)port_b << 16 | port_a;
  memcpy(key, &a, 4);
  memcpy(key + 16, &b, 4);
  memcpy(key + 32, &ports, 4);
  key[36] = protocol;
}

BrollaHashFilter *brolla_hash_filter_new(void) { return calloc(1, sizeof(BrollaHashFilter)); }

int brolla_hash_filter_add_host(BrollaHashFilter *filter, uint32_t address) {
  /* A duplicate counts as success and adds no second entry. */
  if (brolla_hash_filter_has_host(filter, address))
    return 0;
  HostEntry *entry = calloc(1, sizeof(*entry));
  if (!entry)
    return -1;
  host_key(entry->key, address);
  entry->address = address;
  HASH_ADD(hh, filter->hosts, key, HOST_KEY_LEN, entry);
  return 0;
}

int brolla_hash_filter_add_flow(BrollaHashFilter *filter, uint32_t address_a, uint32_t address_b,
                                uint16_t port_a, uint16_t port_b, uint8_t protocol) {
  if (brolla_hash_filter_has_flow(filter, address_a, address_b, port_a, port_b, protocol))
    return 0;
  FlowEntry *entry = calloc(1, sizeof(*entry));
  if (!entry)
    return -1;
  flow_key(entry->key, address_a, address_b, port_a, port_b, protocol);
  entry->a = address_a;
  entry->b = address_b;
  entry->port_a = port_a;
  entry->port_b = port_b;
  HASH_ADD(hh, filter->flows, key, FLOW_KEY_LEN, entry);
  return 0;
}

int brolla_hash_filter_has_host(const BrollaHashFilter *filter, uint32_t address) {
  uint8_t key[HOST_KEY_LEN];
  host_key(key, address);
  HostEntry *found = NULL;
  HASH_FIND(hh, filter->hosts, key, HOST_KEY_LEN, found);
  return found != NULL;
}

int brolla_hash_filter_has_flow(const BrollaHashFilter *filter, uint32_t source, uint32_t destination,
                                uint16_t source_port, uint16_t destination_port, uint8_t protocol) {
  uint8_t key[FLOW_KEY_LEN];
  flow_key(key, source, destination, source_port, destination_port, protocol);
  FlowEntry *found = NULL;
  HASH_FIND(hh, filter->flows, key, FLOW_KEY_LEN, found);
  return found != NULL;
}

void brolla_hash_filter_free(BrollaHashFilter *filter) {
  if (!filter)
    return;
  HostEntry *host, *next_host;
  /* HASH_ITER fetches the next entry ahead, so the current one may be unlinked and freed. */
  HASH_ITER(hh, filter->hosts, host, next_host) {
    HASH_DEL(filter->hosts, host);
    free(host);
  }
  FlowEntry *flow, *next_flow;
  HASH_ITER(hh, filter->flows, flow, next_flow) {
    HASH_DEL(filter->flows, flow);
    free(flow);
  }
  free(filter);
}

size_t brolla_hash_filter_host_count(const BrollaHashFilter *filter) {
  return HASH_COUNT(filter->hosts);
}

/* Hosts come first, then flows; a NULL callback skips its set. The first non-zero callback result
   ends the walk and is returned; 0 means no entry gave one. */
int brolla_hash_filter_walk(const BrollaHashFilter *filter, int (*host_fn)(uint32_t address, void *arg),
                            int (*flow_fn)(uint32_t a, uint32_t b, uint16_t port_a, uint16_t port_b, void *arg),
                            void *arg) {
  for (const HostEntry *host = filter->hosts; host && host_fn; host = host->hh.next) {
    int rc = host_fn(host->address, arg);
    if (rc)
      return rc;
  }
  for (const FlowEntry *flow = filter->flows; flow && flow_fn; flow = flow->hh.next) {
    int rc = flow_fn(flow->a, flow->b, flow->port_a, flow->port_b, arg);
    if (rc)
      return rc;
  }
  return 0;
}

/* Returns 1 for a match, 0 for none or an undecodable digest, and -1 for an index type above 1, so
   the result is not a plain truth value. */
int brolla_hash_filter_match(const BrollaHashFilter *filter, const uint8_t *record, uint32_t index_type,
                             uint32_t version, uint32_t flags) {
  if (index_type > 1) {
    fprintf(stderr, "Index type %d not supported by hash filtering", (int)index_type);
    return -1;
  }
  TeskarPacketHeader header;
  if (brolla_digest_to_header(&header, record, index_type, version, flags) < 0)
    return 0;
  if (header.outer.eth_type != 0x0800)
    return 0;
  uint32_t src, dst;
  memcpy(&src, header.outer.src, 4);
  memcpy(&dst, header.outer.dst, 4);
  src = ntohl(src);
  dst = ntohl(dst);
  if (brolla_hash_filter_has_host(filter, src) || brolla_hash_filter_has_host(filter, dst))
    return 1;
  uint16_t sport = ntohs(header.outer.src_port), dport = ntohs(header.outer.dst_port);
  uint8_t protocol = header.outer.l4_protocol;
  /* The second lookup exchanges addresses and ports together, so a flow added once also matches
     its reply packets. */
  return brolla_hash_filter_has_flow(filter, src, dst, sport, dport, protocol) ||
         brolla_hash_filter_has_flow(filter, dst, src, dport, sport, protocol);
}

/* ---- Bitmap test ------------------------------------------------------- */

static int host_bit(uint32_t address, void *arg) {
  const BrollaBitmaps *b = arg;
  return brolla_bit(b->host, address & 0xfffff);
}

static int ports_set(const BrollaBitmaps *b, uint16_t port_a, uint16_t port_b) {
  /* Without a port bitmap the ports cannot rule anything out. */
  return !b->port || (brolla_bit(b->port, port_a) && brolla_bit(b->port, port_b));
}

static int flow_ports(uint32_t a, uint32_t b, uint16_t port_a, uint16_t port_b, void *arg) {
  (void)a;
  (void)b;
  return ports_set(arg, port_a, port_b);
}

static int flow_all(uint32_t a, uint32_t b, uint16_t port_a, uint16_t port_b, void *arg) {
  const BrollaBitmaps *bm = arg;
  return brolla_bit(bm->host, a & 0xfffff) && brolla_bit(bm->host, b & 0xfffff) && ports_set(bm, port_a, port_b);
}

/* Returns 0 when no entry can occur in the file, which includes an empty filter tested against a
   host bitmap. The cast drops const only to fit the walk's argument; the callbacks just read. */
int brolla_hash_filter_bitmaps_match(const BrollaHashFilter *filter, const BrollaBitmaps *bitmaps) {
  if (!bitmaps->host) {
    /* Hosts cannot be ruled out without a host bitmap. */
    if (filter->hosts || !bitmaps->port)
      return 1;
    return brolla_hash_filter_walk(filter, NULL, flow_ports, (void *)bitmaps);
  }
  return brolla_hash_filter_walk(filter, host_bit, flow_all, (void *)bitmaps);
}
