/* Interface of the Zorvik kernel module: socket family, option numbers, bind
 * address, ring header and slot header layout. Shared by the library and the
 * user-space stand-in of the module. */
#ifndef ZORVIK_KMOD_ABI_H
#define ZORVIK_KMOD_ABI_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
#define ZORVIK_STATIC_ASSERT static_assert
#else
#define ZORVIK_STATIC_ASSERT _Static_assert
#endif

#define ZORVIK_KMOD_FAMILY 27
#define ZORVIK_KMOD_LEVEL 0
#define ZORVIK_KMOD_BIND_KIND 3
#define ZORVIK_KMOD_BIND_LEN 20

/* Set options (argument bytes in the comment). */
enum {
  ZORVIK_SO_ATTACH_FILTER = 26,        /* 16: u16 length, pointer */
  ZORVIK_SO_DETACH_FILTER = 27,        /* 4: 0 */
  ZORVIK_SO_ADD_TO_CLUSTER = 99,       /* 12 */
  ZORVIK_SO_REMOVE_FROM_CLUSTER = 100, /* none */
  ZORVIK_SO_ADD_RULE = 102,            /* 70 hash rule or 230 wildcard rule */
  ZORVIK_SO_REMOVE_RULE = 103,         /* 2 id, or 70 hash rule */
  ZORVIK_SO_FILTERING_POLICY = 104,    /* 1 */
  ZORVIK_SO_SAMPLING_RATE = 105,       /* 4 */
  ZORVIK_SO_ENABLE_RING = 106,         /* 1: 0 */
  ZORVIK_SO_BUCKET_LEN = 107,          /* 4: capture length */
  ZORVIK_SO_CHANNEL_MASK = 108,        /* 8 */
  ZORVIK_SO_PURGE_IDLE_HASH_RULES = 109, /* 2 */
  ZORVIK_SO_APPLICATION_NAME = 110,    /* text */
  ZORVIK_SO_DIRECTION = 111,           /* 4 */
  ZORVIK_SO_MASTER_ID = 112,           /* 4 */
  ZORVIK_SO_ADD_HW_RULE = 113,         /* 94 */
  ZORVIK_SO_REMOVE_HW_RULE = 114,      /* 2 */
  ZORVIK_SO_OPTION_115 = 115,          /* 1: 0 */
  ZORVIK_SO_DISABLE_RING = 116,        /* 1: 0 */
  ZORVIK_SO_POLL_WATERMARK = 117,      /* 2 */
  ZORVIK_SO_VIRTUAL_DEVICE = 118,      /* 28 */
  ZORVIK_SO_RSS_REHASH = 119,          /* 1: 0 */
  ZORVIK_SO_FILTERING_SAMPLING_RATE = 120, /* 4 */
  ZORVIK_SO_WATERMARK_TIMEOUT = 121,   /* 2 */
  ZORVIK_SO_SET_DEVICE_CLOCK = 122,    /* 8 */
  ZORVIK_SO_ADJUST_DEVICE_CLOCK = 123, /* 8 */
  ZORVIK_SO_SHUTDOWN = 124,            /* 4: 0 */
  ZORVIK_SO_PURGE_IDLE_RULES = 125,    /* 2 */
  ZORVIK_SO_SOCKET_MODE = 126,         /* 4 */
  ZORVIK_SO_LONG_HEADERS_OFF = 127,    /* 1: 0 */
  ZORVIK_SO_RX_BOUNCE = 131,           /* 4: 0 */
  ZORVIK_SO_APPLICATION_STATS = 133,   /* text */
  ZORVIK_SO_STACK_INJECTION = 134,     /* 4: 0 */
  ZORVIK_SO_CLUSTER_REFEREE = 135,     /* 8 */
  ZORVIK_SO_PUBLISH_OBJECT = 136,      /* 12 */
  ZORVIK_SO_LOCK_OBJECT = 137,         /* 24 */
  ZORVIK_SO_UNLOCK_OBJECT = 138,       /* 24 */
  ZORVIK_SO_DEVICE_NAME = 139,         /* text */
  ZORVIK_SO_PROMISC = 140,             /* 4: 1 */
  ZORVIK_SO_VLAN_ID = 141,             /* 2 */
  ZORVIK_SO_VQ_DEVICE = 190,           /* 28 */
};

