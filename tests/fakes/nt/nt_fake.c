/* Stand-in NTAPI library built from the module's ABI header: adapters and
 * ports in memory, an NTPL engine that keeps assignments and routes a
 * port's frames to the stream of the first assignment they match, streams
 * as single-producer single-consumer queues of buffers (the producer a test
 * or a wire thread, the consumer the receiving thread), a transmit log and
 * a flow engine. */
#include <arpa/inet.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "fake_wire.h"
#include "nt_fake.h"

/* Keeps a function in the dynamic symbol table even when the library is built with hidden
   visibility, so that it can be looked up by name. */
#define NT_EXPORT __attribute__((visibility("default")))

/* kSlots is the ring size of a stream. Ring positions are 64-bit counters reduced modulo kSlots;
   being a power of two, it divides 2^64, so the slots stay in order even if a counter wraps.
   kWaitStepUs is the sleep between two looks at a queue. */
enum {
  kAdapters = 8,
  kSlots = 1 << 16,
  kSegmentMax = 1 << 20,
  kMacros = 32,
  kDefaultNtplError = 0x20002011,
  kWaitStepUs = 50,
};

/* A buffer of a stream: a packet (descriptor then data) or a segment (no
 * descriptor). Records start on a cache line and a standard descriptor ends
 * in the first, as in an adapter's host buffer; a packet's arrival time (ns)
 * is kept in its buffer's length, which packet buffers do not use. */
typedef struct FakeRecord {
  NtBuffer buf; /* first: the module's buffer pointer is the record's */
  /* caplen is the number of frame bytes stored and wire the length before any cut. For frames from
     packet_record neither counts the FCS. */
  uint32_t caplen, wire;
  uint8_t bytes[];
} FakeRecord;

/* Records are aligned to 64 bytes, so this also puts the frame behind a standard descriptor at
   offset 64, the start of the second cache line. */
_Static_assert(sizeof(FakeRecord) + NT_DESC_STD_LEN == 64, "a standard descriptor ends in the first line");

static FakeRecord *new_record(size_t bytes) {
  /* aligned_alloc wants a size that is a multiple of the alignment, so the total is rounded up:
     130 bytes become (130 + 63) & ~63 = 192. The record is zeroed, and callers rely on it: a
     descriptor left NULL marks a segment, and the FCS bytes read as zero. */
  size_t n = (sizeof(FakeRecord) + bytes + 63) & ~(size_t)63;
  FakeRecord *r = aligned_alloc(64, n);
  if (r != NULL)
    memset(r, 0, n);
  return r;
}

static int is_segment(const FakeRecord *r) { return r->buf.descriptor == NULL; }

typedef struct FakeStream {
  int id;
  int interface; /* 0 closed */
  int allowance;
  uint32_t ts_type;
  /* head: written by the producer, read by the consumer; tail: the other
   * way round. Each store is a release pairing with the other side's
   * acquire load, so a slot is written before it is seen and read before
   * it is reused. */
  atomic_uint_fast64_t head, tail;
  FakeRecord **slots;
  /* In repeat mode the queue keeps its records and hands them out in a circle. The queue then owns
     a record even while the receiver holds it, which is why give_back() does not free it. */
  int repeat;
  uint64_t repeat_pos;   /* consumer only */
  FakeRecord *current;   /* packet handed out by NT_NetRxGetNextPacket */
  FakeRecord *held_segment;
  NtBuffer packed;       /* a segment packed from queued packets */
  uint8_t *packed_bytes;
  /* Set while the receiver holds the packed segment; counted by ntfake_outstanding(). */
  int packed_out;
  atomic_uint_fast64_t packets;
  /* drops counts records refused by a full queue and is reported by NT_StatRead. rx_drops is set
     by a test alone and reported by NT_NetRxRead. */
  uint64_t drops, rx_drops;
} FakeStream;

/* One parsed Assign command. Conditions that were not given match anything: proto 0, a port of -1,
   an address whose _set flag is 0. The list keeps the order of the commands, and the first match
   wins. */
typedef struct Assignment {
  uint32_t id;
  int stream, port;
  uint8_t proto;
  int src4_set, dst4_set, src6_set, dst6_set;
  uint32_t src4, dst4; /* host order */
  uint8_t src6[16], dst6[16];
  int sport, dport; /* -1: any */
  char *text;
  struct Assignment *next;
} Assignment;

typedef struct SentFrame {
  int port;
  uint8_t byte10, byte11;
  uint32_t len;
  uint8_t *bytes;
} SentFrame;

/* The handle given out for config, info, statistics, transmit and flow streams. Receive streams
   use their entry in streams[] instead. */
typedef struct FakeTx {
  int magic;
} FakeTx;

static int adapter_ports[kAdapters];
static int adapter_count;
static uint32_t port_speed[NT_MAX_PORTS], port_link[NT_MAX_PORTS];
static uint8_t port_pci[NT_MAX_PORTS][4];
static uint64_t port_drops[NT_MAX_PORTS];
static uint8_t taken_ids[NT_MAX_STREAMS];
static FakeStream streams[NT_MAX_STREAMS];
static Assignment *assignments;
static uint32_t next_id;
static char *macros[kMacros];
static char **ntpl_log;
static int ntpl_log_count, ntpl_log_capacity;
static SentFrame *sent;
static uint64_t sent_count, sent_capacity;
static uint8_t (*flows)[NT_FLOW_RECORD_SIZE];
static int flow_count, flow_capacity;
static NtFlowInfo flow_infos[64];
static int flow_info_head, flow_info_count;
static int flow_adapter = -1;
static uint32_t flow_version = NT_FLOW_API_VERSION;
/* What a value means depends on the failure. Most are on or off, but NTFAKE_FAIL_INFO names the
   one info command that fails, NTFAKE_FAIL_ASSIGN counts down to the Assign that fails, and
   NTFAKE_FAIL_RX_OPEN is a mask of the interfaces that do not open. */
static int failure[NTFAKE_FAILURES];
static int ntpl_error = kDefaultNtplError;
static atomic_int open_streams;
static uint64_t rx_reads;
static FakeWire *port_wire[NT_MAX_PORTS];
/* Guards the NTPL engine, the logs and the flow engine: the wire threads
 * route through the assignments while tests change them. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static int total_ports(void) {
  int n = 0;
  for (int a = 0; a < adapter_count; a++)
    n += adapter_ports[a];
  return n;
}

static int adapter_of(int port) {
  int first = 0;
  /* Ports are numbered through all adapters in the order they were added. With adapters of 2 and 4
     ports, port 3 is past the first range (0 to 1) and inside the second (2 to 5), so the result
     is 1. */
  for (int a = 0; a < adapter_count; a++) {
    if (port >= first && port < first + adapter_ports[a])
      return a;
    first += adapter_ports[a];
  }
  return -1;
}

static FakeStream *stream_at(int id) { return id >= 0 && id < NT_MAX_STREAMS ? &streams[id] : NULL; }

/* ---- Stream queues ------------------------------------------------------ */

