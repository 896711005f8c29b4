/* Recorder index files: reading with its pre-checks, digests turned into
 * header records, and the index tests of a filter tree. */
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "brolla.h"

/* Loads an index in file order: header, optional bitmap block, record block. brolla_read_index
   makes the cheap checks first (header, time window, dump size), then lets the bitmaps rule the
   file out, and decodes the records last. A refusal leaves the index without buffers and the
   reason in errno. Afterwards brolla_record_match expands one digest at a time into a packet
   header and runs the filter tree on it. The bitmap tests at the end are one-sided: "no match"
   lets a file be skipped, while "may match" means its records must be looked at. */
#define NSEC_PER_SEC 1000000000ull

/* The order of the rows is the order of the bitmaps inside the block, and
   brolla_bitmaps_from_block pairs its slots with them by position. Sizes are in bytes, so 8192
   holds 65536 bits and 131072 holds 2^20. */
static const struct {
  uint32_t flag;
  uint32_t len;
} kBitmapSizes[] = {
    {BROLLA_FLAG_MAC, 8192},  {BROLLA_FLAG_PORT, 8192}, {BROLLA_FLAG_NET24, 8192},
    {BROLLA_FLAG_HOST, 131072}, {BROLLA_FLAG_L7, 32},   {BROLLA_FLAG_DEVICE_PAIR, 8192},
};

/* Monotonic, so a change of the wall clock cannot distort the measured durations. */
static uint64_t now_msec(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

/* Bytes per record, or 0 for an unknown version or type. The optional fields come on top: version
   7, type 1 with timestamp and devices takes 46 + 8 + 3 = 57. Callers must turn 0 away before
   dividing by it. */
uint32_t brolla_record_size(uint32_t version, uint32_t index_type, uint32_t flags) {
  uint32_t size;
  if (version == 5)
    size = index_type == 0 ? 20 : index_type == 1 ? 38 : 0;
  else if (version == 7)
    size = index_type == 0 ? 24 : index_type == 1 ? 46 : 0;
  else
    return 0;
  if (size == 0)
    return 0;
  if (flags & BROLLA_FLAG_TIMESTAMP)
    size += 8;
  if (flags & BROLLA_FLAG_DEVICES)
    size += 3;
  return size;
}

/* With the six bitmaps present this gives 4 x 8192 + 131072 + 32 = 163872 bytes. */
static uint32_t bitmap_block_len(uint32_t flags) {
  uint32_t len = 0;
  for (size_t i = 0; i < sizeof(kBitmapSizes) / sizeof(kBitmapSizes[0]); i++)
    if (flags & kBitmapSizes[i].flag)
      len += kBitmapSizes[i].len;
  return len;
}

/* The pointers lead into block and hold no copy, so they die with it. An absent bitmap gets NULL
   and takes no room: with the port and host flags alone, port starts at 0 and host at 8192. The
   block must be as long as bitmap_block_len says for the same flags. */
void brolla_bitmaps_from_block(BrollaBitmaps *bitmaps, const uint8_t *block, uint32_t flags) {
  const uint8_t **slots[] = {&bitmaps->mac, &bitmaps->port, &bitmaps->net24,
                             &bitmaps->host, &bitmaps->l7, &bitmaps->device_pair};
  size_t at = 0;
  for (size_t i = 0; i < sizeof(kBitmapSizes) / sizeof(kBitmapSizes[0]); i++) {
    *slots[i] = NULL;
    if (flags & kBitmapSizes[i].flag) {
      *slots[i] = block + at;
      at += kBitmapSizes[i].len;
    }
  }
}

/* Resets the pointers after freeing, so a second call does nothing harmful. The path and the
   header are left as they are. */
void brolla_index_free(BrollaIndex *index) {
  free(index->records);
  free(index->bitmap_block);
  index->records = NULL;
  index->records_len = 0;
  index->record_offset = 0;
  index->bitmap_block = NULL;
  memset(&index->bitmaps, 0, sizeof(index->bitmaps));
}

/* Bytes of the open index not read yet. */
static uint64_t bytes_left(int fd) {
  struct stat st;
  /* A descriptor that cannot seek gives -1 here and counts as having nothing left, so a non-empty
     block is refused. */
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (fstat(fd, &st) != 0 || at < 0 || st.st_size < at)
    return 0;
  return (uint64_t)(st.st_size - at);
}

/* Returns fewer than len bytes when the file ends early, and -1 on a read error; a read
   interrupted by a signal is repeated. Callers that need the full length have to compare it, as
   read_all does. */
ssize_t brolla_read_full(int fd, uint8_t *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    got += (size_t)n;
  }
  return (ssize_t)got;
}

