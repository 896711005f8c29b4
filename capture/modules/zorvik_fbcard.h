/* The "fbcard" module: Fiberblaze capture cards through the vendor's
 * capture library, loaded at run time. */
#ifndef ZORVIK_FBCARD_H
#define ZORVIK_FBCARD_H

#include "core/zorvik_handle.h"
#include "modules/fbcard_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZORVIK_FBCARD_LIBRARY "/opt/fiberblaze/lib/libfbcapture_lib.so"

enum {
  ZORVIK_FBCARD_TX_AREAS = 4,
  ZORVIK_FBCARD_FLUSH_EVERY = 8192, /* sends between flushes the module makes itself */
};

typedef struct ZorvikFbcardTxArea {
  FbTxArea area;
  uint8_t *data; /* FB_TX_AREA_SIZE bytes, written by the card library */
  uint32_t used;
  uint64_t sequence; /* of the last packet sent from this area */
} ZorvikFbcardTxArea;

/* The handle's module_private. */
typedef struct ZorvikFbcardPrivate {
  int32_t card_number;
  FbCard card;
  FbRing ring; /* NULL until enabled, and on send-only handles */
  char ring_name[FB_RING_NAME_MAX + 1];
  FbRingInfo ring_info;
  int32_t ring_index; /* trailing digits of the ring name */
  uint64_t packets;   /* handed out (chunk mode: counted by the chunks) */
  uint64_t drops;     /* from drop records, ring index 0 only */
  const uint8_t *held; /* last record taken, released on the next receive */
  FbFilter filter;
  int32_t chunk_active;
  const uint8_t *chunk;
  uint32_t chunk_len;
  uint32_t chunk_pos;
  int32_t port; /* the whole ring name as a decimal number */
  uint64_t sent_since_flush;
  uint64_t last_sequence;
  uint64_t ever_sent;
  FbTxContext tx_context;
  FbTxChannel tx_channel;
  uint64_t fill_index;
  uint64_t completion_index;
  ZorvikFbcardTxArea areas[ZORVIK_FBCARD_TX_AREAS];
  ZorvikFbcardTxArea *current;
} ZorvikFbcardPrivate;

/* What the chunk receive writes beside the chunk pointer. */
typedef struct ZorvikFbcardChunkInfo {
  uint32_t length;
  uint32_t kind; /* 1: packed packets */
} ZorvikFbcardChunkInfo;

int zorvik_fbcard_open(ZorvikHandle *h);
ZorvikDevice *zorvik_fbcard_list_devices(void);

/* Offset of the packed data in a chunk record, from its flags and byte 1. */
uint32_t zorvik_fbcard_chunk_data_offset(uint16_t flags, uint8_t variant_byte);

/* Tests only: load the library from path from now on, as if nothing had
 * been loaded yet (the load state goes back to "not tried"). */
void zorvik_fbcard_use_library(const char *path);
/* Tests only: how many times the library was looked up in this process. */
int zorvik_fbcard_load_count(void);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_FBCARD_H */
