/* Binding of the Xandri detection library, loaded at run time. Every call
 * here is thin: it checks the binding (or the module) and forwards. */
#ifndef KJ_XANDRI_H
#define KJ_XANDRI_H

#include <stdint.h>

#include "flowtable/xandri_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KJ_XANDRI_DEFAULT_PATH "/usr/lib/libxandri.so.6.1.0"
#define KJ_XANDRI_DEFAULT_PATH64 "/usr/lib64/libxandri.so.6.1.0"

/* A detection result as the flow table keeps it. */
typedef struct KjDpiResult {
  uint16_t master_protocol;
  uint16_t app_protocol;
  int32_t category;
  int32_t dissection_state; /* the library's extra-dissection state */
} KjDpiResult;

/* Packed pair: master in the low 16 bits, application in the high 16. */
static inline uint32_t kj_protocol_pair(uint16_t master, uint16_t app) {
  return (uint32_t)master | (uint32_t)app << 16;
}

/* XANDRI_LIB_PATH (through secure_getenv), else the installed library. */
const char *kj_xandri_library_path(void);
/* Binds the library at path once per process: 1 bound, -1 unusable. */
int kj_xandri_bind_library(const char *path);
/* 0 when bound; else -1 after a line on standard error. */
int kj_xandri_load_library(void);
int kj_xandri_available(void);

XandriModule *kj_xandri_init(int guess_on_giveup);
void kj_xandri_exit_detection_module(XandriModule *m);

uint32_t kj_xandri_flow_state_size(void);
void kj_xandri_free_flow(XandriFlow *flow);
KjDpiResult kj_xandri_process_packet(XandriModule *m, XandriFlow *flow, const uint8_t *packet,
                                     uint16_t length, uint64_t time_ms);
KjDpiResult kj_xandri_detection_giveup(XandriModule *m, XandriFlow *flow, int enable_guess,
                                       int *guessed);
KjDpiResult kj_xandri_guess_undetected_protocol_v4(XandriModule *m, XandriFlow *flow,
                                                   uint8_t l4_protocol, uint32_t source,
                                                   uint16_t source_port, uint32_t destination,
                                                   uint16_t destination_port);
uint16_t kj_xandri_ptree_match(XandriModule *m, uint32_t address_v4);

uint32_t kj_xandri_get_num_protocols(XandriModule *m);
uint16_t kj_xandri_get_proto_by_name(XandriModule *m, const char *name);
/* "Unknown" without a module or on failure. */
const char *kj_xandri_protocol_name(XandriModule *m, uint32_t pair, char *buffer, uint32_t size);
int kj_xandri_load_protocols_file(XandriModule *m, const char *path);
int kj_xandri_load_categories_file(XandriModule *m, const char *path);

int kj_xandri_category_count(void);
int kj_xandri_category_by_name(XandriModule *m, const char *name);
const char *kj_xandri_category_name(XandriModule *m, int id, char *buffer, uint32_t size);

/* Serializer and digest of the exporter. */
int kj_xandri_init_serializer(XandriSerializer **s, int format);
int kj_xandri_reset_serializer(XandriSerializer *s);
void kj_xandri_term_serializer(XandriSerializer *s);
char *kj_xandri_serializer_get_buffer(XandriSerializer *s, uint32_t *length);
int kj_xandri_serialize_end_of_record(XandriSerializer *s);
int kj_xandri_serialize_uint32_uint32(XandriSerializer *s, uint32_t key, uint32_t value);
int kj_xandri_serialize_uint32_uint64(XandriSerializer *s, uint32_t key, uint64_t value);
int kj_xandri_serialize_uint32_string(XandriSerializer *s, uint32_t key, const char *value);
int kj_xandri_serialize_string_uint32(XandriSerializer *s, const char *key, uint32_t value);
int kj_xandri_serialize_string_uint64(XandriSerializer *s, const char *key, uint64_t value);
int kj_xandri_serialize_string_string(XandriSerializer *s, const char *key, const char *value);
int kj_xandri_serialize_start_of_block(XandriSerializer *s, const char *key);
int kj_xandri_serialize_end_of_block(XandriSerializer *s);
int kj_xandri_sha256(const uint8_t *data, size_t length, uint8_t digest[32]);

#ifdef __cplusplus
}
#endif

#endif
