/* The "fbcard" module: receive from a card's packet ring buffer, one packet
 * per record or in chunks of packed packets; send through four transmit
 * areas of the card; filters on the card; statistics, link speed, card
 * clock and the listing of the cards' rings. The vendor library is loaded
 * once per process, on the first open or listing. */
#include <errno.h>
#include <linux/if_ether.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
#include "core/zorvik_module.h"
#include "filter/teskar.h"
#include "filter/teskar_rules.h"
#include "modules/zorvik_fbcard.h"
#include "modules/zorvik_vendor_lib.h"

/* Receives, sends and filters packets through one card handle per open ZorvikHandle, reaching the
   vendor library through the function table fb. Open fills the handle's operations, parses the
   device name and opens the card; enable then takes the ring, the transmit objects or both, as the
   socket mode asks. A received record stays in p->held and goes back to the ring at the next look
   or at close, so at most one is out at a time. Sending copies frames into a circle of areas that
   are used again once the card has reached their last sequence number. Close gives back what
   exists, also after an enable that stopped halfway. */
enum {
  kPollDurationMs = 500,
  kRecvWaitUs = 1000,
  kChunkWaitUs = 100,
  kCloseWaitUs = 1000,
  kCloseWaitRounds = 1000, /* about a second for the last sequence at close */
  kFilterTextMax = 1024,
  kFifoEntries = 8,
  kCardNameMax = 32,
};

/* ---- Library loading ---------------------------------------------- */

static ZorvikSymbol zorvik_fbcard_symbols[] = {
    {"FBOpenCard", NULL},
    {"FBAcquirePRBByName", NULL},
    {"FBCloseCard", NULL},
    {"FBGetPRBInfoByHandle", NULL},
    {"FBSetPRBPacketFormat", NULL},
    {"FBSetPRBTimestampFormat", NULL},
    {"FBStartPRBCapture", NULL},
    {"FBGetPacketFromPRB", NULL},
    {"FBReleasePacketMemory", NULL},
    {"FBStopPRBCapture", NULL},
    {"FBReleasePRB", NULL},
    {"FBConfigureCard", NULL},
    {"FBSetPRBSlicing", NULL},
    {"FBTxAreaAllocate", NULL},
    {"FBTxChannelSendFromTxArea", NULL},
    {"FBTxChannelFlush", NULL},
    {"FBTxAreaDeallocate", NULL},
    {"FBTxChannelDeallocate", NULL},
    {"FBTxContextDeallocate", NULL},
    {"FBTxContextAllocate", NULL},
    {"FBTxContextReserveFifoEntries", NULL},
    {"FBTxChannelAllocate", NULL},
    {"FBTxChannelSetPhysicalPort", NULL},
    {"FBGetCardInfo", NULL},
    {"FBTxHasReachedSeqNum", NULL},
    {"FBSetBulkPackingExt", NULL},
    {"FBCreateFilter", NULL},
    {"FBConnectFilterPRB", NULL},
    {"FBDeleteFilter", NULL},
    {"FBGetCardList", NULL},
    {"FBGetCardPRBList", NULL},
    {"FBGetPRBInfoById", NULL},
    {"FBGetCardClockStatus", NULL},
    {"FBGetPRBState", NULL},
    {"FBPushErrorHandler", NULL},
    {"FBCheckFPGAPanicRegister", NULL},
    {"FBGetNextPacketFromPRB", NULL},
    {"FBGetCardLinkSpeed", NULL},
    {"FBGetCardPortMacAddresses", NULL},
    {NULL, NULL},
};

/* Typed view of the table above, same order. */
static struct {
  FBOpenCard_fn OpenCard;
  FBAcquirePRBByName_fn AcquirePRBByName;
  FBCloseCard_fn CloseCard;
  FBGetPRBInfoByHandle_fn GetPRBInfoByHandle;
  FBSetPRBPacketFormat_fn SetPRBPacketFormat;
  FBSetPRBTimestampFormat_fn SetPRBTimestampFormat;
  FBStartPRBCapture_fn StartPRBCapture;
  FBGetPacketFromPRB_fn GetPacketFromPRB;
  FBReleasePacketMemory_fn ReleasePacketMemory;
  FBStopPRBCapture_fn StopPRBCapture;
  FBReleasePRB_fn ReleasePRB;
  FBConfigureCard_fn ConfigureCard;
  FBSetPRBSlicing_fn SetPRBSlicing;
  FBTxAreaAllocate_fn TxAreaAllocate;
  FBTxChannelSendFromTxArea_fn TxChannelSendFromTxArea;
  FBTxChannelFlush_fn TxChannelFlush;
  FBTxAreaDeallocate_fn TxAreaDeallocate;
  FBTxChannelDeallocate_fn TxChannelDeallocate;
  FBTxContextDeallocate_fn TxContextDeallocate;
  FBTxContextAllocate_fn TxContextAllocate;
  FBTxContextReserveFifoEntries_fn TxContextReserveFifoEntries;
  FBTxChannelAllocate_fn TxChannelAllocate;
  FBTxChannelSetPhysicalPort_fn TxChannelSetPhysicalPort;
  FBGetCardInfo_fn GetCardInfo;
  FBTxHasReachedSeqNum_fn TxHasReachedSeqNum;
  FBSetBulkPackingExt_fn SetBulkPackingExt;
  FBCreateFilter_fn CreateFilter;
  FBConnectFilterPRB_fn ConnectFilterPRB;
  FBDeleteFilter_fn DeleteFilter;
  FBGetCardList_fn GetCardList;
  FBGetCardPRBList_fn GetCardPRBList;
  FBGetPRBInfoById_fn GetPRBInfoById;
  FBGetCardClockStatus_fn GetCardClockStatus;
  FBGetPRBState_fn GetPRBState;
  FBPushErrorHandler_fn PushErrorHandler;
  FBCheckFPGAPanicRegister_fn CheckFPGAPanicRegister;
  FBGetNextPacketFromPRB_fn GetNextPacketFromPRB;
  FBGetCardLinkSpeed_fn GetCardLinkSpeed;
  FBGetCardPortMacAddresses_fn GetCardPortMacAddresses;
} fb;

