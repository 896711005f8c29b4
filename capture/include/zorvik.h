/* Zorvik packet-capture library: public API (C-compatible). */
#ifndef ZORVIK_H
#define ZORVIK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

/* libpcap's program records; callers that build them include
 * <pcap/pcap.h>. Kept incomplete here so that the header stands on plain
 * ISO C. */
struct bpf_program;
struct bpf_insn;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Return codes of the handle API ---------------------------------- */

#define ZORVIK_ERR_REFUSED (-1)
#define ZORVIK_ERR_INVALID_ARGUMENT (-2)
#define ZORVIK_ERR_NOT_SUPPORTED (-7)
#define ZORVIK_ERR_NOT_ENABLED (-12)
#define ZORVIK_ERR_MISSING_LIBRARY (-99)

/* A capture handle; its layout is private to the library. */
typedef struct ZorvikHandle ZorvikHandle;

/* ---- Extended packet header ------------------------------------------ */

/* An IP address as the parsed header keeps it: IPv4 as a host-order u32 in
 * the first four bytes, IPv6 as the 16 bytes on the wire. */
typedef union __attribute__((packed)) ZorvikIpAddress {
  uint32_t v4;
  uint32_t v6_words[4];
  uint8_t v6[16];
} ZorvikIpAddress;

/* Value of tunnel_id when the packet is not tunnelled. */
#define ZORVIK_NO_TUNNEL_ID 0xFFFFFFFFu

/* Header of every received packet; the same bytes head every slot of the
 * kernel module's ring. Integers are in host order unless noted. */
typedef struct __attribute__((packed)) ZorvikPacketHeader {
  int64_t ts_sec;
  int64_t ts_usec;
  uint32_t caplen;             /* bytes captured */
  uint32_t len;                /* length on the wire */
  uint64_t timestamp_ns;       /* 0 when none */
  uint32_t flow_offload_state; /* written by the "nt" module only */
  uint8_t rx_direction;        /* 1 for received packets */
  uint8_t port_id;             /* from a Metawatch trailer */
  uint16_t device_id;          /* from a Metawatch trailer */
  int32_t if_index;            /* interface index or port of reception */
  uint32_t hash;               /* flow hash, 0 = not computed */
  uint32_t bounce_value;
  uint8_t reserved_52[16];
  /* Parsed block: filled by the parser (or the kernel module). */
  uint8_t dmac[6];
  uint8_t smac[6];
  uint16_t eth_type;     /* after the VLAN tags */
  uint16_t vlan_id;      /* first tag */
  uint16_t qinq_vlan_id; /* second tag */
  uint8_t ip_version;
  uint8_t l3_proto; /* after IPv6 extension headers */
  uint8_t tos;
  ZorvikIpAddress ip_src;
  ZorvikIpAddress ip_dst;
  uint16_t l4_src_port;
  uint16_t l4_dst_port;
  uint8_t reserved_125[2];
  uint8_t tcp_flags;
  uint8_t reserved_128[3];
  uint32_t tcp_seq_num;
  uint32_t tcp_ack_num;
  uint32_t tunnel_id; /* GTP TEID or GRE key; ZORVIK_NO_TUNNEL_ID = none */
  uint8_t reserved_143[14];
  uint8_t tunneled_ip_version;
  uint8_t tunneled_proto;
  ZorvikIpAddress tunneled_ip_src;
  ZorvikIpAddress tunneled_ip_dst;
  uint16_t tunneled_l4_src_port;
  uint16_t tunneled_l4_dst_port;
  uint8_t reserved_195[4];
  uint16_t eth_offset;
  uint16_t vlan_offset;    /* last VLAN tag, 0 when untagged */
  uint16_t l3_offset;      /* 0 = the parsed block is not filled */
  uint16_t l4_offset;      /* 0 = not parsed */
  uint16_t payload_offset;
} ZorvikPacketHeader;

