/* Stand-in verbs library: devices, contexts and objects kept in memory, and
 * an adapter that steers frames into the receive queues the way the mlx5
 * formats describe (see fake_mlx.h). One lock guards everything; the
 * receive side shares only the rings, entries and doorbell records with
 * the module, through acquire loads and release stores. */
#include <errno.h>
#include <endian.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>

#include "fake_mlx_internal.h"
#include "fake_wire.h"

/* Simulates an adapter in process memory, driven by verbs calls on one side and by the fakemlx_
   test controls on the other. Receiving needs a direct completion queue, ready work queues, an
   indirection table, a hash queue pair and a flow, created in that order. A frame then passes
   through parse, flow matching and hash_of, and deliver writes it to a posted buffer with a
   completion entry. Sends go through fake_post_send, which records the bytes and queues
   completions for fake_poll_cq. Objects keep plain pointers to one another, so they must be
   destroyed in reverse order of creation. */
#define API __attribute__((visibility("default")))

enum {
  kMaxDevices = 8,
  kMaxSpecs = 8,
  /* Largest flow attribute, match items included, that fake_create_flow accepts; FakeFlow stores
     it inline. */
  kFlowBytes = 512,
  /* Sends past this number are still counted in sent_total, but their bytes are not stored. */
  kSentKept = 65536,
  /* A power of two, so the free-running 32-bit head and tail still map to consecutive slots when
     they wrap to zero. */
  kWcRing = 65536,
  kDefaultIndirectionMax = 512,
  kCqeSize = 64,
};

/* dev comes first, so the ibv_device pointer handed to callers can be cast straight back to this
   type. */
typedef struct FakeDevice {
  struct ibv_device dev;
  int index;
  /* Frames lost because the chosen queue had no posted slot; write_oob_file mirrors the value to a
     file. */
  uint64_t out_of_buffer;
  /* NULL while no interface is attached; read and written under the lock. */
  FakeWire *wire;
} FakeDevice;

/* Callers hold a pointer to the ibv_context nested inside v, not to this struct, so going back
   takes context_of and not a cast. */
typedef struct FakeContext {
  FakeDevice *device;
  struct verbs_context v; /* its context is what callers get */
} FakeContext;

/* One type serves two kinds of queue: a direct one has buf and a plain one has wcs. The other
   pointer stays NULL, which lets ibv_destroy_cq free both without asking which kind it is. */
typedef struct FakeCq {
  struct ibv_cq_ex cq; /* first: an ibv_cq as well */
  int direct;
  uint32_t entries;
  /* Base-2 logarithm of entries, and so the number of the bit in produced that becomes the owner
     bit. */
  uint32_t log;
  uint8_t *buf;          /* direct: entries × 64 bytes */
  uint32_t dbrec[2];     /* direct: big-endian consumer index in [0] */
  /* Never reduced to a slot number: the low bits pick the slot and the bit above them tells on
     which pass over the ring the entry was written. */
  uint32_t produced;     /* direct: entries written */
  struct ibv_wc *wcs;    /* plain: completions not yet polled */
  /* Free-running counters; tail minus head is the number of completions waiting. */
  uint32_t wc_head, wc_tail;
} FakeCq;

/* The ring and the producer record are shared with the module through fakemlx_internal_wq_view;
   consumed stays private to the adapter. wq comes first so that verbs pointers can be cast. */
typedef struct FakeWq {
  struct ibv_wq wq;
  FakeDevice *device;
  uint32_t index; /* creation order on the device */
  uint32_t entries;
  struct mlx5_wqe_data_seg *ring;
  uint32_t dbrec[2]; /* big-endian producer index in [0] */
  /* Free-running, while the producer index in dbrec has 16 bits, so the two are compared modulo
     65536. */
  uint32_t consumed;
  uint32_t head; /* next slot for the verbs receive posting */
  FakeCq *cq;
  struct FakeWq *next;
} FakeWq;

/* Owns the array but not the work queues it points to. The size is a power of two because it is
   given as a logarithm. */
typedef struct FakeTable {
  struct ibv_rwq_ind_table t;
  uint32_t size;
  FakeWq **entries;
} FakeTable;

/* Either a receiving pair from fake_create_qp_ex, with table, key and fields set, or a sending
   pair from ibv_create_qp, with send_cq set. calloc leaves the other side NULL, and
   fake_create_flow relies on that to refuse sending pairs. */
typedef struct FakeQp {
  struct ibv_qp qp;
  FakeDevice *device;
  FakeTable *table; /* hash queue pairs */
  uint8_t key[40];
  uint64_t fields;
  FakeCq *send_cq;
  uint32_t max_send;
} FakeQp;

/* Holds its own copy of the attribute, so the caller may discard the one it passed in. qp is
   borrowed and must outlive the flow. */
typedef struct FakeFlow {
  struct ibv_flow f;
  FakeQp *qp;
  /* Drawn from a global counter at creation; it breaks ties between equal priorities and gives
     fakemlx_flow its order. */
  uint32_t sequence;
  uint16_t priority;
  uint8_t bytes[kFlowBytes] __attribute__((aligned(8))); /* the attribute and its match items */
  struct FakeFlow *next;
} FakeFlow;

typedef struct FakeMr {
  struct ibv_mr mr;
  struct FakeMr *next;
} FakeMr;

typedef struct Sent {
  uint8_t *data;
  uint32_t len;
} Sent;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static FakeDevice *devices[kMaxDevices];
static int device_count;
static uint32_t max_indirection = kDefaultIndirectionMax;
static uint32_t cleared; /* bit per operation name */
static struct mlx5dv_clock_info clock_info = {.mult = 1, .shift = 0, .mask = ~0ull};
static int clock_readable = 1;
static uint64_t raw_time = 1000;
static int auto_complete = 1;
/* Counts protection domains, regions, completion queues, work queues, tables, queue pairs and
   flows. Open contexts are not counted. */
static uint32_t live;
static uint32_t flows_live;
static FakeFlow *flows;
static uint32_t flow_sequence;
static int flows_before_failure = -1; /* creations before the one that fails; -1 none */
static FakeMr *regions;
static FakeWq *wqs;
static FakeTable *last_table;
static uint32_t last_table_size;
/* Queue indexes copied when a table is created, so a test can still read them after the table and
   its queues are gone. */
static uint32_t last_table_queues[4096];
static uint32_t post_calls;
static Sent sent[kSentKept];
static uint32_t sent_total;
static uint32_t bad_buffers;
static uint32_t next_key = 0x100;
static FakeQp *send_qps[256];
static int send_qp_count;

/* The position of a name is its bit number in cleared, so this list and the enum below must stay
   in the same order. */
static const char *const op_names[] = {"create_wq", "modify_wq",   "destroy_wq", "create_rwq_ind_table",
                                       "destroy_rwq_ind_table", "query_device_ex", "create_qp_ex",
                                       "ibv_create_flow", "ibv_destroy_flow", "post_recv", "post_send",
                                       "poll_cq", NULL};
/* For example, fakemlx_clear_op("modify_wq") matches position 1 and sets bit 1, which is the bit
   kept(OP_MODIFY_WQ) tests. */
enum { OP_CREATE_WQ, OP_MODIFY_WQ, OP_DESTROY_WQ, OP_CREATE_TABLE, OP_DESTROY_TABLE, OP_QUERY_EX, OP_CREATE_QP_EX,
       OP_CREATE_FLOW, OP_DESTROY_FLOW, OP_POST_RECV, OP_POST_SEND, OP_POLL_CQ };

static int kept(int op) { return !(cleared & (1u << op)); }

/* Undoes the two nested offsets between FakeContext and the ibv_context callers hold. Valid only
   for contexts that came from ibv_open_device. */
static FakeContext *context_of(struct ibv_context *c) {
  return (FakeContext *)((uint8_t *)c - offsetof(FakeContext, v) - offsetof(struct verbs_context, context));
}

