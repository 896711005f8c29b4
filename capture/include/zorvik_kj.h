/* KJ flow table of the Zorvik capture library: one record per bidirectional
 * flow, ended by idle time, lifetime, slices or a flush, and handed to the
 * caller's callbacks. A table is used by one thread and takes no locks. */
#ifndef ZORVIK_KJ_H
#define ZORVIK_KJ_H

#include <stddef.h>
#include <stdint.h>

#include "zorvik.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KjTable KjTable;
typedef struct KjFlow KjFlow;

/* Table flags. */
#define KJ_FLAG_DPI 0x1u
#define KJ_FLAG_KEEP_INSPECTING 0x2u
#define KJ_FLAG_DECODE_TUNNELS 0x4u
#define KJ_FLAG_IGNORE_CALLER_HASH 0x8u
#define KJ_FLAG_NO_VLAN_IN_KEY 0x10u
#define KJ_FLAG_NO_GUESSING 0x20u
#define KJ_FLAG_MAC_IN_KEY 0x40u

/* Why a flow ended. */
#define KJ_END_IDLE 1u
#define KJ_END_LIFETIME 2u
#define KJ_END_FLUSH 4u
#define KJ_END_SLICE 5u

/* Flow flags. */
#define KJ_FLOW_GUESSED 0x1u

typedef enum KjAction {
  KJ_ACTION_DEFAULT = 0,
  KJ_ACTION_FORWARD = 1,
  KJ_ACTION_DISCARD = 2,
  KJ_ACTION_USER_1 = 3,
  KJ_ACTION_USER_2 = 4,
  KJ_ACTION_SLICE = 5,
} KjAction;

/* A flow's key as first seen. Addresses as ZorvikIpAddress keeps them. */
typedef struct KjFlowKey {
  uint16_t src_port;
  uint16_t dst_port;
  uint16_t vlan_id;
  uint8_t ip_version;
  uint8_t l4_proto;
  ZorvikIpAddress src;
  ZorvikIpAddress dst;
  uint8_t src_mac[6];
  uint8_t dst_mac[6];
} KjFlowKey;

/* Counters and times of one direction: 0 as first seen, 1 the reply. */
typedef struct KjDirection {
  uint64_t packets;
  uint64_t bytes;
  uint64_t first_sec, first_usec;
  uint64_t last_sec, last_usec;
  uint8_t tcp_flags; /* OR of every packet's flags */
  uint8_t interface; /* from the caller's packet record */
  uint16_t value;    /* from the caller's packet record */
} KjDirection;

typedef struct KjStats {
  uint64_t active_flows;
  uint64_t flows_created;
  uint64_t flows_refused;
  uint64_t flow_alloc_failures;
  uint64_t packets_ignored;
  uint64_t max_chain;
  uint64_t packets;
  uint64_t bytes;
} KjStats;

/* Callbacks. Ended flows: the callee owns the flow (or the list, whose flows
 * follow one another through zorvik_kj_flow_next) and releases it. */
typedef void (*KjNewFlowCallback)(KjFlow *flow, void *user);
typedef void (*KjFlowExportCallback)(KjFlow *flow, void *user);
typedef void (*KjFlowListExportCallback)(KjFlow *first, void *user);
typedef struct KjPacket KjPacket;

/* What the caller knows of a packet: a nonzero hash replaces the flow hash
 * (unless KJ_FLAG_IGNORE_CALLER_HASH); interface and value are kept per
 * direction when nonzero. */
typedef struct KjPacketRecord {
  uint32_t hash;
  uint16_t value;
  uint8_t interface;
} KjPacketRecord;

/* Action sets beyond the table's own, for zorvik_kj_read_rules_file_into. */
typedef struct KjActionSet KjActionSet;
typedef void (*KjPacketCallback)(const uint8_t *bytes, const KjPacket *packet, KjFlow *flow,
                                 void *user);