static int push(FakeStream *s, FakeRecord *r) {
  /* The ring is allocated on the first push. Until then head equals tail, so the consumer sees an
     empty queue and does not touch slots. push() takes over the record in any case and frees it
     when it cannot queue it. Only one thread at a time may push to a stream. */
  if (s->slots == NULL)
    s->slots = calloc(kSlots, sizeof(*s->slots));
  uint64_t head = atomic_load_explicit(&s->head, memory_order_relaxed);
  uint64_t tail = atomic_load_explicit(&s->tail, memory_order_acquire); /* pairs with pop's release */
  /* The difference of the two counters is the number of records waiting; at 65536 the ring is
     full. In repeat mode tail stands still, so this limits how many records can be loaded at all. */
  if (s->slots == NULL || head - tail >= kSlots) {
    free(r);
    s->drops++;
    return -1;
  }
  s->slots[head % kSlots] = r;
  atomic_store_explicit(&s->head, head + 1, memory_order_release); /* pairs with pop's acquire */
  atomic_fetch_add_explicit(&s->packets, 1, memory_order_relaxed);
  return 0;
}

/* The next buffer, or NULL; kept in the queue in repeat mode. */
static inline __attribute__((always_inline)) FakeRecord *pop(FakeStream *s) {
  uint64_t tail = atomic_load_explicit(&s->tail, memory_order_relaxed);
  uint64_t head = atomic_load_explicit(&s->head, memory_order_acquire); /* pairs with push's release */
  /* Repeat mode leaves tail alone and walks an offset over the waiting records: with three queued
     the offsets go 0, 1, 2, 0. It starts again when it reaches the number of records queued at
     that moment. */
  if (s->repeat) {
    if (head == tail)
      return NULL;
    FakeRecord *r = s->slots[(tail + s->repeat_pos) % kSlots];
    if (++s->repeat_pos == head - tail)
      s->repeat_pos = 0;
    return r;
  }
  if (head == tail)
    return NULL;
  FakeRecord *r = s->slots[tail % kSlots];
  atomic_store_explicit(&s->tail, tail + 1, memory_order_release); /* pairs with push's acquire */
  return r;
}

static int queued(FakeStream *s) {
  /* For the consumer's side: tail is its own counter and needs no ordering, while the acquire on
     head makes the record in the slot visible once the count shows it. */
  return atomic_load_explicit(&s->head, memory_order_acquire) != atomic_load_explicit(&s->tail, memory_order_relaxed);
}

static inline __attribute__((always_inline)) void give_back(FakeStream *s, FakeRecord *r) {
  if (r == NULL)
    return;
  if (!s->repeat)
    free(r);
}

static void clear_stream(FakeStream *s) {
  /* Records held by the receiver are no longer in the queue, so they are freed on their own. In
     repeat mode give_back() does nothing, and the loop below frees each record once through the
     queue; pop() would never run empty there. */
  give_back(s, s->current);
  give_back(s, s->held_segment);
  if (s->repeat) {
    uint64_t head = atomic_load_explicit(&s->head, memory_order_relaxed);
    for (uint64_t i = atomic_load_explicit(&s->tail, memory_order_relaxed); i < head; i++)
      free(s->slots[i % kSlots]);
  } else {
    FakeRecord *r;
    while ((r = pop(s)) != NULL)
      free(r);
  }
  free(s->slots);
  free(s->packed_bytes);
  /* This also wipes the id and the timestamp type, which ntfake_reset() sets again. */
  memset(s, 0, sizeof(*s));
}

/* Descriptor fields are written little-endian byte by byte, whatever the host order or the
   alignment of p: 0x1234 becomes 0x34, 0x12. */
static void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

static void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++)
    p[i] = (uint8_t)(v >> (8 * i));
}

static uint64_t raw_timestamp(uint64_t ns, uint32_t type) {
  switch (type) {
  case NT_TS_10NS_1601:
    /* Units of 10 ns counted from 1601. The constant is the 11644473600 seconds between 1601 and
       1970, times 100000000 units a second. */
    return ns / 10 + 1164447360000000000ull;
  case NT_TS_NSEC_1970:
    return ns;
  default:
    /* Any other type gets units of 10 ns from 1970: one second, 1000000000 ns, becomes 100000000. */
    return ns / 10;
  }
}

/* A packet buffer as the adapter writes it: a standard descriptor with a
 * colour extension, the frame and four bytes of FCS. */
static FakeRecord *packet_record(const FakeStream *s, const uint8_t *frame, uint32_t len, uint64_t ns) {
  /* The cap keeps descriptor, frame and FCS together within 65535 bytes, so the stored length fits
     its 16-bit field. Longer frames are cut, while r->wire keeps the full length. */
  uint32_t caplen = len > 0xFFFF - NT_DESC_STD_LEN - 4 ? 0xFFFF - NT_DESC_STD_LEN - 4 : len;
  FakeRecord *r = new_record(NT_DESC_STD_LEN + caplen + 4);
  if (r == NULL)
    return NULL;
  uint8_t *d = r->bytes;
  put64(d + NT_DESC_STD_TS, raw_timestamp(ns, s->ts_type));
  /* Both lengths in the descriptor include the four bytes of FCS: a frame of 60 bytes is written
     as 64. */
  put16(d + NT_DESC_STD_STORED, (uint16_t)(caplen + 4));
  put16(d + NT_DESC_STD_WIRE, (uint16_t)(len + 4));
  d[NT_DESC_STD_EXT] = 0x90;
  memcpy(d + NT_DESC_STD_LEN, frame, caplen);
  r->buf.descriptor = d;
  r->buf.data = d + NT_DESC_STD_LEN;
  r->buf.timestamp_type = s->ts_type;
  r->buf.length = ns;
  r->caplen = caplen;
  r->wire = len;
  return r;
}

/* ---- Routing -------------------------------------------------------------- */

typedef struct Parsed {
  uint8_t version, proto;
  uint32_t src4, dst4;
  uint8_t src6[16], dst6[16];
  int sport, dport;
} Parsed;

