/* Stand-in Xandri library: the serializer of the flow exporter and its
 * digest. A serializer builds one document of records:
 *
 * JSON: an array of objects, one per record, keys as text (numeric keys in
 * decimal), blocks as nested objects: [{"8":"1.2.3.4","iface":{...}},...].
 *
 * TLV: the byte 'X', a version byte 1, then items. An item starts with a
 * type byte: the high nibble says the key (1: a u32, big-endian; 2: text,
 * a u16 big-endian length and the bytes), the low nibble the value (1: a
 * u32 and 2: a u64, big-endian; 3: text as for keys; 4: a block starts,
 * text key only). 0xE0 ends a block, 0xF0 ends a record.
 *
 * The buffer handed out is the document so far with its open blocks and
 * record closed; adding more goes on from before those closings. */
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xandri_standin.h"

#define XS_MAX_DEPTH 8
#define XS_TLV_MAGIC 'X'
#define XS_TLV_VERSION 1
#define XS_KEY_NUMBER 0x10
#define XS_KEY_TEXT 0x20
#define XS_VALUE_U32 0x01
#define XS_VALUE_U64 0x02
#define XS_VALUE_TEXT 0x03
#define XS_VALUE_BLOCK 0x04
#define XS_END_OF_BLOCK 0xE0
#define XS_END_OF_RECORD 0xF0
#define XS_MAX_TEXT 65535u

struct XandriSerializer {
  int format;
  char *buffer;
  uint32_t length, capacity;
  uint32_t records;   /* records ended */
  int record_open;
  int depth;          /* open blocks */
  int has_member[XS_MAX_DEPTH + 1]; /* JSON: a member already written at a level */
};

static int reserve(XandriSerializer *s, size_t more) {
  size_t need = (size_t)s->length + more + XS_MAX_DEPTH + 4; /* room for the closings */
  if (need > UINT32_MAX)
    return -1;
  if (need <= s->capacity)
    return 0;
  size_t capacity = s->capacity != 0 ? s->capacity : 1024;
  while (capacity < need)
    capacity *= 2;
  char *b = realloc(s->buffer, capacity);
  if (b == NULL)
    return -1;
  s->buffer = b;
  s->capacity = (uint32_t)capacity;
  return 0;
}

static void put(XandriSerializer *s, const void *bytes, size_t n) {
  memcpy(s->buffer + s->length, bytes, n);
  s->length += (uint32_t)n;
}

static void put_byte(XandriSerializer *s, uint8_t b) { put(s, &b, 1); }

static void put_be(XandriSerializer *s, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--)
    put_byte(s, (uint8_t)(v >> (8 * i)));
}

/* Decimal digits of v; the caller has reserved 20 bytes. */
static void put_digits(XandriSerializer *s, uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0)
    put_byte(s, (uint8_t)digits[--n]);
}

static int start(XandriSerializer *s) {
  s->length = 0;
  s->records = 0;
  s->record_open = 0;
  s->depth = 0;
  memset(s->has_member, 0, sizeof(s->has_member));
  if (reserve(s, 2) != 0)
    return -1;
  if (s->format == XANDRI_SERIALIZATION_JSON) {
    put_byte(s, '[');
  } else {
    put_byte(s, XS_TLV_MAGIC);
    put_byte(s, XS_TLV_VERSION);
  }
  return 0;
}

XS_EXPORT int xandri_init_serializer(XandriSerializer **out, int format) {
  if (out == NULL)
    return -1;
  *out = NULL;
  if (format != XANDRI_SERIALIZATION_JSON && format != XANDRI_SERIALIZATION_TLV)
    return -1;
  XandriSerializer *s = calloc(1, sizeof(*s));
  if (s == NULL)
    return -1;
  s->format = format;
  if (start(s) != 0) {
    free(s);
    return -1;
  }
  *out = s;
  return 0;
}

XS_EXPORT int xandri_reset_serializer(XandriSerializer *s) { return s != NULL ? start(s) : -1; }

XS_EXPORT void xandri_term_serializer(XandriSerializer *s) {
  if (s == NULL)
    return;
  free(s->buffer);
  free(s);
}

/* Opens the record on its first member. */
static int open_record(XandriSerializer *s) {
  if (s->record_open)
    return 0;
  if (reserve(s, 2) != 0)
    return -1;
  if (s->format == XANDRI_SERIALIZATION_JSON) {
    if (s->records > 0)
      put_byte(s, ',');
    put_byte(s, '{');
  }
  s->record_open = 1;
  s->has_member[0] = 0;
  return 0;
}

/* JSON text with quotes, escapes and \u00XX for control bytes. */
static int put_json_text(XandriSerializer *s, const char *text) {
  size_t n = strlen(text);
  if (reserve(s, n * 6 + 2) != 0)
    return -1;
  put_byte(s, '"');
  for (const unsigned char *c = (const unsigned char *)text; *c != '\0'; c++) {
    if (*c == '"' || *c == '\\') {
      put_byte(s, '\\');
      put_byte(s, *c);
    } else if (*c < 0x20) {
      char esc[7];
      snprintf(esc, sizeof(esc), "\\u%04x", *c);
      put(s, esc, 6);
    } else {
      put_byte(s, *c);
    }
  }
  put_byte(s, '"');
  return 0;
}

static int put_tlv_text(XandriSerializer *s, const char *text) {
  size_t n = strlen(text);
  if (n > XS_MAX_TEXT || reserve(s, n + 2) != 0)
    return -1;
  put_be(s, n, 2);
  put(s, text, n);
  return 0;
}