/* Get options (result bytes in the comment). */
enum {
  ZORVIK_SO_GET_VERSION = 170,           /* 4 */
  ZORVIK_SO_GET_RULE_STATS = 171,        /* buffer; u16 id in */
  ZORVIK_SO_GET_HASH_RULE_STATS = 172,   /* 2048; rule in */
  ZORVIK_SO_GET_VQ_DEVICE_INFO = 173,
  ZORVIK_SO_GET_RX_CHANNELS = 174,       /* 4 */
  ZORVIK_SO_GET_RING_ID = 175,           /* 4 */
  ZORVIK_SO_GET_BPF_EXTENSIONS = 176,    /* 4 */
  ZORVIK_SO_GET_MAC = 177,               /* 6 */
  ZORVIK_SO_GET_QUEUED_PACKETS = 178,    /* 4 */
  ZORVIK_SO_GET_SLOT_HEADER_LEN = 179,   /* 2 */
  ZORVIK_SO_GET_LOOPBACK_TEST = 180,     /* buffer */
  ZORVIK_SO_GET_DEVICE_TYPE = 182,       /* 4 */
  ZORVIK_SO_GET_VQ_DEVICE_MEMORY = 183,
  ZORVIK_SO_GET_IFINDEX = 184,           /* 4 */
  ZORVIK_SO_GET_IFINDEX_BY_NAME = 185,   /* 32: name in, index out */
  ZORVIK_SO_GET_STATS_FILE_NAME = 186,   /* buffer */
  ZORVIK_SO_GET_LINK_STATUS = 187,       /* 4 */
  ZORVIK_SO_GET_DEVICE_VALUE_188 = 188,
  ZORVIK_SO_GET_DEVICE_VALUE_189 = 189,
  ZORVIK_SO_GET_OBJECT_STATUS = 191,     /* 24 */
};

/* Direction (option 111) and socket mode (option 126). */
enum { ZORVIK_DIR_BOTH = 0, ZORVIK_DIR_RX_ONLY = 1, ZORVIK_DIR_TX_ONLY = 2 };
enum { ZORVIK_MODE_SEND_RECV = 0, ZORVIK_MODE_SEND_ONLY = 1, ZORVIK_MODE_RECV_ONLY = 2 };

/* Bind address: u16 family 27, u16 3, i32 interface index, zeros. */
struct zorvik_kmod_bind_addr {
  uint16_t family;
  uint16_t kind;
  int32_t ifindex;
  uint8_t zero[12];
};
ZORVIK_STATIC_ASSERT(sizeof(struct zorvik_kmod_bind_addr) == ZORVIK_KMOD_BIND_LEN, "bind address is 20 bytes");

/* BPF program argument of option 26: instruction count, instructions. */
struct zorvik_kmod_bpf_prog {
  uint16_t len;
  const void *insns;
};
ZORVIK_STATIC_ASSERT(sizeof(struct zorvik_kmod_bpf_prog) == 16, "BPF program argument is 16 bytes");

/* Ring memory: header at 0, slots from 8192. Offsets of the header words. */
#define ZORVIK_RING_VERSION 21
#define ZORVIK_RING_SLOTS_OFFSET 8192
#define ZORVIK_RING_VERSION_OFF 0       /* u16 */
#define ZORVIK_RING_LARGEST_SLOT_OFF 8  /* u32 */
#define ZORVIK_RING_TOTAL_SIZE_OFF 16   /* u64 */
#define ZORVIK_RING_LOST_OFF 48         /* u64, written by the module */
#define ZORVIK_RING_INSERTED_OFF 56     /* u64, written by the module */
#define ZORVIK_RING_READ_COUNT_OFF 4096 /* u64, written by the library */
#define ZORVIK_RING_READ_OFFSET_OFF 4104 /* u64, written by the library */

/* The ring header as a record (the words above). */
struct ZorvikRingHeader {
  uint16_t version;
  uint8_t reserved_2[6];
  uint32_t largest_slot;
  uint8_t reserved_12[4];
  uint64_t total_size;
  uint8_t reserved_24[24];
  uint64_t lost;     /* written by the module */
  uint64_t inserted; /* written by the module */
  uint8_t reserved_64[4096 - 64];
  uint64_t read_count;  /* written by the library */
  uint64_t read_offset; /* written by the library */
};
ZORVIK_STATIC_ASSERT(__builtin_offsetof(struct ZorvikRingHeader, largest_slot) == ZORVIK_RING_LARGEST_SLOT_OFF,
                     "largest slot at 8");