#ifdef __cplusplus
static_assert(sizeof(ZorvikPacketHeader) == 209, "ZorvikPacketHeader is 209 bytes");
#else
_Static_assert(sizeof(ZorvikPacketHeader) == 209, "ZorvikPacketHeader is 209 bytes");
#endif

/* Offset of the parsed block inside the header. */
#define ZORVIK_PARSED_BLOCK_OFFSET 68

/* Parses the packet into the header, up to `level` (2 link, 3 network,
 * 4 transport, 5 or more inside tunnels). Reads are bounded by the smaller
 * of the header's caplen and len. Returns the level reached: 2, 3, 4, or
 * 4 + the level reached inside a tunnel (5, 6); 0 without a header. */
int zorvik_parse_packet(const uint8_t *packet, ZorvikPacketHeader *hdr, uint8_t level,
                        uint8_t add_timestamp, uint8_t add_hash);

/* One line of text describing a parsed packet; returns the characters
 * written (never more than size - 1). */
int zorvik_print_parsed_packet(char *buf, size_t size, const uint8_t *packet,
                               const ZorvikPacketHeader *hdr);

/* Parses (level 5, with hash) and prints a packet. */
int zorvik_print_packet(char *buf, size_t size, const uint8_t *packet, uint32_t len,
                        uint32_t caplen);

/* ---- Capture handles --------------------------------------------------- */

/* Open flags of zorvik_open. */
#define ZORVIK_OPEN_RSS_0 0x1u
#define ZORVIK_OPEN_REENTRANT 0x2u
#define ZORVIK_OPEN_LONG_HEADER 0x4u
#define ZORVIK_OPEN_OPTION140 0x8u
#define ZORVIK_OPEN_SW_TIMESTAMP 0x10u
#define ZORVIK_OPEN_HW_TIMESTAMP 0x20u
#define ZORVIK_OPEN_RX_BOUNCE 0x40u
#define ZORVIK_OPEN_RSS_7 0x80u
#define ZORVIK_OPEN_STRIP_TRAILER 0x100u
#define ZORVIK_OPEN_NO_PARSE 0x200u
#define ZORVIK_OPEN_VENDOR_MODE 0x800u
#define ZORVIK_OPEN_TRAILER19 0x1000u
#define ZORVIK_OPEN_USERSPACE_BPF 0x2000u
#define ZORVIK_OPEN_RSS_14 0x4000u
#define ZORVIK_OPEN_RSS_16 0x10000u
#define ZORVIK_OPEN_FLOW_TABLE 0x100000u
#define ZORVIK_OPEN_USERSPACE_BPF_TX 0x400000u
#define ZORVIK_OPEN_OPTION115 0x1000000u
#define ZORVIK_OPEN_ARISTA_TS 0x2000000u
#define ZORVIK_OPEN_METAWATCH 0x4000000u
/* "nt" module: offload flows to the adapter's flow engine and read their
 * records; clear bit 8 of the flows' flag word; leave byte 10 bit 4 of
 * transmit descriptors clear; delete the adapter's flows at enable. */
#define ZORVIK_OPEN_NT_FLOW_OFFLOAD 0x20000u
#define ZORVIK_OPEN_NT_FLOW_NO_BIT8 0x40000u
#define ZORVIK_OPEN_NT_TX_NO_BIT10 0x80000u
#define ZORVIK_OPEN_NT_FLUSH_FLOWS 0x800000u

/* Direction and socket mode. */
#define ZORVIK_DIRECTION_BOTH 0
#define ZORVIK_DIRECTION_RECV_ONLY 1
#define ZORVIK_DIRECTION_SEND_ONLY 2
#define ZORVIK_SOCKET_SEND_AND_RECV 0
#define ZORVIK_SOCKET_SEND_ONLY 1
#define ZORVIK_SOCKET_RECV_ONLY 2

#define ZORVIK_MAX_CAPTURE_LEN 65600u
#define ZORVIK_LIBRARY_VERSION 0x090500u

