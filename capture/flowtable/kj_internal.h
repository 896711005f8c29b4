/* Internal layout of the KJ flow table: the table, its two flow hashes, the
 * flow record and the action tables. */
#ifndef KJ_INTERNAL_H
#define KJ_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "flowtable/kj_xandri.h"
#include "zorvik_kj.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KJ_DEFAULT_MAX_FLOWS 512000u
#define KJ_DEFAULT_IDLE_TIMEOUT 30u
#define KJ_DEFAULT_LIFETIME_TIMEOUT 120u
#define KJ_DPI_TCP_PACKETS 12u
#define KJ_DPI_UDP_PACKETS 5u
#define KJ_HOUSEKEEPING_COUNTDOWN 1000000u
#define KJ_PURGE_WINDOW_MAX 4096u
#define KJ_PURGE_WINDOW_LARGE_TABLE 409600u
/* A flow moves to the back of the LRU list at most once per this part of
 * the idle timeout. */
#define KJ_LRU_TOUCH_PARTS 4u
/* A packet second that ends every flow of a purge. */
#define KJ_FLUSH_SECOND UINT64_MAX

/* Protocol ids of the detection library whose extras a flow keeps. */
#define KJ_PROTO_DNS 5u
#define KJ_PROTO_HTTP 7u
#define KJ_PROTO_TLS 91u
#define KJ_TLS_RECORD_SIZE 20u

/* Flow records and the larger arrays sit on huge pages: a slab is one. */
#define KJ_FLOW_ALIGN 64u
#define KJ_HUGE_PAGE (2u << 20)
#define KJ_POOL_SLAB_BYTES KJ_HUGE_PAGE

typedef struct KjPool KjPool;
typedef struct KjExporter KjExporter;

/* Flow flags beyond the public ones: the reply direction saw a packet. */
#define KJ_FLOW_REPLY_SEEN 0x100u

typedef struct KjLruNode {
  struct KjLruNode *next;
  struct KjLruNode *prev;
} KjLruNode;

/* A singly linked list of ended flows through their chain link. */
typedef struct KjFlowList {
  KjFlow *head;
  KjFlow *tail;
} KjFlowList;

/* Laid out for the packet path: the chain link, key and bucket fill the first
 * cache line, the first direction and the words every lookup reads the
 * second, the reply direction the third. */
struct KjFlow {
  KjFlow *next; /* bucket chain, then the ended-flow list */
  KjFlowKey key;
  uint32_t bucket;
  KjDirection dir0;
  uint32_t flags;
  uint32_t lru_sec; /* when the flow last moved to the back of the LRU list */
  KjDirection dir1;
  uint32_t last_slice_sec;
  int32_t refcount;
  uint16_t master_protocol;
  uint16_t app_protocol;
  int32_t category;
  uint32_t dpi_done;
  uint8_t action;
  uint8_t tunnel_type;
  uint8_t icmp_type, icmp_code;
  uint32_t tunnel_id;
  uint32_t end_reason;
  uint64_t flow_id;
  KjFlow *source; /* a slice copy's flow */
  void *fragment;
  XandriFlow *dpi;
  KjLruNode lru;
  KjPool *pool; /* where the record goes back to; NULL for a slice copy */
  /* Extras by protocol, owned. */
  char *host_name;  /* HTTP, DNS */
  char *url_path;   /* HTTP */
  uint8_t *tls_record; /* TLS: KJ_TLS_RECORD_SIZE bytes */
  uint32_t dns_value;  /* DNS: reply code << 16 | query type */
  uint16_t http_code;
  void *user_data;
};

static inline KjFlow *kj_lru_flow(KjLruNode *n) {
  return (KjFlow *)((char *)n - offsetof(KjFlow, lru));
}

static inline KjDirection *kj_flow_dir(KjFlow *f, unsigned d) { return d == 0 ? &f->dir0 : &f->dir1; }

typedef struct KjHash {
  KjFlow **buckets;
  uint32_t bucket_count;
  uint32_t mask;
  uint32_t max_flows;
  uint32_t flow_count;
  uint32_t idle_timeout;
  uint32_t slice_interval;
  uint32_t purge_position;
  uint32_t purge_window;
  uint32_t longest_chain;
  uint32_t no_vlan;
  uint32_t with_mac;
  uint64_t key[4]; /* bucket hash key, random per hash */
  KjLruNode lru;   /* sentinel: next is the least recently used */
  KjFlowList expired;
} KjHash;