/* One key of either kind: numeric when text is NULL. */
static int put_key(XandriSerializer *s, uint32_t number, const char *text, uint8_t value_kind) {
  if (open_record(s) != 0)
    return -1;
  if (s->format == XANDRI_SERIALIZATION_JSON) {
    if (reserve(s, 2) != 0)
      return -1;
    if (s->has_member[s->depth])
      put_byte(s, ',');
    s->has_member[s->depth] = 1;
    if (text != NULL) {
      if (put_json_text(s, text) != 0 || reserve(s, 1) != 0)
        return -1;
      put_byte(s, ':');
      return 0;
    }
    /* A numeric key: its decimal digits need no escaping. */
    if (reserve(s, 24) != 0)
      return -1;
    put_byte(s, '"');
    put_digits(s, number);
    put_byte(s, '"');
    put_byte(s, ':');
    return 0;
  }
  if (reserve(s, 5) != 0)
    return -1;
  if (text == NULL) {
    put_byte(s, XS_KEY_NUMBER | value_kind);
    put_be(s, number, 4);
    return 0;
  }
  put_byte(s, XS_KEY_TEXT | value_kind);
  return put_tlv_text(s, text);
}

static int put_number(XandriSerializer *s, uint64_t v, int bytes) {
  if (reserve(s, 24) != 0)
    return -1;
  if (s->format == XANDRI_SERIALIZATION_JSON) {
    put_digits(s, v);
  } else {
    put_be(s, v, bytes);
  }
  return 0;
}

static int put_text_value(XandriSerializer *s, const char *v) {
  if (v == NULL)
    v = "";
  return s->format == XANDRI_SERIALIZATION_JSON ? put_json_text(s, v) : put_tlv_text(s, v);
}

XS_EXPORT int xandri_serialize_uint32_uint32(XandriSerializer *s, uint32_t k, uint32_t v) {
  if (s == NULL || put_key(s, k, NULL, XS_VALUE_U32) != 0)
    return -1;
  return put_number(s, v, 4);
}
XS_EXPORT int xandri_serialize_uint32_uint64(XandriSerializer *s, uint32_t k, uint64_t v) {
  if (s == NULL || put_key(s, k, NULL, XS_VALUE_U64) != 0)
    return -1;
  return put_number(s, v, 8);
}
XS_EXPORT int xandri_serialize_uint32_string(XandriSerializer *s, uint32_t k, const char *v) {
  if (s == NULL || put_key(s, k, NULL, XS_VALUE_TEXT) != 0)
    return -1;
  return put_text_value(s, v);
}
XS_EXPORT int xandri_serialize_string_uint32(XandriSerializer *s, const char *k, uint32_t v) {
  if (s == NULL || k == NULL || put_key(s, 0, k, XS_VALUE_U32) != 0)
    return -1;
  return put_number(s, v, 4);
}
XS_EXPORT int xandri_serialize_string_uint64(XandriSerializer *s, const char *k, uint64_t v) {
  if (s == NULL || k == NULL || put_key(s, 0, k, XS_VALUE_U64) != 0)
    return -1;
  return put_number(s, v, 8);
}
XS_EXPORT int xandri_serialize_string_string(XandriSerializer *s, const char *k, const char *v) {
  if (s == NULL || k == NULL || put_key(s, 0, k, XS_VALUE_TEXT) != 0)
    return -1;
  return put_text_value(s, v);
}

XS_EXPORT int xandri_serialize_start_of_block(XandriSerializer *s, const char *k) {
  if (s == NULL || k == NULL || s->depth == XS_MAX_DEPTH ||
      put_key(s, 0, k, XS_VALUE_BLOCK) != 0)
    return -1;
  if (s->format == XANDRI_SERIALIZATION_JSON)
    put_byte(s, '{');
  s->depth++;
  s->has_member[s->depth] = 0;
  return 0;
}

/* The closing of one block (JSON '}', TLV end-of-block). */
static uint8_t block_end(const XandriSerializer *s) {
  return s->format == XANDRI_SERIALIZATION_JSON ? '}' : XS_END_OF_BLOCK;
}

XS_EXPORT int xandri_serialize_end_of_block(XandriSerializer *s) {
  if (s == NULL || s->depth == 0 || reserve(s, 1) != 0)
    return -1;
  put_byte(s, block_end(s));
  s->depth--;
  return 0;
}

XS_EXPORT int xandri_serialize_end_of_record(XandriSerializer *s) {
  if (s == NULL || open_record(s) != 0 || reserve(s, (size_t)s->depth + 1) != 0)
    return -1;
  for (; s->depth > 0; s->depth--)
    put_byte(s, block_end(s));
  put_byte(s, s->format == XANDRI_SERIALIZATION_JSON ? '}' : XS_END_OF_RECORD);
  s->record_open = 0;
  s->records++;
  return 0;
}

/* The document so far, closed: the closings go behind the length kept, so
 * that more members overwrite them. reserve() always leaves room. */
XS_EXPORT char *xandri_serializer_get_buffer(XandriSerializer *s, uint32_t *length) {
  if (s == NULL || s->buffer == NULL) {
    if (length != NULL)
      *length = 0;
    return NULL;
  }
  uint32_t n = s->length;
  if (s->record_open) {
    for (int d = 0; d < s->depth; d++)
      s->buffer[n++] = (char)block_end(s);
    s->buffer[n++] = (char)(s->format == XANDRI_SERIALIZATION_JSON ? '}' : XS_END_OF_RECORD);
  }
  if (s->format == XANDRI_SERIALIZATION_JSON)
    s->buffer[n++] = ']';
  s->buffer[n] = '\0';
  if (length != NULL)
    *length = n;
  return s->buffer;
}

XS_EXPORT int xandri_sha256(const uint8_t *data, size_t length, uint8_t digest[32]) {
  if ((data == NULL && length != 0) || digest == NULL)
    return -1;
  SHA256(data, length, digest);
  return 0;
}
