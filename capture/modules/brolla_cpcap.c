/* Compressed pcap files: the chunk table, random access by pcap offset and
 * conversion to a plain pcap. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "brolla.h"

/* Reads a pcap stored as separately compressed chunks and lets callers address it by offsets of
   the plain file. Opening maps the file and turns its table into per-chunk positions; a record
   read then finds the chunk, decodes it into one buffer and returns pointers into it, or joins the
   parts from two chunks in a side buffer. A reader is opened either for record reads or,
   unbuffered, for decoding chunk after chunk into the caller's memory, and each mode refuses the
   other's reads. Returned record pointers hold until the next read replaces the buffers. */
#define CONVERT_BUFFER_LEN 0x100000

/* Releases the half-built reader and hands code out through errno. errno is set last because the
   munmap and close of the cleanup may change it. */
static BrollaCompressedPcapReader *fail_open(BrollaCompressedPcapReader *reader, int code) {
  brolla_compressed_pcap_close(reader);
  errno = code;
  return NULL;
}

/* Reads the chunk table into entries with their prefix sums, so a pcap
 * offset finds its chunk without walking the table. The table must lie in
 * the mapping; chunks are checked against it when loaded. */
static int load_table(BrollaCompressedPcapReader *reader) {
  const uint8_t *table = reader->map + BROLLA_CPCAP_HEADER_LEN;
  uint64_t table_len = (uint64_t)reader->count * 8;
  /* The caller has checked that the mapping holds a full header, so the subtraction cannot wrap. */
  if (table_len > reader->map_len - BROLLA_CPCAP_HEADER_LEN)
    return BROLLA_CPCAP_BAD_FORMAT;
  reader->data_start = BROLLA_CPCAP_HEADER_LEN + table_len;
  if (reader->count == 0)
    return 0;
  reader->chunks = calloc(reader->count, sizeof(*reader->chunks));
  if (!reader->chunks)
    return BROLLA_CPCAP_NO_MEMORY;
  /* Lengths have 28 bits and count has 32, so both running sums stay below 2^60 and cannot
     overflow. */
  uint64_t stored_at = reader->data_start, plain_at = 0;
  for (uint32_t i = 0; i < reader->count; i++) {
    /* An entry packs the codec in bits 0-3, the stored length in bits 4-31 and 32-bit-aligned
       neighbours do not matter: 0x12c000000642 gives codec 2, 100 stored bytes and 300 decoded
       bytes, so the next chunk starts 100 bytes further in the file and 300 further in the plain
       stream. */
    uint64_t entry = brolla_load64(table + 8 * (size_t)i);
    BrollaChunk *chunk = &reader->chunks[i];
    chunk->codec = entry & 0xf;
    chunk->stored_len = (uint32_t)((entry >> 4) & 0x0fffffff);
    chunk->plain_len = (uint32_t)(entry >> 36);
    chunk->stored_at = stored_at;
    chunk->plain_at = plain_at;
    stored_at += chunk->stored_len;
    plain_at += chunk->plain_len;
  }
  reader->stored_total = stored_at - reader->data_start;
  reader->plain_total = plain_at;
  return 0;
}