typedef struct KjActionSet {
  uint32_t protocol_table_size;
  uint32_t category_table_size;
  uint8_t *filter_by_protocol;
  uint8_t *filter_by_category;
  uint8_t shunt_default, shunt_tcp, shunt_udp;
  uint8_t *shunt_by_protocol;
  uint8_t *shunt_by_category;
} KjActionSet;

/* One IPv4 datagram whose fragments are being followed: the first fragment
 * links the entry and its flow to each other, so later fragments (which
 * carry no ports) count under that flow. */
typedef struct KjFragEntry {
  uint32_t key; /* home-slot sum */
  uint32_t src, dst; /* host order */
  uint16_t ip_id;
  uint8_t protocol;
  uint8_t in_use;
  uint32_t expiry_sec;
  uint64_t flow_id;
  uint32_t packets;
  uint32_t bytes;
  KjFlow *flow;
} KjFragEntry;

typedef struct KjFragTable {
  uint32_t count; /* a power of two */
  uint32_t mask;
  KjFragEntry *entries;
} KjFragTable;

/* A lookup probes at most this many slots from its home slot. */
#define KJ_FRAG_PROBE_LIMIT 64u
#define KJ_FRAG_LIFETIME 2u

/* Frames above this length are not decoded. */
#define KJ_MAX_FRAME_LEN 16384u

/* Tunnel types of a packet and a flow. */
#define KJ_TUNNEL_NONE 0u
#define KJ_TUNNEL_GTP 1u
#define KJ_TUNNEL_CAPWAP 2u
#define KJ_TUNNEL_L2TP 4u
#define KJ_TUNNEL_VXLAN 5u

/* The packet being processed, as decoding leaves it. Offsets count from the
 * start of the captured bytes; every one is below `captured`. */
struct KjPacket {
  const ZorvikPacketHeader *header;
  const KjPacketRecord *record;
  uint32_t direction;
  uint8_t verdict;
  uint16_t vlan_id;
  uint8_t ip_version;
  uint8_t l4_proto;
  uint16_t l4_payload_length;
  const uint8_t *network, *transport, *payload;
  uint8_t tunnel_type;
  uint32_t tunnel_id;
  uint32_t address_sum;
  uint32_t hash;
  uint32_t bucket;
  uint16_t ether_type;
  uint16_t counted_length;
  uint16_t inner_frame_offset;
  uint16_t network_offset;
  uint16_t transport_offset;
  uint16_t payload_offset;
  uint16_t ip_payload_length;
  uint16_t link_end;
  uint16_t ipv4_transport_offset;
  uint8_t ipv4;
  uint8_t tcp_flags;
  uint8_t icmp_type, icmp_code;
  const uint8_t *bytes;
  const uint8_t *ethernet;
  uint32_t src_v4, dst_v4;
  uint16_t src_port, dst_port;
  /* Beyond the wire fields: the captured bytes (the smaller of caplen and
   * len), the IP bytes handed to detection, and the IPv6 addresses. */
  uint32_t captured;
  uint32_t ip_length;
  const uint8_t *src_v6, *dst_v6;
};

typedef struct KjCallback {
  void *fn;
  void *user;
} KjCallback;

enum { KJ_CB_NEW_FLOW, KJ_CB_FLOW_EXPORT, KJ_CB_FLOW_LIST_EXPORT, KJ_CB_PACKET, KJ_CB_L7, KJ_CB_COUNT };

struct KjTable {
  KjHash ipv4_flows, ipv6_flows;
  KjFragTable fragments;
  uint32_t flags;
  KjStats stats;
  XandriModule *dpi_module;
  uint16_t dpi_tcp_packets, dpi_udp_packets;
  uint8_t dpi_keep_inspecting;
  uint8_t default_action;
  KjActionSet actions;
  uint64_t next_flow_id;
  KjFlowList expired;
  KjCallback callbacks[KJ_CB_COUNT];
  uint32_t housekeeping_countdown;
  uint32_t last_housekeeping_second;
  uint32_t idle_timeout;
  uint32_t lifetime_timeout;
  uint32_t slice_interval;
  uint16_t user_data_size;
  uint8_t dpi_module_owned;
  uint8_t protocol_bits;
  KjPool *pool; /* the records of both hashes */
  KjPacket packet;
  KjFlow *current_flow;
  KjFragEntry *current_fragment;
  KjExporter *exporter; /* NULL until export is configured */
};