/* Smallest l with 1 << l at least v: 5 gives 3, 8 gives 3, and both 0 and 1 give 0. v must not
   exceed 1 << 31, or the shift would leave the range of the type. */
static uint32_t log2_ceil(uint32_t v) {
  uint32_t l = 0;
  while ((1u << l) < v)
    l++;
  return l;
}

/* ---- Control ------------------------------------------------------ */

API void fakemlx_reset(void) {
  pthread_mutex_lock(&lock);
  for (int i = 0; i < device_count; i++) {
    if (devices[i]->wire != NULL) {
      FakeWire *w = devices[i]->wire;
      /* Detached before the lock is dropped, so a send running meanwhile finds no wire instead of
         one that is being closed. */
      devices[i]->wire = NULL;
      pthread_mutex_unlock(&lock); /* the wire's thread may wait on the lock */
      fake_wire_close(w);
      pthread_mutex_lock(&lock);
    }
    /* Contexts and queues refer to this struct by pointer, so none of them may be used after a
       reset. */
    free(devices[i]);
  }
  device_count = 0;
  for (uint32_t i = 0; i < kSentKept; i++) {
    free(sent[i].data);
    sent[i].data = NULL;
  }
  sent_total = post_calls = bad_buffers = 0;
  max_indirection = kDefaultIndirectionMax;
  cleared = 0;
  clock_readable = 1;
  raw_time = 1000;
  auto_complete = 1;
  last_table_size = 0;
  flows_before_failure = -1;
  pthread_mutex_unlock(&lock);
}

/* Returns the new device's index, or -1 when the table is full or memory runs out. ibdev_path is
   the directory under which write_oob_file later looks for the counter file. */
API int fakemlx_add_device(const char *name, const char *ibdev_path) {
  pthread_mutex_lock(&lock);
  int rc = -1;
  if (device_count < kMaxDevices) {
    FakeDevice *d = calloc(1, sizeof(*d));
    if (d != NULL) {
      snprintf(d->dev.name, sizeof(d->dev.name), "%s", name);
      snprintf(d->dev.dev_name, sizeof(d->dev.dev_name), "uverbs%d", device_count);
      snprintf(d->dev.ibdev_path, sizeof(d->dev.ibdev_path), "%s", ibdev_path);
      d->dev.node_type = IBV_NODE_CA;
      d->dev.transport_type = IBV_TRANSPORT_IB;
      d->index = device_count;
      devices[device_count] = d;
      rc = device_count++;
    }
  }
  pthread_mutex_unlock(&lock);
  return rc;
}

API void fakemlx_set_max_indirection(uint32_t entries) { max_indirection = entries; }

/* Takes effect when the function pointers are filled in: at ibv_open_device for most operations,
   at work queue creation for post_recv. Contexts already open keep what they have. Returns -1 for
   an unknown name. */
API int fakemlx_clear_op(const char *name) {
  for (int i = 0; op_names[i] != NULL; i++)
    if (strcmp(op_names[i], name) == 0) {
      cleared |= 1u << i;
      return 0;
    }
  return -1;
}

/* A NULL clock keeps the current values and changes only whether they can be read. */
API void fakemlx_set_clock(const struct mlx5dv_clock_info *clock, int readable) {
  pthread_mutex_lock(&lock);
  if (clock != NULL)
    clock_info = *clock;
  clock_readable = readable;
  pthread_mutex_unlock(&lock);
}

/* Sets the timestamp of the next delivered entry; each delivery then adds one. */
API void fakemlx_set_raw_time(uint64_t raw) {
  pthread_mutex_lock(&lock);
  raw_time = raw;
  pthread_mutex_unlock(&lock);
}

/* While off, signaled sends wait in held until fakemlx_complete_sends releases them. */
API void fakemlx_auto_complete(int on) { auto_complete = on; }

API uint32_t fakemlx_live_objects(void) { return live; }
API uint32_t fakemlx_live_flows(void) { return flows_live; }

/* Returns the full size of the stored attribute even when capacity is smaller, so the caller can
   tell that the copy was cut short. Returns 0 when there are not more than i live flows. */
API uint32_t fakemlx_flow(uint32_t i, uint8_t *out, uint32_t capacity, uint64_t *hash_fields) {
  pthread_mutex_lock(&lock);
  /* The i-th smallest sequence number among the live flows. */
  const FakeFlow *found = NULL;
  uint32_t floor = 0;
  /* Each round finds the smallest sequence not below floor, then moves floor just past it. With
     live sequences 3, 5 and 9 and i = 1, the first round finds 3 and sets floor to 4, and the
     second finds 5. */
  for (uint32_t k = 0; k <= i; k++) {
    found = NULL;
    for (const FakeFlow *f = flows; f != NULL; f = f->next)
      if (f->sequence >= floor && (found == NULL || f->sequence < found->sequence))
        found = f;
    if (found == NULL)
      break;
    floor = found->sequence + 1;
  }
  uint32_t size = 0;
  if (found != NULL) {
    size = ((const struct ibv_flow_attr *)found->bytes)->size;
    memcpy(out, found->bytes, size < capacity ? size : capacity);
    if (hash_fields != NULL)
      *hash_fields = found->qp->fields;
  }
  pthread_mutex_unlock(&lock);
  return size;
}

/* Lets n further creations through and refuses the next one. With n = 2 the counter goes 2, 1, 0;
   the creation that sees 0 fails and leaves it at -1, so later ones succeed again. */
API void fakemlx_fail_flow(int n) {
  pthread_mutex_lock(&lock);
  flows_before_failure = n;
  pthread_mutex_unlock(&lock);
}
API uint32_t fakemlx_post_calls(void) { return post_calls; }
API uint32_t fakemlx_sent_count(void) { return sent_total; }
API uint32_t fakemlx_bad_buffers(void) { return bad_buffers; }

/* Returns the size of the last table created, which may be larger than the number of values copied
   out. */
API uint32_t fakemlx_indirection(uint32_t *queues, uint32_t capacity) {
  pthread_mutex_lock(&lock);
  for (uint32_t i = 0; i < last_table_size && i < capacity; i++)
    queues[i] = last_table_queues[i];
  uint32_t n = last_table_size;
  pthread_mutex_unlock(&lock);
  return n;
}

/* Returns the number of bytes copied, cut to capacity; 0 means the index is out of range or that
   send was not stored. */
API uint32_t fakemlx_sent(uint32_t i, uint8_t *out, uint32_t capacity) {
  pthread_mutex_lock(&lock);
  uint32_t n = 0;
  if (i < sent_total && i < kSentKept && sent[i].data != NULL) {
    n = sent[i].len < capacity ? sent[i].len : capacity;
    memcpy(out, sent[i].data, n);
  }
  pthread_mutex_unlock(&lock);
  return n;
}

/* Reads the device table, so callers hold the lock. When two devices share a name, the one added
   first is found. */
static FakeDevice *device_named(const char *name) {
  for (int i = 0; i < device_count; i++)
    if (strcmp(devices[i]->dev.name, name) == 0)
      return devices[i];
  return NULL;
}

API uint64_t fakemlx_out_of_buffer(const char *device) {
  pthread_mutex_lock(&lock);
  FakeDevice *d = device_named(device);
  uint64_t v = d != NULL ? d->out_of_buffer : 0;
  pthread_mutex_unlock(&lock);
  return v;
}

/* Toeplitz hash: every set input bit, highest first, folds in the 32 key bits that start at the
   same bit position. A single input byte 0x80 therefore returns the first four key bytes as a
   big-endian number, and 0x40 returns the key bits one place further on. */
