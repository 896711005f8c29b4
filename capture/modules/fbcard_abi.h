/* The calls of the Fiberblaze capture library as the "fbcard" module uses
 * them, and the layout of the ring records it reads. Written for this
 * project from what the module relies on; the stand-in library under
 * tests/fakes/fbcard is built from the same header. Vendor handles are
 * opaque pointers. */
#ifndef FBCARD_ABI_H
#define FBCARD_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *FbCard;
typedef void *FbRing;
typedef void *FbFilter;
typedef void *FbTxContext;
typedef void *FbTxChannel;
typedef void *FbTxArea;

/* Called with a severity 0-4, a code and a text. */
typedef int (*FbErrorHandler)(int severity, int code, const char *text);

enum {
  FB_RING_NAME_MAX = 95,       /* characters of a ring name */
  FB_MAX_RINGS = 64,           /* ring ids one card lists at most */
  FB_CARD_LIST_TEXTS = 13,     /* text pointers per card list entry */
  FB_CARD_LIST_NAME = 0,       /* entry text: the card name */
  FB_CARD_LIST_PCI = 12,       /* entry text: the PCI address */
  FB_TX_AREA_SIZE = 0x200000,  /* bytes of one transmit area */
  FB_PACKET_FORMAT_SINGLE = 0, /* one packet per ring record */
  FB_PACKET_FORMAT_CHUNK = 5,  /* chunks of packed packets */
  FB_TIMESTAMP_SEC_NSEC = 1,
  FB_LINK_SPEED_QUERY = 5, /* first word of the link speed record on entry */
};

/* Ring information; the name starts at byte 1. */
typedef struct FbRingInfo {
  uint8_t id;
  char name[FB_RING_NAME_MAX + 1];
  uint8_t reserved[160];
} FbRingInfo;

/* One entry of the card list. */
typedef struct FbCardListEntry {
  const char *text[FB_CARD_LIST_TEXTS];
} FbCardListEntry;

/* Ring state: word 2 counts packets the card dropped. */
typedef struct FbRingState {
  uint64_t word[6];
} FbRingState;
enum { FB_RING_STATE_DROPPED = 2 };

/* Card clock status: words 4 and 5 are seconds and nanoseconds. */
typedef struct FbClockStatus {
  uint32_t word[8];
} FbClockStatus;
enum { FB_CLOCK_SEC = 4, FB_CLOCK_NSEC = 5 };

/* Link speed record: word 0 is FB_LINK_SPEED_QUERY on entry, the speed code
 * on return. */
typedef struct FbLinkSpeed {
  uint32_t word[4];
} FbLinkSpeed;

/* ---- Ring records (little-endian) ---------------------------------- */

enum {
  FB_REC_WIRE_LEN = 0,    /* u16, packet record */
  FB_REC_VARIANT = 1,     /* u8, chunk record: bits 5-7 header variant */
  FB_REC_FLAGS = 2,       /* u16 */
  FB_REC_SECONDS = 4,     /* u32, packet record */
  FB_REC_CHUNK_LEN = 4,   /* u32, chunk record */
  FB_REC_NANOS = 8,       /* u32, packet record */
  FB_REC_CHUNK_COUNT = 8, /* u32, chunk record */
  FB_REC_DROPS = 12,      /* u32, drop records */
  FB_REC_DATA = 14,       /* packet data of a packet record */
  FB_REC_HEADER_LEN = 16, /* bytes a drop record carries */
};

#define FB_FLAG_META_MASK 0xA000u /* a meta record: no packet */
#define FB_FLAG_DROP 0x8000u      /* a drop record */
#define FB_FLAG_VARIANT_HEADER 0x0004u
#define FB_FLAG_OFFSET_SHIFT 4
#define FB_FLAG_OFFSET_MASK 0x7u

/* Packet entry inside a chunk: seconds, nanoseconds, length, unused, then
 * the packet; the next entry follows directly. */
