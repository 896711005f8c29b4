/* The Xandri detection library as the flow table sees it: the functions it
 * binds at run time and the fields of the per-flow state it reads. The
 * binding and the stand-in library under tests/fakes both build from this
 * header, so a change here changes both sides. */
#ifndef XANDRI_ABI_H
#define XANDRI_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* API revision and release text the binding expects. */
#define XANDRI_API_REVISION 14803u
#define XANDRI_RELEASE "6.1.0"

#define XANDRI_CATEGORY_COUNT 164

/* Value of extra_dissection_state once the library has nothing more to read. */
#define XANDRI_DISSECTION_FINISHED 3

#define XANDRI_HOST_NAME_SIZE 96
#define XANDRI_URL_SIZE 256
#define XANDRI_TLS_BLOCK_SIZE 16

typedef struct XandriModule XandriModule;
typedef struct XandriSerializer XandriSerializer;

/* A detection result: master and application protocol ids and a category. */
typedef struct XandriProtocol {
  uint16_t master_protocol;
  uint16_t app_protocol;
  int32_t category;
} XandriProtocol;

/* Per-flow state. The caller allocates it zero-filled with the size the
 * library reports and hands it to every call about the flow; the library
 * frees it with xandri_free_flow. The fields up to `reserved` are read by the
 * flow table; the rest is the library's own. */
typedef struct XandriFlow {
  uint16_t guessed_protocol_id;   /* application id of the last guess */
  uint16_t http_response_code;    /* HTTP: status of the first response */
  uint8_t dns_reply_code;         /* DNS: rcode of the first response */
  uint8_t extra_dissection_state; /* XANDRI_DISSECTION_FINISHED when done */
  uint16_t dns_query_type;        /* DNS: type of the first question */
  char host_name[XANDRI_HOST_NAME_SIZE]; /* HTTP Host, DNS name, TLS SNI */
  char url[XANDRI_URL_SIZE];             /* HTTP: "http://" host path */
  uint8_t tls_block[XANDRI_TLS_BLOCK_SIZE]; /* TLS: server name head */
  uint32_t tls_value;             /* TLS: version << 16 | cipher count */
  uint8_t reserved[4];
  /* The library's own inspection state. */
  XandriProtocol detected;
  uint32_t packets_seen;
  uint8_t l4_protocol;
  uint8_t slow_hits;
  uint16_t source_port, destination_port;
  uint32_t rtp_ssrc;
  uint32_t source_v4, destination_v4;
} XandriFlow;

/* Serializer formats. */
#define XANDRI_SERIALIZATION_TLV 1
#define XANDRI_SERIALIZATION_JSON 2

/* The functions, in the order the binding resolves them. */
typedef XandriModule *(*xandri_init_detection_module_fn)(void *reserved, int mode);
typedef XandriProtocol (*xandri_guess_undetected_protocol_v4_fn)(
    XandriModule *m, XandriFlow *flow, uint8_t l4_protocol, uint32_t source, uint16_t source_port,
    uint32_t destination, uint16_t destination_port);
typedef uint32_t (*xandri_detection_get_sizeof_xandri_flow_struct_fn)(void);
typedef XandriProtocol (*xandri_guess_undetected_protocol_fn)(XandriModule *m, XandriFlow *flow,
                                                              uint8_t l4_protocol);
typedef void (*xandri_free_flow_fn)(XandriFlow *flow);
typedef int (*xandri_set_config_fn)(XandriModule *m, const char *protocol, const char *key,
                                    const char *value);
typedef XandriProtocol (*xandri_detection_giveup_fn)(XandriModule *m, XandriFlow *flow,
                                                     uint8_t enable_guess, uint8_t *guessed);
typedef uint16_t (*xandri_network_ptree_match_fn)(XandriModule *m, uint32_t address_v4);
typedef uint32_t (*xandri_get_num_protocols_fn)(XandriModule *m);
typedef const char *(*xandri_get_proto_by_id_fn)(XandriModule *m, uint16_t id);
typedef char *(*xandri_protocol2name_fn)(XandriModule *m, XandriProtocol protocol, char *buffer,
                                         uint32_t size);
typedef void (*xandri_exit_detection_module_fn)(XandriModule *m);
typedef uint16_t (*xandri_get_api_version_fn)(void);
typedef uint16_t (*xandri_get_proto_by_name_fn)(XandriModule *m, const char *name);
typedef int (*xandri_load_hostname_category_fn)(XandriModule *m, const char *host, int category);
typedef int (*xandri_enable_loaded_categories_fn)(XandriModule *m);
typedef const char *(*xandri_revision_fn)(void);
typedef int (*xandri_load_protocols_file_fn)(XandriModule *m, const char *path);
typedef XandriProtocol (*xandri_detection_process_packet_fn)(XandriModule *m, XandriFlow *flow,
                                                             const uint8_t *packet, uint16_t length,
                                                             uint64_t time_ms);
typedef int (*xandri_load_categories_file_fn)(XandriModule *m, const char *path);
typedef void (*xandri_finalize_initialization_fn)(XandriModule *m);
typedef int (*xandri_init_serializer_fn)(XandriSerializer **s, int format);
typedef int (*xandri_reset_serializer_fn)(XandriSerializer *s);
typedef void (*xandri_term_serializer_fn)(XandriSerializer *s);
typedef char *(*xandri_serializer_get_buffer_fn)(XandriSerializer *s, uint32_t *length);
typedef int (*xandri_serialize_end_of_record_fn)(XandriSerializer *s);
typedef int (*xandri_serialize_uint32_uint32_fn)(XandriSerializer *s, uint32_t key, uint32_t value);
typedef int (*xandri_serialize_uint32_uint64_fn)(XandriSerializer *s, uint32_t key, uint64_t value);
typedef int (*xandri_serialize_uint32_string_fn)(XandriSerializer *s, uint32_t key,
                                                 const char *value);
typedef int (*xandri_serialize_string_uint32_fn)(XandriSerializer *s, const char *key,
                                                 uint32_t value);
typedef int (*xandri_serialize_string_uint64_fn)(XandriSerializer *s, const char *key,
                                                 uint64_t value);
typedef int (*xandri_serialize_string_string_fn)(XandriSerializer *s, const char *key,
                                                 const char *value);
typedef int (*xandri_serialize_start_of_block_fn)(XandriSerializer *s, const char *key);
typedef int (*xandri_serialize_end_of_block_fn)(XandriSerializer *s);
typedef int (*xandri_sha256_fn)(const uint8_t *data, size_t length, uint8_t digest[32]);
typedef const char *(*xandri_category_get_name_fn)(XandriModule *m, int category);

#ifdef __cplusplus
}
#endif

#endif