API uint32_t fakemlx_toeplitz(const uint8_t *key, size_t key_len, const uint8_t *data, size_t len) {
  uint32_t hash = 0;
  /* The 32-bit window of the key that lines up with the current input bit. */
  uint32_t window = 0;
  for (size_t i = 0; i < 4 && i < key_len; i++)
    window |= (uint32_t)key[i] << (24 - 8 * i);
  for (size_t byte = 0; byte < len; byte++) {
    /* The bits that slide into the window while this input byte is consumed come from the key byte
       four places ahead. Past the end of the key, zeros slide in. The longest input from hash_of
       is 36 bytes, which a 40-byte key just covers. */
    uint8_t next_key = byte + 4 < key_len ? key[byte + 4] : 0;
    for (int bit = 7; bit >= 0; bit--) {
      if (data[byte] & (1u << bit))
        hash ^= window;
      window = window << 1 | ((next_key >> bit) & 1u);
    }
  }
  return hash;
}

/* ---- The adapter -------------------------------------------------- */

typedef struct Parsed {
  /* Point into the frame itself, so a Parsed must not outlive it. They stay NULL when the frame is
     shorter than an Ethernet header. */
  const uint8_t *dst, *src;
  uint16_t ether_type; /* network order */
  uint16_t vlan_tag;   /* network order, 0 untagged */
  int ip;              /* 4, 6 or 0 */
  const uint8_t *ip_src, *ip_dst;
  uint8_t proto;
  int has_ports;
  uint16_t sport, dport; /* network order */
} Parsed;

/* Fills in as much as the length allows and leaves the rest zero, so a truncated packet simply
   lacks the later fields and the matching code needs no length checks of its own. */
static void parse(const uint8_t *f, uint32_t len, Parsed *p) {
  memset(p, 0, sizeof(*p));
  if (len < 14)
    return;
  p->dst = f;
  p->src = f + 6;
  uint32_t off = 12;
  memcpy(&p->ether_type, f + off, 2);
  /* A tag moves the real type four bytes on, so the network header starts at 18 instead of 14. A
     frame too short to hold the whole tag keeps 0x8100 as its type and counts as untagged. */
  if (p->ether_type == htons(0x8100) && len >= 18) {
    memcpy(&p->vlan_tag, f + 14, 2);
    off += 4;
    memcpy(&p->ether_type, f + off, 2);
  }
  off += 2;
  uint32_t l4 = 0;
  if (p->ether_type == htons(0x0800) && len >= off + 20) {
    p->ip = 4;
    p->ip_src = f + off + 12;
    p->ip_dst = f + off + 16;
    p->proto = f[off + 9];
    /* The low four bits give the header length in 32-bit words, so options are skipped: a first
       byte of 0x45 gives 20 bytes, which puts the ports of an untagged frame at offset 34. */
    l4 = off + (uint32_t)(f[off] & 0x0F) * 4;
  } else if (p->ether_type == htons(0x86DD) && len >= off + 40) {
    p->ip = 6;
    p->ip_src = f + off + 8;
    p->ip_dst = f + off + 24;
    /* Taken from the fixed header alone. With an extension header in between, this is neither TCP
       nor UDP and the packet counts as having no ports. */
    p->proto = f[off + 6];
    l4 = off + 40;
  }
  /* Four bytes are enough here because only the two ports are read, not the whole transport
     header. */
  if (p->ip && (p->proto == 6 || p->proto == 17) && len >= l4 + 4) {
    p->has_ports = 1;
    memcpy(&p->sport, f + l4, 2);
    memcpy(&p->dport, f + l4 + 2, 2);
  }
}

/* The mask is applied to both sides, so value bits outside it are ignored and an all-zero mask
   matches anything. */
static int masked_eq(const uint8_t *packet, const uint8_t *val, const uint8_t *mask, size_t n) {
  for (size_t i = 0; i < n; i++)
    if ((packet[i] & mask[i]) != (val[i] & mask[i]))
      return 0;
  return 1;
}

/* 1 when every match item of the flow matches; *drop when it asks to. */
static int flow_matches(const FakeFlow *fl, const Parsed *p, int *drop) {
  const struct ibv_flow_attr *attr = (const struct ibv_flow_attr *)fl->bytes;
  /* The items follow the attribute back to back. The walk does no bounds checks because
     fake_create_flow has already verified the type and size of each stored item. */
  const uint8_t *at = fl->bytes + sizeof(*attr);
  *drop = 0;
  for (int i = 0; i < attr->num_of_specs; i++) {
    /* Every item kind starts with the same type and size fields, so any item can be read through
       the Ethernet struct until its type is known. */
    const struct ibv_flow_spec_eth *head = (const struct ibv_flow_spec_eth *)at;
    switch (head->type) {
      case IBV_FLOW_SPEC_ETH: {
        const struct ibv_flow_spec_eth *s = (const void *)at;
        /* A NULL dst marks a frame too short to have an Ethernet header; it fails this item even
           with empty masks. An untagged frame compares as tag 0. */
        if (p->dst == NULL || !masked_eq(p->dst, s->val.dst_mac, s->mask.dst_mac, 6) ||
            !masked_eq(p->src, s->val.src_mac, s->mask.src_mac, 6) ||
            !masked_eq((const uint8_t *)&p->ether_type, (const uint8_t *)&s->val.ether_type,
                       (const uint8_t *)&s->mask.ether_type, 2) ||
            !masked_eq((const uint8_t *)&p->vlan_tag, (const uint8_t *)&s->val.vlan_tag,
                       (const uint8_t *)&s->mask.vlan_tag, 2))
          return 0;
        break;
      }
      case IBV_FLOW_SPEC_IPV4: {
        const struct ibv_flow_spec_ipv4 *s = (const void *)at;
        if (p->ip != 4 || !masked_eq(p->ip_src, (const uint8_t *)&s->val.src_ip, (const uint8_t *)&s->mask.src_ip, 4) ||
            !masked_eq(p->ip_dst, (const uint8_t *)&s->val.dst_ip, (const uint8_t *)&s->mask.dst_ip, 4))
          return 0;
        break;
      }
      case IBV_FLOW_SPEC_IPV6: {
        const struct ibv_flow_spec_ipv6 *s = (const void *)at;
        if (p->ip != 6 || !masked_eq(p->ip_src, s->val.src_ip, s->mask.src_ip, 16) ||
            !masked_eq(p->ip_dst, s->val.dst_ip, s->mask.dst_ip, 16))
          return 0;
        break;
      }
      case IBV_FLOW_SPEC_TCP:
      case IBV_FLOW_SPEC_UDP: {
        const struct ibv_flow_spec_tcp_udp *s = (const void *)at;
        uint8_t want = head->type == IBV_FLOW_SPEC_TCP ? 6 : 17;
        /* The port comparison is not enough by itself: a TCP item must not match a UDP packet that
           has the same ports. */
        if (!p->has_ports || p->proto != want ||
            !masked_eq((const uint8_t *)&p->sport, (const uint8_t *)&s->val.src_port,
                       (const uint8_t *)&s->mask.src_port, 2) ||
            !masked_eq((const uint8_t *)&p->dport, (const uint8_t *)&s->val.dst_port,
                       (const uint8_t *)&s->mask.dst_port, 2))
          return 0;
        break;
      }
      case IBV_FLOW_SPEC_ACTION_DROP:
        *drop = 1;
        break;
      /* An unknown kind makes the whole flow fail to match rather than being skipped, which would
         widen the match. */
      default:
        return 0;
    }
    at += head->size;
  }
  return 1;
}

/* The hash input for the fields: addresses, then ports, as the verbs field
 * bits name them. */
