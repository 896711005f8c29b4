/* Zorvik packet-capture library: public API (C-compatible). */
#ifndef ZORVIK_H
#define ZORVIK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <sys/types.h> /* u_int and friends, for pcap/bpf.h */
#include <pcap/bpf.h>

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