typedef struct ZorvikStats {
  uint64_t recv;
  uint64_t drop;
  uint64_t unused; /* filled by no module */
} ZorvikStats;

typedef struct ZorvikDeviceSettings {
  uint32_t max_packet_size;
  uint32_t rx_slots;
  uint32_t tx_slots;
} ZorvikDeviceSettings;

/* One entry of a device list; every text is owned by the entry. */
typedef struct ZorvikDevice {
  char *name;        /* the name to give zorvik_open */
  char *system_name; /* the kernel's interface name, or NULL */
  char *module;      /* "zorvik", "zorvik-vq", or a vendor module's word */
  char *version;     /* or NULL */
  char *serial;      /* or NULL */
  uint8_t mac[6];
  uint32_t pci_domain, pci_bus, pci_device, pci_function;
  int32_t ifindex; /* -1 when unknown */
  int32_t up;      /* 1 up, 0 down, -1 unknown */
  struct ZorvikDevice *next;
} ZorvikDevice;

/* Software filtering rules of the kernel module (the bytes this library
 * reads; the rest is the module's). Addresses: IPv4 as a host-order u32 in
 * the first four bytes. */
typedef struct __attribute__((packed)) ZorvikHashFilteringRule {
  uint16_t rule_id;
  uint16_t vlan_id;
  uint8_t reserved_4;
  uint8_t proto;
  ZorvikIpAddress host_a;
  ZorvikIpAddress host_b;
  uint16_t port_a;
  uint16_t port_b;
  int32_t action;
  uint8_t reserved_46[24];
} ZorvikHashFilteringRule;

typedef struct __attribute__((packed)) ZorvikFilteringRule {
  uint16_t rule_id;
  int32_t action;
  uint8_t byte6; /* cleared when greater than byte7 */
  uint8_t byte7;
  uint8_t reserved_8[22];
  uint8_t proto;
  ZorvikIpAddress src;
  ZorvikIpAddress dst;
  ZorvikIpAddress src_mask;
  ZorvikIpAddress dst_mask;
  uint16_t sport_low;
  uint16_t sport_high;
  uint16_t dport_low;
  uint16_t dport_high;
  uint8_t reserved_103[127];
} ZorvikFilteringRule;

/* Hardware rule: type 4 is the general rule; types 1 and 0 are kernel forms
 * of software rules. */
typedef struct __attribute__((packed)) ZorvikHwRule {
  uint32_t rule_type;
  uint16_t rule_id; /* 0xFFFF: the module chooses and writes it back */
  uint16_t priority;
  union __attribute__((packed)) {
    struct __attribute__((packed)) {
      uint32_t action; /* 0 drop, 2 pass */
      ZorvikIpAddress src;
      ZorvikIpAddress dst;
      ZorvikIpAddress src_mask;
      ZorvikIpAddress dst_mask;
      uint16_t sport;
      uint16_t dport;
      uint16_t vlan_id;
      uint8_t ip_version;
      uint8_t proto;
      uint8_t reserved_84[2];
      uint32_t user_value;
      uint8_t reserved_90[4];
    } general;
    uint8_t raw[86];
  } u;
} ZorvikHwRule;

/* One packet of a burst receive (zorvik_recv_burst). */
typedef struct ZorvikBurstPacket {
  const uint8_t *data;
  uint32_t ts_sec;
  uint32_t ts_usec;
  uint16_t caplen;
  uint16_t len;
  uint32_t hash; /* 0 unless the module computes one */
} ZorvikBurstPacket;

/* A flow record of a hardware flow engine (zorvik_recv_flow). */
typedef struct __attribute__((packed)) ZorvikFlowRecord {
  uint64_t user_value; /* given when the flow was offloaded */
  uint8_t cause;       /* why the flow ended */
  uint32_t value;
  uint32_t packets_a, packets_b;
  uint64_t bytes_a, bytes_b;
  uint32_t ts_sec, ts_nsec;
} ZorvikFlowRecord;