static uint32_t hash_of(const FakeQp *qp, const Parsed *p) {
  /* Room for the longest input: two 16-byte addresses and two 2-byte ports. */
  uint8_t in[36];
  size_t n = 0;
  uint64_t f = qp->fields;
  /* Only fields of the packet's own family contribute. The order is fixed as source address,
     destination address, source port, destination port, because the same values in another order
     would hash differently. */
  if (p->ip == 4) {
    if (f & IBV_RX_HASH_SRC_IPV4) { memcpy(in + n, p->ip_src, 4); n += 4; }
    if (f & IBV_RX_HASH_DST_IPV4) { memcpy(in + n, p->ip_dst, 4); n += 4; }
  } else if (p->ip == 6) {
    if (f & IBV_RX_HASH_SRC_IPV6) { memcpy(in + n, p->ip_src, 16); n += 16; }
    if (f & IBV_RX_HASH_DST_IPV6) { memcpy(in + n, p->ip_dst, 16); n += 16; }
  }
  if (p->has_ports) {
    uint64_t s = p->proto == 6 ? IBV_RX_HASH_SRC_PORT_TCP : IBV_RX_HASH_SRC_PORT_UDP;
    uint64_t d = p->proto == 6 ? IBV_RX_HASH_DST_PORT_TCP : IBV_RX_HASH_DST_PORT_UDP;
    if (f & s) { memcpy(in + n, &p->sport, 2); n += 2; }
    if (f & d) { memcpy(in + n, &p->dport, 2); n += 2; }
  }
  /* A packet with none of the selected fields, such as a non-IP frame, hashes to 0 and so lands in
     the first table entry. */
  return n == 0 ? 0 : fakemlx_toeplitz(qp->key, sizeof(qp->key), in, n);
}

/* The whole range must lie inside one region registered under this key; neighbouring regions are
   not joined. Callers hold the lock, which keeps the list stable and the returned region alive. */
static const FakeMr *region_of(uint64_t addr, uint32_t len, uint32_t lkey) {
  for (const FakeMr *m = regions; m != NULL; m = m->next) {
    uint64_t base = (uint64_t)(uintptr_t)m->mr.addr;
    if (m->mr.lkey == lkey && addr >= base && addr + len <= base + m->mr.length)
      return m;
  }
  return NULL;
}

/* Rewrites the file with the current total, at the path a reader of hardware counters would look
   for. When the file cannot be opened, the number is still kept in memory. */
static void write_oob_file(const FakeDevice *d) {
  char path[sizeof(d->dev.ibdev_path) + 64];
  snprintf(path, sizeof(path), "%s/ports/1/hw_counters/out_of_buffer", d->dev.ibdev_path);
  FILE *f = fopen(path, "w");
  if (f != NULL) {
    fprintf(f, "%llu\n", (unsigned long long)d->out_of_buffer);
    fclose(f);
  }
}

/* Takes the next posted slot of the queue and writes an entry for it. */
static int deliver(FakeWq *w, const uint8_t *frame, uint32_t len, uint32_t byte_count, uint8_t opcode, uint32_t hash) {
  /* Pairs with the module's release store of the record: the slots it
   * covers, and the buffers they name, are the adapter's. */
  uint32_t posted = be32toh(__atomic_load_n(&w->dbrec[0], __ATOMIC_ACQUIRE));
  /* The difference is taken in 16 bits so that it survives the wrap: posted 2 and consumed 65534
     give 4 waiting slots. Zero means that nothing is posted. */
  if (((posted - w->consumed) & 0xFFFF) == 0) {
    w->device->out_of_buffer++;
    write_oob_file(w->device);
    return FAKEMLX_NO_BUFFER;
  }
  FakeCq *cq = w->cq;
  uint32_t ci = be32toh(__atomic_load_n(&cq->dbrec[0], __ATOMIC_ACQUIRE));
  /* Indexes are compared in 24 bits. At a difference of entries, the next write would land on an
     entry the module has not released yet. */
  if (((cq->produced - ci) & 0xFFFFFF) >= cq->entries)
    return FAKEMLX_CQ_FULL;
  /* Works as a modulo because entries is a power of two. */
  uint32_t slot = w->consumed & (w->entries - 1);
  const struct mlx5_wqe_data_seg *seg = &w->ring[slot];
  uint64_t addr = be64toh(seg->addr);
  uint32_t room = be32toh(seg->byte_count);
  /* Checks the posted buffer at its full size, not just the part this frame needs, so a wrong
     descriptor is caught even by a short frame. */
  if (region_of(addr, room, be32toh(seg->lkey)) == NULL) {
    bad_buffers++;
    return FAKEMLX_BAD_BUFFER;
  }
  /* Advances only after the checks above have passed, so a full completion queue or a bad buffer
     leaves the slot in place for the next frame. */
  w->consumed++;
  /* A frame longer than the buffer is cut, but the entry still carries the byte count the caller
     passed in. */
  memcpy((void *)(uintptr_t)addr, frame, len < room ? len : room);
  uint8_t *cqe = cq->buf + (size_t)(cq->produced & (cq->entries - 1)) * kCqeSize;
  /* Flips on every pass over the ring. With 8 entries, numbers 0 to 7 carry 0 and 8 to 15 carry 1,
     which is how a reader tells a new entry from one left by the previous pass. */
  uint8_t owner = (cq->produced >> cq->log) & 1;
  /* Leaves out the last byte, which holds opcode and owner. Clearing it here could make the entry
     look valid before its other fields are written. */
  memset(cqe, 0, kCqeSize - 1);
  uint32_t h = htobe32(hash), b = htobe32(byte_count);
  uint64_t t = htobe64(raw_time++);
  /* Names the ring slot whose buffer was filled, so the module can find the data. */
  uint16_t counter = htobe16((uint16_t)slot);
  memcpy(cqe + 12, &h, 4);
  memcpy(cqe + offsetof(struct mlx5_cqe64, byte_cnt), &b, 4);
  memcpy(cqe + offsetof(struct mlx5_cqe64, timestamp), &t, 8);
  memcpy(cqe + offsetof(struct mlx5_cqe64, wqe_counter), &counter, 2);
  /* Pairs with the module's acquire fence after its ownership test. */
  __atomic_store_n(cqe + offsetof(struct mlx5_cqe64, op_own), (uint8_t)(opcode << 4 | owner), __ATOMIC_RELEASE);
  cq->produced++;
  return (int)w->index;
}

/* Requires the lock. Picks one flow for the frame, then a queue by hash, and returns the queue's
   index or one of the FAKEMLX_ codes. */
static int inject_locked(FakeDevice *d, const uint8_t *frame, uint32_t len) {
  Parsed p;
  parse(frame, len, &p);
  const FakeFlow *best = NULL;
  int best_drop = 0;
  for (const FakeFlow *fl = flows; fl != NULL; fl = fl->next) {
    int drop;
    if (fl->qp->device != d || !flow_matches(fl, &p, &drop))
      continue;
    /* The lower priority number wins, and among equals the older flow. Flows are linked newest
       first, so list order cannot decide this. */
    if (best == NULL || fl->priority < best->priority ||
        (fl->priority == best->priority && fl->sequence < best->sequence)) {
      best = fl;
      /* Kept with the winner, because drop is overwritten by each later flow that is tried. */
      best_drop = drop;
    }
  }
  if (best == NULL)
    return FAKEMLX_NOT_STEERED;
  if (best_drop)
    return FAKEMLX_DROPPED;
  const FakeQp *qp = best->qp;
  if (qp->table == NULL || qp->table->size == 0)
    return FAKEMLX_NOT_STEERED;
  uint32_t hash = hash_of(qp, &p);
  /* The hash picks a table entry, not a queue directly: with 4 entries, hash 10 uses entry 2, and
     several entries may name the same queue. */
  FakeWq *w = qp->table->entries[hash % qp->table->size];
  /* The reported count is four more than the frame length, so a 60-byte frame is announced as 64. */
  return deliver(w, frame, len, len + 4, MLX5_CQE_RESP_SEND, hash);
}

API int fakemlx_inject(const char *device, const uint8_t *frame, uint32_t len) {
  pthread_mutex_lock(&lock);
  FakeDevice *d = device_named(device);
  int rc = d != NULL ? inject_locked(d, frame, len) : FAKEMLX_NOT_STEERED;
  pthread_mutex_unlock(&lock);
  return rc;
}

/* Skips flows and hashing and writes straight to the numbered queue with a hash of 0. The caller
   chooses opcode and byte count freely, so tests can produce error entries or lengths that
   disagree with the data. */
