/* Stand-in Fiberblaze capture library: cards and rings in memory, built
 * from the module's ABI header. A ring is a single-producer,
 * single-consumer queue of records (the producer a test or a wire thread,
 * the consumer the receiving thread); transmit areas are plain memory whose
 * frames leave the ports when the context is flushed. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "fake_wire.h"
#include "fbcard_fake.h"
#include "modules/fbcard_abi.h"

/* Simulates capture cards in static tables shared by two sets of calls: the fbfake_ calls set up
   cards, rings and forced failures and read back results, and the FB calls work on the same
   structures. Card and ring handles are pointers into these tables, so a card has to be added
   before its rings, and no such handle may be used after fbfake_reset. Received data goes from a
   record builder through push to FBGetNextPacketFromPRB, which yields nothing before
   FBStartPRBCapture, and ends at FBReleasePacketMemory. Sent data waits in a context as pointers
   until FBTxChannelFlush copies it to the card's log and to wired ports. */
#define FB_EXPORT __attribute__((visibility("default")))

/* kSlots has to stay a power of two, because slots are picked by masking a running count with
   kSlots - 1. */
enum { kCards = 8, kRings = 8, kPorts = 8, kSlots = 1 << 16, kNameMax = 32 };

typedef struct FakeCard FakeCard;

typedef struct FakeRing {
  FakeCard *card;
  uint8_t id;
  char name[FB_RING_NAME_MAX + 1];
  FbFakeRingState state;
  /* Linked both ways with FakeFilter.ring; connecting and deleting a filter must keep the two
     sides in step. */
  struct FakeFilter *filter;
  /* head: written by the producer, read by the consumer; tail: the other
   * way round. Each store is a release that pairs with the other side's
   * acquire load, so that a slot is written before it is seen and read
   * before it is reused. */
  atomic_uint_fast64_t head;
  /* Both counts grow without being wrapped to the slot range, so head - tail is the number of
     unread records and head == tail means empty. */
  atomic_uint_fast64_t tail;
  /* Each occupied slot owns a heap record until the consumer takes it. */
  const uint8_t **slots;
  int repeat;
  uint64_t repeat_pos; /* consumer only */
  /* Goes up when a record is handed out and down when one is released, so a balanced consumer
     brings it back to 0. */
  int64_t outstanding; /* consumer only */
  const uint8_t *last;  /* consumer only: the record handed out last */
  uint64_t card_drops;
  FakeWire *wire;
} FakeRing;

typedef struct SentFrame {
  int port;
  /* The card's flush count at the time of sending, starting at 1. */
  uint64_t flush;
  uint32_t len;
  uint8_t *bytes;
} SentFrame;

struct FakeCard {
  int exists;
  char name[kNameMax];
  char pci[kNameMax];
  char *config;
  /* Rings live inside the card rather than on the heap, so a ring handle stays at one address as
     more rings are added. */
  FakeRing rings[kRings];
  int ring_count;
  int open_count;
  int panic;
  uint32_t link_code;
  uint32_t clock_sec, clock_nsec;
  SentFrame *sent;
  size_t sent_count, sent_capacity;
  uint64_t flushes;
  /* Raised for each frame a context accepts and lowered by a flush by the number of frames that
     context held. */
  uint64_t queued;
  FakeWire *port_wire[kPorts];
};

typedef struct FakeFilter {
  char *text;
  FakeRing *ring;
} FakeFilter;

typedef struct Pending {
  int port;
  /* Points into the transmit area and is not a copy, so the area has to outlive the flush. */
  const uint8_t *data;
  uint16_t len;
} Pending;

typedef struct FakeContext {
  FakeCard *card; /* first, as in every transmit object */
  /* sequence is the number given to the newest queued frame; reached is the newest one reported as
     sent. Both start at 0, and the first frame gets 1. */
  uint64_t sequence, reached;
  Pending *pending;
  size_t pending_count, pending_capacity;
} FakeContext;

typedef struct FakeChannel {
  FakeCard *card; /* first */
  int port;
} FakeChannel;

typedef struct FakeArea {
  FakeCard *card;
  uint8_t *data;
} FakeArea;

static FakeCard cards[kCards];
static FbCardListEntry card_list[kCards];
/* Indexed by FbFakeFailure. 0 means no forced failure, except for FBFAKE_FAIL_OPEN, where 0 names
   a card and -1 means none. */
static int failure[FBFAKE_FAILURES];
static int live_filters;
static int live_tx;
/* A copy separate from the filter's own text, so it can still be read after the filter is refused
   or deleted. */
