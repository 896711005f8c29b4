/* Brolla recorder archives: compressed pcap files, block codecs, index
 * files and the hash filter. Internal header for the capture library's
 * modules and tests. */
#ifndef BROLLA_H
#define BROLLA_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "filter/teskar.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Process-wide settings and messages ------------------------------- */

enum {
  BROLLA_LOG_ERROR = 1, /* "Error:" and "Warning:" lines */
  BROLLA_LOG_STATS = 2,
  BROLLA_LOG_INFO = 3,
  BROLLA_LOG_DEBUG = 4,
};

void brolla_set_log_level(int level);
int brolla_log_level(void);
void brolla_set_index_stats_only(int enabled);
int brolla_index_stats_only(void);
void brolla_set_list_files(int enabled);
int brolla_list_files(void);

/* Writes to standard error when the log level reaches `level`; level 0
 * writes at every level. */
void brolla_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* ---- Block codecs ------------------------------------------------------ */

enum { BROLLA_CODEC_STORED = 0, BROLLA_CODEC_LZF = 1, BROLLA_CODEC_SNAPPY = 2 };

enum {
  BROLLA_ERR_DAMAGED = -3,
  BROLLA_ERR_CODEC = -5,
  BROLLA_ERR_TOO_SMALL = -6,
};

/* Decodes `len` bytes of `codec` into `dst` (capacity bytes): the decoded
 * length, or a negative code above. */
long brolla_decompress(uint32_t codec, const uint8_t *src, size_t len, uint8_t *dst, size_t capacity);

/* ---- Compressed pcap --------------------------------------------------- */

#define BROLLA_CPCAP_MAGIC 0xa1b2d15cu
#define BROLLA_CPCAP_MAGIC_NSEC 0xa1b23c4du
#define BROLLA_CPCAP_HEADER_LEN 64
#define BROLLA_CHUNK_BUFFER_LEN 0x104000
#define BROLLA_MAX_CAPLEN 0x4000
#define BROLLA_PCAP_GLOBAL_LEN 24
#define BROLLA_PCAP_RECORD_LEN 16

/* Open failures (errno) and read codes. */
enum {
  BROLLA_CPCAP_NO_NEXT = -1,     /* a record runs past the data */
  BROLLA_CPCAP_BAD_FORMAT = -2,  /* magic, version or chunk table */
  BROLLA_CPCAP_MAP_FAILED = -3,
  BROLLA_CPCAP_NO_MEMORY = -7,
  BROLLA_CPCAP_BAD_CHUNK = -8,   /* unbuffered, or a chunk that does not decode */
  BROLLA_CPCAP_PAST_END = -9,
  BROLLA_CPCAP_END = -10,
  BROLLA_CPCAP_BAD_OFFSET = -11,
  BROLLA_CPCAP_BAD_CAPLEN = -99,
};

typedef struct BrollaChunk {
  uint64_t stored_at;   /* file offset of the chunk */
  uint64_t plain_at;    /* position of its first byte in the decoded stream */
  uint32_t stored_len;
  uint32_t plain_len;
  uint8_t codec;
} BrollaChunk;

typedef struct BrollaCompressedPcapReader {
  int unbuffered;
  int fd;
  const uint8_t *map;
  size_t map_len;
  uint64_t data_start;
  uint64_t stored_total;
  uint64_t plain_total; /* sum of the uncompressed lengths */
  uint32_t count;
  BrollaChunk *chunks; /* the table with its prefix sums, made at open */
  uint32_t current;
  /* buffered mode */
  uint8_t *chunk_buffer;
  uint32_t decoded_len;
  int valid;
  uint8_t *side_buffer; /* one record spanning two chunks */
  uint64_t next_offset; /* sequential reading: pcap offset of the next record */
} BrollaCompressedPcapReader;

/* NULL with errno set to a negative code above. */
BrollaCompressedPcapReader *brolla_compressed_pcap_open(const char *path, int unbuffered);
void brolla_compressed_pcap_close(BrollaCompressedPcapReader *reader);
void brolla_compressed_pcap_load_chunk(BrollaCompressedPcapReader *reader);
int cpcap_read_at(BrollaCompressedPcapReader *reader, uint64_t offset, const uint8_t **record,
                  const uint8_t **data);
