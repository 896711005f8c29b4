/* The "nt" module: Napatech adapters through the vendor's NTAPI library,
 * loaded at run time. */
#ifndef ZORVIK_NT_H
#define ZORVIK_NT_H

#include <stdbool.h>

#include "core/zorvik_handle.h"
#include "modules/nt_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZORVIK_NT_LIBRARY "/opt/napatech3/lib/libntapi.so"

enum {
  ZORVIK_NT_MAX_PORTS = 32,     /* ports of one device name */
  ZORVIK_NT_MAX_STREAM_ID = 254,
  ZORVIK_NT_NAME_MAX = 127,
  ZORVIK_NT_PACKET_BUFFERS = 8,
  ZORVIK_NT_MAX_FILTER_RULES = 63,
};

/* The handle's module_private. */
typedef struct ZorvikNtPrivate {
  int32_t adapter; /* -1 when it cannot be read */
  int32_t ports[ZORVIK_NT_MAX_PORTS];
  /* Ids of the NTPL commands that created something, all of them, deleted
   * at close. */
  int32_t *ntpl_ids;
  uint32_t ntpl_id_count, ntpl_id_capacity;
  int32_t port_count; /* 0 in stream mode */
  int32_t stream_id;  /* 0-254 */
  int32_t link_speed; /* Mbit/s, the highest over the ports */
  bool filter_assigned; /* a filter made the stream's assignments */
  bool allowance_set;
  uint8_t auto_unlearn;
  bool segment_held;
  NtBuffer *held_segment;
  uint64_t segments;
  const uint8_t *segment_data;
  uint32_t segment_length;
  uint32_t segment_kind; /* 0 pcap microseconds, 1 pcap nanoseconds, 3 other */
  uint32_t segment_pos, segment_active;
  /* The packet-mode receive's state, kept together. */
  NtRxStream rx;
  bool plain_rx;     /* receive stream open, no lock, no drop counter to read */
  uint32_t rx_marks; /* open flags that mark descriptors or fill the header */
  int64_t ts_offset; /* relative timestamps: correction in 10 ns units */
  uint64_t last_ts;
  uint32_t sec, nsec;
  NtBuffer *packet_buffers[ZORVIK_NT_PACKET_BUFFERS]; /* the current packet first */
  NtConfigStream config;
  NtStatStream stat;
  uint16_t drop_refresh;
  uint64_t stream_drops;
  uint64_t cached_recv, cached_drop;
  NtTxStream tx;
  NtFlowStream flow;
  int32_t allowance;
  bool enabled;
  bool ts_offset_set;
} ZorvikNtPrivate;

/* What the segment receive writes beside the data pointer. */
typedef struct ZorvikNtSegmentInfo {
  uint32_t length;
  uint32_t kind;
} ZorvikNtSegmentInfo;

int zorvik_nt_open(ZorvikHandle *h);
ZorvikDevice *zorvik_nt_list_devices(void);

/* Runs one NTPL command: 0, the quiet NT_STATUS_NTPL_NOTHING_DONE, or -1. */
int zorvik_nt_ntpl(ZorvikNtPrivate *p, const char *command);
/* Decodes a packet descriptor and the time of its timestamp into p->sec and
 * p->nsec. 0, or -1 when its lengths give no packet. */
int __zorvik_nt_get_buffer_info(ZorvikNtPrivate *p, const uint8_t *descriptor, uint32_t timestamp_type,
                                uint32_t *stored_len, uint32_t *packet_len, uint32_t *colour);
void zorvik_nt_refresh_drops(ZorvikNtPrivate *p);
/* The 64-byte flow record of a rule, or -1 when the rule cannot be one. */
int zorvik_nt_flow_record(const ZorvikHwRule *rule, uint8_t auto_unlearn, uint32_t open_flags,
                          NtFlowRecord *out);

/* Tests only: load the library from path from now on, as if nothing had
 * been loaded yet. */
void zorvik_nt_use_library(const char *path);
int zorvik_nt_load_count(void);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_NT_H */