KjTable *zorvik_kj_table_new(uint32_t flags, uint32_t max_flows, uint32_t idle_timeout,
                             uint32_t lifetime_timeout, uint16_t user_data_size);
/* Releases every flow the table still holds; flows a caller holds (slice
 * copies included) stay valid until the caller releases them. */
void zorvik_kj_table_free(KjTable *table);

void zorvik_kj_set_flow_slice_interval(KjTable *table, uint32_t seconds);
void zorvik_kj_set_new_flow_callback(KjTable *table, KjNewFlowCallback fn, void *user);
void zorvik_kj_set_flow_export_callback(KjTable *table, KjFlowExportCallback fn, void *user);
void zorvik_kj_set_flow_list_export_callback(KjTable *table, KjFlowListExportCallback fn,
                                             void *user);
void zorvik_kj_set_flow_packet_callback(KjTable *table, KjPacketCallback fn, void *user);
void zorvik_kj_set_l7_detected_callback(KjTable *table, KjPacketCallback fn, void *user);

/* Ends every flow (reason KJ_END_FLUSH) and hands the ended flows on. */
void zorvik_kj_flush_all(KjTable *table);
const KjStats *zorvik_kj_get_stats(KjTable *table);

/* Takes the table's detection module (not owned by the table). 0 or -1. */
int zorvik_kj_set_xandri_module(KjTable *table, void *module);
int zorvik_kj_load_categories_file(KjTable *table, const char *path);

/* Runs one packet through the table: decodes it, finds or creates its flow,
 * feeds detection and returns the flow's KjAction (0 for packets not
 * decoded). record may be NULL. */
uint8_t zorvik_kj_handle_packet(KjTable *table, const uint8_t *bytes,
                                const ZorvikPacketHeader *header, const KjPacketRecord *record);
/* The flow of the last packet handled, or NULL (also when housekeeping
 * handed flows on after it); valid until the next call on the table. */
KjFlow *zorvik_kj_current_flow(const KjTable *table);
/* Tunnel of a flow's first packet: type (0 none, 1 GTP, 2 CAPWAP, 4 L2TP,
 * 5 VXLAN) and id. */
uint8_t zorvik_kj_flow_tunnel(const KjFlow *flow, uint32_t *tunnel_id);

/* Rules and protocols files: 0, or -1 without a detection module or when the
 * file cannot be opened (the protocols file: the library's negative result). */
int zorvik_kj_read_rules_file(KjTable *table, const char *path);
int zorvik_kj_read_rules_file_into(KjTable *table, const char *path, KjActionSet *set);
int zorvik_kj_read_protocols_file(KjTable *table, const char *path);
/* A separate action set: made empty, read into, and freed by the caller. */
KjActionSet *zorvik_kj_action_set_new(void);
void zorvik_kj_action_set_free(KjActionSet *set);
/* The shunt count and filter action a set holds for a protocol index or a
 * category; 0 when none. */
uint8_t zorvik_kj_action_set_shunt(const KjActionSet *set, uint32_t protocol_index);
uint8_t zorvik_kj_action_set_filter(const KjActionSet *set, uint32_t protocol_index);
uint8_t zorvik_kj_action_set_category_filter(const KjActionSet *set, uint32_t category);
/* The table's own set, and the index of a protocol (or master.app pair)
 * name in it; -1 when unknown. */
const KjActionSet *zorvik_kj_actions(const KjTable *table);
int64_t zorvik_kj_protocol_index(const KjTable *table, const char *name);
void zorvik_kj_set_default_action(KjTable *table, uint8_t action);
void zorvik_kj_set_shunt_for_protocol(KjTable *table, const char *name, uint8_t packets);
void zorvik_kj_set_filter_for_protocol(KjTable *table, const char *name, uint8_t action);
void zorvik_kj_set_shunt_for_category(KjTable *table, const char *name, uint8_t packets);
void zorvik_kj_set_filter_for_category(KjTable *table, const char *name, uint8_t action);
void zorvik_kj_set_filter_for_all_protocols(KjTable *table, uint8_t action);
void zorvik_kj_set_filter_for_all_categories(KjTable *table, uint8_t action);
/* Switches on the "[KJ]" messages, process-wide. */
void zorvik_kj_set_debug(void);
/* Settings a rules file may change. */
uint8_t zorvik_kj_default_action(const KjTable *table);
uint32_t zorvik_kj_idle_timeout(const KjTable *table, int ip_version);
uint32_t zorvik_kj_lifetime_timeout(const KjTable *table);
void zorvik_kj_dpi_limits(const KjTable *table, uint16_t *tcp, uint16_t *udp);