/* Description of a virtual device (kernel option 118). */
typedef struct ZorvikVirtualDevice {
  uint8_t bytes[28];
} ZorvikVirtualDevice;

#ifdef __cplusplus
static_assert(sizeof(ZorvikHashFilteringRule) == 70, "hash rule is 70 bytes");
static_assert(sizeof(ZorvikFilteringRule) == 230, "wildcard rule is 230 bytes");
static_assert(sizeof(ZorvikHwRule) == 94, "hardware rule is 94 bytes");
#else
_Static_assert(sizeof(ZorvikHashFilteringRule) == 70, "hash rule is 70 bytes");
_Static_assert(sizeof(ZorvikFilteringRule) == 230, "wildcard rule is 230 bytes");
_Static_assert(sizeof(ZorvikHwRule) == 94, "hardware rule is 94 bytes");
#endif

typedef void (*ZorvikRecvCallback)(const ZorvikPacketHeader *hdr, const uint8_t *packet, const uint8_t *user);

/* Opens a device: "name", "default:name" or "module:device". NULL with errno
 * set on failure. */
ZorvikHandle *zorvik_open(const char *device_name, uint32_t caplen, uint32_t flags);
/* One handle per RX channel ("%s@%d") into handles (at least 64); returns
 * how many were opened. */
uint8_t zorvik_open_all_channels(const char *device_name, uint32_t caplen, uint32_t flags,
                                 ZorvikHandle *handles[]);
void zorvik_close(ZorvikHandle *h);
int zorvik_set_reflector(ZorvikHandle *h, const char *device_name);

int zorvik_stats(ZorvikHandle *h, ZorvikStats *stats);
/* 1 packet, 0 none, negative error. With buffer_len 0 *buffer is set to the
 * packet inside the device's memory (valid until the next receive). */
int zorvik_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr,
                uint8_t wait_for_packet);
int zorvik_recv_and_parse(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr,
                          uint8_t wait_for_packet, uint8_t level, uint8_t add_timestamp, uint8_t add_hash);
int zorvik_recv_loop(ZorvikHandle *h, ZorvikRecvCallback callback, const uint8_t *user,
                     uint8_t wait_for_packet);
void zorvik_break_recv(ZorvikHandle *h);
int zorvik_send(ZorvikHandle *h, const uint8_t *frame, uint32_t len, uint8_t flush);

int zorvik_set_poll_watermark(ZorvikHandle *h, uint16_t packets);
int zorvik_set_poll_threshold_timeout(ZorvikHandle *h, uint16_t timeout);
int zorvik_set_poll_duration(ZorvikHandle *h, uint32_t ms);
int zorvik_set_channel_id(ZorvikHandle *h, uint32_t channel);
int zorvik_set_channel_mask(ZorvikHandle *h, uint64_t mask);
int zorvik_set_application_name(ZorvikHandle *h, const char *name);
int zorvik_set_application_stats(ZorvikHandle *h, const char *stats);
char *zorvik_get_stats_file_name(ZorvikHandle *h, char *buf, uint32_t len);
int zorvik_set_vlan_id(ZorvikHandle *h, uint16_t vlan_id);
int zorvik_bind(ZorvikHandle *h, const char *device_list);
uint8_t zorvik_get_rx_channel_count(ZorvikHandle *h);
int zorvik_get_device_settings(ZorvikHandle *h, ZorvikDeviceSettings *settings);
int zorvik_set_sampling_rate(ZorvikHandle *h, uint32_t rate);
int zorvik_set_filtering_sampling_rate(ZorvikHandle *h, uint32_t rate);
int zorvik_get_poll_fd(ZorvikHandle *h);
int zorvik_set_direction(ZorvikHandle *h, int32_t direction);
int zorvik_set_socket_mode(ZorvikHandle *h, int32_t mode);
int zorvik_set_cluster_ext(ZorvikHandle *h, uint16_t cluster_id, uint16_t max_members, uint32_t type,
                           uint32_t extra);
