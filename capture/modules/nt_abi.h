/* The calls of the Napatech NTAPI library as the "nt" module uses them, and
 * the records it reads and writes through them. Written for this project
 * from what the module relies on; the stand-in library under tests/fakes/nt
 * is built from the same header. Streams are opaque pointers. */
#ifndef NT_ABI_H
#define NT_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *NtConfigStream;
typedef void *NtInfoStream;
typedef void *NtStatStream;
typedef void *NtRxStream;
typedef void *NtTxStream;
typedef void *NtFlowStream;

/* Status codes the module tells apart; every other non-zero code is an
 * error whose text NT_ExplainError gives. */
#define NT_SUCCESS 0
#define NT_STATUS_TIMEOUT 0x20000000
#define NT_STATUS_TRYAGAIN 0x20000001
#define NT_STATUS_NTPL_NOTHING_DONE 0x20002040 /* the command changed nothing */

enum {
  NT_API_VERSION = 2,          /* argument of NT_Init */
  NT_RX_INTERFACE_PACKET = 1,  /* one packet per buffer */
  NT_RX_INTERFACE_SEGMENT = 2, /* segments of packets */
  NT_FLOW_API_VERSION = 2,
  NT_MAX_STREAMS = 256,
  NT_MAX_PORTS = 64,
  NT_FLOW_RECORD_SIZE = 64,
};

/* Timestamp types of a buffer. */
enum {
  NT_TS_RELATIVE = 0,     /* 10 ns units from an unknown start */
  NT_TS_10NS_1601 = 1,    /* 10 ns units since 1601 */
  NT_TS_10NS_1970 = 2,    /* 10 ns units since 1970 */
  NT_TS_PCAP_USEC = 4,    /* segments of pcap records, microseconds */
  NT_TS_PCAP_NSEC = 5,    /* segments of pcap records, nanoseconds */
  NT_TS_NSEC_1970 = 6,    /* nanoseconds since 1970 */
};

/* A buffer handed out by the receive or transmit calls. */
typedef struct NtBuffer {
  uint8_t *descriptor; /* the packet descriptor (packet buffers) */
  uint8_t *data;       /* the frame, or the first record of a segment */
  uint64_t length;     /* segment buffers: bytes of records */
  uint32_t timestamp_type;
  uint32_t reserved;
} NtBuffer;

/* ---- Packet descriptors (little-endian) ------------------------------ */

enum {
  NT_DESC_KIND_BYTE = 7, /* bit 7 set: dynamic kind; bits 0-5 its length (0: 64) */
  NT_DESC_DYN_TS = 8,    /* u64 timestamp, dynamic kind */
  NT_DESC_STD_TS = 0,    /* u64 timestamp, standard kind */
  NT_DESC_STD_STORED = 8, /* u16 stored length, standard kind */
  NT_DESC_STD_WIRE = 12,  /* u16 packet length, standard kind */
  NT_DESC_STD_EXT = 15,   /* high nibble: extension (7, 8, 9 carry a colour) */
  NT_DESC_DYN_FORMAT = 6, /* dynamic kind: format (7, 8, 9 carry a colour) */
  NT_DESC_COLOUR = 16,    /* 24-bit colour, byte 16 the low byte */
  NT_DESC_FLOW_BYTE = 17, /* bits 6-7 flow state, bit 5 do not retransmit */
  NT_DESC_TX_BYTE10 = 10, /* transmit descriptors: bit 4 */
  NT_DESC_TX_BYTE11 = 11, /* transmit descriptors: bit 6 */
  NT_DESC_STD_LEN = 24,   /* a standard descriptor with its extension */
  NT_DESC_MIN = 18,       /* bytes every descriptor the module reads has */
};
#define NT_DESC_DYNAMIC_BIT 0x80u
#define NT_DESC_NO_RETRANSMIT 0x20u
#define NT_DESC_TX_BIT10 0x10u
#define NT_DESC_TX_BIT11 0x40u

/* A pcap record header inside a segment. */
typedef struct NtPcapRecord {
  uint32_t seconds;
  uint32_t fraction; /* microseconds or nanoseconds, by the timestamp type */
  uint32_t caplen;
  uint32_t wire_len;
} NtPcapRecord;

/* ---- Information queries --------------------------------------------- */

enum {
  NT_INFO_SYSTEM = 1,       /* reply: u32 adapters, u32 ports */
  NT_INFO_PORT_ADAPTER = 3, /* param port; reply: i32 adapter */
  NT_INFO_STREAMS = 6,      /* reply: u32 count, then count u32 stream ids in use */
  NT_INFO_ADAPTER = 16,     /* param adapter; reply: u32 ports, u32 first port */
  NT_INFO_PORT = 17,        /* param port; reply: the port record below */
  NT_INFO_PORT_SPEEDS = 40, /* param port; reply: u32 supported speed bits */
  NT_INFO_REPLY = 1040,
  NT_PORT_LINK_STATE = 20,  /* u32 in the port record: 1 down */
  NT_PORT_PCI_FUNCTION = 260, /* then device, bus, domain low byte at 261-263 */
};
enum { NT_LINK_DOWN = 1 };

typedef struct NtInfo {
  uint32_t command;
  uint32_t param; /* adapter or port */
  uint8_t reply[NT_INFO_REPLY];
} NtInfo;

/* ---- NTPL, statistics, receive-stream reads -------------------------- */

/* word[1]: id of what the command created, 0 when nothing is to delete. */
typedef struct NtNtplInfo {
  uint32_t word[8];
  char text[256];
} NtNtplInfo;
enum { NT_NTPL_ID_WORD = 1 };