static int read_all(int fd, uint8_t *buf, size_t len) {
  return brolla_read_full(fd, buf, len) == (ssize_t)len ? 0 : -1;
}

/* Reads a block stored as `stored` bytes of codec into a fresh buffer of
 * `decoded` bytes; *out_len is what the codec gave. The stored size is
 * checked against the bytes left in the file first. Returns the buffer, or
 * NULL with *why: -1 read, -3 damaged, -6 too small, -7 memory. */
static uint8_t *read_block(int fd, uint32_t codec, uint32_t stored, uint32_t decoded, long *out_len,
                           int *why) {
  /* An uncompressed block occupies its decoded size in the file; the stored size is not consulted
     for it. */
  uint32_t in_file = codec == BROLLA_CODEC_STORED ? decoded : stored;
  /* Checked before allocating, so a damaged length cannot trigger a huge buffer for the stored
     bytes. The decoded size is not bounded here: the callers limit it beforehand. */
  if (in_file > bytes_left(fd)) {
    *why = -1;
    return NULL;
  }
  /* At least one byte is requested, because malloc(0) may return NULL and would pass for lack of
     memory. */
  uint8_t *out = malloc(decoded ? decoded : 1);
  /* An uncompressed block is read straight into the result, so raw and out are then the same
     buffer. The raw != out tests below keep it from being freed twice. */
  uint8_t *raw = codec == BROLLA_CODEC_STORED ? out : malloc(stored ? stored : 1);
  if (!out || !raw) {
    free(out);
    if (raw != out)
      free(raw);
    *why = -7;
    return NULL;
  }
  if (read_all(fd, raw, in_file) != 0) {
    free(out);
    if (raw != out)
      free(raw);
    *why = -1;
    return NULL;
  }
  if (codec == BROLLA_CODEC_STORED) {
    *out_len = decoded;
    return out;
  }
  long n = brolla_decompress(codec, raw, stored, out, decoded);
  free(raw);
  if (n < 0) {
    free(out);
    *why = (int)n;
    return NULL;
  }
  *out_len = n;
  return out;
}

/* The caller owns the returned block; nothing is stored in the index. The descriptor must stand at
   the start of the bitmap block and is left behind it on success. */
uint8_t *brolla_read_bitmap(int fd, BrollaIndex *index) {
  const BrollaIndexHeader *h = &index->header;
  long len = 0;
  int why = 0;
  uint8_t *block = read_block(fd, h->bitmap_codec, h->bitmap_stored_len, h->bitmap_len, &len, &why);
  if (!block) {
    if (why == -7)
      brolla_log(0, "Error: not enough memory [len: %u bytes]", h->bitmap_len);
    else if (why == -1)
      brolla_log(0, "Error: failure reading bitmap from index file");
    else
      brolla_log(0, "Error: bitmap decompression failure (compressed: %u, expected: %u, decompressed: %u bytes)",
                 h->bitmap_stored_len, h->bitmap_len, 0u);
    return NULL;
  }
  /* Bitmaps are found by fixed offsets, so a block even one byte short of the header's length is
     unusable. */
  if ((uint64_t)len != h->bitmap_len) {
    brolla_log(0, "Error: bitmap decompression failure (compressed: %u, expected: %u, decompressed: %u bytes)",
               h->bitmap_stored_len, h->bitmap_len, (uint32_t)len);
    free(block);
    return NULL;
  }
  return block;
}