typedef struct FbChunkEntry {
  uint32_t seconds;
  uint32_t nanos;
  uint32_t length;
  uint32_t unused;
} FbChunkEntry;

/* ---- The calls, in the order of the module's symbol table ---------- */

typedef FbCard (*FBOpenCard_fn)(const char *name);
typedef FbRing (*FBAcquirePRBByName_fn)(FbCard card, const char *name, int a, int b);
typedef int (*FBCloseCard_fn)(FbCard card);
typedef int (*FBGetPRBInfoByHandle_fn)(FbRing ring, FbRingInfo *info);
typedef int (*FBSetPRBPacketFormat_fn)(FbRing ring, int format);
typedef int (*FBSetPRBTimestampFormat_fn)(FbRing ring, int format);
typedef int (*FBStartPRBCapture_fn)(FbRing ring);
typedef const uint8_t *(*FBGetPacketFromPRB_fn)(FbRing ring, const uint8_t **record);
typedef int (*FBReleasePacketMemory_fn)(FbRing ring, const uint8_t *record);
typedef int (*FBStopPRBCapture_fn)(FbRing ring);
typedef int (*FBReleasePRB_fn)(FbRing ring);
typedef int (*FBConfigureCard_fn)(FbCard card, const char *configuration);
typedef int (*FBSetPRBSlicing_fn)(FbRing ring, int length);
typedef FbTxArea (*FBTxAreaAllocate_fn)(FbCard card, uint32_t size, uint8_t **data);
typedef int (*FBTxChannelSendFromTxArea_fn)(FbTxContext context, FbTxChannel channel, FbTxArea area,
                                            uint32_t offset, uint16_t length, uint64_t *sequence);
typedef int (*FBTxChannelFlush_fn)(FbTxContext context);
typedef int (*FBTxAreaDeallocate_fn)(FbTxArea area);
typedef int (*FBTxChannelDeallocate_fn)(FbTxChannel channel);
typedef int (*FBTxContextDeallocate_fn)(FbTxContext context);
typedef FbTxContext (*FBTxContextAllocate_fn)(FbCard card);
typedef int (*FBTxContextReserveFifoEntries_fn)(FbTxContext context, int entries);
typedef FbTxChannel (*FBTxChannelAllocate_fn)(FbCard card);
typedef int (*FBTxChannelSetPhysicalPort_fn)(FbTxChannel channel, int port);
typedef int (*FBGetCardInfo_fn)(FbCard card, void *info);
typedef int (*FBTxHasReachedSeqNum_fn)(FbTxContext context, uint64_t sequence);
typedef int (*FBSetBulkPackingExt_fn)(FbRing ring, int a, int b, int c, int d, int e);
typedef FbFilter (*FBCreateFilter_fn)(const char *expression);
typedef int (*FBConnectFilterPRB_fn)(FbFilter filter, FbRing ring);
typedef int (*FBDeleteFilter_fn)(FbFilter filter);
typedef int (*FBGetCardList_fn)(const FbCardListEntry **list);
typedef int (*FBGetCardPRBList_fn)(FbCard card, uint8_t ids[FB_MAX_RINGS]);
typedef int (*FBGetPRBInfoById_fn)(FbCard card, uint8_t id, FbRingInfo *info);
typedef int (*FBGetCardClockStatus_fn)(FbCard card, FbClockStatus *status);
typedef int (*FBGetPRBState_fn)(FbRing ring, FbRingState *state);
typedef int (*FBPushErrorHandler_fn)(FbErrorHandler handler, int flags);
typedef int (*FBCheckFPGAPanicRegister_fn)(FbCard card);
typedef const uint8_t *(*FBGetNextPacketFromPRB_fn)(FbRing ring, const uint8_t **record);
typedef int (*FBGetCardLinkSpeed_fn)(FbCard card, FbLinkSpeed *record, uint32_t *out);
typedef int (*FBGetCardPortMacAddresses_fn)(FbCard card, uint8_t *macs, int count);

#ifdef __cplusplus
}
#endif

#endif /* FBCARD_ABI_H */
