/* Dump files of the recorder: probing, opening, reading records and the
 * per-file walk through a time window with the index and the filters. */
#include <errno.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "modules/brolla.h"

/* Walks recorder dump files packet by packet, plain ones through a memory mapping and compressed
   ones through the chunk reader, and hands out packets that lie in a time window and pass the
   filters. A dump is probed first, which settles its kind and size, then opened, then read by
   repeated calls that share its offset and counters. With an index, the index position and the
   dump offset advance together, so packets can be rejected from their digests without being read.
   The last part bundles dump, index and filters into one handle for a single file without a
   window. */
#define NSEC_PER_SEC 1000000000ull
#define PCAP_MAGIC_USEC 0xa1b2c3d4u
#define PCAP_MAGIC_NSEC 0xa1b23c4du

/* The monotonic clock keeps durations right when the system time is set; 2 s and 5000000 ns give
   2005. */
static uint64_t now_msec(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

static int ends_with(const char *s, const char *suffix) {
  size_t n = strlen(s), m = strlen(suffix);
  return n >= m && strcmp(s + n - m, suffix) == 0;
}

/* Reads a 32-bit field of a pcap record header in the file's byte order: at is 0 for seconds, 4
   for the fraction, 8 for the captured length and 12 for the length on the wire. Needs swapped,
   which take_magic sets. */
uint32_t brolla_dump_field(const BrollaDumpState *dump, const uint8_t *record, int at) {
  uint32_t v = brolla_load32(record + at);
  return dump->swapped ? __builtin_bswap32(v) : v;
}

/* Fails only when the file cannot be opened. A short or failed read still returns 0, so callers
   must look at got before using the bytes. */
static int read_head(const char *path, uint8_t *buf, size_t len, size_t *got) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  ssize_t n = brolla_read_full(fd, buf, len);
  close(fd);
  *got = n > 0 ? (size_t)n : 0;
  return 0;
}

static int plain_magic(uint32_t magic) {
  return magic == PCAP_MAGIC_USEC || magic == PCAP_MAGIC_NSEC || magic == __builtin_bswap32(PCAP_MAGIC_USEC) ||
         magic == __builtin_bswap32(PCAP_MAGIC_NSEC);
}

/* Size in bytes of the pcap as readers see it: the file size for a plain dump, the size noted in
   the header for a compressed one. Returns -1 when stat fails, -4 when the file cannot be opened
   and -2 when the content is not recognised. */
int64_t brolla_dump_size(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0)
    return -1;
  uint8_t head[BROLLA_CPCAP_HEADER_LEN];
  size_t got = 0;
  if (read_head(path, head, sizeof(head), &got) != 0)
    return -4;
  if (got < 4)
    return -2;
  uint32_t magic = brolla_load32(head);
  if (plain_magic(magic))
    return st.st_size;
  if (magic == BROLLA_CPCAP_MAGIC && got >= BROLLA_CPCAP_HEADER_LEN && brolla_load32(head + 4) == 1)
    return (int64_t)brolla_load64(head + 32);
  return -2;
}

/* Returns 1 for a plain pcap, 0 for a compressed one, -2 with ENOTSUP for another magic, and -4
   when four bytes cannot be read. */
int brolla_file_type(const char *path) {
  uint8_t head[4];
  size_t got = 0;
  if (read_head(path, head, sizeof(head), &got) != 0 || got < 4)
    return -4;
  uint32_t magic = brolla_load32(head);
  if (plain_magic(magic))
    return 1;
  if (magic == BROLLA_CPCAP_MAGIC)
    return 0;
  errno = ENOTSUP;
  return -2;
}

/* Keeps the pointers without copying, so tree, program and hash filter must outlive the set. */
void brolla_filter_set_init(BrollaFilterSet *set, const TeskarTree *tree, const struct bpf_program *bpf,
                            int bpf_every_accepted, const BrollaHashFilter *hash_filter) {
  set->tree = tree;
  set->hash_filter = hash_filter;
  set->bpf = bpf;
  /* Without a tree nothing else can ask for the BPF program, so it runs on each packet; with a
     tree it runs on undecided matches, or on accepted ones too if bpf_every_accepted is set. */
  set->bpf_every_packet = bpf && !tree;
  set->bpf_every_accepted = bpf_every_accepted;
}

/* Sets compressed and file.size, which brolla_pcap_open and brolla_packet_at depend on. The kind
   comes from the file name; errno tells the caller why a file was refused. */