static char *last_filter_text;
static uint64_t ring_calls; /* counted on the caller's thread; read after */
static FbErrorHandler handler;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER; /* control side only */

/* The gate for card numbers coming from tests: a number out of range or never added gives NULL,
   which callers turn into a no-op or an empty result. */
static FakeCard *card_at(int n) { return n >= 0 && n < kCards && cards[n].exists ? &cards[n] : NULL; }

static FakeRing *ring_at(int card, int ring) {
  FakeCard *c = card_at(card);
  /* Comparing with ring_count, not kRings, keeps out rings that have no slots allocated yet. */
  return c != NULL && ring >= 0 && ring < c->ring_count ? &c->rings[ring] : NULL;
}

/* ---- Records ------------------------------------------------------------ */

static void put16(uint8_t *p, uint16_t v) {
  /* Low byte first whatever the host's byte order: 0x1234 is stored as 34 12. */
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

static void put32(uint8_t *p, uint32_t v) {
  /* Low byte first as in put16: 0x01020304 is stored as 04 03 02 01. */
  for (int i = 0; i < 4; i++)
    p[i] = (uint8_t)(v >> (8 * i));
}

/* Producer side: 0, or -1 when the ring is full (the record is freed). */
static int push(FakeRing *r, uint8_t *record) {
  /* Relaxed is enough here, since the producer is the one thread that advances head. */
  uint64_t head = atomic_load_explicit(&r->head, memory_order_relaxed);
  /* Pairs with the consumer's release store of tail. */
  uint64_t tail = atomic_load_explicit(&r->tail, memory_order_acquire);
  /* With head 65536 and tail 0 all slots are taken and the record is refused. Once tail is 1, the
     same head passes and maps to slot 0, which the consumer has finished with. */
  if (head - tail >= kSlots) {
    free(record);
    return -1;
  }
  r->slots[head & (kSlots - 1)] = record;
  /* Pairs with the consumer's acquire load of head. */
  atomic_store_explicit(&r->head, head + 1, memory_order_release);
  return 0;
}

/* Takes over the record whatever the result: it ends up on the ring or is freed, so callers must
   not touch it afterwards. */
static int push_new(int card, int ring, uint8_t *record) {
  FakeRing *r = ring_at(card, ring);
  if (r == NULL) {
    free(record);
    return -1;
  }
  return push(r, record);
}

static uint8_t *packet_record(const uint8_t *data, uint16_t len, uint32_t sec, uint32_t nsec) {
  /* calloc leaves the header fields that are not set below, the flags among them, at zero. */
  uint8_t *rec = calloc(1, FB_REC_DATA + (size_t)len);
  if (rec == NULL)
    return NULL;
  put16(rec + FB_REC_WIRE_LEN, len);
  put32(rec + FB_REC_SECONDS, sec);
  put32(rec + FB_REC_NANOS, nsec);
  memcpy(rec + FB_REC_DATA, data, len);
  return rec;
}

FB_EXPORT int fbfake_inject_packet(int card, int ring, const uint8_t *data, uint16_t len, uint32_t sec, uint32_t nsec) {
  uint8_t *rec = packet_record(data, len, sec, nsec);
  return rec != NULL ? push_new(card, ring, rec) : -1;
}

FB_EXPORT int fbfake_inject_meta(int card, int ring, uint16_t flags, uint32_t drops) {
  /* The record is a bare header with no packet data behind it. */
  uint8_t *rec = calloc(1, FB_REC_HEADER_LEN);
  if (rec == NULL)
    return -1;
  put16(rec + FB_REC_FLAGS, flags);
  put32(rec + FB_REC_DROPS, drops);
  return push_new(card, ring, rec);
}

FB_EXPORT int fbfake_inject_chunk(int card, int ring, uint16_t flags, uint8_t variant_byte, uint32_t data_offset,
                                  const uint8_t *data, uint32_t len, uint32_t packets) {
  /* The larger of the two offsets is used so that the record holds a full header even if the data
     starts inside it. Data at offset 0 with len 100 still gets FB_REC_HEADER_LEN + 100 bytes. */
  size_t size = (data_offset > FB_REC_HEADER_LEN ? data_offset : FB_REC_HEADER_LEN) + (size_t)len;
  uint8_t *rec = calloc(1, size);
  if (rec == NULL)
    return -1;
  /* Data placed below byte 16 overlays the header: the header words go in
   * last and win. */
  if (len > 0)
    memcpy(rec + data_offset, data, len);
  rec[FB_REC_VARIANT] = variant_byte;
  put16(rec + FB_REC_FLAGS, flags);
  put32(rec + FB_REC_CHUNK_LEN, len);
  put32(rec + FB_REC_CHUNK_COUNT, packets);
  return push_new(card, ring, rec);
}

FB_EXPORT void fbfake_set_repeat(int card, int ring, int on) {
  FakeRing *r = ring_at(card, ring);
  if (r != NULL) {
    /* Turn this on before the first record is taken: in repeat mode both reading and free_ring
       start at slot 0 and rely on every record since then still being there. */
    r->repeat = on;
    r->repeat_pos = 0;
  }
}

FB_EXPORT void fbfake_set_card_drops(int card, int ring, uint64_t drops) {
  FakeRing *r = ring_at(card, ring);
  if (r != NULL)
    r->card_drops = drops;
}

FB_EXPORT int64_t fbfake_outstanding(int card, int ring) {
  FakeRing *r = ring_at(card, ring);
  return r != NULL ? r->outstanding : -1;
}

FB_EXPORT const uint8_t *fbfake_last_record(int card, int ring) {
  FakeRing *r = ring_at(card, ring);
  /* Releasing a record does not clear this pointer. Outside repeat mode the memory is freed by the
     release, so after that the address is good for comparison but must not be read through. */
  return r != NULL ? r->last : NULL;
}

FB_EXPORT FbFakeRingState fbfake_ring_state(int card, int ring) {
  FakeRing *r = ring_at(card, ring);
  FbFakeRingState none;
  /* An unknown ring reads as all zeros, the same as a ring that no call has touched. */
  memset(&none, 0, sizeof(none));
  return r != NULL ? r->state : none;
}

/* ---- Cards and control -------------------------------------------------- */

static void free_ring(FakeRing *r) {
  /* The wire goes first because its callback pushes into the slots freed below. */
  fake_wire_close(r->wire);
  if (r->slots != NULL) {
    uint64_t head = atomic_load_explicit(&r->head, memory_order_acquire);
    uint64_t tail = atomic_load_explicit(&r->tail, memory_order_acquire);
    /* Records before tail were handed out and belong to the consumer, so freeing starts at tail.
       In repeat mode tail does not move and releases free nothing, so every record from slot 0 on
       is still owned here. */
    for (uint64_t i = r->repeat ? 0 : tail; i < head; i++)
      free((void *)r->slots[i & (kSlots - 1)]);
  }
  free(r->slots);
  /* Also puts head and tail back to 0 and slots to NULL, which makes a second call on the same
     ring harmless to the slots. */
  memset(r, 0, sizeof(*r));
}

FB_EXPORT void fbfake_reset(void) {
  pthread_mutex_lock(&lock);
  for (int c = 0; c < kCards; c++) {
    FakeCard *card = &cards[c];
    for (int r = 0; r < kRings; r++)
      free_ring(&card->rings[r]);
    for (int p = 0; p < kPorts; p++)
      fake_wire_close(card->port_wire[p]);
    for (uint64_t i = 0; i < card->sent_count; i++)
      free(card->sent[i].bytes);
    free(card->sent);
    free(card->config);
    memset(card, 0, sizeof(*card));
  }
  memset(card_list, 0, sizeof(card_list));
  memset(failure, 0, sizeof(failure));
  /* Has to follow the memset, since a 0 left here would make card 0 impossible to open. */
  failure[FBFAKE_FAIL_OPEN] = -1;
  free(last_filter_text);
  last_filter_text = NULL;
  live_filters = live_tx = 0;
  ring_calls = 0;
  handler = NULL;
  pthread_mutex_unlock(&lock);
}

/* Static storage starts at zero, which would refuse card 0 in a test that opens cards without
   calling fbfake_reset first. */
__attribute__((constructor)) static void start_empty(void) { failure[FBFAKE_FAIL_OPEN] = -1; }

/* Frees what the last test left behind when the library is unloaded. */
__attribute__((destructor)) static void end_empty(void) { fbfake_reset(); }

FB_EXPORT int fbfake_add_card(int card, const char *pci) {
  if (card < 0 || card >= kCards)
    return -1;
  FakeCard *c = &cards[card];
  /* Adding a card that already exists keeps its rings, log and configuration; the name, PCI text
     and link code are set again. */
  c->exists = 1;
  snprintf(c->name, sizeof(c->name), "fbcard%d", card);
  snprintf(c->pci, sizeof(c->pci), "%s", pci != NULL ? pci : "0000:00:00.0");
  c->link_code = 5;
  return card;
}

FB_EXPORT int fbfake_add_ring(int card, const char *name) {
  FakeCard *c = card_at(card);
  if (c == NULL || c->ring_count >= kRings)
    return -1;
  FakeRing *r = &c->rings[c->ring_count];
  /* Allocated before ring_count changes, so running out of memory leaves the card as it was. */
  r->slots = calloc(kSlots, sizeof(*r->slots));
  if (r->slots == NULL)
    return -1;
  r->card = c;
  /* The id equals the ring's index in the card, and FBGetPRBInfoById relies on that. */
  r->id = (uint8_t)c->ring_count;
  snprintf(r->name, sizeof(r->name), "%s", name);
  /* The new index is returned and the ring becomes visible to ring_at in the same step, after its
     fields are filled in. */
  return c->ring_count++;
}

FB_EXPORT const char *fbfake_config_text(int card) {
  FakeCard *c = card_at(card);
  return c != NULL ? c->config : NULL;
}

FB_EXPORT uint64_t fbfake_ring_calls(void) { return ring_calls; }

FB_EXPORT const char *fbfake_ring_filter(int card, int ring) {
  FakeRing *r = ring_at(card, ring);
  return r != NULL && r->filter != NULL ? r->filter->text : NULL;
}

FB_EXPORT const char *fbfake_last_filter_text(void) { return last_filter_text; }
FB_EXPORT int fbfake_live_filters(void) { return live_filters; }
FB_EXPORT int fbfake_live_tx_objects(void) { return live_tx; }

FB_EXPORT int fbfake_open_cards(void) {
  int n = 0;
  for (int c = 0; c < kCards; c++)
    n += cards[c].open_count;
  return n;
}

FB_EXPORT uint64_t fbfake_sent_count(int card) {
  FakeCard *c = card_at(card);
  return c != NULL ? c->sent_count : 0;
}

FB_EXPORT const uint8_t *fbfake_sent_frame(int card, uint64_t index, int *port, uint64_t *flush, uint32_t *len) {
  FakeCard *c = card_at(card);
  /* The out parameters are left untouched when there is no such frame. */
  if (c == NULL || index >= c->sent_count)
    return NULL;
  const SentFrame *f = &c->sent[index];
  if (port != NULL)
    *port = f->port;
  if (flush != NULL)
    *flush = f->flush;
  if (len != NULL)
    *len = f->len;
  /* The bytes stay owned by the card's log and are valid until fbfake_reset. */
  return f->bytes;
}

FB_EXPORT uint64_t fbfake_flush_count(int card) {
  FakeCard *c = card_at(card);
  return c != NULL ? c->flushes : 0;
}

FB_EXPORT uint64_t fbfake_queued(int card) {
  FakeCard *c = card_at(card);
  return c != NULL ? c->queued : 0;
}

FB_EXPORT void fbfake_fail(enum FbFakeFailure what, int value) {
  /* A value stays in force until it is set again or reset; the area failure is different in that
     it counts itself down. */
  if (what >= 0 && what < FBFAKE_FAILURES)
    failure[what] = value;
}

FB_EXPORT void fbfake_set_panic(int card, int value) {
  FakeCard *c = card_at(card);
  if (c != NULL)
    c->panic = value;
}

FB_EXPORT void fbfake_set_link_code(int card, uint32_t code) {
  FakeCard *c = card_at(card);
  if (c != NULL)
    c->link_code = code;
}

FB_EXPORT void fbfake_set_clock(int card, uint32_t sec, uint32_t nsec) {
  FakeCard *c = card_at(card);
  if (c != NULL) {
    c->clock_sec = sec;
    c->clock_nsec = nsec;
  }
}

FB_EXPORT int fbfake_raise(int severity, int code, const char *text) {
  return handler != NULL ? handler(severity, code, text) : -1;
}

static void deliver_to_ring(void *context, const uint8_t *frame, uint32_t len, uint32_t wire_len) {
  (void)wire_len;
  FakeRing *r = context;
  /* The record's length field has 16 bits, so a frame above 65535 bytes is skipped rather than
     cut. */
  if (len > UINT16_MAX)
    return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  /* Stamped with the host's clock, not with the values from fbfake_set_clock. */
  uint8_t *rec = packet_record(frame, (uint16_t)len, (uint32_t)now.tv_sec, (uint32_t)now.tv_nsec);
  if (rec != NULL)
    (void)push(r, rec);
}

FB_EXPORT int fbfake_wire_ring(int card, int ring, const char *ifname) {
  FakeRing *r = ring_at(card, ring);
  /* A second wire would be a second producer on a queue built for one. For the same reason, tests
     must not inject into a ring while its wire is delivering. */
  if (r == NULL || r->wire != NULL)
    return -1;
  r->wire = fake_wire_open(ifname, deliver_to_ring, r);
  return r->wire != NULL ? 0 : -1;
}

FB_EXPORT int fbfake_wire_port(int card, int port, const char *ifname) {
  FakeCard *c = card_at(card);
  if (c == NULL || port < 0 || port >= kPorts || c->port_wire[port] != NULL)
    return -1;
  /* No receive callback is given: the port's wire is used for sending, by FBTxChannelFlush. */
  c->port_wire[port] = fake_wire_open(ifname, NULL, NULL);
  return c->port_wire[port] != NULL ? 0 : -1;
}

/* ---- The library's calls ------------------------------------------------ */

FB_EXPORT FbCard FBOpenCard(const char *name) {
  for (int c = 0; c < kCards; c++) {
    if (cards[c].exists && strcmp(cards[c].name, name) == 0) {
      /* The forced failure applies to the card with this number, so other cards still open. The
         handler hears of it before NULL is returned, whereas an unknown name gives NULL without a
         call to the handler. */
      if (failure[FBFAKE_FAIL_OPEN] == c) {
        if (handler != NULL)
          handler(3, -19, "card cannot be opened");
        return NULL;
      }
      cards[c].open_count++;
      return &cards[c];
    }
  }
  return NULL;
}

FB_EXPORT int FBCloseCard(FbCard card) {
  ((FakeCard *)card)->open_count--;
  return 0;
}

FB_EXPORT FbRing FBAcquirePRBByName(FbCard card, const char *name, int a, int b) {
  (void)a;
  (void)b;
  FakeCard *c = card;
  if (failure[FBFAKE_FAIL_RING])
    return NULL;
  for (int r = 0; r < c->ring_count; r++) {
    if (strcmp(c->rings[r].name, name) == 0) {
      /* Nothing stops a second acquire of the same ring; it returns the same handle. */
      c->rings[r].state.acquired = 1;
      return &c->rings[r];
    }
  }
  return NULL;
}

FB_EXPORT int FBGetPRBInfoByHandle(FbRing ring, FbRingInfo *info) {
  FakeRing *r = ring;
  ring_calls++;
  memset(info, 0, sizeof(*info));
  info->id = r->id;
  snprintf(info->name, sizeof(info->name), "%s", r->name);
  return 0;
}

FB_EXPORT int FBSetPRBPacketFormat(FbRing ring, int format) {
  ring_calls++;
  ((FakeRing *)ring)->state.packet_format = format;
  return 0;
}

FB_EXPORT int FBSetPRBTimestampFormat(FbRing ring, int format) {
  ring_calls++;
  ((FakeRing *)ring)->state.timestamp_format = format;
  return 0;
}

FB_EXPORT int FBSetBulkPackingExt(FbRing ring, int a, int b, int c, int d, int e) {
  ring_calls++;
  int *bulk = ((FakeRing *)ring)->state.bulk;
  /* The arguments are recorded even if a failure result is set, so a test can check what was asked
     for in both cases. */
  bulk[0] = a;
  bulk[1] = b;
  bulk[2] = c;
  bulk[3] = d;
  bulk[4] = e;
  return failure[FBFAKE_FAIL_BULK];
}

FB_EXPORT int FBStartPRBCapture(FbRing ring) {
  ring_calls++;
  ((FakeRing *)ring)->state.started = 1;
  return 0;
}

FB_EXPORT int FBStopPRBCapture(FbRing ring) {
  /* started is left set, so records still on the ring can be read after the stop. */
  ring_calls++;
  ((FakeRing *)ring)->state.stopped = 1;
  return 0;
}

FB_EXPORT int FBReleasePRB(FbRing ring) {
  ring_calls++;
  FakeRing *r = ring;
  r->state.released = 1;
  r->state.acquired = 0;
  return 0;
}

FB_EXPORT const uint8_t *FBGetNextPacketFromPRB(FbRing ring, const uint8_t **record) {
  FakeRing *r = ring;
  ring_calls++;
  const uint8_t *rec = NULL;
  /* Records may be injected before the start; they wait on the ring, and reads give NULL until
     then. */
  if (r->state.started) {
    /* Pairs with the producer's release store of head. */
    uint64_t head = atomic_load_explicit(&r->head, memory_order_acquire);
    if (r->repeat) {
      if (head > 0) {
        rec = r->slots[r->repeat_pos];
        /* With three records the positions run 0, 1, 2, 0. head is loaded anew on each call, so
           records added later join the cycle. */
        r->repeat_pos = r->repeat_pos + 1 < head ? r->repeat_pos + 1 : 0;
      }
    } else {
      /* Relaxed is enough, since the consumer is the one thread that advances tail. */
      uint64_t tail = atomic_load_explicit(&r->tail, memory_order_relaxed);
      if (tail != head) {
        /* The pointer is taken out before tail is stored, because the producer may overwrite the
           slot right after. The record itself now belongs to the caller until
           FBReleasePacketMemory. */
        rec = r->slots[tail & (kSlots - 1)];
        /* Pairs with the producer's acquire load of tail. */
        atomic_store_explicit(&r->tail, tail + 1, memory_order_release);
      }
    }
  }
  if (rec != NULL) {
    r->outstanding++;
    r->last = rec;
  }
  if (record != NULL)
    *record = rec;
  return rec;
}

FB_EXPORT const uint8_t *FBGetPacketFromPRB(FbRing ring, const uint8_t **record) {
  /* The call is counted once, inside FBGetNextPacketFromPRB. */
  return FBGetNextPacketFromPRB(ring, record);
}

FB_EXPORT int FBReleasePacketMemory(FbRing ring, const uint8_t *record) {
  FakeRing *r = ring;
  ring_calls++;
  r->outstanding--;
  /* In repeat mode the record is still in its slot and will be handed out again; free_ring frees
     it later. */
  if (!r->repeat)
    free((void *)record);
  return 0;
}

FB_EXPORT int FBGetPRBState(FbRing ring, FbRingState *state) {
  ring_calls++;
  memset(state, 0, sizeof(*state));
  /* The dropped count comes from fbfake_set_card_drops; records refused by a full ring are not
     added to it. */
  state->word[FB_RING_STATE_DROPPED] = ((FakeRing *)ring)->card_drops;
  return 0;
}

FB_EXPORT int FBSetPRBSlicing(FbRing ring, int length) {
  (void)length;
  ring_calls++;
  (void)ring;
  return 0;
}

FB_EXPORT FbFilter FBCreateFilter(const char *expression) {
  pthread_mutex_lock(&lock);
  /* Ends the life of any pointer fbfake_last_filter_text returned earlier. */
  free(last_filter_text);
  /* Kept before the failure check, so a test can see the text of a refused filter too. */
  last_filter_text = strdup(expression);
  FakeFilter *f = NULL;
  if (!failure[FBFAKE_FAIL_CREATE_FILTER]) {
    f = calloc(1, sizeof(*f));
    if (f != NULL) {
      f->text = strdup(expression);
      live_filters++;
    }
  }
  pthread_mutex_unlock(&lock);
  return f;
}

FB_EXPORT int FBConnectFilterPRB(FbFilter filter, FbRing ring) {
  FakeFilter *f = filter;
  FakeRing *r = ring;
  ring_calls++;
  /* A forced failure returns before any link changes, so the ring keeps the filter it had. */
  if (failure[FBFAKE_FAIL_CONNECT_FILTER])
    return -1;
  /* The replaced filter forgets the ring but stays alive; its owner still has to delete it. */
  if (r->filter != NULL)
    r->filter->ring = NULL;
  r->filter = f;
  f->ring = r;
  return 0;
}

FB_EXPORT int FBDeleteFilter(FbFilter filter) {
  FakeFilter *f = filter;
  pthread_mutex_lock(&lock);
  /* Without this the ring would keep a pointer to freed memory, which fbfake_ring_filter would
     read. */
  if (f->ring != NULL && f->ring->filter == f)
    f->ring->filter = NULL;
  free(f->text);
  free(f);
  live_filters--;
  pthread_mutex_unlock(&lock);
  return 0;
}

FB_EXPORT int FBGetCardList(const FbCardListEntry **list) {
  int n = 0;
  /* The one static list is rebuilt by each call, so an earlier result changes with it. */
  memset(card_list, 0, sizeof(card_list));
  for (int c = 0; c < kCards; c++) {
    if (!cards[c].exists)
      continue;
    /* Entries are packed without gaps: with cards 0 and 3 present they are entries 0 and 1. The
       texts point into the cards and are not copies. */
    card_list[n].text[FB_CARD_LIST_NAME] = cards[c].name;
    card_list[n].text[FB_CARD_LIST_PCI] = cards[c].pci;
    n++;
  }
  *list = card_list;
  return n;
}

FB_EXPORT int FBGetCardPRBList(FbCard card, uint8_t ids[FB_MAX_RINGS]) {
  FakeCard *c = card;
  for (int r = 0; r < c->ring_count; r++)
    ids[r] = c->rings[r].id;
  return c->ring_count;
}

FB_EXPORT int FBGetPRBInfoById(FbCard card, uint8_t id, FbRingInfo *info) {
  FakeCard *c = card;
  if (id >= c->ring_count)
    return -1;
  memset(info, 0, sizeof(*info));
  info->id = id;
  snprintf(info->name, sizeof(info->name), "%s", c->rings[id].name);
  return 0;
}

FB_EXPORT int FBConfigureCard(FbCard card, const char *configuration) {
  FakeCard *c = card;
  free(c->config);
  c->config = strdup(configuration);
  /* The handle points into cards, so the pointer difference is the card number that
     fbfake_add_ring expects. */
  int index = (int)(c - cards);
  /* A card that already has rings keeps them as they are, so configuring twice does not add a
     second ring. */
  if (c->ring_count == 0)
    (void)fbfake_add_ring(index, "a00");
  return 0;
}

FB_EXPORT int FBGetCardClockStatus(FbCard card, FbClockStatus *status) {
  FakeCard *c = card;
  if (failure[FBFAKE_FAIL_CLOCK])
    return -1;
  memset(status, 0, sizeof(*status));
  status->word[FB_CLOCK_SEC] = c->clock_sec;
  status->word[FB_CLOCK_NSEC] = c->clock_nsec;
  return 0;
}

FB_EXPORT int FBPushErrorHandler(FbErrorHandler fn, int flags) {
  (void)flags;
  handler = fn;
  return 0;
}

FB_EXPORT int FBCheckFPGAPanicRegister(FbCard card) { return ((FakeCard *)card)->panic; }

FB_EXPORT int FBGetCardLinkSpeed(FbCard card, FbLinkSpeed *record, uint32_t *out) {
  FakeCard *c = card;
  /* The first word is both request and answer: the caller sets the query value, and the link code
     overwrites it. It therefore has to be set again before each call. */
  if (record->word[0] != FB_LINK_SPEED_QUERY)
    return -1;
  record->word[0] = c->link_code;
  if (out != NULL)
    *out = c->link_code;
  return 0;
}

FB_EXPORT int FBGetCardInfo(FbCard card, void *info) {
  (void)card;
  (void)info;
  return 0;
}

#ifndef FBCARD_FAKE_WITHOUT_MACS
/* Defining FBCARD_FAKE_WITHOUT_MACS leaves the symbol out altogether, so a lookup of it in this
   library fails. */
FB_EXPORT int FBGetCardPortMacAddresses(FbCard card, uint8_t *macs, int count) {
  (void)card;
  /* Each address takes 6 bytes, so the caller's buffer must hold count * 6. */
  memset(macs, 0, (size_t)count * 6);
  return 0;
}
#endif

/* ---- Transmit ----------------------------------------------------------- */

/* Room for one more of count items in *items: 0, or -1 when out of memory. */
static int grow(void **items, size_t *capacity, size_t count, size_t size) {
  if (count < *capacity)
    return 0;
  /* Capacity goes 1024, 2048, 4096 and so on, which keeps the number of reallocations small. */
  size_t more = *capacity ? 2 * *capacity : 1024;
  void *grown = realloc(*items, more * size);
  /* The old block is still valid and owned by the caller, because *items is not changed until
     realloc has succeeded. */
  if (grown == NULL)
    return -1;
  *items = grown;
  *capacity = more;
  return 0;
}

/* A zeroed transmit object whose first member is its card, unless the
 * failure is forced. */
static void *tx_object(enum FbFakeFailure refused, size_t size, FbCard card) {
  if (failure[refused])
    return NULL;
  /* Writing the card through a FakeCard ** works because each type allocated here has its card as
     first member; moving that member would break it. */
  FakeCard **object = calloc(1, size);
  if (object != NULL) {
    *object = card;
    live_tx++;
  }
  return object;
}

FB_EXPORT FbTxContext FBTxContextAllocate(FbCard card) {
  return tx_object(FBFAKE_FAIL_CONTEXT, sizeof(FakeContext), card);
}

FB_EXPORT int FBTxContextReserveFifoEntries(FbTxContext context, int entries) {
  (void)context;
  return entries > 0 ? 0 : -1;
}

/* Gives back a transmit object and the memory it owns (or NULL). */
static int tx_free(void *object, void *owned) {
  /* The owned pointer is read from the object by the caller before this runs, so both can be freed
     here. */
  free(owned);
  free(object);
  live_tx--;
  return 0;
}

FB_EXPORT int FBTxContextDeallocate(FbTxContext context) {
  return tx_free(context, ((FakeContext *)context)->pending);
}

FB_EXPORT FbTxChannel FBTxChannelAllocate(FbCard card) {
  return tx_object(FBFAKE_FAIL_CHANNEL, sizeof(FakeChannel), card);
}

FB_EXPORT int FBTxChannelSetPhysicalPort(FbTxChannel channel, int port) {
  ((FakeChannel *)channel)->port = port;
  return 0;
}

FB_EXPORT int FBTxChannelDeallocate(FbTxChannel channel) { return tx_free(channel, NULL); }

FB_EXPORT FbTxArea FBTxAreaAllocate(FbCard card, uint32_t size, uint8_t **data) {
  /* Counts down to the failing call: with 2, the first allocation lowers it to 1 and succeeds, and
     the second reaches 0 and fails. At 0 the countdown is off, so later calls succeed. */
  if (failure[FBFAKE_FAIL_AREA] > 0 && --failure[FBFAKE_FAIL_AREA] == 0)
    return NULL;
  FakeArea *a = calloc(1, sizeof(*a));
  if (a == NULL)
    return NULL;
  a->data = malloc(size);
  if (a->data == NULL) {
    free(a);
    return NULL;
  }
  a->card = card;
  *data = a->data;
  live_tx++;
  return a;
}

FB_EXPORT int FBTxAreaDeallocate(FbTxArea area) { return tx_free(area, ((FakeArea *)area)->data); }

FB_EXPORT int FBTxChannelSendFromTxArea(FbTxContext context, FbTxChannel channel, FbTxArea area, uint32_t offset,
                                        uint16_t length, uint64_t *sequence) {
  FakeContext *x = context;
  FakeArea *a = area;
  /* Widened to 64 bits before adding: offset 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits
     and pass. */
  if ((uint64_t)offset + length > FB_TX_AREA_SIZE)
    return -1;
  if (grow((void **)&x->pending, &x->pending_capacity, x->pending_count, sizeof(*x->pending)) != 0)
    return -1;
  /* The port is copied now, so changing the channel's port later does not move frames already
     queued. The bytes are not copied and may still change until the flush. */
  x->pending[x->pending_count++] = (Pending){((FakeChannel *)channel)->port, a->data + offset, length};
  x->card->queued++;
  *sequence = ++x->sequence;
  return 0;
}

static void log_frame(FakeCard *c, int port, const uint8_t *data, uint16_t len) {
  if (grow((void **)&c->sent, &c->sent_capacity, c->sent_count, sizeof(*c->sent)) != 0)
    return;
  SentFrame *f = &c->sent[c->sent_count];
  /* malloc(0) may return NULL, which would look like a failed allocation for an empty frame. */
  f->bytes = malloc(len ? len : 1);
  if (f->bytes == NULL)
    return;
  memcpy(f->bytes, data, len);
  f->port = port;
  f->flush = c->flushes;
  f->len = len;
  /* Counted last, so a frame that could not be stored leaves no half-filled entry in the log. */
  c->sent_count++;
}

/* The queued frames leave now, read from their areas as they are now. */
FB_EXPORT int FBTxChannelFlush(FbTxContext context) {
  FakeContext *x = context;
  FakeCard *c = x->card;
  pthread_mutex_lock(&lock);
  /* Raised before the frames are logged, so those of the first flush carry 1. A flush with nothing
     pending counts as well. */
  c->flushes++;
  for (size_t i = 0; i < x->pending_count; i++) {
    const Pending *p = &x->pending[i];
    log_frame(c, p->port, p->data, p->len);
    /* A frame for an unwired or out-of-range port is still logged; it just goes out on no
       interface. */
    if (p->port >= 0 && p->port < kPorts && c->port_wire[p->port] != NULL)
      (void)fake_wire_send(c->port_wire[p->port], p->data, p->len);
  }
  c->queued -= x->pending_count;
  /* The array and its capacity are kept for the next batch; FBTxContextDeallocate frees it. */
  x->pending_count = 0;
  /* When the failure is forced the frames still leave, but reached stays behind. After the failure
     is cleared, the next flush brings it up to the newest number, covering the earlier frames too. */
  if (!failure[FBFAKE_FAIL_SEQUENCE])
    x->reached = x->sequence;
  pthread_mutex_unlock(&lock);
  return 0;
}

FB_EXPORT int FBTxHasReachedSeqNum(FbTxContext context, uint64_t sequence) {
  /* A number counts as reached once it is at or below the last reported one: after a flush of
     frames 1 to 3, asking for 2 gives 1 and asking for 4 gives 0. */
  return sequence <= ((FakeContext *)context)->reached;
}