int zorvik_set_cluster(ZorvikHandle *h, uint16_t cluster_id, uint32_t type);
int zorvik_remove_from_cluster(ZorvikHandle *h);
int zorvik_set_master_id(ZorvikHandle *h, uint32_t ring_id);
int zorvik_set_master(ZorvikHandle *h, ZorvikHandle *master);
int zorvik_get_ring_id(ZorvikHandle *h);
uint32_t zorvik_get_queued_packets(ZorvikHandle *h);
int zorvik_get_hash_filtering_rule_stats(ZorvikHandle *h, const ZorvikHashFilteringRule *rule, char *buf,
                                         uint32_t *len);
int zorvik_handle_hash_filtering_rule(ZorvikHandle *h, ZorvikHashFilteringRule *rule, uint8_t add);
int zorvik_purge_idle_hash_rules(ZorvikHandle *h, uint16_t seconds);
int zorvik_add_filtering_rule(ZorvikHandle *h, ZorvikFilteringRule *rule);
int zorvik_remove_filtering_rule(ZorvikHandle *h, uint16_t rule_id);
int zorvik_purge_idle_rules(ZorvikHandle *h, uint16_t seconds);
int zorvik_get_filtering_rule_stats(ZorvikHandle *h, uint16_t rule_id, char *buf, uint32_t *len);
int zorvik_set_filtering_policy(ZorvikHandle *h, uint8_t policy);
int zorvik_set_filtering_mode(ZorvikHandle *h, int32_t mode);
int zorvik_enable_rss_rehash(ZorvikHandle *h);
int zorvik_poll(ZorvikHandle *h, uint32_t ms);
int zorvik_packet_available(ZorvikHandle *h);
int zorvik_get_version(ZorvikHandle *h, uint32_t *version);
int zorvik_get_device_mac(ZorvikHandle *h, uint8_t mac[6]);
int zorvik_get_device_ifindex(ZorvikHandle *h, int32_t *ifindex);
int zorvik_get_ifindex_by_name(ZorvikHandle *h, const char *name, int32_t *ifindex);
int zorvik_get_slot_header_len(ZorvikHandle *h);
int zorvik_set_virtual_device(ZorvikHandle *h, const ZorvikVirtualDevice *device);
int zorvik_set_default_hw_action(ZorvikHandle *h, int action);
int zorvik_add_hw_rule(ZorvikHandle *h, ZorvikHwRule *rule);
int zorvik_remove_hw_rule(ZorvikHandle *h, uint16_t rule_id);
int zorvik_loopback_test(ZorvikHandle *h, char *buf, uint32_t len, uint32_t capacity);
int zorvik_enable(ZorvikHandle *h);
int zorvik_disable(ZorvikHandle *h);
/* Makes a waiting receive return; may be called from another thread. */
void zorvik_shutdown(ZorvikHandle *h);
int zorvik_set_bpf_filter(ZorvikHandle *h, const char *expression);
int zorvik_remove_bpf_filter(ZorvikHandle *h);
int zorvik_get_device_clock(ZorvikHandle *h, struct timespec *ts);
void zorvik_sync_indexes(ZorvikHandle *h);
int zorvik_bounce_packet(ZorvikHandle *h, uint32_t value);
int zorvik_flush_tx_packets(ZorvikHandle *h);
int zorvik_recv_chunk(ZorvikHandle *h, void **chunk, void *chunk_info, uint8_t wait_for_packet);
int zorvik_recv_burst(ZorvikHandle *h, void *packets, uint8_t count, uint8_t wait_for_packet);
int zorvik_recv_flow(ZorvikHandle *h, void *flow, uint8_t wait_for_packet);
int zorvik_get_send_buffer(ZorvikHandle *h, void **buffer, uint32_t *len);
uint32_t zorvik_get_link_speed(ZorvikHandle *h);