API int fakemlx_inject_entry(const char *device, uint32_t queue, const uint8_t *frame, uint32_t len,
                             uint32_t byte_count, uint8_t opcode) {
  pthread_mutex_lock(&lock);
  FakeDevice *d = device_named(device);
  int rc = FAKEMLX_NOT_STEERED;
  for (FakeWq *w = wqs; d != NULL && w != NULL; w = w->next)
    if (w->device == d && w->index == queue)
      rc = deliver(w, frame, len, byte_count, opcode, 0);
  pthread_mutex_unlock(&lock);
  return rc;
}

/* Runs on the wire's thread and takes the lock itself, so code that opens or closes a wire must
   not hold it. The delivery result is dropped, since nobody there could act on it. */
static void from_wire(void *context, const uint8_t *frame, uint32_t len, uint32_t wire_len) {
  (void)wire_len;
  pthread_mutex_lock(&lock);
  (void)inject_locked(context, frame, len);
  pthread_mutex_unlock(&lock);
}

API int fakemlx_wire(const char *device, const char *ifname) {
  pthread_mutex_lock(&lock);
  FakeDevice *d = device_named(device);
  pthread_mutex_unlock(&lock);
  if (d == NULL)
    return -1;
  /* Called without the lock because frames may arrive through from_wire before this returns. The
     device must stay in place meanwhile, so a reset must not run at the same time. */
  FakeWire *w = fake_wire_open(ifname, from_wire, d);
  if (w == NULL)
    return -1;
  pthread_mutex_lock(&lock);
  d->wire = w;
  pthread_mutex_unlock(&lock);
  return 0;
}

/* ---- Completions of sends ----------------------------------------- */

static void push_wc(FakeCq *cq, uint64_t id) {
  /* A completion that finds no room, or a direct queue with no wcs, is dropped silently. Callers
     hold the lock. */
  if (cq->wcs == NULL || cq->wc_tail - cq->wc_head >= kWcRing)
    return;
  struct ibv_wc *wc = &cq->wcs[cq->wc_tail++ % kWcRing];
  memset(wc, 0, sizeof(*wc));
  wc->wr_id = id;
  wc->status = IBV_WC_SUCCESS;
  wc->opcode = IBV_WC_SEND;
}

/* Held completions: a plain list of request ids per send queue pair. */
typedef struct Held {
  /* Borrowed; ibv_destroy_qp removes the items that refer to its completion queue, so none is left
     pointing at a freed one. */
  FakeCq *cq;
  uint64_t id;
} Held;
static Held held[kWcRing];
static uint32_t held_count;

API void fakemlx_complete_sends(void) {
  pthread_mutex_lock(&lock);
  for (uint32_t i = 0; i < held_count; i++)
    push_wc(held[i].cq, held[i].id);
  held_count = 0;
  pthread_mutex_unlock(&lock);
}

/* Handles the chain in order and stops at the first request it cannot accept. Those before it stay
   sent and *bad points to the one that failed, so the caller knows where to resume. */
static int fake_post_send(struct ibv_qp *qp, struct ibv_send_wr *wr, struct ibv_send_wr **bad) {
  FakeQp *q = (FakeQp *)qp;
  pthread_mutex_lock(&lock);
  post_calls++;
  int rc = 0;
  for (; wr != NULL; wr = wr->next) {
    /* Accepts plain sends of one buffer, and only once ibv_modify_qp has brought the pair to the
       ready-to-send state. */
    if (qp->state != IBV_QPS_RTS || wr->num_sge != 1 || wr->opcode != IBV_WR_SEND) {
      rc = EINVAL;
      break;
    }
    const struct ibv_sge *s = &wr->sg_list[0];
    if (region_of(s->addr, s->length, s->lkey) == NULL) {
      bad_buffers++;
      rc = EINVAL;
      break;
    }
    if (sent_total < kSentKept) {
      Sent *out = &sent[sent_total];
      /* Asks for at least one byte because malloc(0) may return NULL, which fakemlx_sent would
         take for a send that was not stored. */
      out->data = malloc(s->length ? s->length : 1);
      if (out->data != NULL) {
        memcpy(out->data, (const void *)(uintptr_t)s->addr, s->length);
        out->len = s->length;
      }
    }
    sent_total++;
    FakeContext *c = context_of(qp->context);
    if (c->device->wire != NULL)
      (void)fake_wire_send(c->device->wire, (const uint8_t *)(uintptr_t)s->addr, s->length);
    /* An unsignaled send leaves no completion, so the caller must learn from a later signaled one
       that its buffer is free. */
    if (wr->send_flags & IBV_SEND_SIGNALED) {
      if (auto_complete)
        push_wc(q->send_cq, wr->wr_id);
      else if (held_count < kWcRing)
        held[held_count++] = (Held){q->send_cq, wr->wr_id};
    }
  }
  if (rc != 0 && bad != NULL)
    *bad = wr;
  pthread_mutex_unlock(&lock);
  return rc;
}

/* Takes up to n completions, oldest first, without waiting. Returns 0 when none are ready, and
   also for a direct queue, whose entries the module reads itself. */
static int fake_poll_cq(struct ibv_cq *cq, int n, struct ibv_wc *wc) {
  FakeCq *c = (FakeCq *)cq;
  pthread_mutex_lock(&lock);
  int got = 0;
  while (got < n && c->wcs != NULL && c->wc_head != c->wc_tail)
    wc[got++] = c->wcs[c->wc_head++ % kWcRing];
  pthread_mutex_unlock(&lock);
  return got;
}

/* ---- Work queues, tables, queue pairs, flows ---------------------- */

static int fake_post_wq_recv(struct ibv_wq *wq, struct ibv_recv_wr *wr, struct ibv_recv_wr **bad) {
  FakeWq *w = (FakeWq *)wq;
  pthread_mutex_lock(&lock);
  int rc = 0;
  for (; wr != NULL; wr = wr->next) {
    if (wr->num_sge != 1 || region_of(wr->sg_list[0].addr, wr->sg_list[0].length, wr->sg_list[0].lkey) == NULL) {
      /* Counts only wrong addresses or keys as bad buffers; a wrong number of segments is refused
         without being counted. */
      if (wr->num_sge == 1)
        bad_buffers++;
      rc = EINVAL;
      break;
    }
    /* Writes the same ring the module can fill directly. The position comes from head, which knows
       nothing of direct writes, so one queue should be filled by one of the two methods only. */
    struct mlx5_wqe_data_seg *seg = &w->ring[w->head & (w->entries - 1)];
    seg->byte_count = htobe32(wr->sg_list[0].length);
    seg->lkey = htobe32(wr->sg_list[0].lkey);
    seg->addr = htobe64(wr->sg_list[0].addr);
    w->head++;
    /* Published after the slot is complete; the release store pairs with the acquire load in
       deliver, which would otherwise see a half-written descriptor. */
    __atomic_store_n(&w->dbrec[0], htobe32(w->head & 0xFFFF), __ATOMIC_RELEASE);
  }
  if (rc != 0 && bad != NULL)
    *bad = wr;
  pthread_mutex_unlock(&lock);
  return rc;
}