static void parse_frame(const uint8_t *f, uint32_t len, Parsed *p) {
  memset(p, 0, sizeof(*p));
  /* Defaults for what is not found: version 0 and ports of -1. A condition on an address or a port
     then cannot match such a frame. */
  p->sport = p->dport = -1;
  if (len < 14)
    return;
  uint32_t at = 12;
  uint16_t type = (uint16_t)(f[at] << 8 | f[at + 1]);
  /* One VLAN tag is skipped by moving the type field four bytes on. A second tag is not, so such a
     frame counts as neither IPv4 nor IPv6. */
  if (type == 0x8100 && len >= 18) {
    at += 4;
    type = (uint16_t)(f[at] << 8 | f[at + 1]);
  }
  at += 2;
  uint32_t l4 = 0;
  if (type == 0x0800 && len >= at + 20) {
    p->version = 4;
    p->proto = f[at + 9];
    p->src4 = (uint32_t)f[at + 12] << 24 | (uint32_t)f[at + 13] << 16 | (uint32_t)f[at + 14] << 8 | f[at + 15];
    p->dst4 = (uint32_t)f[at + 16] << 24 | (uint32_t)f[at + 17] << 16 | (uint32_t)f[at + 18] << 8 | f[at + 19];
    /* The low four bits of the first byte give the header length in 32-bit words. For 0x45 that is
       5 * 4 = 20, so the ports of an untagged frame start at 14 + 20 = 34. */
    l4 = at + (uint32_t)(f[at] & 0x0F) * 4;
  } else if (type == 0x86DD && len >= at + 40) {
    p->version = 6;
    p->proto = f[at + 6];
    memcpy(p->src6, f + at + 8, 16);
    memcpy(p->dst6, f + at + 24, 16);
    /* The IPv6 header has a fixed 40 bytes. Extension headers are not followed, so ports are read
       only when TCP or UDP comes directly behind it. */
    l4 = at + 40;
  }
  if (l4 && (p->proto == 6 || p->proto == 17) && len >= l4 + 4) {
    p->sport = f[l4] << 8 | f[l4 + 1];
    p->dport = f[l4 + 2] << 8 | f[l4 + 3];
  }
}

static int matches(const Assignment *a, int port, const Parsed *p) {
  if (a->port != port)
    return 0;
  if (a->proto && a->proto != p->proto)
    return 0;
  /* The version has to be checked before the addresses: a frame that is not IPv4 has zero in src4
     and dst4, and would otherwise match a condition on 0.0.0.0. */
  if ((a->src4_set || a->dst4_set) && p->version != 4)
    return 0;
  if ((a->src6_set || a->dst6_set) && p->version != 6)
    return 0;
  if ((a->src4_set && a->src4 != p->src4) || (a->dst4_set && a->dst4 != p->dst4))
    return 0;
  if ((a->src6_set && memcmp(a->src6, p->src6, 16) != 0) || (a->dst6_set && memcmp(a->dst6, p->dst6, 16) != 0))
    return 0;
  /* A frame without ports carries -1, which equals no wanted port, so it fails each port
     condition. */
  if ((a->sport >= 0 && a->sport != p->sport) || (a->dport >= 0 && a->dport != p->dport))
    return 0;
  return 1;
}

/* Routes a frame as the adapter would: to the stream of the first assignment that matches. Returns
   the stream number, or -1 when nothing matches, memory runs out or the queue is full. */
NT_EXPORT int ntfake_inject_port(int port, const uint8_t *frame, uint32_t len, uint64_t ns) {
  Parsed parsed;
  parse_frame(frame, len, &parsed);
  pthread_mutex_lock(&lock);
  int stream = -1;
  for (const Assignment *a = assignments; a != NULL; a = a->next)
    if (matches(a, port, &parsed)) {
      /* The number is copied out under the lock, so the assignment may be deleted as soon as the
         lock is released. The record is then built and queued without the lock, which the receive
         calls do not take either. */
      stream = a->stream;
      break;
    }
  pthread_mutex_unlock(&lock);
  FakeStream *s = stream_at(stream);
  if (s == NULL)
    return -1;
  FakeRecord *r = packet_record(s, frame, len, ns);
  if (r == NULL || push(s, r) != 0)
    return -1;
  return stream;
}

/* Queues a packet with a descriptor of the caller's making, straight to a stream and past the
   assignments. Returns 0 when queued, unlike ntfake_inject_port, which returns the stream. No
   arrival time is stored, so in a packed segment the packet has time zero. */
NT_EXPORT int ntfake_inject_descriptor(int stream, const uint8_t *descriptor, uint32_t desc_len, const uint8_t *data,
                                       uint32_t len, uint32_t timestamp_type) {
  FakeStream *s = stream_at(stream);
  if (s == NULL)
    return -1;
  FakeRecord *r = new_record(desc_len + len);
  if (r == NULL)
    return -1;
  memcpy(r->bytes, descriptor, desc_len);
  if (len > 0)
    memcpy(r->bytes + desc_len, data, len);
  r->buf.descriptor = r->bytes;
  r->buf.data = r->bytes + desc_len;
  r->buf.timestamp_type = timestamp_type;
  r->caplen = r->wire = len;
  return push(s, r);
}

NT_EXPORT int ntfake_inject_segment(int stream, const uint8_t *bytes, uint32_t len, uint32_t timestamp_type) {
  FakeStream *s = stream_at(stream);
  if (s == NULL)
    return -1;
  FakeRecord *r = new_record(len);
  if (r == NULL)
    return -1;
  if (len > 0)
    memcpy(r->bytes, bytes, len);
  /* The descriptor stays NULL. That is what is_segment() tests, and what makes NT_NetRxGet hand
     the bytes out whole rather than pack them again. */
  r->buf.data = r->bytes;
  r->buf.length = len;
  r->buf.timestamp_type = timestamp_type;
  return push(s, r);
}

/* ---- Control ------------------------------------------------------------------ */

static void free_assignment(Assignment *a) {
  free(a->text);
  free(a);
}

NT_EXPORT void ntfake_reset(void) {
  for (int p = 0; p < NT_MAX_PORTS; p++) {
    /* The wires are closed before the lock is taken and before the streams are cleared, because a
       frame they deliver goes through ntfake_inject_port, which takes this same lock and pushes to
       the streams. */
    fake_wire_close(port_wire[p]);
    port_wire[p] = NULL;
  }
  pthread_mutex_lock(&lock);
  for (int i = 0; i < NT_MAX_STREAMS; i++)
    clear_stream(&streams[i]);
  while (assignments != NULL) {
    Assignment *next = assignments->next;
    free_assignment(assignments);
    assignments = next;
  }
  for (int i = 0; i < kMacros; i++) {
    free(macros[i]);
    macros[i] = NULL;
  }
  for (int i = 0; i < ntpl_log_count; i++)
    free(ntpl_log[i]);
  free(ntpl_log);
  ntpl_log = NULL;
  ntpl_log_count = ntpl_log_capacity = 0;
  for (uint64_t i = 0; i < sent_count; i++)
    free(sent[i].bytes);
  free(sent);
  sent = NULL;
  sent_count = sent_capacity = 0;
  free(flows);
  flows = NULL;
  flow_count = flow_capacity = 0;
  flow_info_head = flow_info_count = 0;
  flow_adapter = -1;
  flow_version = NT_FLOW_API_VERSION;
  memset(failure, 0, sizeof(failure));
  ntpl_error = kDefaultNtplError;
  memset(adapter_ports, 0, sizeof(adapter_ports));
  adapter_count = 0;
  memset(port_speed, 0, sizeof(port_speed));
  memset(port_link, 0, sizeof(port_link));
  memset(port_pci, 0, sizeof(port_pci));
  memset(port_drops, 0, sizeof(port_drops));
  memset(taken_ids, 0, sizeof(taken_ids));
  next_id = 0;
  rx_reads = 0;
  atomic_store(&open_streams, 0);
  /* clear_stream() zeroed the whole entry, so the id and the default timestamp type are put back
     for the next test. */
  for (int i = 0; i < NT_MAX_STREAMS; i++) {
    streams[i].id = i;
    streams[i].ts_type = NT_TS_10NS_1970;
  }
  pthread_mutex_unlock(&lock);
}