/* The symbol table ends with a NULL entry, hence the minus one: 39 names need 39 pointers, 312
   bytes where a pointer has 8. This catches an entry added on one side alone, but not two entries
   in a different order, so the struct and the table must be changed together. */
_Static_assert(sizeof(fb) == (sizeof(zorvik_fbcard_symbols) / sizeof(zorvik_fbcard_symbols[0]) - 1) * sizeof(void *),
               "one typed entry per symbol");

static ZorvikVendorLibrary library = ZORVIK_VENDOR_LIBRARY(ZORVIK_FBCARD_LIBRARY, zorvik_fbcard_symbols, fb);

static int load_library(void) { return zorvik_vendor_library_load(&library); }

void zorvik_fbcard_use_library(const char *path) {
  /* A NULL path selects the default library name again. */
  zorvik_vendor_library_reset(&library, path != NULL ? path : ZORVIK_FBCARD_LIBRARY);
}

int zorvik_fbcard_load_count(void) { return atomic_load_explicit(&library.loads, memory_order_relaxed); }

/* ---- Little-endian reads of ring records ---------------------------- */

static uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
/* Each byte is widened to uint32_t before the shift, because a byte of 0x80 or more shifted by 24
   as an int would overflow. Reading byte by byte also works at addresses that are not aligned. */
static uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

/* Gives the distance from the start of a chunk record to its first packet entry. The variant flag
   is tested first and wins over bits 4 to 6 of the flags. Flags 0x0020 give index 2 and so 18
   bytes; flags 0x0004 with a variant byte of 0x20 give 24, and with any other value in its top
   three bits 12. */
uint32_t zorvik_fbcard_chunk_data_offset(uint16_t flags, uint8_t variant_byte) {
  static const uint8_t by_flags[8] = {14, 6, 18, 18, 22, 26, 30, 0};
  if (flags & FB_FLAG_VARIANT_HEADER)
    return (variant_byte >> 5) == 1 ? 24 : 12;
  return by_flags[(flags >> FB_FLAG_OFFSET_SHIFT) & FB_FLAG_OFFSET_MASK];
}

/* ---- Open ------------------------------------------------------------ */

static const char *severity_name(int severity) {
  static const char *const names[] = {"No error", "Informational", "Warning", "Error", "Fatal error"};
  /* The range check keeps the index inside the five names. */
  if (severity < 0 || severity > 4)
    return "Unknown";
  return names[severity];
}

static int error_handler(int severity, int code, const char *text) {
  /* Passing NULL to %s is undefined, so a missing text is printed as an empty one. */
  fprintf(stderr, "[FB] %s %d: %s\n", severity_name(severity), code, text != NULL ? text : "");
  return 0;
}

static void print_usage(void) {
  /* The error text is fetched before the first fprintf, which may itself change errno. */
  const char *err = strerror(errno);
  fprintf(stderr, "[FB] Invalid card name format.: %s\n", err);
  fprintf(stderr, "[FB] RX Use fbcard:<card_id>:<group name and prb/ring id>. Example: fbcard:0:a00: %s\n", err);
  fprintf(stderr, "[FB] TX Use fbcard:<card_id>:<port id>. Example:  fbcard:0:0: %s\n", err);
}

/* "card:ring": a decimal card number and one word of 1 to 95 characters. */
static int parse_device(const char *text, ZorvikFbcardPrivate *p) {
  char *end;
  /* strtol reports overflow through errno alone, so it is cleared first. A plain format error
     leaves it at 0, which the open function then turns into EINVAL. */
  errno = 0;
  long card = strtol(text, &end, 10);
  if (end == text || *end != ':' || errno != 0 || card < 0 || card > INT32_MAX)
    return -1;
  const char *word = end + 1;
  size_t n = strlen(word);
  /* The length limit leaves room for the terminator that is copied along with the word. A further
     colon or white space would make the ring name ambiguous and is refused. */
  if (n == 0 || n > FB_RING_NAME_MAX || strpbrk(word, " \t\n:") != NULL)
    return -1;
  p->card_number = (int32_t)card;
  memcpy(p->ring_name, word, n + 1);
  size_t digits = n;
  /* Walks back over the trailing digits to find the ring index, while the port is read from the
     front of the word. For "0:a00" the card is 0, the ring index 0 and the port 0; "0:b12" gives
     ring index 12 and port 0; "0:3" gives 3 for both. */
  while (digits > 0 && word[digits - 1] >= '0' && word[digits - 1] <= '9')
    digits--;
  p->ring_index = digits < n ? atoi(word + digits) : 0;
  p->port = atoi(word);
  return 0;
}