/* The common way out of brolla_read_index after a failure. errno is set last because free, close
   and logging may change it; an fd of -1 means nothing was opened yet. */
static int refuse(BrollaIndex *index, int fd, int err) {
  brolla_index_free(index);
  if (fd >= 0)
    close(fd);
  errno = err;
  return -1;
}

/* Steps 7: the bitmap block, and the pre-check of the filters. Returns 0
 * to go on, 1 when the bitmaps rule the file out, -1 when refused. */
static int check_bitmaps(BrollaIndex *index, int fd, const TeskarTree *tree, const BrollaHashFilter *hash_filter) {
  uint32_t flags = index->header.flags;
  /* An unknown flag could stand for a bitmap of unknown size, which would shift the offsets of the
     others. */
  if (flags & ~(uint32_t)BROLLA_FLAG_KNOWN) {
    brolla_log(BROLLA_LOG_ERROR, "Error: this index contains an unsupported bitmaps set\n");
    return -1;
  }
  /* Ties the header's length to the flags before anything is allocated, which also bounds the
     decoded size for read_block. */
  if (bitmap_block_len(flags) != index->header.bitmap_len) {
    brolla_log(BROLLA_LOG_ERROR, "Error: unexpected index bitmap len\n");
    return -1;
  }
  uint64_t started = now_msec();
  /* The block is read even without a filter, since the records follow it and the descriptor has to
     move past it. */
  index->bitmap_block = brolla_read_bitmap(fd, index);
  if (!index->bitmap_block)
    return -1;
  brolla_bitmaps_from_block(&index->bitmaps, index->bitmap_block, flags);
  /* One filter that finds nothing is enough to drop the file. The tree is asked only when its
     index class is 2; with another class the file goes on to its records. */
  int ruled_out = (tree && tree->index_class == 2 && !brolla_bitmaps_match(tree, &index->bitmaps)) ||
                  (hash_filter && !brolla_hash_filter_bitmaps_match(hash_filter, &index->bitmaps));
  /* The bitmaps have done their work here, so their memory is released before the record block is
     loaded. The pointers into the block are cleared with it. */
  free(index->bitmap_block);
  index->bitmap_block = NULL;
  memset(&index->bitmaps, 0, sizeof(index->bitmaps));
  if (ruled_out) {
    brolla_log(BROLLA_LOG_DEBUG, "Debug: Index bitmaps in %s do not match the provided filter\n", index->path);
    brolla_log(BROLLA_LOG_DEBUG, "Debug: %s: bloom filter decompressed in %lu msec\n", index->path,
               (unsigned long)(now_msec() - started));
    return 1;
  }
  return 0;
}

/* Step 8: the record block, whole records only. A record describes at
 * least a 16-byte record header of the dump, which bounds the block. */
static int read_records(BrollaIndex *index, int fd, const BrollaDumpFile *dump) {
  const BrollaIndexHeader *h = &index->header;
  /* The largest possible block for this dump. With 160 bytes after the global header there is room
     for 160 / 16 = 10 packets, so 24-byte records may take 240 bytes. A dump holding no more than
     its global header allows none. */
  uint64_t most = dump->size > BROLLA_PCAP_GLOBAL_LEN
                      ? (uint64_t)(dump->size - BROLLA_PCAP_GLOBAL_LEN) / BROLLA_PCAP_RECORD_LEN * index->record_size
                      : 0;
  if (h->record_len > most) {
    brolla_log(BROLLA_LOG_ERROR, "Error: index too short [expected: %d][found: %lu]\n", (int)h->record_len,
               (unsigned long)most);
    return -1;
  }
  uint64_t started = now_msec();
  long len = 0;
  int why = 0;
  index->records = read_block(fd, h->record_codec, h->record_stored_len, h->record_len, &len, &why);
  if (!index->records) {
    if (why == -7) {
      brolla_log(BROLLA_LOG_ERROR, "Warning: Not enough memory [len: %u bytes]\n", h->record_len);
      /* Set after the log call, since brolla_read_index chooses its error code by this value. */
      errno = ENOMEM;
    } else if (why == -1) {
      brolla_log(BROLLA_LOG_ERROR, "Error: index too short [expected: %d][found: %lu]\n",
                 (int)(h->record_codec ? h->record_stored_len : h->record_len), (unsigned long)bytes_left(fd));
    } else {
      brolla_log(BROLLA_LOG_ERROR, "Error: decompression failure");
    }
    return -1;
  }
  /* The decoded length may be below the header's figure, but it must divide evenly: 240 bytes are
     ten 24-byte records, 250 leave 10 over and are refused. The buffer already hangs on the index
     and is freed by refuse. */
  if ((uint64_t)len % index->record_size != 0) {
    brolla_log(BROLLA_LOG_ERROR, "Error: index holds a partial record [records: %lu bytes][record: %u bytes]\n",
               (unsigned long)len, index->record_size);
    return -1;
  }
  index->records_len = (size_t)len;
  index->record_offset = 0;
  brolla_log(BROLLA_LOG_DEBUG, "Debug: Index %s decompressed in %lu msec\n", index->path,
             (unsigned long)(now_msec() - started));
  return 0;
}