NT_EXPORT int ntfake_add_adapter(int ports) {
  /* The new ports get the numbers after those already there, so existing ports keep theirs. The
     adapter's index is returned, or -1 when the table of adapters or of ports would overflow. */
  if (adapter_count >= kAdapters || ports < 0 || total_ports() + ports > NT_MAX_PORTS)
    return -1;
  int first = total_ports();
  for (int p = first; p < first + ports; p++) {
    port_speed[p] = 0x8; /* 10 Gbit/s */
    port_link[p] = 0;
  }
  adapter_ports[adapter_count] = ports;
  return adapter_count++;
}

NT_EXPORT void ntfake_set_port(int port, uint32_t speed_bits, uint32_t link_state, const uint8_t pci[4]) {
  if (port < 0 || port >= NT_MAX_PORTS)
    return;
  port_speed[port] = speed_bits;
  port_link[port] = link_state;
  /* Without a PCI address the one already stored stays. */
  if (pci != NULL)
    memcpy(port_pci[port], pci, 4);
}

NT_EXPORT void ntfake_take_stream_id(int id) {
  /* This only makes the id appear in the NT_INFO_STREAMS reply, as if another program used it;
     NT_NetRxOpen does not look at it. */
  if (id >= 0 && id < NT_MAX_STREAMS)
    taken_ids[id] = 1;
}

/* The descriptor's timestamp is written when a frame is injected, so a new type holds for later
   frames only. Packed segments take the type in force when they are packed. */
NT_EXPORT void ntfake_set_timestamp_type(int stream, uint32_t type) {
  FakeStream *s = stream_at(stream);
  if (s != NULL)
    s->ts_type = type;
}

NT_EXPORT void ntfake_set_repeat(int stream, int on) {
  FakeStream *s = stream_at(stream);
  if (s != NULL) {
    /* Set this while no thread is receiving from the stream, since the position belongs to the
       consumer. Each call starts the circle again at the oldest record. */
    s->repeat = on;
    s->repeat_pos = 0;
  }
}

NT_EXPORT int ntfake_stream_interface(int stream) {
  FakeStream *s = stream_at(stream);
  return s != NULL ? s->interface : 0;
}

NT_EXPORT int ntfake_stream_allowance(int stream) {
  FakeStream *s = stream_at(stream);
  return s != NULL ? s->allowance : 0;
}

NT_EXPORT int64_t ntfake_outstanding(int stream) {
  FakeStream *s = stream_at(stream);
  /* Buffers the receiver has not given back: at most one packet, one injected segment and one
     packed segment. */
  return s != NULL ? (s->current != NULL) + (s->held_segment != NULL) + s->packed_out : 0;
}

NT_EXPORT const uint8_t *ntfake_held_descriptor(int stream) {
  FakeStream *s = stream_at(stream);
  return s != NULL && s->current != NULL ? s->current->buf.descriptor : NULL;
}

NT_EXPORT void ntfake_set_stream_drops(int stream, uint64_t drops) {
  FakeStream *s = stream_at(stream);
  if (s != NULL)
    s->drops = drops;
}

NT_EXPORT void ntfake_set_rx_drops(int stream, uint64_t drops) {
  FakeStream *s = stream_at(stream);
  if (s != NULL)
    s->rx_drops = drops;
}

NT_EXPORT void ntfake_set_port_drops(int port, uint64_t drops) {
  if (port >= 0 && port < NT_MAX_PORTS)
    port_drops[port] = drops;
}

NT_EXPORT uint64_t ntfake_rx_reads(void) { return rx_reads; }

/* A negative stream counts the assignments of all streams. */
NT_EXPORT int ntfake_assignments(int stream) {
  pthread_mutex_lock(&lock);
  int n = 0;
  for (const Assignment *a = assignments; a != NULL; a = a->next)
    n += stream < 0 || a->stream == stream;
  pthread_mutex_unlock(&lock);
  return n;
}

/* Assignments are numbered in list order, which is also the order of matching. The text belongs to
   its assignment and is gone once that is deleted or the fake is reset. */
NT_EXPORT const char *ntfake_assignment_text(int i) {
  pthread_mutex_lock(&lock);
  const Assignment *a = assignments;
  while (a != NULL && i-- > 0)
    a = a->next;
  pthread_mutex_unlock(&lock);
  return a != NULL ? a->text : NULL;
}

NT_EXPORT int ntfake_ntpl_count(void) { return ntpl_log_count; }

/* The log includes refused commands, because NT_NTPL logs each one before it is parsed. */
NT_EXPORT const char *ntfake_ntpl_command(int i) { return i >= 0 && i < ntpl_log_count ? ntpl_log[i] : NULL; }

NT_EXPORT uint64_t ntfake_sent_count(void) { return sent_count; }

NT_EXPORT const uint8_t *ntfake_sent_frame(uint64_t i, int *port, uint8_t *byte10, uint8_t *byte11, uint32_t *len) {
  if (i >= sent_count)
    return NULL;
  if (port != NULL)
    *port = sent[i].port;
  if (byte10 != NULL)
    *byte10 = sent[i].byte10;
  if (byte11 != NULL)
    *byte11 = sent[i].byte11;
  if (len != NULL)
    *len = sent[i].len;
  /* The bytes belong to the log and last until ntfake_reset(). */
  return sent[i].bytes;
}

NT_EXPORT int ntfake_flows(void) { return flow_count; }

/* The records lie in one array that may move as it grows, so the pointer is good only until the
   next NT_FlowWrite or reset. */
NT_EXPORT const uint8_t *ntfake_flow_record(int i) { return i >= 0 && i < flow_count ? flows[i] : NULL; }

NT_EXPORT int ntfake_flow_adapter(void) { return flow_adapter; }

NT_EXPORT void ntfake_push_flow_info(const NtFlowInfo *info) {
  pthread_mutex_lock(&lock);
  if (flow_info_count < 64) {
    /* The infos form a ring of 64: with the head at 62 and three waiting, the next goes to (62 +
       3) % 64 = 1. When 64 are waiting, a further one is ignored. */
    flow_infos[(flow_info_head + flow_info_count) % 64] = *info;
    flow_info_count++;
  }
  pthread_mutex_unlock(&lock);
}

NT_EXPORT void ntfake_set_flow_version(uint32_t version) { flow_version = version; }

NT_EXPORT int ntfake_open_streams(void) { return atomic_load(&open_streams); }

NT_EXPORT void ntfake_fail(enum NtFakeFailure what, int value) {
  if (what < NTFAKE_FAILURES)
    failure[what] = value;
}

NT_EXPORT void ntfake_set_ntpl_error(int code) { ntpl_error = code; }