int brolla_pcap_probe(BrollaDumpState *dump) {
  struct stat st;
  const char *path = dump->file.path;
  if (stat(path, &st) != 0) {
    brolla_log(BROLLA_LOG_DEBUG, "Debug: %s no longer available: %s\n", path, strerror(errno));
    errno = ENOENT;
    return -1;
  }
  dump->compressed = 0;
  /* A name ending in .cpcap does not match here, because the suffix includes the dot. */
  if (ends_with(path, ".pcap")) {
    dump->file.size = st.st_size;
  } else if (ends_with(path, ".cpcap")) {
    dump->compressed = 1;
    int64_t size = brolla_dump_size(path);
    if (size < 0) {
      brolla_log(BROLLA_LOG_ERROR, "Error: failure reading file size for %s (%ld)\n", path, (long)size);
      errno = ESPIPE;
      return -1;
    }
    dump->file.size = size;
    brolla_log(BROLLA_LOG_DEBUG, "Debug: Found compressed PCAP file %s\n", path);
  } else {
    brolla_log(BROLLA_LOG_ERROR, "Error: unknown file extension %s\n", path);
    errno = EINVAL;
    return -1;
  }
  /* A global header alone holds no packet either. */
  if (dump->file.size <= BROLLA_PCAP_GLOBAL_LEN) {
    brolla_log(BROLLA_LOG_ERROR, "Warning: empty PCAP file %s (%ld)\n", path, (long)dump->file.size);
    errno = ENODATA;
    return -1;
  }
  return 0;
}

/* Order and resolution from the global header's magic, in either order. */
static int take_magic(BrollaDumpState *dump, const uint8_t *global) {
  uint32_t magic = brolla_load32(global);
  /* A magic read as 0xd4c3b2a1 is the microsecond magic in the other byte order: swapped becomes
     1, host 0xa1b2c3d4 and nsec 0. */
  dump->swapped = magic == __builtin_bswap32(PCAP_MAGIC_USEC) || magic == __builtin_bswap32(PCAP_MAGIC_NSEC);
  uint32_t host = dump->swapped ? __builtin_bswap32(magic) : magic;
  dump->nsec = host == PCAP_MAGIC_NSEC;
  return host == PCAP_MAGIC_USEC || host == PCAP_MAGIC_NSEC ? 0 : -1;
}

/* May be called repeatedly, since open guards the release. Records handed out before point into
   the released memory and must not be used afterwards. */
void brolla_dump_close(BrollaDumpState *dump) {
  if (!dump->open)
    return;
  if (dump->reader)
    brolla_compressed_pcap_close(dump->reader);
  if (dump->map)
    munmap((void *)dump->map, dump->map_len);
  if (dump->fd >= 0)
    close(dump->fd);
  dump->reader = NULL;
  dump->map = NULL;
  dump->map_len = 0;
  dump->fd = -1;
  dump->open = 0;
}

int brolla_pcap_open(BrollaDumpState *dump) {
  const char *path = dump->file.path;
  /* Counters and offset start afresh, so opening again begins at the first record. */
  dump->digests = dump->packets = dump->bytes = 0;
  dump->started_msec = now_msec();
  dump->ended_msec = 0;
  dump->offset = BROLLA_PCAP_GLOBAL_LEN;
  dump->fd = -1;
  dump->map = NULL;
  dump->reader = NULL;
  if (dump->compressed) {
    dump->reader = brolla_compressed_pcap_open(path, 0);
    if (!dump->reader) {
      brolla_log(BROLLA_LOG_ERROR, "Error: unable to read file %s [%s]\n", path, strerror(errno));
      return -1;
    }
    brolla_compressed_pcap_header(dump->reader, dump->global);
    /* Set before the checks below, because brolla_dump_close releases nothing while open is 0. */
    dump->open = 1;
    const uint8_t *record, *data;
    /* Reading the first record decodes the first chunk, so damage there shows at opening instead
       of during the walk. */
    int rc = cpcap_read_at(dump->reader, BROLLA_PCAP_GLOBAL_LEN, &record, &data);
    if (rc != 0 || take_magic(dump, dump->global) != 0) {
      brolla_log(BROLLA_LOG_ERROR, "Error: cpcap_read_at() failed (%d)\n", rc);
      brolla_dump_close(dump);
      errno = ESPIPE;
      return -1;
    }
    return 0;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    brolla_log(BROLLA_LOG_ERROR, "Error: unable to read file %s [%s]\n", path, strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < BROLLA_PCAP_GLOBAL_LEN) {
    brolla_log(BROLLA_LOG_ERROR, "Error: unable to read file %s [%s]\n", path, strerror(errno ? errno : EINVAL));
    close(fd);
    return -1;
  }
  void *map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    brolla_log(BROLLA_LOG_ERROR, "Error: mmap() failed [%s]\n", strerror(errno));
    close(fd);
    return -2;
  }
  dump->fd = fd;
  dump->map = map;
  dump->map_len = (size_t)st.st_size;
  /* The mapping bounds every read, whatever size the probe saw. */
  dump->file.size = st.st_size;
  dump->open = 1;
  if (take_magic(dump, dump->map) != 0) {
    brolla_log(BROLLA_LOG_ERROR, "Error: unable to read file %s [%s]\n", path, "unknown pcap magic");
    brolla_dump_close(dump);
    return -1;
  }
  return 0;
}