static struct ibv_wq *fake_create_wq(struct ibv_context *c, struct ibv_wq_init_attr *a) {
  /* The completion queue must be a direct one, because deliver writes into its raw buffer. */
  if (a->wq_type != IBV_WQT_RQ || a->max_wr == 0 || a->max_sge != 1 || a->cq == NULL || !((FakeCq *)a->cq)->direct) {
    errno = EINVAL;
    return NULL;
  }
  FakeWq *w = calloc(1, sizeof(*w));
  /* Rounded up to a power of two for the slot mask, so a request for 100 gives 128 slots. */
  uint32_t entries = 1u << log2_ceil(a->max_wr);
  struct mlx5_wqe_data_seg *ring = calloc(entries, sizeof(*ring));
  if (w == NULL || ring == NULL) {
    free(w);
    free(ring);
    errno = ENOMEM;
    return NULL;
  }
  pthread_mutex_lock(&lock);
  w->wq.context = c;
  w->wq.pd = a->pd;
  w->wq.cq = a->cq;
  w->wq.wq_type = IBV_WQT_RQ;
  w->wq.state = IBV_WQS_RESET;
  w->wq.post_recv = kept(OP_POST_RECV) ? fake_post_wq_recv : NULL;
  w->device = context_of(c)->device;
  w->entries = entries;
  w->ring = ring;
  w->cq = (FakeCq *)a->cq;
  /* The index is the number of live queues on the same device: the first gets 0, the third gets 2.
     Queues of other devices do not count. */
  uint32_t index = 0;
  for (FakeWq *o = wqs; o != NULL; o = o->next)
    if (o->device == w->device)
      index++;
  w->index = index;
  w->wq.wq_num = index;
  w->next = wqs;
  wqs = w;
  live++;
  pthread_mutex_unlock(&lock);
  return &w->wq;
}

/* Sets any requested state without checking the transition. fake_create_table accepts a queue only
   after this has made it ready. */
static int fake_modify_wq(struct ibv_wq *wq, struct ibv_wq_attr *a) {
  if (a->attr_mask & IBV_WQ_ATTR_STATE)
    wq->state = a->wq_state;
  return 0;
}

/* Takes the queue off the list before freeing it. Tables keep plain pointers to their queues, so
   they have to be destroyed first. A queue not on the list is left alone. */
static int fake_destroy_wq(struct ibv_wq *wq) {
  pthread_mutex_lock(&lock);
  for (FakeWq **p = &wqs; *p != NULL; p = &(*p)->next)
    if (&(*p)->wq == wq) {
      FakeWq *w = *p;
      *p = w->next;
      free(w->ring);
      free(w);
      live--;
      break;
    }
  pthread_mutex_unlock(&lock);
  return 0;
}

static struct ibv_rwq_ind_table *fake_create_table(struct ibv_context *c, struct ibv_rwq_ind_table_init_attr *a) {
  /* The caller gives the size as a logarithm: 3 means 8 entries. */
  uint32_t size = 1u << a->log_ind_tbl_size;
  FakeTable *t = calloc(1, sizeof(*t));
  FakeWq **e = calloc(size, sizeof(*e));
  if (t == NULL || e == NULL) {
    free(t);
    free(e);
    errno = ENOMEM;
    return NULL;
  }
  for (uint32_t i = 0; i < size; i++) {
    e[i] = (FakeWq *)a->ind_tbl[i];
    /* Every entry must name a queue already in the ready state, so the state changes come before
       the table is built. */
    if (e[i] == NULL || e[i]->wq.state != IBV_WQS_RDY) {
      free(t);
      free(e);
      errno = EINVAL;
      return NULL;
    }
  }
  pthread_mutex_lock(&lock);
  t->t.context = c;
  t->size = size;
  t->entries = e;
  last_table = t;
  last_table_size = size;
  /* Copies at most as many indexes as the array holds. */
  for (uint32_t i = 0; i < size && i < sizeof(last_table_queues) / sizeof(last_table_queues[0]); i++)
    last_table_queues[i] = e[i]->index;
  live++;
  pthread_mutex_unlock(&lock);
  return &t->t;
}

static int fake_destroy_table(struct ibv_rwq_ind_table *t) {
  FakeTable *ft = (FakeTable *)t;
  pthread_mutex_lock(&lock);
  if (last_table == ft)
    last_table = NULL;
  /* Frees the array of pointers only; the work queues belong to the caller and live on. The copied
     indexes stay readable. */
  free(ft->entries);
  free(ft);
  live--;
  pthread_mutex_unlock(&lock);
  return 0;
}

static int fake_query_device_ex(struct ibv_context *c, const struct ibv_query_device_ex_input *in,
                                struct ibv_device_attr_ex *a, size_t size) {
  (void)c;
  (void)in;
  /* Clears as many bytes as the caller declares, so size must cover the fields set below. */
  memset(a, 0, size);
  a->orig_attr.max_qp_wr = 32768;
  a->orig_attr.phys_port_cnt = 1;
  a->rss_caps.max_rwq_indirection_table_size = max_indirection;
  a->rss_caps.max_rwq_indirection_tables = 64;
  return 0;
}

static struct ibv_qp *fake_create_qp_ex(struct ibv_context *c, struct ibv_qp_init_attr_ex *a) {
  /* All three bits must be set, since they tell which optional members of the attribute the caller
     has filled in. */
  uint32_t need = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_IND_TABLE | IBV_QP_INIT_ATTR_RX_HASH;
  if (a->qp_type != IBV_QPT_RAW_PACKET || (a->comp_mask & need) != need || a->rwq_ind_tbl == NULL ||
      a->rx_hash_conf.rx_hash_function != IBV_RX_HASH_FUNC_TOEPLITZ || a->rx_hash_conf.rx_hash_key_len != 40) {
    errno = EINVAL;
    return NULL;
  }
  FakeQp *q = calloc(1, sizeof(*q));
  if (q == NULL) {
    errno = ENOMEM;
    return NULL;
  }
  q->qp.context = c;
  q->qp.pd = a->pd;
  q->qp.qp_type = IBV_QPT_RAW_PACKET;
  /* Starts ready to receive, so no ibv_modify_qp calls are needed before flows are attached. */
  q->qp.state = IBV_QPS_RTR;
  q->device = context_of(c)->device;
  q->table = (FakeTable *)a->rwq_ind_tbl;
  memcpy(q->key, a->rx_hash_conf.rx_hash_key, 40);
  q->fields = a->rx_hash_conf.rx_hash_fields_mask;
  pthread_mutex_lock(&lock);
  live++;
  pthread_mutex_unlock(&lock);
  return &q->qp;
}

/* Returns a pointer so that NULL can stand for an unknown type. The sizes are static, so the
   pointer stays valid after the return. */
static const uint16_t *spec_size_of(uint32_t type) {
  static const uint16_t eth = sizeof(struct ibv_flow_spec_eth), v4 = sizeof(struct ibv_flow_spec_ipv4),
                        v6 = sizeof(struct ibv_flow_spec_ipv6), l4 = sizeof(struct ibv_flow_spec_tcp_udp),
                        drop = sizeof(struct ibv_flow_spec_action_drop);
  switch (type) {
    case IBV_FLOW_SPEC_ETH: return &eth;
    case IBV_FLOW_SPEC_IPV4: return &v4;
    case IBV_FLOW_SPEC_IPV6: return &v6;
    case IBV_FLOW_SPEC_TCP:
    case IBV_FLOW_SPEC_UDP: return &l4;
    case IBV_FLOW_SPEC_ACTION_DROP: return &drop;
    default: return NULL;
  }
}

