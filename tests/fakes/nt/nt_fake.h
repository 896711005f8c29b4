/* Control side of the stand-in NTAPI library: tests make adapters and
 * ports, put frames on ports (routed by the NTPL assignments to streams) or
 * records straight on streams, read the transmit log, the assignments and
 * the flow engine, and make calls fail. Ports are numbered across the
 * adapters in order. */
#ifndef NT_FAKE_H
#define NT_FAKE_H

#include <stdint.h>

#include "modules/nt_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets adapters, streams, assignments, macros, flows, logs, failures. */
void ntfake_reset(void);

/* An adapter with that many ports: its number. Its ports come after those
 * of the adapters made before. */
int ntfake_add_adapter(int ports);
/* Supported speed bits (query 40), link state word (1 down) and PCI
 * domain, bus, device, function of a port. */
void ntfake_set_port(int port, uint32_t speed_bits, uint32_t link_state, const uint8_t pci[4]);
/* A stream id another user holds (query 6). */
void ntfake_take_stream_id(int id);

/* ---- Receiving ------------------------------------------------------- */

/* Timestamp type of the buffers a stream hands out (default 2). */
void ntfake_set_timestamp_type(int stream, uint32_t type);
/* A frame arriving on a port, at time ns since 1970: queued on the stream
 * of the first assignment (in id order) it matches. The stream id, or -1
 * when no assignment takes it. */
int ntfake_inject_port(int port, const uint8_t *frame, uint32_t len, uint64_t ns);
/* A packet buffer with the given descriptor (desc_len bytes, the data after
 * it) and timestamp type, straight on a stream. */
int ntfake_inject_descriptor(int stream, const uint8_t *descriptor, uint32_t desc_len, const uint8_t *data,
                             uint32_t len, uint32_t timestamp_type);
/* A segment buffer of exactly these bytes and timestamp type. */
int ntfake_inject_segment(int stream, const uint8_t *bytes, uint32_t len, uint32_t timestamp_type);
/* Reading past the last buffer starts again at the first; buffers stay. */
void ntfake_set_repeat(int stream, int on);
/* The stream's interface while open (1 packets, 2 segments), else 0, and
 * the allowance it was opened with. */
int ntfake_stream_interface(int stream);
int ntfake_stream_allowance(int stream);
/* Buffers handed out by the stream and not yet given back. */
int64_t ntfake_outstanding(int stream);
/* The descriptor of the packet buffer the stream has handed out and not
 * got back, or NULL. */
const uint8_t *ntfake_held_descriptor(int stream);
/* Counters read by the statistics and NT_NetRxRead. */
void ntfake_set_stream_drops(int stream, uint64_t drops);
void ntfake_set_rx_drops(int stream, uint64_t drops);
void ntfake_set_port_drops(int port, uint64_t drops);
/* NT_NetRxRead calls since the reset. */
uint64_t ntfake_rx_reads(void);

/* ---- NTPL -------------------------------------------------------------- */

/* Assignments alive: all of them (stream -1) or one stream's. */
int ntfake_assignments(int stream);
/* The command text of the i-th assignment alive, in id order, or NULL. */
const char *ntfake_assignment_text(int i);
/* Every NTPL command run since the reset, in order. */
int ntfake_ntpl_count(void);
const char *ntfake_ntpl_command(int i);

/* ---- Sending ------------------------------------------------------------ */

/* Frames released to the transmit streams, in order: the port, the
 * descriptor bytes 10 and 11, and the frame (without the 4 bytes of FCS). */
uint64_t ntfake_sent_count(void);
const uint8_t *ntfake_sent_frame(uint64_t i, int *port, uint8_t *byte10, uint8_t *byte11, uint32_t *len);

/* ---- Flow engine ---------------------------------------------------------- */

/* Flows learnt and not deleted, and the 64 bytes of the i-th. */
int ntfake_flows(void);
const uint8_t *ntfake_flow_record(int i);
/* The adapter the last flow stream was opened for. */
int ntfake_flow_adapter(void);
/* A flow record for NT_FlowRead. */
void ntfake_push_flow_info(const NtFlowInfo *info);
void ntfake_set_flow_version(uint32_t version);

/* ---- Streams alive (receive, transmit, statistics, configuration,
 * information, flow) ------------------------------------------------------- */
int ntfake_open_streams(void);

/* ---- Failures --------------------------------------------------------------- */

enum NtFakeFailure {
  NTFAKE_FAIL_INIT,        /* value 1: NT_Init fails */
  NTFAKE_FAIL_INFO,        /* value: the query command that fails */
  NTFAKE_FAIL_CONFIG_OPEN, /* value 1 */
  NTFAKE_FAIL_RX_OPEN,     /* value: bit mask of refused interfaces (1 packets, 2 segments) */
  NTFAKE_FAIL_STAT_OPEN,   /* value 1 */
  NTFAKE_FAIL_TX_OPEN,     /* value 1 */
  NTFAKE_FAIL_TX_GET,      /* value 1 */
  NTFAKE_FAIL_ASSIGN,      /* value n: the n-th Assign from now fails */
  NTFAKE_FAIL_FLOW_OPEN,   /* value 1 */
  NTFAKE_FAIL_FLOW_WRITE,  /* value 1 */
  NTFAKE_FAILURES
};
void ntfake_fail(enum NtFakeFailure what, int value);
/* The code failing NTPL commands give (default 0x20002011). */
void ntfake_set_ntpl_error(int code);

/* Ties a port to an interface of the calling thread's namespace: frames
 * arriving there are injected on the port, frames sent on the port leave
 * there. 0, or -1 when the interface cannot be opened. */
int ntfake_wire_port(int port, const char *ifname);

#ifdef __cplusplus
}
#endif

#endif /* NT_FAKE_H */