/* Needs index->path and the size in dump set beforehand. Returns 0 with the records in memory, or
   -1 with errno: ERANGE outside the window, 0 when the bitmaps exclude the file, otherwise an
   error code. out_of_window may be NULL. */
int brolla_read_index(BrollaIndex *index, const BrollaDumpFile *dump, uint64_t window_start,
                      uint64_t window_end, int *out_of_window, const TeskarTree *tree,
                      const BrollaHashFilter *hash_filter) {
  /* The old pointers are overwritten, not freed, so an uninitialised index is accepted. An index
     still holding records has to go through brolla_index_free first, or they leak. */
  index->records = NULL;
  index->bitmap_block = NULL;
  brolla_index_free(index);
  if (out_of_window)
    *out_of_window = 0;
  struct stat st;
  if (stat(index->path, &st) != 0) {
    int err = errno;
    brolla_log(BROLLA_LOG_ERROR, "Error: unable to open index file %s: %s\n", index->path, strerror(err));
    return refuse(index, -1, err);
  }
  int fd = open(index->path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    brolla_log(BROLLA_LOG_ERROR, "Error: unable to open file %s: %s\n", index->path, strerror(err));
    return refuse(index, -1, err);
  }
  brolla_log(BROLLA_LOG_INFO, "Info: Reading index %s\n", index->path);

  uint8_t raw[BROLLA_INDEX_HEADER_LEN];
  if (read_all(fd, raw, sizeof(raw)) != 0) {
    brolla_log(BROLLA_LOG_ERROR, "Error: invalid index file %s (empty?)\n", index->path);
    return refuse(index, fd, EINVAL);
  }
  /* The bytes are taken over as they stand, without swapping, so the structure must have the
     layout and byte order of the file. */
  memcpy(&index->header, raw, sizeof(raw));
  const BrollaIndexHeader *h = &index->header;
  if (h->magic != BROLLA_INDEX_MAGIC || (h->version != 5 && h->version != 7)) {
    brolla_log(BROLLA_LOG_ERROR, "Error: invalid index version %d\n", (int)h->version);
    return refuse(index, fd, EINVAL);
  }
  /* Inner matching follows the index type of each record's index at match
   * time (brolla_record_match), not a process-wide switch. */
  if (window_start && window_end &&
      (((uint64_t)h->last_second + 1) * NSEC_PER_SEC < window_start ||
       (uint64_t)h->first_second * NSEC_PER_SEC > window_end)) {
    if (out_of_window)
      *out_of_window = 1;
    brolla_log(BROLLA_LOG_INFO, "Info: Discarded index %s: out of temporal boundaries\n", index->path);
    return refuse(index, fd, ERANGE);
  }
  index->record_size = brolla_record_size(h->version, h->index_type, h->flags);
  if (index->record_size == 0) {
    brolla_log(0, "Invalid index type %d\n", (int)h->index_type);
    return refuse(index, fd, EINVAL);
  }
  /* An index describes one exact state of its dump; if the dump has grown or been cut since, the
     records no longer fit it. */
  if ((int64_t)h->dump_size != dump->size || dump->size < 0) {
    brolla_log(BROLLA_LOG_ERROR, "Error: this index does not match the pcap file %s [expected: %lu][found: %ld]\n",
               dump->path, (unsigned long)h->dump_size, (long)dump->size);
    return refuse(index, fd, EINVAL);
  }
  /* A flag beyond these three announces bitmaps, or something unknown that check_bitmaps refuses.
     Without one, the record block follows the header directly. */
  if (h->flags & ~(uint32_t)(BROLLA_FLAG_TIMESTAMP | BROLLA_FLAG_NSEC | BROLLA_FLAG_DEVICES)) {
    int rc = check_bitmaps(index, fd, tree, hash_filter);
    if (rc != 0)
      return refuse(index, fd, rc > 0 ? 0 : EINVAL);
  }
  if (read_records(index, fd, dump) != 0)
    return refuse(index, fd, errno == ENOMEM ? ENOMEM : EINVAL);
  /* The records are held in memory from here on, so matching needs no open index file. */
  close(fd);
  return 0;
}