/* The longest name, "fbcard2147483647", takes 17 bytes with its terminator and fits kCardNameMax,
   as parse_device lets no negative number through. */
static void card_name(char *out, size_t size, int32_t number) { snprintf(out, size, "fbcard%d", number); }

static void fbcard_close(ZorvikHandle *h);
static int fbcard_stats(ZorvikHandle *h, ZorvikStats *stats);
static int fbcard_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr, uint8_t wait);
static int fbcard_recv_bulk(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr,
                            uint8_t wait);
static int fbcard_recv_chunk(ZorvikHandle *h, void **chunk, void *chunk_info, uint8_t wait);
static int fbcard_send(ZorvikHandle *h, const uint8_t *frame, uint32_t len, uint8_t flush);
static int fbcard_flush_tx(ZorvikHandle *h);
static int fbcard_enable_ring(ZorvikHandle *h);
static uint32_t fbcard_get_link_speed(ZorvikHandle *h);
static int fbcard_get_device_clock(ZorvikHandle *h, struct timespec *ts);
static int fbcard_set_filter(ZorvikHandle *h, const char *expression);

static int fbcard_get_device_mac(ZorvikHandle *h, uint8_t mac[6]) {
  (void)h;
  (void)mac;
  return 0;
}

int zorvik_fbcard_open(ZorvikHandle *h) {
  if (load_library() != 1)
    return ZORVIK_ERR_MISSING_LIBRARY;
  ZorvikOps *o = &h->ops;
  o->close = fbcard_close;
  o->stats = fbcard_stats;
  /* In vendor mode the ring is set to chunks when it is enabled, so the receive call has to be the
     one that unpacks them. The whole-chunk call is offered in that mode alone. */
  o->recv = h->vendor_mode ? fbcard_recv_bulk : fbcard_recv;
  o->recv_chunk = h->vendor_mode ? fbcard_recv_chunk : NULL;
  o->send = fbcard_send;
  o->flush_tx = fbcard_flush_tx;
  o->enable_ring = fbcard_enable_ring;
  o->get_device_mac = fbcard_get_device_mac;
  o->get_link_speed = fbcard_get_link_speed;
  o->get_device_clock = fbcard_get_device_clock;
  o->set_bpf_filter = fbcard_set_filter;
  h->poll_duration_ms = kPollDurationMs;
  if (zorvik_vendor_open_common(h, sizeof(ZorvikFbcardPrivate)) != 0)
    return -1;
  ZorvikFbcardPrivate *p = h->module_private;
  if (parse_device(h->device_name, p) != 0) {
    if (errno == 0)
      errno = EINVAL;
    print_usage();
    return zorvik_vendor_open_failed(h);
  }
  /* The handler is installed before the card is opened, so that messages raised by opening it are
     already printed. */
  fb.PushErrorHandler(error_handler, 0);
  char name[kCardNameMax];
  card_name(name, sizeof(name), p->card_number);
  p->card = fb.OpenCard(name);
  if (p->card == NULL) {
    fprintf(stderr, "[FB] Unable to open card %s\n", name);
    errno = ENODEV;
    return zorvik_vendor_open_failed(h);
  }
  return 0;
}

/* ---- Enable ------------------------------------------------------------ */

/* Enable may be called again after a failure: what an earlier call got is
 * kept, not taken a second time. */
static int enable_receive(ZorvikHandle *h, ZorvikFbcardPrivate *p) {
  /* Gets the ring and prepares it in a fixed order: record format, timestamp format, filter, and
     capture last, so that no packet arrives in another format or unfiltered. A failure returns a
     negative code and leaves the ring in p->ring, where the next enable or close finds it. */
  if (p->ring == NULL)
    p->ring = fb.AcquirePRBByName(p->card, p->ring_name, 0, 0);
  if (p->ring == NULL) {
    fprintf(stderr, "[FB] Unable to open packet ring buffer %s [%s]\n", p->ring_name, h->device_name);
    return -1;
  }
  fb.GetPRBInfoByHandle(p->ring, &p->ring_info);
  if (h->vendor_mode) {
    fb.SetPRBPacketFormat(p->ring, FB_PACKET_FORMAT_CHUNK);
    fb.SetPRBTimestampFormat(p->ring, FB_TIMESTAMP_SEC_NSEC);
    if (fb.SetBulkPackingExt(p->ring, 1, 6, 0, 0, 3) != 0)
      return -3;
  } else {
    fb.SetPRBPacketFormat(p->ring, FB_PACKET_FORMAT_SINGLE);
    fb.SetPRBTimestampFormat(p->ring, FB_TIMESTAMP_SEC_NSEC);
  }
  /* A filter set before the ring existed could not be connected by fbcard_set_filter and was only
     kept; it is connected here. */
  if (p->filter != NULL && fb.ConnectFilterPRB(p->filter, p->ring) != 0)
    return -4;
  fb.StartPRBCapture(p->ring);
  return 0;
}