/* Flows. */
void zorvik_kj_flow_release(KjFlow *flow);
/* The flow after this one in an ended-flow list, or NULL. */
KjFlow *zorvik_kj_flow_next(const KjFlow *flow);
/* Releases every flow of an ended-flow list. */
void zorvik_kj_flow_list_release(KjFlow *first);
const KjFlowKey *zorvik_kj_flow_key(const KjFlow *flow);
const KjDirection *zorvik_kj_flow_direction(const KjFlow *flow, unsigned direction);
uint64_t zorvik_kj_flow_id(const KjFlow *flow);
uint8_t zorvik_kj_flow_action(const KjFlow *flow);
uint32_t zorvik_kj_flow_end_reason(const KjFlow *flow);
uint32_t zorvik_kj_flow_flags(const KjFlow *flow);
/* Master and application protocol and category; the category may be NULL. */
void zorvik_kj_flow_protocol(const KjFlow *flow, uint16_t *master, uint16_t *app,
                             int32_t *category);
/* Seconds from the earliest first-seen to the latest last-seen time, over
 * the directions that saw a packet. */
uint32_t zorvik_kj_flow_duration(const KjFlow *flow);
void *zorvik_kj_flow_dpi_state(const KjFlow *flow);
void *zorvik_kj_flow_user_data(const KjFlow *flow);
/* For a slice copy, the flow it was taken from; else NULL. */
const KjFlow *zorvik_kj_flow_source(const KjFlow *flow);

/* One line of text about the flow; returns buffer. */
char *zorvik_kj_flow_to_text(const KjFlow *flow, char *buffer, size_t size, const KjTable *table);
/* Prints each flow of a list on standard output, then "N/M flows dumped". */
void zorvik_kj_dump_flows(const KjFlow *first, const KjTable *table);

/* Flow export over ZMQ. Configure (endpoints comma-separated; server_key
 * NULL for the default key; connect 1 to connect, 0 to bind; json 1 for
 * JSON records, else TLV): 0 once the exporter runs, else negative (-3 a
 * bad server key). Then set zorvik_kj_export_flow as the per-ended-flow
 * callback with the table as user value, and call zorvik_kj_export_stats
 * from time to time (it sends at most once every 3 s). */
int kj_export_configure(KjTable *table, const char *endpoints, const char *server_key,
                        uint8_t connect, uint8_t option, uint8_t json);
void zorvik_kj_export_flow(KjFlow *flow, void *table);
void zorvik_kj_export_stats(KjTable *table, const char *interface_name, uint16_t interface_speed,
                            const char *interface_address, const char *probe_address,
                            uint64_t packets, uint64_t bytes);
typedef struct KjExportStats {
  uint32_t batch_count;    /* flows in the batch being built */
  uint32_t flows_exported;
  uint32_t flows_dropped;
} KjExportStats;
void zorvik_kj_get_export_stats(KjTable *table, KjExportStats *out);

#define ZORVIK_KJ_VERSION_TEXT_SIZE 32
/* Writes "9.5.0.261013" (at most ZORVIK_KJ_VERSION_TEXT_SIZE bytes) and
 * returns 0x090500. */
uint32_t zorvik_kj_version(char *buffer);
uint32_t zorvik_kj_api_version(void);

#ifdef __cplusplus
}
#endif

#endif