void zorvik_version(uint32_t *version);
uint32_t zorvik_get_caplen(ZorvikHandle *h);
int zorvik_get_link_status(ZorvikHandle *h);
int zorvik_set_device_name(ZorvikHandle *h, const char *name);
ZorvikDevice *zorvik_list_devices(void);
void zorvik_free_device_list(ZorvikDevice *list);
int zorvik_is_module_prefix(const char *text);
void zorvik_set_realtime_priority(uint16_t priority);

/* Hardware timestamping of an interface: 0, the errno of the failure, or -1
 * without a socket. */
int zorvik_enable_hw_timestamp(const char *ifname, uint8_t rx_on, uint8_t tx_on);

/* ---- Timestamps carried in packets ------------------------------------ */

/* Decoders of the trailers at the end of a packet of len bytes. Each reads
 * only inside those bytes: a packet shorter than its trailer has none. The
 * parse functions give the trailer's length (0 without one, times 0); the
 * apply functions take the header's len, want caplen equal to it (else -1,
 * nothing changed), set the header's times and cut the trailer. */
uint32_t zorvik_parse_metawatch_trailer(const uint8_t *packet, uint32_t len, uint32_t *sec, uint32_t *nsec);
int zorvik_apply_metawatch_trailer(const uint8_t *packet, ZorvikPacketHeader *hdr);
/* Local-time seconds and nanoseconds; 0 without the 0xAF 0x12 signature. */
uint32_t zorvik_parse_ts_trailer19(const uint8_t *packet, uint32_t len, uint32_t *sec, uint32_t *nsec);
/* 0 also without a trailer (nothing changed); the time becomes UTC. */
int zorvik_apply_ts_trailer19(const uint8_t *packet, ZorvikPacketHeader *hdr);
/* 0 and the key-frame's UTC nanoseconds and ticks, or -1 for another packet. */
int zorvik_parse_arista_keyframe(const uint8_t *packet, uint32_t len, uint64_t *utc_ns, uint32_t *ticks);
/* Time of the tick trailer after the last key-frame (0 before any): 4, or 0
 * for a packet shorter than the trailer. */
uint32_t zorvik_arista_ticks_to_ns(const uint8_t *packet, uint32_t len, uint64_t *ns);
/* 0 timestamped, 1 key-frame (remembered; not for the caller), -1 not
 * decodable. */
int zorvik_apply_arista_timestamp(const uint8_t *packet, ZorvikPacketHeader *hdr);

/* Time kept by one receiving queue across NIC trailers. */
typedef struct ZorvikHwTsState {
  uint64_t sec;
  uint64_t nsec;
} ZorvikHwTsState;

/* Trailer of a timestamping NIC by mode: 1 with the time in the state and
 * its length in *trailer_len, 0 without one. room is the bytes readable at
 * packet (at least len): the forms that put bytes after len are read only
 * when room holds four bytes past it. */
int zorvik_parse_hw_ts_trailer(ZorvikHwTsState *state, uint32_t *trailer_len, const uint8_t *packet, uint32_t len,
                               uint32_t room, int mode);

/* Timestamping control device: 2 when the driver's checksum is off (with a
 * handle), 1 when the port stamps, 0 otherwise. */
int zorvik_hw_tstamp_probe(const ZorvikHandle *handle, int32_t port);

/* Seconds between local time and UTC at t (0: now, computed once). */
long zorvik_local_time_offset(time_t t);

/* ---- Runtime manager -------------------------------------------------- */

/* One thread per process takes commands from the Redis list named by
 * ZORVIK_RUNTIME_MANAGER and applies each to every handle started here.
 * Start drops everything in hardware by default on the handle; join takes
 * the handle out (and ends the thread with the last). zorvik_enable and
 * zorvik_close call them. */
int zorvik_runtime_manager_start(ZorvikHandle *h);
void zorvik_runtime_manager_join(ZorvikHandle *h);