static int enable_transmit(ZorvikFbcardPrivate *p) {
  /* The context and the channel are set up only when they are new, so a repeated enable neither
     reserves the FIFO entries nor sets the port twice. The result is -2 when the context or an
     area is missing and -3 when the channel is. */
  if (p->tx_context == NULL) {
    p->tx_context = fb.TxContextAllocate(p->card);
    if (p->tx_context == NULL)
      return -2;
    fb.TxContextReserveFifoEntries(p->tx_context, kFifoEntries);
  }
  if (p->tx_channel == NULL) {
    p->tx_channel = fb.TxChannelAllocate(p->card);
    if (p->tx_channel == NULL)
      return -3;
    fb.TxChannelSetPhysicalPort(p->tx_channel, p->port);
  }
  p->fill_index = 0;
  /* The completion index names the area before the oldest one not yet known to be sent. Starting
     it at 3 with the fill index at 0 means that nothing is outstanding, since the area after 3 is
     0 again. */
  p->completion_index = ZORVIK_FBCARD_TX_AREAS - 1;
  p->current = NULL;
  for (int i = 0; i < ZORVIK_FBCARD_TX_AREAS; i++) {
    ZorvikFbcardTxArea *a = &p->areas[i];
    a->used = 0;
    a->sequence = 0;
    /* Areas obtained before a failure stay in the table; a retry asks for the missing ones only,
       and close frees those that exist. */
    if (a->area == NULL)
      a->area = fb.TxAreaAllocate(p->card, FB_TX_AREA_SIZE, &a->data);
    if (a->area == NULL) {
      fprintf(stderr, "TX buffers allocation failure (%d allocated successfully)\n", i);
      return -2;
    }
  }
  return 0;
}

static int fbcard_enable_ring(ZorvikHandle *h) {
  ZorvikFbcardPrivate *p = h->module_private;
  /* A handle that does both enables receiving first, and a failure there is returned without
     touching the transmit side. */
  if (h->socket_mode != ZORVIK_SOCKET_SEND_ONLY) {
    int rc = enable_receive(h, p);
    if (rc != 0 || h->socket_mode == ZORVIK_SOCKET_RECV_ONLY)
      return rc;
  }
  return enable_transmit(p);
}

/* ---- Receive ----------------------------------------------------------- */

static void release_held(ZorvikFbcardPrivate *p) {
  /* Clearing the pointer after the release keeps the same record from being given back twice. */
  if (p->held != NULL) {
    fb.ReleasePacketMemory(p->ring, p->held);
    p->held = NULL;
  }
}

/* The mask covers the drop flag and one further bit, so a meta record need not be a drop record. */
static int is_meta(const uint8_t *record) { return (rd16(record + FB_REC_FLAGS) & FB_FLAG_META_MASK) != 0; }

/* A meta record: a drop record's count joins the drops on ring 0. */
static void take_meta(ZorvikFbcardPrivate *p, const uint8_t *record) {
  /* The count is added only for a ring whose name ends in index 0, such as "a00"; other rings pass
     over it. The record is held like a packet record, so the next look gives it back to the ring. */
  if ((rd16(record + FB_REC_FLAGS) & FB_FLAG_DROP) && p->ring_index == 0)
    p->drops += rd32(record + FB_REC_DROPS);
  p->held = record;
}

/* 0 to return 0 now (errno EINTR when the break flag ended the wait), 1 to
 * look again after the pause. */
static int keep_waiting(ZorvikHandle *h, uint8_t wait, useconds_t pause_us) {
  /* Without the wait flag the break flag is not looked at and stays set for a later call that does
     wait. A wait that it ends clears it, so one break ends one wait, and EINTR lets the caller
     tell this from an empty ring. */
  if (!wait)
    return 0;
  if (zorvik_flag_get(&h->break_recv)) {
    zorvik_flag_set(&h->break_recv, 0);
    errno = EINTR;
    return 0;
  }
  if (pause_us)
    usleep(pause_us);
  return 1;
}

/* The next record carrying data; meta records are taken on the way. record
 * is the first look's result, the record held before it already released
 * (NULL: the ring was empty). NULL when there is none: at once without the
 * wait flag, else when the break flag ends the wait. With the wait flag the
 * ring is looked at again after the pause that follows a meta record or an
 * empty look, releasing the record held first. */