BrollaCompressedPcapReader *brolla_compressed_pcap_open(const char *path, int unbuffered) {
  BrollaCompressedPcapReader *reader = calloc(1, sizeof(*reader));
  if (!reader) {
    errno = BROLLA_CPCAP_NO_MEMORY;
    return NULL;
  }
  /* Descriptor 0 is a valid one, so a zeroed field would make an early failure close it. */
  reader->fd = -1;
  reader->unbuffered = unbuffered;
  if (!unbuffered) {
    reader->chunk_buffer = malloc(BROLLA_CHUNK_BUFFER_LEN);
    /* Room for the largest record that check_caplen lets through; read_spanning relies on this
       size. */
    reader->side_buffer = malloc(BROLLA_PCAP_RECORD_LEN + BROLLA_MAX_CAPLEN);
    if (!reader->chunk_buffer || !reader->side_buffer)
      return fail_open(reader, BROLLA_CPCAP_NO_MEMORY);
  }
  struct stat st;
  if (stat(path, &st) != 0)
    return fail_open(reader, -1);
  reader->fd = open(path, O_RDONLY | O_CLOEXEC);
  if (reader->fd < 0)
    return fail_open(reader, -1);
  if (st.st_size < BROLLA_CPCAP_HEADER_LEN)
    return fail_open(reader, BROLLA_CPCAP_BAD_FORMAT);
  void *map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, reader->fd, 0);
  if (map == MAP_FAILED)
    return fail_open(reader, BROLLA_CPCAP_MAP_FAILED);
  reader->map = map;
  reader->map_len = (size_t)st.st_size;
  uint32_t magic = brolla_load32(reader->map), version = brolla_load32(reader->map + 4);
  if ((magic != BROLLA_CPCAP_MAGIC && magic != BROLLA_CPCAP_MAGIC_NSEC) || version != 1)
    return fail_open(reader, BROLLA_CPCAP_BAD_FORMAT);
  reader->count = brolla_load32(reader->map + 60);
  int rc = load_table(reader);
  if (rc != 0)
    return fail_open(reader, rc);
  /* Sequential reading starts behind the global header, which is kept in the file header and not
     in a chunk. */
  reader->next_offset = BROLLA_PCAP_GLOBAL_LEN;
  return reader;
}

/* Also takes NULL and a reader that failed halfway: free ignores NULL, and map and fd are tested
   before they are released. */
void brolla_compressed_pcap_close(BrollaCompressedPcapReader *reader) {
  if (!reader)
    return;
  free(reader->chunk_buffer);
  free(reader->side_buffer);
  free(reader->chunks);
  if (reader->map)
    munmap((void *)reader->map, reader->map_len);
  if (reader->fd >= 0)
    close(reader->fd);
  free(reader);
}

/* Decodes chunk i into dst; its decoded length or a negative code. A chunk
 * reaching past the file is damaged. */
static long decode_chunk(const BrollaCompressedPcapReader *reader, uint32_t i, uint8_t *dst, size_t capacity) {
  const BrollaChunk *chunk = &reader->chunks[i];
  if (chunk->stored_at + chunk->stored_len > reader->map_len)
    return BROLLA_ERR_DAMAGED;
  return brolla_decompress(chunk->codec, reader->map + chunk->stored_at, chunk->stored_len, dst, capacity);
}

/* Decodes the current chunk and sets valid only if the length matches the table. An empty chunk
   can be valid; on failure decoded_len becomes 0 and valid stays 0, so make_current tries again on
   the next request. */
void brolla_compressed_pcap_load_chunk(BrollaCompressedPcapReader *reader) {
  reader->valid = 0;
  if (reader->unbuffered || reader->current >= reader->count)
    return;
  long n = decode_chunk(reader, reader->current, reader->chunk_buffer, BROLLA_CHUNK_BUFFER_LEN);
  reader->decoded_len = n > 0 ? (uint32_t)n : 0;
  reader->valid = n >= 0 && (uint32_t)n == reader->chunks[reader->current].plain_len;
}

/* The chunk holding decoded position pos: the last chunk that starts at
 * or before pos and is not empty; count when pos is past the end. */
static uint32_t find_chunk(const BrollaCompressedPcapReader *reader, uint64_t pos) {
  if (pos >= reader->plain_total)
    return reader->count;
  /* Empty chunks share their start with the chunk after them. With starts 0, 300, 300 and position
     300 the search ends at index 2, the last of the equal starts, which is the one with data. */
  uint32_t low = 0, high = reader->count; /* chunks[low].plain_at <= pos < chunks[high].plain_at */
  while (high - low > 1) {
    uint32_t mid = low + (high - low) / 2;
    if (reader->chunks[mid].plain_at <= pos)
      low = mid;
    else
      high = mid;
  }
  return low;
}

/* Decodes only when another chunk is wanted or the present one is not valid. A decode overwrites
   chunk_buffer, so pointers into it are lost. */
static int make_current(BrollaCompressedPcapReader *reader, uint32_t i) {
  if (reader->current != i || !reader->valid) {
    reader->current = i;
    brolla_compressed_pcap_load_chunk(reader);
  }
  return reader->valid ? 0 : BROLLA_CPCAP_BAD_CHUNK;
}