static struct ibv_flow *fake_create_flow(struct ibv_qp *qp, struct ibv_flow_attr *a) {
  FakeQp *q = (FakeQp *)qp;
  /* Bounds the size first, because the walk below and the copy into the fixed array depend on it.
     A pair without a table could not receive, so it is refused. */
  if (a->size > kFlowBytes || a->size < sizeof(*a) || a->num_of_specs > kMaxSpecs || q->table == NULL ||
      (a->type != IBV_FLOW_ATTR_NORMAL && a->type != IBV_FLOW_ATTR_SNIFFER) || a->port != 1) {
    errno = EINVAL;
    return NULL;
  }
  /* The match items must fill the attribute's size exactly. */
  size_t off = sizeof(*a);
  const uint8_t *bytes = (const uint8_t *)a;
  for (int i = 0; i < a->num_of_specs; i++) {
    const struct ibv_flow_spec_eth *head = (const void *)(bytes + off);
    /* Makes sure the item's type and size lie inside the attribute before reading them; near the
       end, a missing header counts as an unknown type. */
    const uint16_t *size = off + 8 <= a->size ? spec_size_of(head->type) : NULL;
    if (size == NULL || head->size != *size || off + *size > a->size) {
      errno = EINVAL;
      return NULL;
    }
    off += *size;
  }
  if (off != a->size) {
    errno = EINVAL;
    return NULL;
  }
  pthread_mutex_lock(&lock);
  /* Reached only by valid requests, so malformed ones do not use up the count set by
     fakemlx_fail_flow. */
  int refused = flows_before_failure == 0;
  if (flows_before_failure >= 0)
    flows_before_failure--;
  pthread_mutex_unlock(&lock);
  if (refused) {
    errno = ENOSPC;
    return NULL;
  }
  FakeFlow *f = calloc(1, sizeof(*f));
  if (f == NULL) {
    errno = ENOMEM;
    return NULL;
  }
  memcpy(f->bytes, a, a->size);
  f->f.context = qp->context;
  f->qp = q;
  f->priority = a->priority;
  /* Linked in only when completely filled, because a wire's thread may walk the list as soon as
     the lock is free. */
  pthread_mutex_lock(&lock);
  f->sequence = flow_sequence++;
  f->next = flows;
  flows = f;
  live++;
  flows_live++;
  pthread_mutex_unlock(&lock);
  return &f->f;
}

/* Unlike the work queue and region counterparts, reports EINVAL when the flow is not on the list. */
static int fake_destroy_flow(struct ibv_flow *flow) {
  pthread_mutex_lock(&lock);
  int rc = EINVAL;
  for (FakeFlow **p = &flows; *p != NULL; p = &(*p)->next)
    if (&(*p)->f == flow) {
      FakeFlow *f = *p;
      *p = f->next;
      free(f);
      live--;
      flows_live--;
      rc = 0;
      break;
    }
  pthread_mutex_unlock(&lock);
  return rc;
}

/* ---- Exported verbs ----------------------------------------------- */

API struct ibv_device **ibv_get_device_list(int *num) {
  pthread_mutex_lock(&lock);
  /* One extra element, zeroed by calloc, ends the list with NULL as the verbs interface promises. */
  struct ibv_device **list = calloc((size_t)device_count + 1, sizeof(*list));
  int n = 0;
  for (int i = 0; list != NULL && i < device_count; i++)
    list[n++] = &devices[i]->dev;
  pthread_mutex_unlock(&lock);
  if (num != NULL)
    *num = list != NULL ? n : 0;
  if (list == NULL)
    errno = ENOMEM;
  return list;
}

/* Releases the array only. The devices stay owned by this library, so pointers taken from the list
   remain usable until a reset. */
API void ibv_free_device_list(struct ibv_device **list) { free(list); }

API const char *ibv_get_device_name(struct ibv_device *device) { return device->name; }

API int ibv_get_device_index(struct ibv_device *device) { return ((FakeDevice *)device)->index; }

API struct ibv_context *ibv_open_device(struct ibv_device *device) {
  FakeContext *c = calloc(1, sizeof(*c));
  if (c == NULL)
    return NULL;
  c->device = (FakeDevice *)device;
  struct verbs_context *v = &c->v;
  /* The inline wrappers in the verbs header look at this size and at the abi_compat marker below
     before they use the extended operations. Without both, they would treat the context as one
     that lacks them. */
  v->sz = sizeof(*v);
  v->context.device = device;
  v->context.abi_compat = __VERBS_ABI_IS_EXTENDED;
  /* No kernel device stands behind the context, so both descriptors are marked invalid. */
  v->context.cmd_fd = -1;
  v->context.async_fd = -1;
  v->context.num_comp_vectors = 1;
  /* Operations cleared by name stay NULL from calloc. The choice is made once per open, so a test
     must clear them before this call. */
  if (kept(OP_CREATE_WQ)) v->create_wq = fake_create_wq;
  if (kept(OP_MODIFY_WQ)) v->modify_wq = fake_modify_wq;
  if (kept(OP_DESTROY_WQ)) v->destroy_wq = fake_destroy_wq;
  if (kept(OP_CREATE_TABLE)) v->create_rwq_ind_table = fake_create_table;
  if (kept(OP_DESTROY_TABLE)) v->destroy_rwq_ind_table = fake_destroy_table;
  if (kept(OP_QUERY_EX)) v->query_device_ex = fake_query_device_ex;
  if (kept(OP_CREATE_QP_EX)) v->create_qp_ex = fake_create_qp_ex;
  if (kept(OP_CREATE_FLOW)) v->ibv_create_flow = fake_create_flow;
  if (kept(OP_DESTROY_FLOW)) v->ibv_destroy_flow = fake_destroy_flow;
  if (kept(OP_POST_SEND)) v->context.ops.post_send = fake_post_send;
  if (kept(OP_POLL_CQ)) v->context.ops.poll_cq = fake_poll_cq;
  return &v->context;
}

API int ibv_close_device(struct ibv_context *context) {
  free(context_of(context));
  return 0;
}

API struct ibv_pd *ibv_alloc_pd(struct ibv_context *context) {
  struct ibv_pd *pd = calloc(1, sizeof(*pd));
  if (pd == NULL)
    return NULL;
  pd->context = context;
  pthread_mutex_lock(&lock);
  live++;
  pthread_mutex_unlock(&lock);
  return pd;
}

API int ibv_dealloc_pd(struct ibv_pd *pd) {
  free(pd);
  pthread_mutex_lock(&lock);
  live--;
  pthread_mutex_unlock(&lock);
  return 0;
}

#undef ibv_reg_mr
/* Regions must allow local writes, since deliver stores frames in them. The memory stays the
   caller's and must remain mapped until the region is removed. */
API struct ibv_mr *ibv_reg_mr(struct ibv_pd *pd, void *addr, size_t length, int access) {
  if (addr == NULL || length == 0 || !(access & IBV_ACCESS_LOCAL_WRITE)) {
    errno = EINVAL;
    return NULL;
  }
  FakeMr *m = calloc(1, sizeof(*m));
  if (m == NULL)
    return NULL;
  m->mr.context = pd->context;
  m->mr.pd = pd;
  m->mr.addr = addr;
  m->mr.length = length;
  pthread_mutex_lock(&lock);
  /* Keys are handed out in increasing order under the lock, so region_of can tell apart regions
     that cover the same memory. */
  m->mr.lkey = m->mr.rkey = next_key++;
  m->next = regions;
  regions = m;
  live++;
  pthread_mutex_unlock(&lock);
  return &m->mr;
}

/* From here on region_of no longer finds the key, so a slot still posted with it makes deliver
   return FAKEMLX_BAD_BUFFER. */
API int ibv_dereg_mr(struct ibv_mr *mr) {
  pthread_mutex_lock(&lock);
  for (FakeMr **p = &regions; *p != NULL; p = &(*p)->next)
    if (&(*p)->mr == mr) {
      FakeMr *m = *p;
      *p = m->next;
      free(m);
      live--;
      break;
    }
  pthread_mutex_unlock(&lock);
  return 0;
}

/* Builds both kinds of queue: direct ones for mlx5dv_create_cq and plain ones for ibv_create_cq.
   The entry count is rounded up to a power of two, so 1000 becomes 1024, and that value is
   reported back in cqe. */