long brolla_compressed_pcap_next_chunk(BrollaCompressedPcapReader *reader, uint8_t *buffer, size_t size);
void brolla_compressed_pcap_rewind(BrollaCompressedPcapReader *reader);
void brolla_compressed_pcap_header(const BrollaCompressedPcapReader *reader, uint8_t out[24]);
/* 1 with the next record, 0 after the last, or a negative code. */
int brolla_compressed_pcap_next_record(BrollaCompressedPcapReader *reader, const uint8_t **record,
                                       const uint8_t **data);
/* Writes the plain pcap of `path` to `out_path` ("-": standard output). */
int brolla_compressed_pcap_to_pcap(const char *path, const char *out_path);

/* ---- Index files ------------------------------------------------------- */

#define BROLLA_INDEX_MAGIC 0x4372d15cu
#define BROLLA_INDEX_HEADER_LEN 72

enum {
  BROLLA_FLAG_MAC = 0x001,
  BROLLA_FLAG_PORT = 0x002,
  BROLLA_FLAG_NET24 = 0x004,
  BROLLA_FLAG_HOST = 0x008,
  BROLLA_FLAG_TIMESTAMP = 0x010,
  BROLLA_FLAG_NSEC = 0x020,
  BROLLA_FLAG_L7 = 0x040,
  BROLLA_FLAG_DEVICES = 0x080,
  BROLLA_FLAG_DEVICE_PAIR = 0x100,
  BROLLA_FLAG_BITMAPS = BROLLA_FLAG_MAC | BROLLA_FLAG_PORT | BROLLA_FLAG_NET24 | BROLLA_FLAG_HOST |
                        BROLLA_FLAG_L7 | BROLLA_FLAG_DEVICE_PAIR,
  BROLLA_FLAG_KNOWN = 0x1ff,
};

typedef struct BrollaIndexHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t index_type;
  uint32_t record_codec;
  uint64_t dump_size;
  uint64_t unused0;
  uint32_t record_stored_len;
  uint32_t record_len;
  uint32_t first_second;
  uint32_t unused1;
  uint32_t last_second;
  uint32_t unused2;
  uint32_t flags;
  uint32_t bitmap_codec;
  uint32_t bitmap_stored_len;
  uint32_t bitmap_len;
} BrollaIndexHeader;

/* The bitmaps of one index, each NULL when absent. */
typedef struct BrollaBitmaps {
  const uint8_t *mac;
  const uint8_t *port;
  const uint8_t *net24;
  const uint8_t *host;
  const uint8_t *l7;
  const uint8_t *device_pair;
} BrollaBitmaps;

/* What the index reader needs of a dump file. */
typedef struct BrollaDumpFile {
  char path[256];
  int64_t size; /* plain size, or the uncompressed size of a compressed file */
} BrollaDumpFile;

typedef struct BrollaIndex {
  char path[256];
  BrollaIndexHeader header;
  uint8_t *records;
  size_t records_len;
  size_t record_offset;
  uint32_t record_size;
  uint8_t *bitmap_block;
  BrollaBitmaps bitmaps;
} BrollaIndex;

typedef struct BrollaHashFilter BrollaHashFilter;

/* Record size of an index, 0 for an unknown version or type. */
/* Reads up to len bytes, retrying interrupted reads: the count read (short
 * at the end of the file), or -1 on error. */
ssize_t brolla_read_full(int fd, uint8_t *buf, size_t len);

uint32_t brolla_record_size(uint32_t version, uint32_t index_type, uint32_t flags);

int brolla_read_index(BrollaIndex *index, const BrollaDumpFile *dump, uint64_t window_start,
                      uint64_t window_end, int *out_of_window, const TeskarTree *tree,
                      const BrollaHashFilter *hash_filter);
void brolla_index_free(BrollaIndex *index);
/* The decoded bitmap block of an index open on fd at the block's start;
 * NULL (the index refused) when it cannot be read or decoded. */