static const uint8_t *next_data_record_from(ZorvikHandle *h, ZorvikFbcardPrivate *p, const uint8_t *record,
                                            uint8_t wait, useconds_t after_meta, useconds_t after_empty) {
  for (;;) {
    if (record != NULL && !is_meta(record))
      return record;
    if (record != NULL)
      take_meta(p, record);
    /* The pause depends on what was just seen. The chunk path passes 0 after a meta record and
       looks again at once, but sleeps 100 microseconds after an empty look; the packet path sleeps
       1000 in both cases. */
    if (!keep_waiting(h, wait, record != NULL ? after_meta : after_empty))
      return NULL;
    release_held(p);
    const uint8_t *out = NULL;
    record = fb.GetNextPacketFromPRB(p->ring, &out);
  }
}

/* As above, from releasing the held record and the first look. */
static const uint8_t *next_data_record(ZorvikHandle *h, ZorvikFbcardPrivate *p, uint8_t wait, useconds_t after_meta,
                                       useconds_t after_empty) {
  release_held(p);
  const uint8_t *out = NULL;
  return next_data_record_from(h, p, fb.GetNextPacketFromPRB(p->ring, &out), wait, after_meta, after_empty);
}

static int fbcard_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr, uint8_t wait) {
  ZorvikFbcardPrivate *p = h->module_private;
  /* The common case in line: release, one look, a packet record. The held
   * word is written once, below. */
  if (p->held != NULL)
    fb.ReleasePacketMemory(p->ring, p->held);
  const uint8_t *out = NULL;
  const uint8_t *record = fb.GetNextPacketFromPRB(p->ring, &out);
  if (__builtin_expect(record == NULL || is_meta(record), 0)) {
    /* The old record was already released above. Were the pointer left in place, the waiting loop
       would release it a second time. */
    p->held = NULL;
    record = next_data_record_from(h, p, record, wait, kRecvWaitUs, kRecvWaitUs);
    if (record == NULL)
      return 0;
  }
  p->packets++;
  uint32_t wire = rd16(record + FB_REC_WIRE_LEN);
  hdr->len = wire;
  /* The wire length is kept in full and only the captured length is cut: a 1514-byte packet on a
     handle with caplen 128 gives len 1514 and caplen 128. */
  hdr->caplen = wire < h->caplen ? wire : h->caplen;
  const uint8_t *data = record + FB_REC_DATA;
  zorvik_vendor_hand_out(buffer, buffer_len, data, hdr->caplen, hdr);
  /* The parsed block is cleared before parsing so that nothing from an earlier packet remains in
     it. With a buffer length of 0 neither step runs. */
  if (buffer_len != 0) {
    memset((uint8_t *)hdr + ZORVIK_PARSED_BLOCK_OFFSET, 0, sizeof(*hdr) - ZORVIK_PARSED_BLOCK_OFFSET);
    zorvik_parse_packet(*buffer, hdr, 4, 0, 1);
  }
  uint32_t sec = rd32(record + FB_REC_SECONDS), nsec = rd32(record + FB_REC_NANOS);
  hdr->ts_sec = sec;
  hdr->ts_usec = nsec / 1000;
  /* The seconds are widened to 64 bits before the multiplication, which would overflow 32 bits
     from 5 seconds on. For 10 s and 123456789 ns the fields become 10, 123456 and 10123456789. */
  hdr->timestamp_ns = (uint64_t)sec * 1000000000ull + nsec;
  hdr->rx_direction = 1;
  hdr->if_index = p->card_number;
  hdr->hash = 0;
  /* The data lies inside the ring record, so its release is put off until the next receive or
     close. */
  p->held = record;
  return 1;
}

static int fbcard_recv_chunk(ZorvikHandle *h, void **chunk, void *chunk_info, uint8_t wait) {
  ZorvikFbcardPrivate *p = h->module_private;
  const uint8_t *record = next_data_record(h, p, wait, 0, kChunkWaitUs);
  if (record == NULL)
    return 0;
  uint16_t flags = rd16(record + FB_REC_FLAGS);
  ZorvikFbcardChunkInfo *info = chunk_info;
  /* The whole chunk is counted when it is taken. When fbcard_recv_bulk reads it entry by entry,
     the received count therefore runs ahead of the packets handed out. */
  p->packets += rd32(record + FB_REC_CHUNK_COUNT);
  info->length = rd32(record + FB_REC_CHUNK_LEN);
  info->kind = 1;
  *chunk = (void *)(record + zorvik_fbcard_chunk_data_offset(flags, record[FB_REC_VARIANT]));
  p->held = record;
  return 1;
}

/* One packet entry of the current chunk. A chunk ends at the first entry
 * whose header or data would pass its end; an empty chunk hands out
 * nothing. */