API struct ibv_cq_ex *fakemlx_internal_create_cq(struct ibv_context *context, uint32_t entries, int direct) {
  if (entries == 0) {
    errno = EINVAL;
    return NULL;
  }
  FakeCq *c = calloc(1, sizeof(*c));
  if (c == NULL)
    return NULL;
  c->log = log2_ceil(entries);
  c->entries = 1u << c->log;
  c->direct = direct;
  if (direct) {
    /* aligned_alloc wants a size that is a multiple of the alignment, which whole entries of
       kCqeSize give. */
    c->buf = aligned_alloc(kCqeSize, (size_t)c->entries * kCqeSize);
    if (c->buf != NULL) {
      memset(c->buf, 0, (size_t)c->entries * kCqeSize);
      /* Marks each entry invalid with owner 1, while the first pass of deliver writes owner 0. A
         reader polling an untouched ring thus finds nothing to take. */
      for (uint32_t i = 0; i < c->entries; i++)
        c->buf[(size_t)i * kCqeSize + kCqeSize - 1] = MLX5_CQE_INVALID << 4 | 1;
    }
  } else {
    c->wcs = calloc(kWcRing, sizeof(*c->wcs));
  }
  if (direct ? c->buf == NULL : c->wcs == NULL) {
    free(c->buf);
    free(c->wcs);
    free(c);
    return NULL;
  }
  c->cq.context = context;
  c->cq.cqe = (int)c->entries;
  pthread_mutex_lock(&lock);
  live++;
  pthread_mutex_unlock(&lock);
  return &c->cq;
}

/* Hands out pointers to the live ring and record, not copies, so they are valid until the queue is
   destroyed. A plain queue has no such ring and gives EINVAL. */
API int fakemlx_internal_cq_view(struct ibv_cq *cq, struct mlx5dv_cq *out) {
  FakeCq *c = (FakeCq *)cq;
  if (!c->direct)
    return EINVAL;
  memset(out, 0, sizeof(*out));
  out->buf = c->buf;
  out->dbrec = c->dbrec;
  out->cqe_cnt = c->entries;
  out->cqe_size = kCqeSize;
  return 0;
}

/* Also exposes live memory: the module writes descriptors into buf and then publishes its producer
   index in dbrec. */
API int fakemlx_internal_wq_view(struct ibv_wq *wq, struct mlx5dv_rwq *out) {
  FakeWq *w = (FakeWq *)wq;
  memset(out, 0, sizeof(*out));
  out->buf = w->ring;
  out->dbrec = w->dbrec;
  out->wqe_cnt = w->entries;
  out->stride = sizeof(struct mlx5_wqe_data_seg);
  return 0;
}

/* Copies under the lock so a concurrent fakemlx_set_clock cannot be seen half done. When the clock
   is unreadable, out is left untouched. */
API int fakemlx_internal_clock(struct mlx5dv_clock_info *out) {
  pthread_mutex_lock(&lock);
  int rc = clock_readable ? 0 : EOPNOTSUPP;
  if (clock_readable)
    *out = clock_info;
  pthread_mutex_unlock(&lock);
  return rc;
}

API struct ibv_cq *ibv_create_cq(struct ibv_context *context, int cqe, void *cq_context,
                                 struct ibv_comp_channel *channel, int comp_vector) {
  (void)cq_context;
  (void)channel;
  (void)comp_vector;
  /* Zero and negative sizes both become 0, which the shared constructor refuses with EINVAL. */
  struct ibv_cq_ex *c = fakemlx_internal_create_cq(context, cqe > 0 ? (uint32_t)cqe : 0, 0);
  return c != NULL ? ibv_cq_ex_to_cq(c) : NULL;
}

/* Queues and queue pairs keep plain pointers to this object, so they must be destroyed before it. */
API int ibv_destroy_cq(struct ibv_cq *cq) {
  FakeCq *c = (FakeCq *)cq;
  free(c->buf);
  free(c->wcs);
  free(c);
  pthread_mutex_lock(&lock);
  live--;
  pthread_mutex_unlock(&lock);
  return 0;
}

API struct ibv_qp *ibv_create_qp(struct ibv_pd *pd, struct ibv_qp_init_attr *a) {
  if (a->qp_type != IBV_QPT_RAW_PACKET || a->send_cq == NULL || a->cap.max_send_wr == 0) {
    errno = EINVAL;
    return NULL;
  }
  FakeQp *q = calloc(1, sizeof(*q));
  if (q == NULL)
    return NULL;
  q->qp.context = pd->context;
  q->qp.pd = pd;
  q->qp.send_cq = a->send_cq;
  q->qp.recv_cq = a->recv_cq;
  q->qp.qp_type = IBV_QPT_RAW_PACKET;
  /* Unlike hash pairs, a sending pair starts in reset and must be taken through init and
     ready-to-receive to ready-to-send before fake_post_send accepts anything. */
  q->qp.state = IBV_QPS_RESET;
  q->device = context_of(pd->context)->device;
  q->send_cq = (FakeCq *)a->send_cq;
  q->max_send = a->cap.max_send_wr;
  pthread_mutex_lock(&lock);
  if (send_qp_count < (int)(sizeof(send_qps) / sizeof(send_qps[0])))
    send_qps[send_qp_count++] = q;
  live++;
  pthread_mutex_unlock(&lock);
  return &q->qp;
}

API int ibv_modify_qp(struct ibv_qp *qp, struct ibv_qp_attr *attr, int mask) {
  if (!(mask & IBV_QP_STATE))
    return EINVAL;
  enum ibv_qp_state want = attr->qp_state;
  enum ibv_qp_state from = qp->state;
  /* Allows one forward step at a time, so going from reset straight to ready-to-send gives EINVAL.
     The first step must also name port 1, the only port there is. */
  int ok = (from == IBV_QPS_RESET && want == IBV_QPS_INIT && (mask & IBV_QP_PORT) && attr->port_num == 1) ||
           (from == IBV_QPS_INIT && want == IBV_QPS_RTR) || (from == IBV_QPS_RTR && want == IBV_QPS_RTS);
  if (!ok)
    return EINVAL;
  qp->state = want;
  return 0;
}

API int ibv_destroy_qp(struct ibv_qp *qp) {
  pthread_mutex_lock(&lock);
  for (int i = 0; i < send_qp_count; i++)
    if (&send_qps[i]->qp == qp)
      send_qps[i] = send_qps[--send_qp_count];
  /* Drops held completions by completion queue, so that a later fakemlx_complete_sends cannot
     touch a freed one. The last item moves into the gap and i stays put, so the moved item is
     checked too. */
  for (uint32_t i = 0; i < held_count;)
    if (held[i].cq == ((FakeQp *)qp)->send_cq)
      held[i] = held[--held_count];
    else
      i++;
  live--;
  pthread_mutex_unlock(&lock);
  free(qp);
  return 0;
}

API int ibv_query_device(struct ibv_context *context, struct ibv_device_attr *attr) {
  (void)context;
  memset(attr, 0, sizeof(*attr));
  /* The same limits as in fake_query_device_ex; change them together so both queries agree. */
  attr->max_qp_wr = 32768;
  attr->phys_port_cnt = 1;
  return 0;
}

#undef ibv_query_port
API int ibv_query_port(struct ibv_context *context, uint8_t port, struct _compat_ibv_port_attr *compat) {
  (void)context;
  /* The exported symbol is declared with the compatibility type, but the full structure is written
     here, so the caller must provide one of that size. */
  struct ibv_port_attr *attr = (struct ibv_port_attr *)compat;
  if (port != 1)
    return EINVAL;
  memset(attr, 0, sizeof(*attr));
  attr->state = IBV_PORT_ACTIVE;
  attr->link_layer = IBV_LINK_LAYER_ETHERNET;
  return 0;
}

API int ibv_query_gid(struct ibv_context *context, uint8_t port, int index, union ibv_gid *gid) {
  (void)context;
  (void)port;
  (void)index;
  /* Any port and index gives an all-zero identifier and success. */
  memset(gid, 0, sizeof(*gid));
  return 0;
}

API int ibv_destroy_comp_channel(struct ibv_comp_channel *channel) {
  (void)channel;
  return 0;
}

/* The header's registration macro may pick this one. */
API struct ibv_mr *ibv_reg_mr_iova2(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova, unsigned int access) {
  (void)iova;
  /* region_of compares real addresses, so the separate I/O address has no effect and work requests
     must use the memory's own address. */
  return ibv_reg_mr(pd, addr, length, (int)access);
}