static int check_caplen(const uint8_t *record, uint64_t pos) {
  uint32_t caplen = brolla_load32(record + 8);
  if (caplen > BROLLA_MAX_CAPLEN) {
    fprintf(stderr, "Invalid caplen %u [offset: %d]\n", caplen, (int)pos);
    return BROLLA_CPCAP_BAD_CAPLEN;
  }
  return 0;
}

/* A record that starts at pos of the current chunk and runs into the next:
 * both parts are put together in the side buffer. The rest must lie in
 * the next chunk. */
static int read_spanning(BrollaCompressedPcapReader *reader, uint32_t pos, const uint8_t **record,
                         const uint8_t **data) {
  uint8_t *side = reader->side_buffer;
  /* The caller comes here only when the record does not fit, so have is smaller than the whole
     record and the copy below fits the side buffer. */
  uint32_t have = reader->decoded_len - pos;
  uint32_t caplen = 0;
  if (have >= BROLLA_PCAP_RECORD_LEN) {
    caplen = brolla_load32(reader->chunk_buffer + pos + 8); /* checked by the caller */
  }
  /* This copy must come before make_current, which overwrites chunk_buffer with the next chunk. */
  memcpy(side, reader->chunk_buffer + pos, have);
  uint32_t start = reader->current;
  if (start + 1 >= reader->count)
    return BROLLA_CPCAP_NO_NEXT;
  int rc = make_current(reader, start + 1);
  if (rc != 0)
    return rc;
  const uint8_t *next = reader->chunk_buffer;
  uint32_t next_len = reader->decoded_len;
  uint32_t used = 0;
  /* The header itself is split. With have 10 and a caplen of 60, 6 bytes complete the header,
     caplen becomes readable and is checked, and the 60 data bytes then follow from position 6 of
     the next chunk. */
  if (have < BROLLA_PCAP_RECORD_LEN) {
    used = BROLLA_PCAP_RECORD_LEN - have;
    if (used > next_len)
      return BROLLA_CPCAP_NO_NEXT;
    memcpy(side + have, next, used);
    rc = check_caplen(side, pos);
    if (rc != 0)
      return rc;
    caplen = brolla_load32(side + 8);
    have = BROLLA_PCAP_RECORD_LEN;
  }
  /* With a whole header and 14 data bytes in the first chunk, have is 30, and a caplen of 60
     leaves 46 bytes to fetch. */
  uint32_t rest = BROLLA_PCAP_RECORD_LEN + caplen - have;
  if (rest > next_len - used)
    return BROLLA_CPCAP_NO_NEXT;
  memcpy(side + have, next + used, rest);
  *record = side;
  *data = side + BROLLA_PCAP_RECORD_LEN;
  return 0;
}

/* Gives the record at an offset of the plain pcap, so offset 24 is position 0 of the decoded
   stream. The offset has to be the start of a record; nothing here searches for one. */
int cpcap_read_at(BrollaCompressedPcapReader *reader, uint64_t offset, const uint8_t **record,
                  const uint8_t **data) {
  if (reader->unbuffered)
    return BROLLA_CPCAP_BAD_CHUNK;
  if (offset < BROLLA_PCAP_GLOBAL_LEN)
    return BROLLA_CPCAP_BAD_OFFSET;
  if (reader->count == 0)
    return BROLLA_CPCAP_PAST_END;
  uint64_t stream_pos = offset - BROLLA_PCAP_GLOBAL_LEN;
  uint32_t i = reader->current;
  /* Reading in order stays in the current chunk: no search. */
  if (i >= reader->count || stream_pos < reader->chunks[i].plain_at ||
      stream_pos - reader->chunks[i].plain_at >= reader->chunks[i].plain_len) {
    i = find_chunk(reader, stream_pos);
    if (i >= reader->count)
      return BROLLA_CPCAP_PAST_END;
  }
  int rc = make_current(reader, i);
  if (rc != 0)
    return rc;
  /* The position is below plain_len, which has 28 bits, so the cast loses nothing. */
  uint32_t pos = (uint32_t)(stream_pos - reader->chunks[i].plain_at);
  const uint8_t *base = reader->chunk_buffer + pos;
  if (reader->decoded_len - pos >= BROLLA_PCAP_RECORD_LEN) {
    rc = check_caplen(base, pos);
    if (rc != 0)
      return rc;
    /* Comparing with the bytes left, instead of adding caplen to pos, keeps the test free of
       overflow. */
    if (reader->decoded_len - pos - BROLLA_PCAP_RECORD_LEN >= brolla_load32(base + 8)) {
      *record = base;
      *data = base + BROLLA_PCAP_RECORD_LEN;
      return 0;
    }
  }
  return read_spanning(reader, pos, record, data);
}