/* The pointer belongs to the dump and ends with brolla_dump_close; the bytes keep the file's own
   order. */
const uint8_t *brolla_dump_global_header(const BrollaDumpState *dump) {
  if (!dump->open)
    return NULL;
  return dump->compressed ? dump->global : dump->map;
}

/* Finds the record at the current offset without moving it. Any nonzero result means no record, at
   the end of the dump as well as on failure. */
int brolla_packet_at(BrollaDumpState *dump, const uint8_t **record) {
  if (dump->offset >= (uint64_t)dump->file.size)
    return -1;
  if (dump->compressed) {
    const uint8_t *data;
    int rc = cpcap_read_at(dump->reader, dump->offset, record, &data);
    if (rc != 0) {
      brolla_log(BROLLA_LOG_ERROR, "Error: cpcap_read_at(%s, %lu) failed (%d)\n", dump->file.path,
                 (unsigned long)dump->offset, rc);
      return rc;
    }
    return 0;
  }
  /* For a plain dump file.size equals map_len, so the test above keeps this from wrapping. With
     100 bytes left a captured length of 84 still fits and 85 does not; the header is tested first
     so that its length field can be read. */
  uint64_t left = dump->map_len - dump->offset;
  if (left < BROLLA_PCAP_RECORD_LEN ||
      left - BROLLA_PCAP_RECORD_LEN < brolla_dump_field(dump, dump->map + dump->offset, 8)) {
    brolla_log(BROLLA_LOG_ERROR, "Error: record at %lu runs past the end of %s\n", (unsigned long)dump->offset,
               dump->file.path);
    return -1;
  }
  *record = dump->map + dump->offset;
  return 0;
}

static void check_length(uint32_t caplen, uint64_t offset) {
  static int warned; /* once per process */
  if ((caplen < 40 || caplen > 0x3f00) && !__atomic_exchange_n(&warned, 1, __ATOMIC_RELAXED))
    brolla_log(BROLLA_LOG_ERROR, "Warning: invalid packet length %u [offset: %lu]\n", caplen,
               (unsigned long)offset);
}

static uint64_t record_time(const BrollaDumpState *dump, const uint8_t *record) {
  uint64_t frac = brolla_dump_field(dump, record, 4);
  /* Widened before multiplying, as nanoseconds do not fit 32 bits. 5 s and 250 us become
     5000250000. */
  return (uint64_t)brolla_dump_field(dump, record, 0) * NSEC_PER_SEC + (dump->nsec ? frac : frac * 1000);
}

/* Index timestamp of a record: after the digest, before the devices. */
static uint64_t index_time(const BrollaDumpState *dump, const BrollaIndex *index, const uint8_t *rec) {
  /* With a record size of 40 the timestamp starts at byte 32, or at 29 when three device bytes
     follow it. */
  uint32_t at = index->record_size - 8 - (index->header.flags & BROLLA_FLAG_DEVICES ? 3 : 0);
  uint32_t sec = brolla_load32(rec + at), frac = brolla_load32(rec + at + 4);
  if (dump->swapped) {
    sec = __builtin_bswap32(sec);
    frac = __builtin_bswap32(frac);
  }
  return (uint64_t)sec * NSEC_PER_SEC + (index->header.flags & BROLLA_FLAG_NSEC ? frac : (uint64_t)frac * 1000);
}

/* Returns 1 with the next accepted packet, and 0 when the walk is over: end of dump or index, a
   time past the window, or a record that cannot be read or disagrees with the index. Both window
   limits are inclusive. A compressed dump's record pointer holds until the next read, a mapped one
   until the dump is closed. */
