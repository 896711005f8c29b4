/* Control side of the stand-in Fiberblaze library: tests make cards and
 * rings, put records on rings, read what left each port, and make calls
 * fail. Cards are numbered as in their names ("fbcard<n>"); rings by the
 * index add_ring returned. */
#ifndef FBCARD_FAKE_H
#define FBCARD_FAKE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every card, record, filter, transmit object and failure. */
void fbfake_reset(void);

/* A card without rings (unconfigured until a ring is added or the card is
 * configured, which adds the ring "a00"). pci: the listing's PCI text. */
int fbfake_add_card(int card, const char *pci);
/* A ring of the card: its index, or -1. */
int fbfake_add_ring(int card, const char *name);
/* The configuration text the card last got, or NULL. */
const char *fbfake_config_text(int card);

/* Records, in the card's format. */
int fbfake_inject_packet(int card, int ring, const uint8_t *data, uint16_t len, uint32_t sec, uint32_t nsec);
int fbfake_inject_meta(int card, int ring, uint16_t flags, uint32_t drops);
/* A chunk record: packed data placed at data_offset, the chunk length and
 * packet count as given. */
int fbfake_inject_chunk(int card, int ring, uint16_t flags, uint8_t variant_byte, uint32_t data_offset,
                        const uint8_t *data, uint32_t len, uint32_t packets);
/* Reading past the last record starts again at the first; records stay. */
void fbfake_set_repeat(int card, int ring, int on);
/* Packets the card says it dropped on the ring. */
void fbfake_set_card_drops(int card, int ring, uint64_t drops);
/* Records handed out and not yet released. */
int64_t fbfake_outstanding(int card, int ring);
/* The record the ring handed out last, or NULL. */
const uint8_t *fbfake_last_record(int card, int ring);

typedef struct FbFakeRingState {
  int acquired, started, stopped, released;
  int packet_format, timestamp_format;
  int bulk[5]; /* arguments of the last bulk-packing call */
} FbFakeRingState;
FbFakeRingState fbfake_ring_state(int card, int ring);

/* Calls that took a ring handle, since the reset. */
uint64_t fbfake_ring_calls(void);
/* The text of the filter connected to the ring, or NULL. */
const char *fbfake_ring_filter(int card, int ring);
/* The text FBCreateFilter last got, or NULL; filters not deleted. */
const char *fbfake_last_filter_text(void);
int fbfake_live_filters(void);
/* Cards open, and transmit contexts, channels and areas not given back. */
int fbfake_open_cards(void);
int fbfake_live_tx_objects(void);

/* Frames that left the card's ports, in order: the port, the flush that
 * sent it (1 for the first) and the bytes. */
uint64_t fbfake_sent_count(int card);
const uint8_t *fbfake_sent_frame(int card, uint64_t index, int *port, uint64_t *flush, uint32_t *len);
uint64_t fbfake_flush_count(int card);
/* Frames handed to the card and waiting for a flush. */
uint64_t fbfake_queued(int card);

enum FbFakeFailure {
  FBFAKE_FAIL_OPEN,           /* value: card number that cannot be opened */
  FBFAKE_FAIL_RING,           /* value 1: acquiring a ring fails */
  FBFAKE_FAIL_BULK,           /* value: result of the bulk-packing call */
  FBFAKE_FAIL_CREATE_FILTER,  /* value 1: every filter text is refused */
  FBFAKE_FAIL_CONNECT_FILTER, /* value 1: connecting a filter fails */
  FBFAKE_FAIL_AREA,           /* value n: the n-th area allocation from now fails */
  FBFAKE_FAIL_SEQUENCE,       /* value 1: sent sequences are never reported */
  FBFAKE_FAIL_CLOCK,          /* value 1: the clock status fails */
  FBFAKE_FAIL_CONTEXT,        /* value 1: transmit contexts cannot be had */
  FBFAKE_FAIL_CHANNEL,        /* value 1: transmit channels cannot be had */
  FBFAKE_FAILURES
};
void fbfake_fail(enum FbFakeFailure what, int value);

void fbfake_set_panic(int card, int value);
void fbfake_set_link_code(int card, uint32_t code);
void fbfake_set_clock(int card, uint32_t sec, uint32_t nsec);
/* Calls the error handler the module pushed, if any: its result, or -1. */
int fbfake_raise(int severity, int code, const char *text);

/* Ties a ring (frames received become packet records) or a port (frames
 * flushed out of it are sent) to an interface of the calling thread's
 * namespace. 0, or -1 when the interface cannot be opened. */
int fbfake_wire_ring(int card, int ring, const char *ifname);
int fbfake_wire_port(int card, int port, const char *ifname);

#ifdef __cplusplus
}
#endif

#endif /* FBCARD_FAKE_H */