enum { NT_STAT_READ = 3 };
typedef struct NtStatistics {
  uint32_t command;
  uint32_t flags[2];
  uint32_t reserved;
  uint64_t stream_packets[NT_MAX_STREAMS];
  uint64_t stream_drops[NT_MAX_STREAMS];
  uint64_t port_drops[NT_MAX_PORTS];
} NtStatistics;

enum { NT_RX_READ_DROPS = 2 };
typedef struct NtRxRead {
  uint32_t command;
  uint32_t reserved;
  uint64_t drops; /* offset 8 */
} NtRxRead;

/* ---- Flow engine ------------------------------------------------------ */

typedef struct NtFlowAttr {
  int32_t adapter;
  uint32_t flags;
  uint32_t reserved[6];
} NtFlowAttr;

/* A flow learnt by NT_FlowWrite: 64 bytes as the module builds them. */
typedef struct NtFlowRecord {
  uint8_t bytes[NT_FLOW_RECORD_SIZE];
} NtFlowRecord;
enum {
  NT_FLOW_KEY_A = 0,     /* IPv4: lower address; IPv6: source (16 bytes) */
  NT_FLOW_KEY_B4 = 4,    /* IPv4: higher address */
  NT_FLOW_PORT_A4 = 8,   /* IPv4 ports; IPv6 at 32 and 34 */
  NT_FLOW_PORT_B4 = 10,
  NT_FLOW_KEY_B6 = 16,
  NT_FLOW_PORT_A6 = 32,
  NT_FLOW_PORT_B6 = 34,
  NT_FLOW_USER = 40,     /* u64 */
  NT_FLOW_PROTO = 53,
  NT_FLOW_KEY_TYPE = 54, /* 1 IPv4, 2 IPv6 */
  NT_FLOW_OP = 55,       /* 3 drop, 4 forward */
  NT_FLOW_FLAGS = 56,    /* u16 */
};

/* What NT_FlowRead hands back about a flow that ended. */
typedef struct NtFlowInfo {
  uint64_t word[6]; /* packets a, bytes a, packets b, bytes b, time ns, user value */
  uint32_t value;   /* bytes 48-51 */
  uint8_t cause;    /* byte 52 */
  uint8_t reserved[11];
} NtFlowInfo;

/* ---- The calls, in the order of the module's symbol table ----------- */

typedef int (*NT_ConfigClose_fn)(NtConfigStream s);
typedef int (*NT_ConfigOpen_fn)(NtConfigStream *s, const char *name);
typedef char *(*NT_ExplainError_fn)(int code, char *buffer, uint32_t size);
typedef int (*NT_InfoClose_fn)(NtInfoStream s);
typedef int (*NT_InfoOpen_fn)(NtInfoStream *s, const char *name);
typedef int (*NT_InfoRead_fn)(NtInfoStream s, NtInfo *info);
typedef int (*NT_Init_fn)(uint32_t version);
typedef int (*NT_NTPL_fn)(NtConfigStream s, const char *command, NtNtplInfo *info, uint32_t validate);
typedef int (*NT_NetRxClose_fn)(NtRxStream s);
typedef int (*NT_NetRxGet_fn)(NtRxStream s, NtBuffer **buffer, int timeout_ms);
typedef int (*NT_NetRxGetNextPacket_fn)(NtRxStream s, NtBuffer **buffer, int timeout_ms);
typedef int (*NT_NetRxOpen_fn)(NtRxStream *s, const char *name, int interface, uint32_t stream_id, int allowance);
typedef int (*NT_NetRxRelease_fn)(NtRxStream s, NtBuffer *buffer);
typedef int (*NT_NetTxClose_fn)(NtTxStream s);
typedef int (*NT_NetTxGet_fn)(NtTxStream s, NtBuffer **buffer, uint32_t port, uint32_t length, uint32_t option,
                              int timeout_ms);
typedef int (*NT_NetTxOpen_fn)(NtTxStream *s, const char *name, uint64_t port_mask, int numa, uint32_t min_buffers);
typedef int (*NT_NetTxRelease_fn)(NtTxStream s, NtBuffer *buffer);
typedef int (*NT_StatClose_fn)(NtStatStream s);
typedef int (*NT_StatOpen_fn)(NtStatStream *s, const char *name);
typedef int (*NT_StatRead_fn)(NtStatStream s, NtStatistics *stats);
typedef int (*NT_NetRxRead_fn)(NtRxStream s, NtRxRead *read);
typedef void (*NT_FlowOpenAttrInit_fn)(NtFlowAttr *attr);
typedef void (*NT_FlowOpenAttrSetAdapterNo_fn)(NtFlowAttr *attr, int32_t adapter);
typedef void (*NT_FlowOpenAttrSetFlags_fn)(NtFlowAttr *attr, uint32_t flags);
typedef uint32_t (*NT_FlowOpenAttrGetFlags_fn)(const NtFlowAttr *attr);
typedef int (*NT_FlowOpen_Attr_fn)(NtFlowStream *s, const char *name, const NtFlowAttr *attr);
typedef int (*NT_FlowWrite_fn)(NtFlowStream s, const NtFlowRecord *record, int timeout_ms);
typedef int (*NT_FlowRead_fn)(NtFlowStream s, NtFlowInfo *info, int timeout_ms);
typedef int (*NT_FlowStatusRead_fn)(NtFlowStream s, void *status);
typedef int (*NT_FlowClose_fn)(NtFlowStream s);
typedef int (*NT_FlowGetVersion_fn)(NtFlowStream s, uint32_t *version);

#ifdef __cplusplus
}
#endif

#endif /* NT_ABI_H */