int brolla_next_packet(BrollaDumpState *dump, BrollaIndex *index, uint64_t window_start, uint64_t window_end,
                       const BrollaFilterSet *f, BrollaPacket *out) {
  static const BrollaFilterSet none;
  if (!f)
    f = &none;
  for (;;) {
    if (dump->offset >= (uint64_t)dump->file.size)
      return 0;
    const uint8_t *rec = NULL;
    if (index) {
      if (index->record_offset + index->record_size > index->records_len)
        return 0;
      rec = index->records + index->record_offset;
    }
    dump->digests++;
    int bpf_decides = 0, skip = 0;
    uint64_t ts = 0;
    int have_ts = 0;
    if (index && (index->header.flags & BROLLA_FLAG_TIMESTAMP)) {
      ts = index_time(dump, index, rec);
      have_ts = 1;
      /* Records are taken to be in time order, so the first one past the window ends the walk. The
         offset stays on it. */
      if (ts > window_end)
        return 0;
      skip = ts < window_start;
    }
    if (!skip && index && f->tree) {
      int m = brolla_record_match(f->tree, rec, index->header.index_type, index->header.version,
                                  index->header.flags);
      /* A digest without IP header says nothing of ARP's addresses: the
       * packet decides when it can. */
      if (f->bpf && rec[2] == 0)
        m = 2;
      /* A result of 2 leaves the choice to the BPF program; without a program such a packet is
         accepted. */
      skip = m <= 0;
      bpf_decides = m == 2;
    } else if (!skip && index && f->hash_filter) {
      skip = brolla_hash_filter_match(f->hash_filter, rec, index->header.index_type, index->header.version,
                                      index->header.flags) <= 0;
    }
    const uint8_t *record = NULL;
    uint32_t caplen = 0;
    /* With an index a rejected packet is not touched, which can spare decoding a chunk. Without
       one the record must be read anyway, as its length leads to the next. */
    if (!skip || !index) {
      if (brolla_packet_at(dump, &record) != 0)
        return 0;
      caplen = brolla_dump_field(dump, record, 8);
      /* Equal lengths confirm that index and dump still stand at the same packet; after a mismatch
         later steps would land inside records. */
      if (index && caplen != brolla_load16(rec)) {
        brolla_log(BROLLA_LOG_ERROR, "Error: record at %lu of %s holds %u bytes, its index record %u\n",
                   (unsigned long)dump->offset, dump->file.path, caplen, brolla_load16(rec));
        return 0;
      }
    }
    /* Without index timestamps the window can be tested only after the packet has been read. */
    if (!skip && !have_ts) {
      ts = record_time(dump, record);
      if (ts > window_end)
        return 0;
      skip = ts < window_start;
    }
    if (!skip) {
      check_length(caplen, dump->offset);
      if (f->bpf && (bpf_decides || f->bpf_every_packet || f->bpf_every_accepted)) {
        const struct bpf_program *p = f->bpf;
        /* The program gets the length on the wire and the captured length separately; the latter
           limits the bytes it may load. */
        skip = bpf_filter(p->bf_insns, record + BROLLA_PCAP_RECORD_LEN, brolla_dump_field(dump, record, 12),
                          caplen) == 0;
      }
    }
    /* Rejected packets leave caplen at 0, so with an index the step comes from the index record:
       length 60 moves 76 bytes. */
    uint64_t step = index ? (uint64_t)brolla_load16(rec) + BROLLA_PCAP_RECORD_LEN
                          : (uint64_t)caplen + BROLLA_PCAP_RECORD_LEN;
    dump->offset += step;
    if (index)
      index->record_offset += index->record_size;
    if (!skip) {
      out->ts_ns = ts;
      out->record = record;
      out->caplen = caplen;
      dump->packets++;
      dump->bytes += (uint64_t)caplen + BROLLA_PCAP_RECORD_LEN;
      return 1;
    }
  }
}

/* Gives the packet at the current offset without window or filters and leaves the offset in place,
   so brolla_next_packet starts from the same record. */
int brolla_file_peek_packet(BrollaDumpState *dump, BrollaPacket *out) {
  const uint8_t *record;
  if (brolla_packet_at(dump, &record) != 0)
    return 0;
  out->record = record;
  out->caplen = brolla_dump_field(dump, record, 8);
  out->ts_ns = (uint64_t)brolla_dump_field(dump, record, 0) * NSEC_PER_SEC +
               (uint64_t)brolla_dump_field(dump, record, 4) * 1000;
  check_length(out->caplen, dump->offset);
  dump->digests++;
  dump->packets++;
  dump->bytes += (uint64_t)out->caplen + BROLLA_PCAP_RECORD_LEN;
  return 1;
}