/* What the packet path knows of one packet when it looks its flow up. */
typedef struct KjPacketKey {
  KjFlowKey key;
  uint32_t caller_hash; /* 0: compute the bucket */
  uint64_t sec, usec;
  uint32_t counted_length;
  uint8_t tcp_flags;
  uint8_t interface;
  uint16_t value;
} KjPacketKey;

/* Hash. */
int kj_hash_init(KjHash *h, uint32_t requested, uint32_t idle_timeout, uint32_t flags);
void kj_hash_free(KjHash *h);
/* The bucket hash and the key comparison are inline: every packet runs them.
 * 64x64 multiply folded to 64 bits. */
static inline uint64_t kj_mix(uint64_t a, uint64_t b) {
  __uint128_t m = (__uint128_t)a * b;
  return (uint64_t)m ^ (uint64_t)(m >> 64);
}

static inline uint64_t kj_endpoint_hash(const KjHash *h, const ZorvikIpAddress *a,
                                        uint16_t port, uint8_t ip_version) {
  if (ip_version != 6)
    return kj_mix(((uint64_t)a->v4 << 16 | port) ^ h->key[0], h->key[1]);
  uint64_t hi, lo;
  memcpy(&hi, a->v6, 8);
  memcpy(&lo, a->v6 + 8, 8);
  return kj_mix(kj_mix(hi ^ h->key[0], lo ^ h->key[2]) ^ port, h->key[1]);
}

/* Bucket of a key: the caller's hash when given, else a keyed hash of the two
 * endpoints (summed, so both directions land in the same bucket), the L4
 * protocol, the VLAN and the MACs when they are in the key. */
static inline uint32_t kj_hash_bucket(const KjHash *h, const KjFlowKey *k, uint32_t caller_hash) {
  if (caller_hash != 0)
    return caller_hash & h->mask;
  uint64_t e = kj_endpoint_hash(h, &k->src, k->src_port, k->ip_version) +
               kj_endpoint_hash(h, &k->dst, k->dst_port, k->ip_version);
  uint64_t rest = k->l4_proto | (uint64_t)(h->no_vlan ? 0 : k->vlan_id) << 8;
  if (h->with_mac) {
    uint8_t m = 0;
    for (int i = 0; i < 6; i++)
      m |= k->src_mac[i] ^ k->dst_mac[i];
    rest |= (uint64_t)m << 24;
  }
  uint64_t x = kj_mix(e ^ rest ^ h->key[2], h->key[3]);
  return (uint32_t)(x ^ (x >> 32)) & h->mask;
}

static inline int kj_address_equal(const ZorvikIpAddress *a, const ZorvikIpAddress *b, uint8_t v) {
  return v == 6 ? memcmp(a->v6, b->v6, 16) == 0 : a->v4 == b->v4;
}

/* 0 when the key is the flow's first direction, 1 its reply, -1 another flow. */
static inline int kj_flow_match(const KjHash *h, const KjFlow *f, const KjFlowKey *k) {
  const KjFlowKey *fk = &f->key;
  if (fk->ip_version != k->ip_version || fk->l4_proto != k->l4_proto)
    return -1;
  if (!h->no_vlan && fk->vlan_id != k->vlan_id)
    return -1;
  uint8_t v = k->ip_version;
  if (fk->src_port == k->src_port && fk->dst_port == k->dst_port &&
      kj_address_equal(&fk->src, &k->src, v) && kj_address_equal(&fk->dst, &k->dst, v) &&
      (!h->with_mac ||
       (memcmp(fk->src_mac, k->src_mac, 6) == 0 && memcmp(fk->dst_mac, k->dst_mac, 6) == 0)))
    return 0;
  if (fk->src_port == k->dst_port && fk->dst_port == k->src_port &&
      kj_address_equal(&fk->src, &k->dst, v) && kj_address_equal(&fk->dst, &k->src, v) &&
      (!h->with_mac ||
       (memcmp(fk->src_mac, k->dst_mac, 6) == 0 && memcmp(fk->dst_mac, k->src_mac, 6) == 0)))
    return 1;
  return -1;
}