/* ---- Device-list strings ---------------------------------------------- */

#define ZORVIK_IFNAME_MAX 15 /* characters of an interface name */
#define ZORVIK_ANY_CHANNEL UINT64_MAX
#define ZORVIK_MAX_CHANNELS 64

typedef struct ZorvikDeviceListElem {
  char ifname[ZORVIK_IFNAME_MAX + 1];
  uint16_t vlan_id; /* 0 = none */
  struct ZorvikDeviceListElem *next;
} ZorvikDeviceListElem;

/* Elements are kept in the reverse order of the text. */
typedef struct ZorvikDeviceList {
  uint64_t channel_mask; /* ZORVIK_ANY_CHANNEL = any channel */
  ZorvikDeviceListElem *elems;
} ZorvikDeviceList;

/* Parses "name[.vlan][,name[.vlan]...][@channels]"; a "(...)" part is taken
 * literally into the name. NULL on a syntax error or memory failure. */
ZorvikDeviceList *zorvik_parse_device_list(const char *text);
void zorvik_parsed_device_list_free(ZorvikDeviceList *list);
void zorvik_print_device_list(const ZorvikDeviceList *list, FILE *out);
void zorvik_print_device_list_stdout(const ZorvikDeviceList *list);

/* Channel mask of "n[,a-b]..."; items that are not numbers or name a channel
 * of 64 or more add nothing (the device-list parser refuses them). */
uint64_t zorvik_parse_channel_list(const char *text);

/* ---- BPF over libpcap ------------------------------------------------- */

/* 0, or -2 when the expression does not compile or gives no instructions. */
int zorvik_compile_bpf(const char *expression, uint32_t snaplen, struct bpf_program *program);
void zorvik_free_bpf(struct bpf_program *program);
/* 0 when the packet is rejected, nonzero when accepted. */
int zorvik_bpf_match(const struct bpf_insn *insns, const uint8_t *packet, uint32_t wire_len,
                     uint32_t caplen);

/* ---- Libraries loaded at run time ------------------------------------- */

/* One entry of a symbol table; a table ends with an entry without a name. */
typedef struct ZorvikSymbol {
  const char *name;
  void *function;
} ZorvikSymbol;

/* Opens the library (lazy binding; it stays open) and fills every entry whose
 * function is still empty. Returns the number of entries left empty. */
int zorvik_load_symbols(const char *library_path, ZorvikSymbol *table);

/* ---- Interface queries ------------------------------------------------ */

/* MTU of the handle's device, 0 when the query fails. */
uint32_t zorvik_get_device_mtu(const ZorvikHandle *handle);
/* Link speed in Mbit/s of the interface (text after the first ':'), 0 when
 * unknown. */
uint32_t zorvik_ethtool_link_speed(const char *device_name);
/* Switches promiscuous mode of every interface of the text (separated by ';'
 * or ','). Returns the last interface's previous promiscuous bit (0x100 or
 * 0), -1 or -2 on failure. */
int zorvik_set_if_promisc(const char *device_list, int on);

/* ---- Text helpers ----------------------------------------------------- */

/* "AA:BB:CC:DD:EE:FF" into an 18-byte buffer; returns the buffer. */
char *zorvik_format_mac(const uint8_t mac[6], char buf[18]);
/* Dotted decimal of a host-order address; the text is valid until the next
 * call in the same thread. */
const char *zorvik_format_ipv4(uint32_t address);
/* "ICMP", "TCP", "UDP", "GRE", "SCTP" or the number. */
const char *zorvik_proto_name(uint16_t proto);
/* Appends at *pos, never past size - 1; *pos advances by what was written. */
void zorvik_format_append(char *buf, size_t size, size_t *pos, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* The value with "'" between groups of three digits, with two truncated
 * decimals when asked. Returns the buffer. */
char *zorvik_format_number(char *buf, size_t size, int with_decimals, double value);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_H */