long brolla_compressed_pcap_next_chunk(BrollaCompressedPcapReader *reader, uint8_t *buffer, size_t size) {
  if (!reader->unbuffered)
    return BROLLA_CPCAP_BAD_CHUNK;
  if (reader->current >= reader->count)
    return BROLLA_CPCAP_END;
  /* Moves on before decoding, so after a bad chunk the next call continues with the one behind it. */
  uint32_t i = reader->current++;
  long n = decode_chunk(reader, i, buffer, size);
  if (n < 0 || (uint32_t)n != reader->chunks[i].plain_len)
    return BROLLA_CPCAP_BAD_CHUNK;
  return n;
}

/* Restarts next_chunk. A buffered reader is left alone because there current names the chunk held
   in chunk_buffer. */
void brolla_compressed_pcap_rewind(BrollaCompressedPcapReader *reader) {
  if (reader->unbuffered)
    reader->current = 0;
}

void brolla_compressed_pcap_header(const BrollaCompressedPcapReader *reader, uint8_t out[24]) {
  memcpy(out, reader->map + 8, BROLLA_PCAP_GLOBAL_LEN);
}

/* Returns 1 with a record, 0 at the end, otherwise the error code. next_offset moves only on
   success, so a failing record fails again on the next call. */
int brolla_compressed_pcap_next_record(BrollaCompressedPcapReader *reader, const uint8_t **record,
                                       const uint8_t **data) {
  if (reader->next_offset - BROLLA_PCAP_GLOBAL_LEN >= reader->plain_total)
    return 0;
  int rc = cpcap_read_at(reader, reader->next_offset, record, data);
  if (rc != 0)
    return rc;
  reader->next_offset += BROLLA_PCAP_RECORD_LEN + brolla_load32(*record + 8);
  return 1;
}

/* Decodes every chunk in order into buffer and writes it to out. */
static int convert_chunks(BrollaCompressedPcapReader *reader, uint8_t *buffer, FILE *out) {
  uint8_t global[BROLLA_PCAP_GLOBAL_LEN];
  brolla_compressed_pcap_header(reader, global);
  if (fwrite(global, 1, sizeof(global), out) != sizeof(global))
    return -1;
  for (uint32_t i = 0; i < reader->count; i++) {
    /* Tested before decoding, since the buffer holds no more than 1 MiB. */
    if (reader->chunks[i].plain_len > CONVERT_BUFFER_LEN) {
      fprintf(stderr, "Deflated chunk is too big (unexpected)");
      return -1;
    }
    long n = decode_chunk(reader, i, buffer, CONVERT_BUFFER_LEN);
    if (n < 0 || (uint32_t)n != reader->chunks[i].plain_len) {
      fprintf(stderr, "Decompression error at chunk %u", i);
      return -1;
    }
    if (fwrite(buffer, 1, (size_t)n, out) != (size_t)n)
      return -1;
  }
  return 0;
}

int brolla_compressed_pcap_to_pcap(const char *path, const char *out_path) {
  BrollaCompressedPcapReader *reader = brolla_compressed_pcap_open(path, 0);
  if (!reader)
    return errno;
  uint8_t *buffer = malloc(CONVERT_BUFFER_LEN);
  if (!buffer) {
    brolla_compressed_pcap_close(reader);
    return -3;
  }
  int to_stdout = strcmp(out_path, "-") == 0;
  FILE *out = to_stdout ? stdout : fopen(out_path, "wb");
  if (!out) {
    free(buffer);
    brolla_compressed_pcap_close(reader);
    return -4;
  }
  int rc = convert_chunks(reader, buffer, out);
  free(buffer);
  brolla_compressed_pcap_close(reader);
  /* Buffered output may not reach the file until fclose, so a failure here turns an otherwise
     complete conversion into an error. */
  if (fclose(out) != 0)
    rc = -1;
  return rc;
}
