/* Block codecs of the recorder archives, and the reader's process-wide
 * settings and messages. */
#include <liblzf/lzf.h>
#include <snappy-c.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "brolla.h"

/* Set before reading starts; never changed by the system. */
static int log_level;
static int index_stats_only;
static int list_files;

void brolla_set_log_level(int level) { log_level = level; }
int brolla_log_level(void) { return log_level; }
void brolla_set_index_stats_only(int enabled) { index_stats_only = enabled; }
int brolla_index_stats_only(void) { return index_stats_only; }
void brolla_set_list_files(int enabled) { list_files = enabled; }
int brolla_list_files(void) { return list_files; }

void brolla_log(int level, const char *format, ...) {
  if (level > log_level)
    return;
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

/* The varint length in front of a raw snappy block: at most 5 bytes and
 * 32 bits. Returns 0, or -1 when unterminated or too large. */
static int snappy_length(const uint8_t *src, size_t len, uint32_t *out) {
  uint64_t value = 0;
  for (size_t i = 0; i < len && i < 5; i++) {
    value |= (uint64_t)(src[i] & 0x7f) << (7 * i);
    if (!(src[i] & 0x80)) {
      if (value > UINT32_MAX)
        return -1;
      *out = (uint32_t)value;
      return 0;
    }
  }
  return -1;
}

long brolla_decompress(uint32_t codec, const uint8_t *src, size_t len, uint8_t *dst, size_t capacity) {
  switch (codec) {
  case BROLLA_CODEC_STORED:
    if (len > capacity)
      return BROLLA_ERR_TOO_SMALL;
    memcpy(dst, src, len);
    return (long)len;
  case BROLLA_CODEC_LZF: {
    unsigned int n = lzf_decompress(src, (unsigned int)len, dst, (unsigned int)capacity);
    return n == 0 ? BROLLA_ERR_DAMAGED : (long)n;
  }
  case BROLLA_CODEC_SNAPPY: {
    uint32_t announced;
    if (len == 0 || snappy_length(src, len, &announced) != 0)
      return BROLLA_ERR_DAMAGED;
    if (announced > capacity) {
      brolla_log(0, "Buffer too small for decompressing block, please report\n");
      return BROLLA_ERR_TOO_SMALL;
    }
    size_t out_len = capacity;
    if (snappy_uncompress((const char *)src, len, (char *)dst, &out_len) != SNAPPY_OK ||
        out_len != announced)
      return BROLLA_ERR_DAMAGED;
    return (long)out_len;
  }
  default:
    return BROLLA_ERR_CODEC;
  }
}