static int fbcard_recv_bulk(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr,
                            uint8_t wait) {
  ZorvikFbcardPrivate *p = h->module_private;
  for (;;) {
    /* A new chunk is asked for only when the current one is done, because fbcard_recv_chunk
       releases the record that p->chunk points into. */
    if (!p->chunk_active) {
      void *chunk;
      ZorvikFbcardChunkInfo info;
      int rc = fbcard_recv_chunk(h, &chunk, &info, wait);
      if (rc <= 0)
        return rc;
      p->chunk = chunk;
      p->chunk_len = info.length;
      p->chunk_pos = 0;
      p->chunk_active = 1;
    }
    /* The position never passes the chunk length, so this cannot wrap. With a length of 100, a
       first entry of 60 bytes moves the position to 76; the 24 bytes left hold one more header and
       at most 8 bytes of data. */
    uint32_t room = p->chunk_len - p->chunk_pos;
    if (room >= sizeof(FbChunkEntry)) {
      FbChunkEntry e;
      /* Entries follow each other without padding, so after an odd packet length the next header
         is not aligned; copying it avoids a misaligned read. */
      memcpy(&e, p->chunk + p->chunk_pos, sizeof(e));
      /* The subtraction is done on the room, known to be at least 16 here, and not as a sum with
         the length, which a huge length could make wrap around. */
      if (e.length <= room - sizeof(FbChunkEntry)) {
        const uint8_t *data = p->chunk + p->chunk_pos + sizeof(FbChunkEntry);
        p->chunk_pos += (uint32_t)sizeof(FbChunkEntry) + e.length;
        /* Marking the chunk finished does not release it. The packet handed out now stays in held
           memory until a later call takes the next chunk. */
        if (p->chunk_pos >= p->chunk_len)
          p->chunk_active = 0;
        hdr->ts_sec = e.seconds;
        hdr->ts_usec = e.nanos / 1000;
        hdr->len = hdr->caplen = e.length;
        hdr->rx_direction = 1;
        hdr->l3_offset = 0;
        zorvik_vendor_hand_out(buffer, buffer_len, data, e.length, hdr);
        return 1;
      }
    }
    p->chunk_active = 0; /* finished, cut short or empty: take the next one */
  }
}

/* ---- Send -------------------------------------------------------------- */

static uint64_t next_area(uint64_t index) { return (index + 1) % ZORVIK_FBCARD_TX_AREAS; }

static void flush_queued(ZorvikFbcardPrivate *p) {
  fb.TxChannelFlush(p->tx_context);
  p->sent_since_flush = 0;
}

/* No free area: what is queued leaves first, so that the card can report
 * the areas sent and a retry finds one; else areas filled without the
 * flush flag would never be freed. */
static int no_free_area(ZorvikFbcardPrivate *p) {
  flush_queued(p);
  return -1;
}

static int fbcard_send(ZorvikHandle *h, const uint8_t *frame, uint32_t len, uint8_t flush) {
  ZorvikFbcardPrivate *p = h->module_private;
  /* The vendor call takes a 16-bit length. The limit also ensures that a frame fits into a fresh
     area of 2097152 bytes. */
  if (p->tx_context == NULL || len > UINT16_MAX)
    return -1;
  /* Moves the completion index over areas whose last frame the card has reported, stopping before
     the one being filled. If areas 0 and 1 are full, 2 is next and the index is 3, then a report
     for area 0 alone moves it to 0. */
  while (next_area(p->completion_index) != p->fill_index &&
         fb.TxHasReachedSeqNum(p->tx_context, p->areas[next_area(p->completion_index)].sequence))
    p->completion_index = next_area(p->completion_index);

  /* Frames do not cross areas: with 1514-byte frames an area takes 1385, and the 262 bytes left
     stay unused. */
  if (p->current != NULL && FB_TX_AREA_SIZE - p->current->used < len) {
    if (next_area(p->fill_index) == p->completion_index)
      return no_free_area(p);
    p->fill_index = next_area(p->fill_index);
    /* The full area is left before the check for a free one. If that check fails, the fill index
       already names the next area and current is NULL, so a retry takes the branch below instead
       of advancing twice. */
    p->current = NULL;
    if (next_area(p->fill_index) == p->completion_index)
      return no_free_area(p);
    p->current = &p->areas[p->fill_index];
    p->current->used = 0;
  } else if (p->current == NULL) {
    if (next_area(p->fill_index) == p->completion_index)
      return no_free_area(p);
    p->current = &p->areas[p->fill_index];
    p->current->used = 0;
  }

  ZorvikFbcardTxArea *a = p->current;
  memcpy(a->data + a->used, frame, len);
  /* Each send overwrites the area's sequence, which thus belongs to its last frame; once that is
     reached the whole area can be used again. On failure used does not move, and the next frame is
     written over this one. */
  if (fb.TxChannelSendFromTxArea(p->tx_context, p->tx_channel, a->area, a->used, (uint16_t)len, &a->sequence) != 0)
    return -1;
  a->used += len;
  p->last_sequence = a->sequence;
  p->ever_sent = 1;
  p->sent_since_flush++;
  /* Without the flush flag frames gather until the limit is reached; fbcard_flush_tx sends them on
     earlier. */
  if (flush || p->sent_since_flush >= ZORVIK_FBCARD_FLUSH_EVERY)
    flush_queued(p);
  return (int)len;
}

static int fbcard_flush_tx(ZorvikHandle *h) {
  ZorvikFbcardPrivate *p = h->module_private;
  if (p->tx_context == NULL)
    return -1;
  flush_queued(p);
  return 0;
}