uint8_t *brolla_read_bitmap(int fd, BrollaIndex *index);
/* Points bitmaps at the bitmaps of a decoded block laid out by flags. */
void brolla_bitmaps_from_block(BrollaBitmaps *bitmaps, const uint8_t *block, uint32_t flags);

int brolla_digest_to_header(TeskarPacketHeader *header, const uint8_t *record, uint32_t index_type,
                            uint32_t version, uint32_t flags);
int brolla_record_match(const TeskarTree *tree, const uint8_t *record, uint32_t index_type, uint32_t version,
                        uint32_t flags);
int brolla_node_index_class(const TeskarNode *node);
int brolla_tree_index_check(const TeskarTree *tree, uint32_t *class_result);
int brolla_bitmaps_match(const TeskarTree *tree, const BrollaBitmaps *bitmaps);
int brolla_hash_filter_bitmaps_match(const BrollaHashFilter *filter, const BrollaBitmaps *bitmaps);

/* Unaligned little-endian loads from file bytes. */
static inline uint16_t brolla_load16(const uint8_t *p) {
  uint16_t v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

static inline uint32_t brolla_load32(const uint8_t *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

static inline uint64_t brolla_load64(const uint8_t *p) {
  uint64_t v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

static inline int brolla_bit(const uint8_t *bitmap, uint32_t key) {
  return (bitmap[key >> 3] >> (key & 7)) & 1;
}

/* ---- Hash filter ------------------------------------------------------- */

BrollaHashFilter *brolla_hash_filter_new(void);
int brolla_hash_filter_add_host(BrollaHashFilter *filter, uint32_t address);
int brolla_hash_filter_add_flow(BrollaHashFilter *filter, uint32_t address_a, uint32_t address_b,
                                uint16_t port_a, uint16_t port_b, uint8_t protocol);
int brolla_hash_filter_has_host(const BrollaHashFilter *filter, uint32_t address);
int brolla_hash_filter_has_flow(const BrollaHashFilter *filter, uint32_t source, uint32_t destination,
                                uint16_t source_port, uint16_t destination_port, uint8_t protocol);
void brolla_hash_filter_free(BrollaHashFilter *filter);
int brolla_hash_filter_match(const BrollaHashFilter *filter, const uint8_t *record, uint32_t index_type,
                             uint32_t version, uint32_t flags);
/* Calls fn for each host, then each flow (address_a, address_b, port_a,
 * port_b); stops at the first nonzero answer and returns it. */
int brolla_hash_filter_walk(const BrollaHashFilter *filter,
                            int (*host_fn)(uint32_t address, void *arg),
                            int (*flow_fn)(uint32_t a, uint32_t b, uint16_t port_a, uint16_t port_b, void *arg),
                            void *arg);
size_t brolla_hash_filter_host_count(const BrollaHashFilter *filter);


/* ---- Dump files and per-file extraction ------------------------------- */

struct bpf_program;

/* The filters the per-file walk applies. */
typedef struct BrollaFilterSet {
  const TeskarTree *tree;
  const BrollaHashFilter *hash_filter;
  const struct bpf_program *bpf;
  int bpf_every_packet;   /* a BPF program without tree */
  int bpf_every_accepted; /* the tree tests what digests do not hold */
} BrollaFilterSet;

typedef struct BrollaDumpState {
  BrollaDumpFile file; /* path and size, as the index reader takes them */
  int compressed;
  int swapped; /* from the pcap magic */
  int nsec;
  int fd;
  const uint8_t *map;
  size_t map_len;
  BrollaCompressedPcapReader *reader;
  uint8_t global[BROLLA_PCAP_GLOBAL_LEN]; /* global header of a compressed file */
  uint64_t offset;
  int open;
  uint64_t started_msec, ended_msec;
  uint64_t digests, packets, bytes;
} BrollaDumpState;

typedef struct BrollaPacket {
  uint64_t ts_ns;
  const uint8_t *record; /* pcap record header; data 16 bytes after */
  uint32_t caplen;
} BrollaPacket;

/* The filter set of the given filters: BPF on every packet when there is
 * no tree. */
void brolla_filter_set_init(BrollaFilterSet *set, const TeskarTree *tree, const struct bpf_program *bpf,
                            int bpf_every_accepted, const BrollaHashFilter *hash_filter);
int brolla_pcap_probe(BrollaDumpState *dump);
int64_t brolla_dump_size(const char *path);
int brolla_file_type(const char *path);
int brolla_pcap_open(BrollaDumpState *dump);
/* The record at the current offset, whole inside the file: 0, -1 at the
 * end or when it would reach past the file, or a negative reader code. */
int brolla_packet_at(BrollaDumpState *dump, const uint8_t **record);
int brolla_next_packet(BrollaDumpState *dump, BrollaIndex *index, uint64_t window_start, uint64_t window_end,
                       const BrollaFilterSet *filters, BrollaPacket *out);
void brolla_stats(BrollaDumpState *dump);
/* Closes a dump file without statistics; safe on a closed one. */
void brolla_dump_close(BrollaDumpState *dump);
/* The pcap global header of an open dump file. */
const uint8_t *brolla_dump_global_header(const BrollaDumpState *dump);
int brolla_file_peek_packet(BrollaDumpState *dump, BrollaPacket *out);
/* Field of a pcap record header in the dump's byte order. */
uint32_t brolla_dump_field(const BrollaDumpState *dump, const uint8_t *record, int at);

typedef struct BrollaFile BrollaFile;
BrollaFile *brolla_open_file(const char *dump_path, const char *index_path, const TeskarTree *tree,
                             const struct bpf_program *bpf, int bpf_every_accepted,
                             const BrollaHashFilter *hash_filter);
int brolla_file_next(BrollaFile *file, BrollaPacket *out);
const uint8_t *brolla_pcap_header(const BrollaFile *file);
void brolla_file_close(BrollaFile *file);

/* ---- Timeline walk ------------------------------------------------------ */

#define BROLLA_MAX_ROOTS 16

typedef struct BrollaRootCursor BrollaRootCursor;
typedef struct BrollaTimelineSet BrollaTimelineSet;

BrollaRootCursor *brolla_timeline_root_new(const char *root, uint64_t window_start, uint64_t window_end,
                                           const TeskarTree *tree, const struct bpf_program *bpf,
                                           int bpf_every_accepted, const BrollaHashFilter *hash_filter);
void brolla_timeline_root_free(BrollaRootCursor *cursor);
uint32_t brolla_timeline_root_next(BrollaRootCursor *cursor, const uint8_t **record, const uint8_t **data,
                                   uint64_t *ts_ns);
int brolla_next_file(BrollaRootCursor *cursor);
int brolla_scan_slot(BrollaRootCursor *cursor);
int brolla_slot_next_entry(BrollaRootCursor *cursor);
int brolla_slot_next_dump(BrollaRootCursor *cursor);
int brolla_file_next_packet(BrollaDumpState *dump, BrollaIndex *index, BrollaPacket *out, uint64_t window_start,
                            uint64_t window_end, const BrollaFilterSet *filters);
int brolla_entry_compare(const char *a, const char *b);

BrollaTimelineSet *brolla_timeline_set_new(const char *const *roots, int count, uint64_t window_start,
                                           uint64_t window_end, const TeskarTree *tree,
                                           const struct bpf_program *bpf, int bpf_every_accepted,
                                           const BrollaHashFilter *hash_filter);
uint32_t brolla_timeline_set_next(BrollaTimelineSet *set, const uint8_t **record, const uint8_t **data,
                                  uint64_t *ts_ns);
const uint8_t *brolla_timeline_set_pcap_header(const BrollaTimelineSet *set);
/* The dump file that gave the last packet, NULL as for the header above. */
const BrollaDumpState *brolla_timeline_set_dump(const BrollaTimelineSet *set);
/* Frees the cursors with the files, mappings and indexes they hold. */
void brolla_timeline_set_free(BrollaTimelineSet *set);

#ifdef __cplusplus
}
#endif

#endif