/* Takes the end time and reports the counters. Outside index-only mode it also closes the dump, so
   it belongs after the last use of a packet. */
void brolla_stats(BrollaDumpState *dump) {
  dump->ended_msec = now_msec();
  unsigned long msec = (unsigned long)(dump->ended_msec - dump->started_msec);
  if (brolla_index_stats_only()) {
    if (brolla_log_level() >= BROLLA_LOG_STATS)
      printf("Stats for %s.idx [%ld bytes] [processed in %lu msec] [%lu digests inspected]\n", dump->file.path,
             (long)dump->file.size, msec, (unsigned long)dump->digests);
    return;
  }
  brolla_log(BROLLA_LOG_DEBUG,
             "Debug: Stats for %s [%ld bytes] [processed in %lu msec] [%lu digests inspected] [%lu packets "
             "extracted] [%lu bytes extracted]\n",
             dump->file.path, (long)dump->file.size, msec, (unsigned long)dump->digests,
             (unsigned long)dump->packets, (unsigned long)dump->bytes);
  brolla_dump_close(dump);
}

/* ---- One file without timeline ----------------------------------------- */

struct BrollaFile {
  BrollaDumpState dump;
  BrollaIndex index;
  /* Decides whether reads go through the index and whether closing frees it. */
  int has_index;
  BrollaFilterSet filters;
};

/* Opens one dump, with an index if a path is given, and returns a handle for brolla_file_close, or
   NULL. The filters are borrowed and must outlive the handle. */
BrollaFile *brolla_open_file(const char *dump_path, const char *index_path, const TeskarTree *tree,
                             const struct bpf_program *bpf, int bpf_every_accepted,
                             const BrollaHashFilter *hash_filter) {
  /* Tree and hash filter are matched against index records, so they cannot work without an index. */
  if ((tree || hash_filter) && !index_path) {
    errno = EINVAL;
    return NULL;
  }
  BrollaFile *f = calloc(1, sizeof(*f));
  if (!f) {
    errno = ENOMEM;
    return NULL;
  }
  f->dump.fd = -1;
  /* snprintf returns the length it needed, so a result not below the buffer size means the path
     was cut and could name another file. */
  if (snprintf(f->dump.file.path, sizeof(f->dump.file.path), "%s", dump_path) >= (int)sizeof(f->dump.file.path) ||
      (index_path &&
       snprintf(f->index.path, sizeof(f->index.path), "%s", index_path) >= (int)sizeof(f->index.path))) {
    brolla_log(BROLLA_LOG_ERROR, "Error: path too long: %s\n", dump_path);
    free(f);
    errno = ENAMETOOLONG;
    return NULL;
  }
  brolla_filter_set_init(&f->filters, tree, bpf, bpf_every_accepted, hash_filter);
  /* Comes before the index and the opening, since both use what the probe stores in the dump. */
  if (brolla_pcap_probe(&f->dump) != 0) {
    free(f);
    return NULL;
  }
  if (index_path) {
    if (brolla_read_index(&f->index, &f->dump.file, 0, 0, NULL, tree, hash_filter) != 0) {
      /* free may change errno, so the cause is saved across it. */
      int err = errno;
      free(f);
      errno = err;
      return NULL;
    }
    f->has_index = 1;
  }
  if (brolla_pcap_open(&f->dump) != 0) {
    brolla_index_free(&f->index);
    free(f);
    return NULL;
  }
  return f;
}

/* The window from 0 to UINT64_MAX admits every timestamp, leaving the choice to the filters. After
   brolla_stats or a close of the dump it returns 0. */
int brolla_file_next(BrollaFile *f, BrollaPacket *out) {
  if (!f->dump.open)
    return 0;
  return brolla_next_packet(&f->dump, f->has_index ? &f->index : NULL, 0, UINT64_MAX, &f->filters, out);
}

const uint8_t *brolla_pcap_header(const BrollaFile *f) { return brolla_dump_global_header(&f->dump); }

/* Accepts NULL. Packets and the global header obtained through the handle end here. */
void brolla_file_close(BrollaFile *f) {
  if (!f)
    return;
  brolla_dump_close(&f->dump);
  if (f->has_index)
    brolla_index_free(&f->index);
  free(f);
}