/* ---- Filters ----------------------------------------------------------- */

/* The card filter of an expression in the filter language: -1 when it does
 * not parse, needs more than one level or has no card text, so that the
 * core filters in software instead; -4 when the card refuses the text. */
static int filter_from_language(const char *expression, FbFilter *out) {
  TeskarTree *tree = teskar_tree_from_text(expression, NULL);
  if (tree == NULL)
    return -1;
  int rc = -1;
  TeskarRule *list = NULL;
  /* Only a tree that passes the depth check becomes a rule list. Otherwise the list stays NULL and
     the result stays -1. */
  if (teskar_tree_depth_check(tree, 0) == 1)
    list = teskar_tree_to_rule_list(tree);
  char text[kFilterTextMax];
  if (list != NULL && teskar_rule_list_to_fbcard_text(list, text, sizeof(text)) != NULL) {
    *out = fb.CreateFilter(text);
    rc = *out != NULL ? 0 : -4;
  }
  teskar_rule_list_release(list);
  teskar_tree_release(tree);
  return rc;
}

/* The ring keeps no card filter but the one just made: the filter it
 * replaces is deleted, and after a refusal the ring has none, so that the
 * software filter the core falls back to sees every packet. */
static int fbcard_set_filter(ZorvikHandle *h, const char *expression) {
  ZorvikFbcardPrivate *p = h->module_private;
  if (h->socket_mode == ZORVIK_SOCKET_SEND_ONLY || expression == NULL)
    return -1;
  FbFilter fresh = NULL;
  int rc;
  /* Text after the "fbcard:" prefix goes to the card unchanged, without passing through the filter
     language. */
  if (strncmp(expression, "fbcard:", 7) == 0) {
    fresh = fb.CreateFilter(expression + 7);
    rc = fresh != NULL ? 0 : -2;
  } else {
    rc = filter_from_language(expression, &fresh);
  }
  /* The new filter is connected before the old one is deleted. With no ring yet it is just kept,
     and enable_receive connects it. */
  if (rc == 0 && p->ring != NULL && fb.ConnectFilterPRB(fresh, p->ring) != 0) {
    fb.DeleteFilter(fresh);
    fresh = NULL;
    rc = -1;
  }
  if (p->filter != NULL)
    fb.DeleteFilter(p->filter);
  p->filter = fresh;
  return rc;
}

/* ---- Statistics, link speed, clock ------------------------------------- */

static int fbcard_stats(ZorvikHandle *h, ZorvikStats *stats) {
  ZorvikFbcardPrivate *p = h->module_private;
  stats->recv = p->packets;
  stats->drop = p->drops;
  stats->unused = 0;
  if (p->ring != NULL) {
    FbRingState state;
    /* The result of the state call is not checked, so the record is cleared first; a call that
       writes nothing then adds 0. The drops reported are this card count plus those gathered from
       drop records. */
    memset(&state, 0, sizeof(state));
    fb.GetPRBState(p->ring, &state);
    stats->drop += state.word[FB_RING_STATE_DROPPED];
  }
  int panic = fb.CheckFPGAPanicRegister(p->card);
  if (panic > 0)
    fprintf(stderr, "[FB] FPGA panic detected! (%d)\n", panic);
  return 0;
}

static uint32_t fbcard_get_link_speed(ZorvikHandle *h) {
  static const uint32_t mbits[] = {0, 1000, 10000, 25000, 40000, 100000, 10, 100};
  ZorvikFbcardPrivate *p = h->module_private;
  FbLinkSpeed record;
  memset(&record, 0, sizeof(record));
  /* The same word carries the query in and the speed code out. If the card leaves it alone it
     reads as code 5, which gives 100000 Mbit/s, the same as the fallback for codes outside the
     table. */
  record.word[0] = FB_LINK_SPEED_QUERY;
  uint32_t out = 0;
  fb.GetCardLinkSpeed(p->card, &record, &out);
  uint32_t code = record.word[0];
  if (code >= 1 && code < sizeof(mbits) / sizeof(mbits[0]))
    return mbits[code];
  return 100000;
}

static int fbcard_get_device_clock(ZorvikHandle *h, struct timespec *ts) {
  ZorvikFbcardPrivate *p = h->module_private;
  FbClockStatus status;
  memset(&status, 0, sizeof(status));
  if (ts == NULL || fb.GetCardClockStatus(p->card, &status) != 0)
    return -1;
  ts->tv_sec = (time_t)(uint64_t)status.word[FB_CLOCK_SEC];
  ts->tv_nsec = (long)(uint64_t)status.word[FB_CLOCK_NSEC];
  return 0;
}

/* ---- Close ------------------------------------------------------------- */

/* Gives back what the handle holds: only what exists, and at most about a
 * second waiting for the card to report the last packet sent. */