KjFlow *kj_hash_lookup(KjTable *t, KjHash *h, const KjFlowKey *key, uint32_t bucket,
                       uint64_t sec, unsigned *direction);
int kj_hash_insert(KjHash *h, KjFlow *flow, uint32_t bucket);
void kj_hash_end_flow(KjTable *t, KjHash *h, KjFlow *flow, uint32_t reason);
int kj_hash_slice_flow(KjTable *t, KjHash *h, KjFlow *flow, uint64_t sec);
void kj_hash_lru_touch(KjHash *h, KjFlow *flow, uint64_t sec);
unsigned kj_hash_lru_purge(KjTable *t, KjHash *h, uint64_t sec);
unsigned kj_hash_window_purge(KjTable *t, KjHash *h, uint64_t sec);

/* Record pool. */
void *kj_huge_alloc(size_t size);
KjPool *kj_pool_new(size_t record_size);
void kj_pool_close(KjPool *pool);
KjFlow *kj_pool_get(KjPool *pool);
void kj_pool_put(KjPool *pool, KjFlow *f);

/* Flow times, over the directions that saw a packet; inline, since every
 * lookup asks them. */
/* Start of a flow: the earliest first-seen second of the directions that
 * saw a packet. The reply direction counts only once it has. */
static inline uint64_t kj_flow_start(const KjFlow *f) {
  uint64_t start = f->dir0.first_sec;
  if ((f->flags & KJ_FLOW_REPLY_SEEN) && f->dir1.first_sec < start)
    start = f->dir1.first_sec;
  return start;
}

static inline uint64_t kj_flow_last_seen(const KjFlow *f) {
  if (!(f->flags & KJ_FLOW_REPLY_SEEN))
    return f->dir0.last_sec;
  return f->dir0.last_sec > f->dir1.last_sec ? f->dir0.last_sec : f->dir1.last_sec;
}

/* Comparisons are written as sums so that a packet older than the flow never
 * wraps round to a large age. */
static inline int kj_flow_idle(const KjFlow *f, uint64_t sec, uint32_t idle_timeout) {
  return sec > kj_flow_last_seen(f) + idle_timeout;
}

static inline int kj_flow_slice_due(const KjFlow *f, uint64_t sec, uint32_t interval) {
  uint64_t since = f->last_slice_sec != 0 ? f->last_slice_sec : kj_flow_start(f);
  return sec > since + interval;
}

KjFlow *kj_flow_slice_copy(const KjFlow *f);
void kj_flow_finish_dpi(KjTable *t, KjFlow *f);
void kj_flow_keep_dpi_extras(KjFlow *f);

/* Table. */
int kj_housekeeping(KjTable *t, uint32_t sec);
void kj_hand_on_expired(KjTable *t);
int kj_table_resize_actions(KjTable *t);
/* Frees an action set's tables and leaves it empty. */
void kj_action_set_clear(KjActionSet *a);
/* Packet processing's find-or-create and update of a flow: the flow the
 * packet belongs to (direction in *direction), or NULL when a new flow did
 * not fit. */
KjFlow *kj_account_packet(KjTable *t, const KjPacketKey *p, unsigned *direction, int *created);
void kj_flow_update_direction(KjFlow *f, unsigned direction, const KjPacketKey *p);

/* Fragments. */
int kj_frag_table_new(KjFragTable *ft, uint32_t n);
/* Unlinks every flow still linked to an entry, then frees the entries. */
void kj_frag_table_free(KjFragTable *ft);
KjFragEntry *kj_frag_lookup(KjFragTable *ft, uint32_t src, uint32_t dst, uint8_t protocol,
                            uint16_t ip_id, uint32_t sec);
/* Unlinks a flow and its fragment entry from each other. */
void kj_frag_detach(KjFlow *f);

/* Packet processing. */
int kj_parse_l3_l4(KjTable *t, KjPacket *p);
void kj_flow_dpi_process(KjTable *t, KjFlow *f, KjPacket *p);

/* Rules: 1 when debug messages are on. */
int kj_debug_on(void);

void kj_list_push_front(KjFlowList *l, KjFlow *f);
void kj_list_append(KjFlowList *to, KjFlowList *from);

#ifdef __cplusplus
}
#endif

#endif