static void wire_deliver(void *context, const uint8_t *frame, uint32_t len, uint32_t wire_len) {
  (void)wire_len;
  /* A frame from a wire carries no time of its own here, so it is stamped with the wall clock in
     nanoseconds since 1970. The context pointer is the port number itself, not an address. */
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  ntfake_inject_port((int)(intptr_t)context, frame, len, (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec);
}

NT_EXPORT int ntfake_wire_port(int port, const char *ifname) {
  if (port < 0 || port >= NT_MAX_PORTS)
    return -1;
  /* A port has one wire at most, so the old one is closed first. If the new one does not open, the
     port is left without a wire. */
  fake_wire_close(port_wire[port]);
  port_wire[port] = fake_wire_open(ifname, wire_deliver, (void *)(intptr_t)port);
  return port_wire[port] != NULL ? 0 : -1;
}

/* ---- The library ------------------------------------------------------------- */

static void *new_stream(void) {
  /* open_streams counts these handles and the open receive streams together; a test can see from
     it whether everything was closed. */
  atomic_fetch_add(&open_streams, 1);
  return calloc(1, sizeof(FakeTx));
}

static int close_stream(void *s) {
  if (s == NULL)
    return -1;
  atomic_fetch_sub(&open_streams, 1);
  free(s);
  return 0;
}

/* The version has to be exactly the one in the header; a newer or an older one is refused alike. */
NT_EXPORT int NT_Init(uint32_t version) { return failure[NTFAKE_FAIL_INIT] || version != NT_API_VERSION ? 0x20000010 : 0; }

NT_EXPORT char *NT_ExplainError(int code, char *buffer, uint32_t size) {
  snprintf(buffer, size, "stand-in error 0x%08X", (unsigned)code);
  return buffer;
}

NT_EXPORT int NT_ConfigOpen(NtConfigStream *s, const char *name) {
  (void)name;
  if (failure[NTFAKE_FAIL_CONFIG_OPEN])
    return 0x20000020;
  *s = new_stream();
  return 0;
}

NT_EXPORT int NT_ConfigClose(NtConfigStream s) { return close_stream(s); }

NT_EXPORT int NT_InfoOpen(NtInfoStream *s, const char *name) {
  (void)name;
  *s = new_stream();
  return 0;
}

NT_EXPORT int NT_InfoClose(NtInfoStream s) { return close_stream(s); }

static void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++)
    p[i] = (uint8_t)(v >> (8 * i));
}

NT_EXPORT int NT_InfoRead(NtInfoStream s, NtInfo *info) {
  (void)s;
  /* The stored value is the command that is to fail, so other info calls go on working. */
  if (failure[NTFAKE_FAIL_INFO] != 0 && (uint32_t)failure[NTFAKE_FAIL_INFO] == info->command)
    return 0x20000030;
  uint8_t *r = info->reply;
  /* Replies are little-endian words at fixed offsets. Clearing first means that fields not written
     read as zero. */
  memset(r, 0, sizeof(info->reply));
  int port = (int)info->param;
  switch (info->command) {
  case NT_INFO_SYSTEM:
    put32(r, (uint32_t)adapter_count);
    put32(r + 4, (uint32_t)total_ports());
    return 0;
  case NT_INFO_PORT_ADAPTER:
    if (adapter_of(port) < 0)
      return 0x20000031;
    put32(r, (uint32_t)adapter_of(port));
    return 0;
  case NT_INFO_STREAMS: {
    uint32_t n = 0;
    for (int id = 0; id < NT_MAX_STREAMS; id++)
      if (taken_ids[id])
        put32(r + 4 + 4 * n++, (uint32_t)id);
    /* The ids follow the count, which is known only after the loop: with 3 and 7 taken, the words
       are 2, 3, 7. */
    put32(r, n);
    return 0;
  }
  case NT_INFO_ADAPTER: {
    int a = (int)info->param;
    if (a < 0 || a >= adapter_count)
      return 0x20000032;
    int first = 0;
    for (int i = 0; i < a; i++)
      first += adapter_ports[i];
    /* Port count, then first port number: for the second of two adapters with 2 and 4 ports the
       reply is 4 and 2. */
    put32(r, (uint32_t)adapter_ports[a]);
    put32(r + 4, (uint32_t)first);
    return 0;
  }
  case NT_INFO_PORT:
    if (adapter_of(port) < 0)
      return 0x20000033;
    put32(r + NT_PORT_LINK_STATE, port_link[port]);
    memcpy(r + NT_PORT_PCI_FUNCTION, port_pci[port], 4);
    return 0;
  case NT_INFO_PORT_SPEEDS:
    if (adapter_of(port) < 0)
      return 0x20000034;
    put32(r, port_speed[port]);
    return 0;
  default:
    return 0x20000035;
  }
}

/* ---- NTPL engine ------------------------------------------------------------- */

static void log_command(const char *command) {
  /* The log doubles from 64 entries. If it cannot grow, the command is left out of the log but is
     still carried out. */
  if (ntpl_log_count == ntpl_log_capacity) {
    int capacity = ntpl_log_capacity ? ntpl_log_capacity * 2 : 64;
    char **grown = realloc(ntpl_log, (size_t)capacity * sizeof(*grown));
    if (grown == NULL)
      return;
    ntpl_log = grown;
    ntpl_log_capacity = capacity;
  }
  ntpl_log[ntpl_log_count++] = strdup(command);
}

static int macro_defined(const char *name, size_t n) {
  /* The name is a piece of a longer text without a terminator, hence the length. Comparing the
     lengths first keeps a name from matching one that merely begins with it. */
  for (int i = 0; i < kMacros; i++)
    if (macros[i] != NULL && strlen(macros[i]) == n && strncmp(macros[i], name, n) == 0)
      return 1;
  return 0;
}

static int define_macro(const char *text) {
  const char *q = strchr(text, '"');
  const char *e = q != NULL ? strchr(q + 1, '"') : NULL;
  if (e == NULL)
    return ntpl_error;
  /* The macro's name is what stands between the first two quotes. The definition behind it is not
     kept; add_term() knows what each macro means and only asks whether it was defined. */
  size_t n = (size_t)(e - q - 1);
  if (macro_defined(q + 1, n))
    return NT_STATUS_NTPL_NOTHING_DONE;
  for (int i = 0; i < kMacros; i++)
    if (macros[i] == NULL) {
      macros[i] = strndup(q + 1, n);
      return 0;
    }
  return ntpl_error;
}

static int parse_hex6(const char *text, uint8_t out[16]) {
  /* Expects 16 bytes of two hex digits, each followed by one separator, so byte i starts at offset
     3 * i. The shortened form with a double colon is not understood. */
  for (int i = 0; i < 16; i++) {
    unsigned v;
    if (sscanf(text + 3 * i, "%2x", &v) != 1)
      return -1;
    out[i] = (uint8_t)v;
  }
  return 0;
}