ZORVIK_STATIC_ASSERT(__builtin_offsetof(struct ZorvikRingHeader, total_size) == ZORVIK_RING_TOTAL_SIZE_OFF,
                     "total size at 16");
ZORVIK_STATIC_ASSERT(__builtin_offsetof(struct ZorvikRingHeader, lost) == ZORVIK_RING_LOST_OFF, "lost at 48");
ZORVIK_STATIC_ASSERT(__builtin_offsetof(struct ZorvikRingHeader, inserted) == ZORVIK_RING_INSERTED_OFF,
                     "inserted at 56");
ZORVIK_STATIC_ASSERT(__builtin_offsetof(struct ZorvikRingHeader, read_count) == ZORVIK_RING_READ_COUNT_OFF,
                     "read count at 4096");
ZORVIK_STATIC_ASSERT(__builtin_offsetof(struct ZorvikRingHeader, read_offset) == ZORVIK_RING_READ_OFFSET_OFF,
                     "read offset at 4104");

/* Slot header: the first part of the packet header record. */
#define ZORVIK_SLOT_TS_SEC_OFF 0       /* i64 */
#define ZORVIK_SLOT_TS_USEC_OFF 8      /* i64 */
#define ZORVIK_SLOT_CAPLEN_OFF 16      /* u32 */
#define ZORVIK_SLOT_LEN_OFF 20         /* u32 */
#define ZORVIK_SLOT_TIMESTAMP_NS_OFF 24 /* u64 */
#define ZORVIK_SLOT_RX_DIRECTION_OFF 36 /* u8 */
#define ZORVIK_SLOT_IF_INDEX_OFF 40    /* i32 */
#define ZORVIK_SLOT_HASH_OFF 44        /* u32 */
#define ZORVIK_SLOT_BOUNCE_OFF 48      /* u32 */
#define ZORVIK_SLOT_L3_OFFSET_OFF 203  /* u16: 0 = parsed block not filled */
#define ZORVIK_SLOT_HEADER_LONG 209    /* whole packet header */
#define ZORVIK_SLOT_HEADER_SHORT 68    /* up to the parsed block */
#define ZORVIK_MAX_CAPLEN 65600

/* Zeroes the parsed block of a packet header record (the bytes after the
 * short slot header) in pieces small enough to become plain stores. */
static inline void zorvik_slot_zero_parsed(uint8_t *hdr) {
  enum { kPiece = 64, kTail = ZORVIK_SLOT_HEADER_LONG - ZORVIK_SLOT_HEADER_SHORT - 2 * kPiece };
  memset(hdr + ZORVIK_SLOT_HEADER_SHORT, 0, kPiece);
  memset(hdr + ZORVIK_SLOT_HEADER_SHORT + kPiece, 0, kPiece);
  memset(hdr + ZORVIK_SLOT_HEADER_SHORT + 2 * kPiece, 0, kTail);
}

/* A received packet to the caller: in place with buffer length 0, else
 * copied up to the buffer's length; *caplen becomes the bytes handed out. */
static inline void zorvik_hand_out(uint8_t **buffer, uint32_t buffer_len, const uint8_t *packet,
                                   uint32_t *caplen) {
  if (buffer_len == 0) {
    *buffer = (uint8_t *)packet;
  } else {
    if (*caplen > buffer_len)
      *caplen = buffer_len;
    memcpy(*buffer, packet, *caplen);
  }
}

/* Distance from a slot to the next one and the wrap rule, as the reader
 * computes them. */
static inline uint64_t zorvik_ring_slot_stride(uint32_t caplen, uint16_t slot_header_len) {
  return ((uint64_t)caplen + slot_header_len + 9) & ~(uint64_t)7;
}

static inline uint64_t zorvik_ring_next_offset(uint64_t offset, uint32_t caplen, uint16_t slot_header_len,
                                               uint32_t largest_slot, uint64_t total_size) {
  uint64_t next = offset + zorvik_ring_slot_stride(caplen, slot_header_len);
  if (next + largest_slot > total_size - ZORVIK_RING_SLOTS_OFFSET)
    next = 0;
  return next;
}

#endif /* ZORVIK_KMOD_ABI_H */