/* ---- Digests ----------------------------------------------------------- */

/* One L3/L4 part from a digest: type, protocol, ports and addresses at
 * their offsets. Version 5 IPv6 digests carry each port in its own field
 * like the others. */
static int fill_part(TeskarHeaderPart *part, uint8_t type, uint8_t protocol, const uint8_t *ports,
                     const uint8_t *addresses) {
  /* Fields that a type does not carry read as zero: types 1 and 3 leave protocol and ports empty,
     and type 0 leaves the part blank yet counts as success. */
  memset(part, 0, sizeof(*part));
  switch (type) {
  case 0:
    return 1;
  case 1:
  case 2:
    part->eth_type = 0x0800;
    part->ip_version = 4;
    memcpy(part->src, addresses, 4);
    memcpy(part->dst, addresses + 4, 4);
    break;
  case 3:
  case 4:
    part->eth_type = 0x86DD;
    part->ip_version = 6;
    /* The digest has just 4 bytes of an IPv6 address. They go to the end of the field and the
       first 12 bytes stay zero. */
    memcpy(part->src + 12, addresses, 4);
    memcpy(part->dst + 12, addresses + 4, 4);
    break;
  default:
    fprintf(stderr, "Invalid packet digest type %d", type);
    return -1;
  }
  if (type == 2 || type == 4) {
    part->l4_protocol = protocol;
    /* Ports and addresses are copied byte for byte, so they keep network byte order in the header. */
    memcpy(&part->src_port, ports, 2);
    memcpy(&part->dst_port, ports + 2, 2);
  }
  return 1;
}

/* Returns 1, or -1 for an unknown digest type. The record must be as long as brolla_record_size
   gives for the same version, type and flags, since nothing is checked against a length here. */
int brolla_digest_to_header(TeskarPacketHeader *header, const uint8_t *record, uint32_t index_type,
                            uint32_t version, uint32_t flags) {
  memset(header, 0, sizeof(*header));
  int v7 = version == 7;
  uint8_t type = v7 ? record[2] & 0x0f : record[2];
  uint8_t protocol = v7 ? record[4] : record[3];
  if (fill_part(&header->outer, type, protocol, record + 8, record + 12) < 0)
    return -1;
  if (index_type == 1) {
    /* The inner part starts right after the basic digest, at 24 in version 7 and at 20 in version
       5. Its ports and addresses sit 2 bytes nearer to its start than in the outer part. */
    const uint8_t *inner = record + (v7 ? 24 : 20);
    uint8_t inner_type = v7 ? inner[0] & 0x0f : inner[0];
    uint8_t inner_protocol = v7 ? inner[2] : inner[1];
    if (fill_part(&header->inner, inner_type, inner_protocol, inner + 6, inner + 10) < 0)
      return -1;
  }
  if (v7) {
    /* Two 12-bit VLAN ids share three bytes, the middle one split by nibbles. Bytes 0x64, 0x20,
       0x03 give outer 0x064 = 100 and inner 0x2 | 0x30 = 50. */
    header->outer_vlan_id = (uint16_t)(record[5] | (record[6] & 0x0f) << 8);
    header->inner_vlan_id = (uint16_t)(record[6] >> 4 | record[7] << 4);
    header->l7_master_protocol = brolla_load16(record + 20);
    header->l7_app_protocol = brolla_load16(record + 22);
    if (flags & BROLLA_FLAG_DEVICES) {
      /* The devices stand behind the optional timestamp: at 54 in an extended record with one, at
         46 without. */
      const uint8_t *devices = record + (index_type == 1 ? 46 : 24) + (flags & BROLLA_FLAG_TIMESTAMP ? 8 : 0);
      header->input_device = brolla_load16(devices);
      header->output_device = devices[2];
    }
  } else {
    header->outer_vlan_id = brolla_load16(record + 4);
    header->inner_vlan_id = brolla_load16(record + 6);
  }
  return 1;
}