static void release_card(ZorvikHandle *h) {
  ZorvikFbcardPrivate *p = h->module_private;
  if (p == NULL)
    return;
  if (h->socket_mode != ZORVIK_SOCKET_SEND_ONLY) {
    if (p->filter != NULL)
      fb.DeleteFilter(p->filter);
    p->filter = NULL;
    if (p->ring != NULL) {
      /* The held record goes back while the ring still exists, before capture stops and the ring
         is released below. */
      release_held(p);
      fb.StopPRBCapture(p->ring);
    }
  }
  if (h->socket_mode != ZORVIK_SOCKET_RECV_ONLY) {
    if (p->tx_context != NULL) {
      fb.TxChannelFlush(p->tx_context);
      /* Waits only if a frame was sent, as last_sequence means nothing before that. The flush
         above comes first, since frames still queued might otherwise never be reported. 1000
         rounds of 1000 microseconds bound the wait. */
      for (int i = 0; p->ever_sent && i < kCloseWaitRounds && !fb.TxHasReachedSeqNum(p->tx_context, p->last_sequence); i++)
        usleep(kCloseWaitUs);
    }
    if (p->tx_channel != NULL)
      fb.TxChannelDeallocate(p->tx_channel);
    if (p->tx_context != NULL)
      fb.TxContextDeallocate(p->tx_context);
    for (int i = 0; i < ZORVIK_FBCARD_TX_AREAS; i++)
      if (p->areas[i].area != NULL)
        fb.TxAreaDeallocate(p->areas[i].area);
  }
  /* The ring, like the transmit objects above, was obtained from the card and is given back before
     the card is closed. */
  if (p->ring != NULL)
    fb.ReleasePRB(p->ring);
  if (p->card != NULL)
    fb.CloseCard(p->card);
  free(p);
  /* With the pointer cleared, a second close finds nothing to release; the socket is guarded in
     the same way by its -1. */
  h->module_private = NULL;
}

static void fbcard_close(ZorvikHandle *h) {
  release_card(h);
  if (h->socket_fd >= 0)
    zorvik_kmod_close(h->socket_fd);
  h->socket_fd = -1;
}

/* ---- Listing ----------------------------------------------------------- */

static void read_pci(const char *text, ZorvikDevice *d) {
  unsigned domain = 0, bus = 0, device = 0, function = 0;
  /* Accepts a colon or a dash between bus and device: "0000:3b:00.0" and "0000:3b-00.0" both give
     bus 59. Fields that are not matched keep their 0. */
  if (text != NULL)
    (void)sscanf(text, "%4X:%2X%*1[-:]%2X.%1X", &domain, &bus, &device, &function);
  d->pci_domain = domain;
  d->pci_bus = bus;
  d->pci_device = device;
  d->pci_function = function;
}

static ZorvikDevice *ring_device(const char *card, const char *ring, const char *pci) {
  ZorvikDevice *d = calloc(1, sizeof(*d));
  if (d == NULL)
    return NULL;
  /* The card prefix is cut so that "fbcard0" and "a00" become "fbcard:0:a00", the form the usage
     text shows. */
  const char *number = strncmp(card, "fbcard", 6) == 0 ? card + 6 : card;
  d->module = strdup("fiberblaze");
  if (asprintf(&d->name, "fbcard:%s:%s", number, ring) < 0)
    d->name = NULL;
  if (d->name == NULL || d->module == NULL) {
    free(d->name);
    free(d->module);
    free(d);
    return NULL;
  }
  read_pci(pci, d);
  d->ifindex = -1;
  d->up = -1;
  return d;
}

ZorvikDevice *zorvik_fbcard_list_devices(void) {
  if (load_library() != 1)
    return NULL;
  const FbCardListEntry *cards = NULL;
  int count = fb.GetCardList(&cards);
  if (count < 1 || cards == NULL)
    return NULL;
  /* The tail pointer appends without walking the list, so devices keep the order of cards and
     rings. The caller owns the list and its strings; it is NULL when the library is missing or no
     ring was found. */
  ZorvikDevice *head = NULL, **tail = &head;
  for (int c = 0; c < count; c++) {
    const char *name = cards[c].text[FB_CARD_LIST_NAME];
    FbCard card = name != NULL ? fb.OpenCard(name) : NULL;
    if (card == NULL)
      continue;
    uint8_t ids[FB_MAX_RINGS];
    int rings = fb.GetCardPRBList(card, ids);
    /* A card that lists no rings is configured and asked once more. A negative count from either
       call makes the loop below run zero times. */
    if (rings == 0) {
      fb.ConfigureCard(card, "Hej mor");
      rings = fb.GetCardPRBList(card, ids);
    }
    if (rings > FB_MAX_RINGS)
      rings = FB_MAX_RINGS;
    for (int r = 0; r < rings; r++) {
      FbRingInfo info;
      memset(&info, 0, sizeof(info));
      if (fb.GetPRBInfoById(card, ids[r], &info) != 0)
        continue;
      /* Terminates the name whatever the library wrote, since it is printed as a string next. */
      info.name[FB_RING_NAME_MAX] = '\0';
      ZorvikDevice *d = ring_device(name, info.name, cards[c].text[FB_CARD_LIST_PCI]);
      if (d == NULL)
        continue;
      *tail = d;
      tail = &d->next;
    }
    fb.CloseCard(card);
  }
  return head;
}