/* One term of an Assign, spaces removed. */
static int add_term(Assignment *a, const char *t) {
  /* A term that uses a macro holds only if that macro was defined before, as the real engine would
     need it. */
  unsigned b[4];
  int v;
  char close;
  if (strcmp(t, "(Layer4Protocol==TCP)") == 0)
    a->proto = 6;
  else if (strcmp(t, "(Layer4Protocol==UDP)") == 0)
    a->proto = 17;
  else if (strcmp(t, "(Layer4Protocol==ICMP)") == 0)
    a->proto = 1;
  else if (sscanf(t, "mIPv4SrcAddr==[%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &close) == 5 && close == ']' &&
           macro_defined("mIPv4SrcAddr", 12)) {
    a->src4 = b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
    a->src4_set = 1;
  } else if (sscanf(t, "mIPv4DestAddr==[%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &close) == 5 && close == ']' &&
             macro_defined("mIPv4DestAddr", 13)) {
    a->dst4 = b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
    a->dst4_set = 1;
  } else if (strncmp(t, "mIPv6SrcAddr==[", 15) == 0 && macro_defined("mIPv6SrcAddr", 12) &&
             parse_hex6(t + 15, a->src6) == 0) {
    a->src6_set = 1;
  } else if (strncmp(t, "mIPv6DestAddr==[", 16) == 0 && macro_defined("mIPv6DestAddr", 13) &&
             parse_hex6(t + 16, a->dst6) == 0) {
    a->dst6_set = 1;
  } else if ((sscanf(t, "mTcpSrcPort==%d", &v) == 1 && macro_defined("mTcpSrcPort", 11)) ||
             (sscanf(t, "mUdpSrcPort==%d", &v) == 1 && macro_defined("mUdpSrcPort", 11))) {
    /* The TCP and UDP macros set the same field and leave the protocol alone; that takes a
       Layer4Protocol term of its own. */
    a->sport = v;
  } else if ((sscanf(t, "mTcpDestPort==%d", &v) == 1 && macro_defined("mTcpDestPort", 12)) ||
             (sscanf(t, "mUdpDestPort==%d", &v) == 1 && macro_defined("mUdpDestPort", 12))) {
    a->dport = v;
  } else {
    return -1;
  }
  return 0;
}

static int assign(const char *command, NtNtplInfo *info) {
  char text[2048];
  /* Spaces are dropped first, so the patterns below need to know only one spelling. The original
     text is kept for the log and the assignment. */
  size_t n = 0;
  for (const char *c = command; *c != '\0' && n + 1 < sizeof(text); c++)
    if (*c != ' ')
      text[n++] = *c;
  text[n] = '\0';
  int stream, port, used = 0;
  /* %n stores how much was read and does not count in the result, hence 2. For
     Assign[StreamId=3]=Port==1AND(Layer4Protocol==UDP), used is 26, the position of the first AND. */
  if (sscanf(text, "Assign[StreamId=%d]=Port==%d%n", &stream, &port, &used) != 2 || stream < 0 ||
      stream >= NT_MAX_STREAMS || adapter_of(port) < 0)
    return ntpl_error;
  /* Counts down on each Assign with a valid head: a value of 2 lets the first through and fails
     the second. At 0 it is off again, so later commands succeed. */
  if (failure[NTFAKE_FAIL_ASSIGN] > 0 && --failure[NTFAKE_FAIL_ASSIGN] == 0)
    return ntpl_error;
  Assignment *a = calloc(1, sizeof(*a));
  if (a == NULL)
    return ntpl_error;
  a->stream = stream;
  a->port = port;
  a->sport = a->dport = -1;
  for (char *t = text + used; *t != '\0';) {
    if (strncmp(t, "AND", 3) != 0) {
      free(a);
      return ntpl_error;
    }
    t += 3;
    /* The term ends at the next AND, which is cut off with a terminator while the term is parsed.
       The letter is then put back, because the next round starts by checking for that same AND. */
    char *end = strstr(t, "AND");
    char saved = end != NULL ? *end : '\0';
    if (end != NULL)
      *end = '\0';
    int rc = add_term(a, t);
    if (end != NULL)
      *end = saved;
    if (rc != 0) {
      free(a);
      return ntpl_error;
    }
    t = end != NULL ? end : t + strlen(t);
  }
  /* The assignment gets an id and joins the list only after each term was understood, so a refused
     command changes nothing. Ids start at 1. */
  a->id = ++next_id;
  a->text = strdup(command);
  /* Appending at the end keeps the order of the commands, on which the first match in
     ntfake_inject_port depends. */
  Assignment **tail = &assignments;
  while (*tail != NULL)
    tail = &(*tail)->next;
  *tail = a;
  info->word[NT_NTPL_ID_WORD] = a->id;
  return 0;
}

static int delete_by_id(uint32_t id) {
  /* Walks the links rather than the nodes, so removing the first assignment needs no special case. */
  for (Assignment **at = &assignments; *at != NULL; at = &(*at)->next)
    if ((*at)->id == id) {
      Assignment *gone = *at;
      *at = gone->next;
      free_assignment(gone);
      return 0;
    }
  return ntpl_error;
}

NT_EXPORT int NT_NTPL(NtConfigStream s, const char *command, NtNtplInfo *info, uint32_t validate) {
  (void)validate;
  if (s == NULL || command == NULL || info == NULL)
    return ntpl_error;
  /* Held for the whole command: the helpers below change the log, the macros and the assignments
     without locking, while wire threads read the assignments. */
  pthread_mutex_lock(&lock);
  log_command(command);
  /* Cleared before parsing, so a command that fails leaves no old id in the reply. */
  memset(info, 0, sizeof(*info));
  int rc;
  unsigned id;
  if (strcmp(command, "Delete = Flows") == 0) {
    /* Only the count is reset; the array stays allocated for the flows to come. */
    flow_count = 0;
    rc = 0;
  } else if (sscanf(command, "Delete = %u", &id) == 1) {
    rc = delete_by_id(id);
  } else if (strncmp(command, "DefineMacro(", 12) == 0) {
    rc = define_macro(command);
  } else if (strncmp(command, "Assign", 6) == 0) {
    rc = assign(command, info);
  } else {
    rc = ntpl_error;
  }
  pthread_mutex_unlock(&lock);
  return rc;
}

/* ---- Receive ------------------------------------------------------------------- */

NT_EXPORT int NT_NetRxOpen(NtRxStream *out, const char *name, int interface, uint32_t stream_id, int allowance) {
  (void)name;
  FakeStream *s = stream_at((int)stream_id);
  /* The interface constants serve as bits of the failure mask, so a test can refuse one interface
     and allow the other. A stream opens once at a time, whichever interface it uses. */
  if (s == NULL || (interface != NT_RX_INTERFACE_PACKET && interface != NT_RX_INTERFACE_SEGMENT) ||
      (failure[NTFAKE_FAIL_RX_OPEN] & interface) || s->interface != 0)
    return 0x20000040;
  s->interface = interface;
  s->allowance = allowance;
  atomic_fetch_add(&open_streams, 1);
  *out = s;
  return 0;
}

NT_EXPORT int NT_NetRxClose(NtRxStream rx) {
  FakeStream *s = rx;
  if (s == NULL || s->interface == 0)
    return -1;
  /* Closing leaves the queue as it is: records still waiting can be read after the stream is
     opened again, until ntfake_reset(). */
  s->interface = 0;
  atomic_fetch_sub(&open_streams, 1);
  return 0;
}

/* Waits up to timeout_ms for a buffer on the stream: 1 when one waits. */
static int wait_for(FakeStream *s, int timeout_ms) {
  if (queued(s))
    return 1;
  /* Looks first and sleeps afterwards, so a timeout of 0 is a plain poll. One millisecond allows
     1000 / 50 = 20 sleeps; they may last longer than asked, so the timeout is a lower bound. */
  for (long waited = 0; waited < (long)timeout_ms * 1000; waited += kWaitStepUs) {
    usleep(kWaitStepUs);
    if (queued(s))
      return 1;
  }
  return 0;
}

NT_EXPORT int NT_NetRxGetNextPacket(NtRxStream rx, NtBuffer **out, int timeout_ms) {
  FakeStream *s = rx;
  give_back(s, s->current); /* the next packet releases the one before */
  s->current = NULL;
  FakeRecord *r = pop(s);
  /* The earlier packet is gone even if this call times out. Without a positive timeout the queue
     is tried once, and on a timeout the caller's pointer is left as it was. */
  if (r == NULL && timeout_ms > 0 && wait_for(s, timeout_ms))
    r = pop(s);
  if (r == NULL)
    return NT_STATUS_TIMEOUT;
  s->current = r;
  *out = &r->buf;
  return 0;
}

/* A segment of pcap records packed from the packets waiting. */
static NtBuffer *pack_segment(FakeStream *s) {
  /* The buffer is allocated once per stream and used again for each segment, so packing the next
     one overwrites the bytes of the last. */
  if (s->packed_bytes == NULL && (s->packed_bytes = malloc(kSegmentMax)) == NULL)
    return NULL;
  uint32_t used = 0;
  uint32_t type = s->ts_type;
  while (queued(s)) {
    uint64_t tail = atomic_load_explicit(&s->tail, memory_order_relaxed);
    FakeRecord *peek = s->slots[(tail + (s->repeat ? s->repeat_pos : 0)) % kSlots];
    /* The record is looked at before it is taken, so one that does not belong here stays queued
       for the next call. Packing stops at an injected segment, at the size limit, and in repeat
       mode soon after 65536 bytes, since that queue never runs empty. */
    if (is_segment(peek) || used + sizeof(NtPcapRecord) + peek->caplen > kSegmentMax || (s->repeat && used > 65536))
      break;
    FakeRecord *r = pop(s);
    uint64_t ns = r->buf.length;
    /* Splits the arrival time: 1500000123 ns is second 1 and either 500000123 ns or, for the other
       types, 500000 us. */
    NtPcapRecord rec = {(uint32_t)(ns / 1000000000ull),
                        (uint32_t)(type == NT_TS_PCAP_NSEC ? ns % 1000000000ull : ns % 1000000000ull / 1000),
                        r->caplen, r->wire};
    /* Records follow one another without padding, so a header may start at any address; memcpy
       avoids a misaligned store. */
    memcpy(s->packed_bytes + used, &rec, sizeof(rec));
    memcpy(s->packed_bytes + used + sizeof(rec), r->buf.data, r->caplen);
    used += (uint32_t)sizeof(rec) + r->caplen;
    if (!s->repeat)
      free(r);
  }
  s->packed.data = s->packed_bytes;
  s->packed.length = used;
  s->packed.timestamp_type = type;
  return &s->packed;
}

NT_EXPORT int NT_NetRxGet(NtRxStream rx, NtBuffer **out, int timeout_ms) {
  FakeStream *s = rx;
  if (!wait_for(s, timeout_ms))
    return NT_STATUS_TIMEOUT;
  uint64_t tail = atomic_load_explicit(&s->tail, memory_order_relaxed);
  /* The kind of the next record decides: an injected segment is handed out as it is, while packets
     are packed together. In repeat mode the next record is at the repeat offset, not at tail. */
  FakeRecord *peek = s->slots[(tail + (s->repeat ? s->repeat_pos : 0)) % kSlots];
  if (is_segment(peek)) {
    FakeRecord *r = pop(s);
    /* A single injected segment is remembered, so the receiver should release it before it asks
       for the next. */
    s->held_segment = r;
    *out = &r->buf;
    return 0;
  }
  NtBuffer *b = pack_segment(s);
  if (b == NULL)
    return 0x20000041;
  s->packed_out = 1;
  *out = b;
  return 0;
}

NT_EXPORT int NT_NetRxRelease(NtRxStream rx, NtBuffer *buffer) {
  FakeStream *s = rx;
  if (s == NULL || buffer == NULL)
    return -1;
  /* The packed segment is part of the stream itself and is known by its address. Its packets were
     given back during packing, so there is nothing to free here, and the bytes are kept for the
     next one. */
  if (buffer == &s->packed) {
    if (s->packed_out) {
      s->packed_out = 0;
    }
    return 0;
  }
  /* The cast works because buf is the first member of FakeRecord. Only a record this stream has
     handed out and still tracks is accepted; any other pointer gives -1 and is not freed. */
  FakeRecord *r = (FakeRecord *)buffer;
  if (r == s->current)
    s->current = NULL;
  else if (r == s->held_segment)
    s->held_segment = NULL;
  else
    return -1;
  give_back(s, r);
  return 0;
}

NT_EXPORT int NT_NetRxRead(NtRxStream rx, NtRxRead *read) {
  FakeStream *s = rx;
  /* Counted before the checks, so refused reads count as well. */
  rx_reads++;
  if (s == NULL || read->command != NT_RX_READ_DROPS)
    return -1;
  read->drops = s->rx_drops;
  return 0;
}

NT_EXPORT int NT_StatOpen(NtStatStream *s, const char *name) {
  (void)name;
  if (failure[NTFAKE_FAIL_STAT_OPEN])
    return 0x20000050;
  *s = new_stream();
  return 0;
}

NT_EXPORT int NT_StatClose(NtStatStream s) { return close_stream(s); }

NT_EXPORT int NT_StatRead(NtStatStream s, NtStatistics *stats) {
  if (s == NULL || stats->command != NT_STAT_READ)
    return 0x20000051;
  for (int i = 0; i < NT_MAX_STREAMS; i++) {
    /* The counter is only a number and publishes no data, so a relaxed load is enough while the
       producer goes on counting. */
    stats->stream_packets[i] = atomic_load_explicit(&streams[i].packets, memory_order_relaxed);
    stats->stream_drops[i] = streams[i].drops;
  }
  memcpy(stats->port_drops, port_drops, sizeof(port_drops));
  return 0;
}

/* ---- Transmit -------------------------------------------------------------------- */

typedef struct TxBuffer {
  NtBuffer buf;
  int port;
  uint32_t length;
  uint8_t descriptor[16];
  uint8_t data[];
} TxBuffer;

NT_EXPORT int NT_NetTxOpen(NtTxStream *s, const char *name, uint64_t port_mask, int numa, uint32_t min_buffers) {
  (void)name;
  (void)numa;
  (void)min_buffers;
  if (failure[NTFAKE_FAIL_TX_OPEN] || port_mask == 0)
    return 0x20000060;
  *s = new_stream();
  return 0;
}

NT_EXPORT int NT_NetTxClose(NtTxStream s) { return close_stream(s); }

NT_EXPORT int NT_NetTxGet(NtTxStream s, NtBuffer **out, uint32_t port, uint32_t length, uint32_t option,
                          int timeout_ms) {
  (void)option;
  (void)timeout_ms;
  /* The length includes four bytes of FCS. Shorter requests are refused, which keeps the
     subtraction of 4 on release from wrapping around. */
  if (s == NULL || failure[NTFAKE_FAIL_TX_GET] || length < 4 || adapter_of((int)port) < 0)
    return 0x20000061;
  TxBuffer *b = calloc(1, sizeof(*b) + length);
  if (b == NULL)
    return 0x20000062;
  b->port = (int)port;
  b->length = length;
  b->buf.descriptor = b->descriptor;
  b->buf.data = b->data;
  b->buf.length = length;
  *out = &b->buf;
  return 0;
}

NT_EXPORT int NT_NetTxRelease(NtTxStream s, NtBuffer *buffer) {
  if (s == NULL || buffer == NULL)
    return -1;
  TxBuffer *b = (TxBuffer *)buffer;
  /* The log and the wire get the frame without its FCS: a buffer of 64 bytes sends 60. */
  uint32_t len = b->length - 4;
  pthread_mutex_lock(&lock);
  if (sent_count == sent_capacity) {
    uint64_t capacity = sent_capacity ? sent_capacity * 2 : 64;
    SentFrame *grown = realloc(sent, capacity * sizeof(*grown));
    if (grown != NULL) {
      sent = grown;
      sent_capacity = capacity;
    }
  }
  /* If the log could not grow, the frame is missing from it but still goes out on the wire. */
  if (sent_count < sent_capacity) {
    SentFrame *f = &sent[sent_count++];
    f->port = b->port;
    f->byte10 = b->descriptor[NT_DESC_TX_BYTE10];
    f->byte11 = b->descriptor[NT_DESC_TX_BYTE11];
    f->len = len;
    /* At least one byte is asked for, so an empty frame still has a pointer that is not NULL. */
    f->bytes = malloc(len ? len : 1);
    if (f->bytes != NULL)
      memcpy(f->bytes, b->data, len);
  }
  /* The wire is looked up under the lock but used after it is released, so a slow send does not
     hold up routing in other threads. */
  FakeWire *w = b->port >= 0 && b->port < NT_MAX_PORTS ? port_wire[b->port] : NULL;
  pthread_mutex_unlock(&lock);
  if (w != NULL)
    (void)fake_wire_send(w, b->data, len);
  free(b);
  return 0;
}

/* ---- Flow engine ------------------------------------------------------------------- */

NT_EXPORT void NT_FlowOpenAttrInit(NtFlowAttr *attr) {
  memset(attr, 0, sizeof(*attr));
  /* No adapter is chosen yet, and NT_FlowOpen_Attr refuses -1, so the caller has to set one. */
  attr->adapter = -1;
}

NT_EXPORT void NT_FlowOpenAttrSetAdapterNo(NtFlowAttr *attr, int32_t adapter) { attr->adapter = adapter; }

NT_EXPORT void NT_FlowOpenAttrSetFlags(NtFlowAttr *attr, uint32_t flags) { attr->flags = flags; }

NT_EXPORT uint32_t NT_FlowOpenAttrGetFlags(const NtFlowAttr *attr) { return attr->flags; }

NT_EXPORT int NT_FlowOpen_Attr(NtFlowStream *s, const char *name, const NtFlowAttr *attr) {
  (void)name;
  if (failure[NTFAKE_FAIL_FLOW_OPEN] || attr->adapter < 0 || attr->adapter >= adapter_count)
    return 0x20000070;
  flow_adapter = attr->adapter;
  *s = new_stream();
  return 0;
}

NT_EXPORT int NT_FlowGetVersion(NtFlowStream s, uint32_t *version) {
  if (s == NULL)
    return -1;
  *version = flow_version;
  return 0;
}

NT_EXPORT int NT_FlowWrite(NtFlowStream s, const NtFlowRecord *record, int timeout_ms) {
  (void)timeout_ms;
  if (s == NULL || failure[NTFAKE_FAIL_FLOW_WRITE])
    return 0x20000071;
  pthread_mutex_lock(&lock);
  int rc = 0;
  /* The array doubles from 64 records. If that fails the old array stays valid, the record is not
     stored and the caller gets an error. */
  if (flow_count == flow_capacity) {
    int capacity = flow_capacity ? flow_capacity * 2 : 64;
    void *grown = realloc(flows, (size_t)capacity * NT_FLOW_RECORD_SIZE);
    if (grown == NULL) {
      rc = 0x20000072;
    } else {
      flows = grown;
      flow_capacity = capacity;
    }
  }
  if (rc == 0)
    memcpy(flows[flow_count++], record->bytes, NT_FLOW_RECORD_SIZE);
  pthread_mutex_unlock(&lock);
  return rc;
}

static int take_flow_info(NtFlowInfo *info) {
  /* Takes the oldest info under the lock, so that one pushed by a test thread is seen whole and
     given out once. */
  pthread_mutex_lock(&lock);
  int got = flow_info_count > 0;
  if (got) {
    *info = flow_infos[flow_info_head];
    flow_info_head = (flow_info_head + 1) % 64;
    flow_info_count--;
  }
  pthread_mutex_unlock(&lock);
  return got;
}

NT_EXPORT int NT_FlowRead(NtFlowStream s, NtFlowInfo *info, int timeout_ms) {
  if (s == NULL)
    return -1;
  for (long waited = 0;; waited += kWaitStepUs) {
    /* Tries once before it looks at the time, so a timeout of 0 still returns an info that is
       waiting. The lock is not held during the sleep, or nothing could be pushed. */
    if (take_flow_info(info))
      return 0;
    if (waited >= (long)timeout_ms * 1000)
      return NT_STATUS_TIMEOUT;
    usleep(kWaitStepUs);
  }
}

#ifndef NT_FAKE_WITHOUT_FLOW_STATUS
/* Never has a status to report: an open stream times out at once. Defining
   NT_FAKE_WITHOUT_FLOW_STATUS builds the library without this symbol. */
NT_EXPORT int NT_FlowStatusRead(NtFlowStream s, void *status) {
  (void)status;
  return s != NULL ? NT_STATUS_TIMEOUT : -1;
}
#endif

NT_EXPORT int NT_FlowClose(NtFlowStream s) { return close_stream(s); }