/* No tree accepts the record with 1. An unsupported index type gives -1 and an undecodable digest
   2, so callers have to tell these apart from the matcher's own result. */
int brolla_record_match(const TeskarTree *tree, const uint8_t *record, uint32_t index_type, uint32_t version,
                        uint32_t flags) {
  if (!tree)
    return 1;
  if (index_type > 1) {
    fprintf(stderr, "Invalid index type %d", (int)index_type);
    return -1;
  }
  TeskarPacketHeader header;
  if (brolla_digest_to_header(&header, record, index_type, version, flags) < 0)
    return 2;
  /* Only extended digests carry the inner header: the switch is this
   * record's, so indexes of both types can be matched side by side. */
  unsigned switches = teskar_match_switches() & ~(unsigned)TESKAR_MATCH_INNER;
  if (index_type == 1)
    switches |= TESKAR_MATCH_INNER;
  return teskar_tree_match_switched(tree, &header, NULL, switches);
}

/* ---- Index class ------------------------------------------------------- */

static int primitive_class(const TeskarNode *node) {
  switch (node->operation) {
  case TESKAR_OP_NONE:
  case TESKAR_OP_HOST:
  case TESKAR_OP_NET:
    /* The /32 mask reads the same in either byte order; the /24 mask is stored big-endian and
       needs the conversion. */
    if (node->protocol == TESKAR_PROTO_NONE || node->protocol == TESKAR_PROTO_IP)
      return node->ipv4_mask == 0xffffffffu || node->ipv4_mask == htobe32(0xffffff00u) ? 0 : 2;
    if (node->protocol == TESKAR_PROTO_LINK)
      return 1;
    if (node->protocol == TESKAR_PROTO_IP6) {
      static const uint8_t full[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
      return memcmp(node->ipv6_mask, full, 16) == 0 ? 0 : 2;
    }
    return 3;
  case TESKAR_OP_VLAN:
    return 2;
  case TESKAR_OP_PORT:
  case TESKAR_OP_PORTRANGE:
    if (node->protocol == TESKAR_PROTO_NONE || node->protocol == TESKAR_PROTO_SCTP ||
        node->protocol == TESKAR_PROTO_TCP || node->protocol == TESKAR_PROTO_UDP)
      return node->port_low == node->port_high ? 0 : 2;
    return 3;
  case TESKAR_OP_PROTO:
    return node->protocol == TESKAR_PROTO_NONE || node->protocol == TESKAR_PROTO_LINK ||
                   node->protocol == TESKAR_PROTO_IP || node->protocol == TESKAR_PROTO_IP6
               ? 0
               : 3;
  case TESKAR_OP_L7PROTO:
  case TESKAR_OP_DEVICE:
  case TESKAR_OP_INTERFACE:
    return 0;
  default:
    return 3;
  }
}

/* AND and OR nodes merge alike. A MAC test (1) joined with a VLAN test (2) gives 1 | 2 = 3, worse
   than either alone. A missing child adds nothing, and an empty or unknown node counts as 3. */
int brolla_node_index_class(const TeskarNode *node) {
  if (!node)
    return 0;
  if (node->kind == TESKAR_AND || node->kind == TESKAR_OR)
    return brolla_node_index_class(node->left) | brolla_node_index_class(node->right);
  if (node->kind == TESKAR_PRIMITIVE)
    return primitive_class(node);
  return 3;
}

/* Turns the merged grade around: 0 becomes 2, 3 becomes 0, and 1 or 2 become 1. A missing tree or
   root has nothing to test and rates 2. class_result, if given, receives the raw grade. */
int brolla_tree_index_check(const TeskarTree *tree, uint32_t *class_result) {
  int code = tree && tree->root ? brolla_node_index_class(tree->root) : 0;
  if (class_result)
    *class_result = (uint32_t)code;
  return code == 0 ? 2 : code == 3 ? 0 : 1;
}

/* ---- Bitmap test of a tree ----------------------------------------------- */

enum { MAY_MATCH = 1, NO_MATCH = 0 };

/* Both ends are included. The 32-bit counter lets a range end at 65535, where a 16-bit one would
   wrap and loop forever. */
static int any_bit(const uint8_t *bitmap, uint32_t first, uint32_t last) {
  for (uint32_t key = first; key <= last; key++)
    if (brolla_bit(bitmap, key))
      return MAY_MATCH;
  return NO_MATCH;
}

/* Device d alone: some pair with input d; interface i alone: some pair
 * with output i. */
static int device_row(const uint8_t *pairs, uint32_t device) {
  /* The input device is the high byte of a pair key: device 3 covers keys 0x300 to 0x3ff. Ids are
     cut to 8 bits, so 259 shares the row of 3. */
  return any_bit(pairs, (device & 0xff) << 8, ((device & 0xff) << 8) | 0xff);
}

/* The output interface is the low byte, so its keys lie 256 apart: interface 5 is looked up at
   0x005, 0x105 and so on to 0xff05. */
static int interface_column(const uint8_t *pairs, uint32_t interface) {
  for (uint32_t device = 0; device < 256; device++)
    if (brolla_bit(pairs, device << 8 | (interface & 0xff)))
      return MAY_MATCH;
  return NO_MATCH;
}

/* Negated and inner tests are left out because the pair bitmap cannot answer them. */
static int is_plain(const TeskarNode *node, int operation) {
  return node && node->kind == TESKAR_PRIMITIVE && !node->negated && node->operation == operation &&
         node->header != TESKAR_HEADER_INNER;
}

static int ports_given(const TeskarNode *node) {
  return node->protocol == TESKAR_PROTO_NONE || node->protocol == TESKAR_PROTO_SCTP ||
         node->protocol == TESKAR_PROTO_TCP || node->protocol == TESKAR_PROTO_UDP;
}

/* A primitive against the bitmaps: NO_MATCH only when no packet of the
 * file can hold what it asks for. Inner-header tests may always match:
 * the bitmaps hold outer fields only. */
static int primitive_bitmaps(const TeskarNode *node, const BrollaBitmaps *b) {
  /* Comes before the inner-header test, so an invalid direction is refused there too. Otherwise
     direction plays no part below: source port 80 and destination port 80 look up the same bit. */
  if (node->direction > TESKAR_DIR_SRC_AND_DST)
    return NO_MATCH;
  if (node->header == TESKAR_HEADER_INNER)
    return MAY_MATCH;
  switch (node->operation) {
  case TESKAR_OP_NONE:
  case TESKAR_OP_HOST:
  case TESKAR_OP_NET:
    if (node->protocol == TESKAR_PROTO_NONE || node->protocol == TESKAR_PROTO_IP) {
      uint32_t address = be32toh(node->ipv4);
      if (node->ipv4_mask == htobe32(0xffffff00u))
        return b->net24 ? brolla_bit(b->net24, (address >> 8) & 0xffff) : MAY_MATCH;
      if (node->ipv4_mask == 0xffffffffu)
        return b->host ? brolla_bit(b->host, address & 0xfffff) : MAY_MATCH;
      return MAY_MATCH;
    }
    if (node->protocol == TESKAR_PROTO_IP6) {
      static const uint8_t full[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
      if (!b->host || memcmp(node->ipv6_mask, full, 16) != 0)
        return MAY_MATCH;
      /* IPv6 hosts share the host bitmap, keyed by the low 20 bits of the last 4 address bytes. */
      return brolla_bit(b->host, be32toh(brolla_load32(node->ipv6 + 12)) & 0xfffff);
    }
    if (node->protocol == TESKAR_PROTO_LINK)
      return b->mac ? brolla_bit(b->mac, (uint32_t)node->mac[4] << 8 | node->mac[5]) : MAY_MATCH;
    return NO_MATCH; /* never matches in software */
  case TESKAR_OP_PORT:
  case TESKAR_OP_PORTRANGE: {
    if (!ports_given(node))
      return NO_MATCH;
    if (!b->port)
      return MAY_MATCH;
    /* Converted first, because big-endian values cannot be compared by size. A reversed range is
       empty and matches nothing. */
    uint32_t low = be16toh(node->port_low), high = be16toh(node->port_high);
    return low <= high ? any_bit(b->port, low, high) : NO_MATCH;
  }
  case TESKAR_OP_L7PROTO:
    return b->l7 ? brolla_bit(b->l7, node->l7_protocol & 0xff) : MAY_MATCH;
  case TESKAR_OP_DEVICE:
    return b->device_pair ? device_row(b->device_pair, node->device_id) : MAY_MATCH;
  case TESKAR_OP_INTERFACE:
    return b->device_pair ? interface_column(b->device_pair, node->interface_id) : MAY_MATCH;
  case TESKAR_OP_MPLS:
  case TESKAR_OP_HEADER_BYTES:
    return NO_MATCH; /* never matches in software */
  default:
    return MAY_MATCH; /* proto, vlan, custom fields, local/remote */
  }
}

static int node_bitmaps(const TeskarNode *node, const BrollaBitmaps *b) {
  /* A negated node cannot rule a file out: a set bit shows that some packet has the value, not
     that all of them do. */
  if (!node || node->negated || node->kind == TESKAR_EMPTY)
    return MAY_MATCH;
  if (node->kind == TESKAR_AND) {
    const TeskarNode *l = node->left, *r = node->right;
    /* "device D and interface I": the one pair (D, I). */
    if (b->device_pair && ((is_plain(l, TESKAR_OP_DEVICE) && is_plain(r, TESKAR_OP_INTERFACE)) ||
                           (is_plain(l, TESKAR_OP_INTERFACE) && is_plain(r, TESKAR_OP_DEVICE)))) {
      const TeskarNode *d = l->operation == TESKAR_OP_DEVICE ? l : r;
      const TeskarNode *i = l->operation == TESKAR_OP_DEVICE ? r : l;
      if (d->direction > TESKAR_DIR_SRC_AND_DST || i->direction > TESKAR_DIR_SRC_AND_DST)
        return NO_MATCH;
      return brolla_bit(b->device_pair, (uint32_t)(d->device_id & 0xff) << 8 | (i->interface_id & 0xff));
    }
    /* Either side being impossible settles an AND. Two possible sides still give just "may match",
       as the bits can come from different packets. */
    if (node_bitmaps(l, b) == NO_MATCH)
      return NO_MATCH;
    return node_bitmaps(r, b);
  }
  if (node->kind == TESKAR_OR) {
    if (node_bitmaps(node->left, b) != NO_MATCH)
      return MAY_MATCH;
    return node_bitmaps(node->right, b);
  }
  if (node->kind == TESKAR_PRIMITIVE)
    return primitive_bitmaps(node, b);
  return NO_MATCH; /* an unknown kind never matches */
}

int brolla_bitmaps_match(const TeskarTree *tree, const BrollaBitmaps *bitmaps) {
  if (!tree)
    return MAY_MATCH;
  return node_bitmaps(tree->root, bitmaps);
}
