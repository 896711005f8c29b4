/* Binding of the Xandri detection library: where it is found, the functions
 * bound once per process, the revision check, module creation and the thin
 * calls of the flow table. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "flowtable/kj_bind.h"
#include "flowtable/kj_xandri.h"
#include "zorvik.h"

/* The functions in the order they are resolved; binding stops at the first
 * one missing. */
static ZorvikSymbol symbols[] = {
    {"xandri_init_detection_module", NULL},
    {"xandri_guess_undetected_protocol_v4", NULL},
    {"xandri_detection_get_sizeof_xandri_flow_struct", NULL},
    {"xandri_guess_undetected_protocol", NULL},
    {"xandri_free_flow", NULL},
    {"xandri_set_config", NULL},
    {"xandri_detection_giveup", NULL},
    {"xandri_network_ptree_match", NULL},
    {"xandri_get_num_protocols", NULL},
    {"xandri_get_proto_by_id", NULL},
    {"xandri_protocol2name", NULL},
    {"xandri_exit_detection_module", NULL},
    {"xandri_get_api_version", NULL},
    {"xandri_get_proto_by_name", NULL},
    {"xandri_load_hostname_category", NULL},
    {"xandri_enable_loaded_categories", NULL},
    {"xandri_revision", NULL},
    {"xandri_load_protocols_file", NULL},
    {"xandri_detection_process_packet", NULL},
    {"xandri_load_categories_file", NULL},
    {"xandri_finalize_initialization", NULL},
    {"xandri_init_serializer", NULL},
    {"xandri_reset_serializer", NULL},
    {"xandri_term_serializer", NULL},
    {"xandri_serializer_get_buffer", NULL},
    {"xandri_serialize_end_of_record", NULL},
    {"xandri_serialize_uint32_uint32", NULL},
    {"xandri_serialize_uint32_uint64", NULL},
    {"xandri_serialize_uint32_string", NULL},
    {"xandri_serialize_string_uint32", NULL},
    {"xandri_serialize_string_uint64", NULL},
    {"xandri_serialize_string_string", NULL},
    {"xandri_serialize_start_of_block", NULL},
    {"xandri_serialize_end_of_block", NULL},
    {"xandri_sha256", NULL},
    {"xandri_category_get_name", NULL},
    {NULL, NULL},
};

/* Typed view of the table above, same order. */
static struct {
  /* Order ties this struct to symbols: entry i here receives the function of row i there. An entry
     added, removed or moved in one must be changed in the other at the same place, or a call goes
     through the wrong signature. */
  xandri_init_detection_module_fn init_detection_module;
  xandri_guess_undetected_protocol_v4_fn guess_undetected_protocol_v4;
  xandri_detection_get_sizeof_xandri_flow_struct_fn sizeof_flow_struct;
  xandri_guess_undetected_protocol_fn guess_undetected_protocol;
  xandri_free_flow_fn free_flow;
  xandri_set_config_fn set_config;
  xandri_detection_giveup_fn detection_giveup;
  xandri_network_ptree_match_fn network_ptree_match;
  xandri_get_num_protocols_fn get_num_protocols;
  xandri_get_proto_by_id_fn get_proto_by_id;
  xandri_protocol2name_fn protocol2name;
  xandri_exit_detection_module_fn exit_detection_module;
  xandri_get_api_version_fn get_api_version;
  xandri_get_proto_by_name_fn get_proto_by_name;
  xandri_load_hostname_category_fn load_hostname_category;
  xandri_enable_loaded_categories_fn enable_loaded_categories;
  xandri_revision_fn revision;
  xandri_load_protocols_file_fn load_protocols_file;
  xandri_detection_process_packet_fn process_packet;
  xandri_load_categories_file_fn load_categories_file;
  xandri_finalize_initialization_fn finalize_initialization;
  xandri_init_serializer_fn init_serializer;
  xandri_reset_serializer_fn reset_serializer;
  xandri_term_serializer_fn term_serializer;
  xandri_serializer_get_buffer_fn serializer_get_buffer;
  xandri_serialize_end_of_record_fn serialize_end_of_record;
  xandri_serialize_uint32_uint32_fn serialize_uint32_uint32;
  xandri_serialize_uint32_uint64_fn serialize_uint32_uint64;
  xandri_serialize_uint32_string_fn serialize_uint32_string;
  xandri_serialize_string_uint32_fn serialize_string_uint32;
  xandri_serialize_string_uint64_fn serialize_string_uint64;
  xandri_serialize_string_string_fn serialize_string_string;
  xandri_serialize_start_of_block_fn serialize_start_of_block;
  xandri_serialize_end_of_block_fn serialize_end_of_block;
  xandri_sha256_fn sha256;
  xandri_category_get_name_fn category_get_name;
} xa;

/* Catches a differing count but not a differing order. With 36 names and 8-byte pointers both
   sides are 288; the terminating row is left out by the minus one. */
_Static_assert(sizeof(xa) == (sizeof(symbols) / sizeof(symbols[0]) - 1) * sizeof(void *),
               "one typed entry per symbol");

/* Shared by the binding calls and by bound(). A state of 1 means xa is filled. */
static KjBindOnce binding = KJ_BIND_ONCE_INIT;

/* The result belongs to the environment or is a literal, so callers must not free it. */
const char *kj_xandri_library_path(void) {
  /* secure_getenv gives NULL in a set-user-ID or similarly privileged process, so the variable
     cannot redirect the library there. An empty value counts as unset. */
  const char *path = secure_getenv("XANDRI_LIB_PATH");
  if (path != NULL && path[0] != '\0')
    return path;
  /* The lib64 path is chosen only when it exists and the first path does not. With neither present
     the first path is returned, and the later error message names it. F_OK tests existence only,
     not whether the file can be loaded. */
  if (access(KJ_XANDRI_DEFAULT_PATH, F_OK) != 0 && access(KJ_XANDRI_DEFAULT_PATH64, F_OK) == 0)
    return KJ_XANDRI_DEFAULT_PATH64;
  return KJ_XANDRI_DEFAULT_PATH;
}

/* Returns 1 with xa filled, or -1 with xa untouched and its entries still NULL. It is meant to run
   through kj_bind_once, not directly. */
static int bind_symbols(const char *path) {
  /* Opening the library here first lets a missing library be reported apart from a library that
     lacks a function. */
  void *lib = dlopen(path, RTLD_LAZY);
  if (lib == NULL) {
    printf("*** %s not found, please install it ***\n", path);
    return -1;
  }
  /* Our handle stays open with the one zorvik_load_symbols takes. */
  zorvik_load_symbols(path, symbols);
  /* The loader's outcome is judged by the table itself: a row whose function is still NULL fails
     the whole binding, so the wrappers need no check per function. */
  for (ZorvikSymbol *s = symbols; s->name != NULL; s++) {
    if (s->function == NULL) {
      printf("*** %s not found, please install latest xandri library ***\n", s->name);
      return -1;
    }
  }
  /* The pointers are gathered in a plain array and copied bytewise because ISO C defines no cast
     from void * to a function pointer. The copy relies on both having the same size, as POSIX
     systems provide. */
  void *typed[sizeof(symbols) / sizeof(symbols[0]) - 1];
  for (size_t i = 0; i < sizeof(typed) / sizeof(typed[0]); i++)
    typed[i] = symbols[i].function;
  /* Reached only after every row was found, so xa is never partly filled. */
  memcpy(&xa, typed, sizeof(xa));
  return 1;
}

/* Since binding happens once per process, a different path in a later call does not switch
   libraries. */
int kj_xandri_bind_library(const char *path) { return kj_bind_once(&binding, bind_symbols, path); }

/* Asking is not passive: the first call may load the library and print the binding's messages. The
   comparison turns -1 into 0, so the result can be used as a truth value. */
int kj_xandri_available(void) {
  return kj_xandri_bind_library(kj_xandri_library_path()) == 1;
}

/* Uses 0 for success, unlike kj_xandri_bind_library, where success is 1. */
int kj_xandri_load_library(void) {
  const char *path = kj_xandri_library_path();
  if (kj_xandri_bind_library(path) == 1)
    return 0;
  fprintf(stderr, "*** %s not found or missing symbols ***\n", path);
  return -1;
}

/* Bound state for the thin calls: they are only reached once a module or a
 * flow state exists, but a caller may ask before binding. */
static int bound(void) { return kj_bind_state(&binding) == 1; }

/* Returns a finalized module that the caller ends with kj_xandri_exit_detection_module, or NULL
   when binding, the revision check or creation fails. */
XandriModule *kj_xandri_init(int guess_on_giveup) {
  if (kj_xandri_load_library() != 0)
    return NULL;
  /* Checked before a module is created because this file reads fields of XandriFlow directly; a
     library with another layout would put them elsewhere. A mismatch refuses the module but leaves
     the library bound. */
  unsigned revision = xa.get_api_version();
  if (revision != XANDRI_API_REVISION) {
    fprintf(stderr,
            "*** xandri library version mismatch, expected API rev.%u (%s) found rev.%u (%s) ***\n",
            XANDRI_API_REVISION, XANDRI_RELEASE, revision, xa.revision());
    return NULL;
  }
  XandriModule *m = xa.init_detection_module(NULL, 2);
  if (m == NULL)
    return NULL;
  /* Must come before finalize_initialization. A nonzero argument sets nothing and so leaves the
     library's own default in force. */
  if (!guess_on_giveup)
    xa.set_config(m, NULL, "dpi.guess_on_giveup", "0");
  xa.finalize_initialization(m);
  return m;
}

/* NULL is accepted, so a caller can pass on the result of a failed kj_xandri_init. */
void kj_xandri_exit_detection_module(XandriModule *m) {
  if (m != NULL && bound())
    xa.exit_detection_module(m);
}

/* The size is known only at run time, from the library. 0 means not bound, and no flow state
   should be allocated from it. */
uint32_t kj_xandri_flow_state_size(void) { return bound() ? xa.sizeof_flow_struct() : 0; }

void kj_xandri_free_flow(XandriFlow *flow) {
  if (flow != NULL && bound())
    xa.free_flow(flow);
}

/* The initializer is positional, so it must follow the member order of KjDpiResult. */
static KjDpiResult result_of(XandriProtocol p, int32_t dissection_state) {
  KjDpiResult r = {p.master_protocol, p.app_protocol, p.category, dissection_state};
  return r;
}

static const KjDpiResult no_result = {0, 0, 0, 0};

/* A non-NULL module stands in for the bound() check, since kj_xandri_init returns one only after
   binding. The same holds for the other calls below that test only m. */
KjDpiResult kj_xandri_process_packet(XandriModule *m, XandriFlow *flow, const uint8_t *packet,
                                     uint16_t length, uint64_t time_ms) {
  if (m == NULL || flow == NULL)
    return no_result;
  XandriProtocol p = xa.process_packet(m, flow, packet, length, time_ms);
  /* The state is read after the call, so the result shows what this packet changed in the flow. */
  return result_of(p, flow->extra_dissection_state);
}

KjDpiResult kj_xandri_detection_giveup(XandriModule *m, XandriFlow *flow, int enable_guess,
                                       int *guessed) {
  /* The library writes its flag into a byte, while the caller's is an int, so a local carries it
     across. Starting at 0 also covers a library call that leaves it unset. */
  uint8_t g = 0;
  if (guessed != NULL)
    *guessed = 0;
  if (m == NULL || flow == NULL)
    return no_result;
  /* Comparing before the cast keeps all nonzero values true: 256 cast directly to uint8_t would
     become 0, while 256 != 0 gives 1. */
  XandriProtocol p = xa.detection_giveup(m, flow, (uint8_t)(enable_guess != 0), &g);
  /* A guess by master alone names its application in the flow state. */
  if (p.app_protocol == 0 && p.master_protocol != 0)
    p.app_protocol = flow->guessed_protocol_id;
  /* The caller may pass NULL when it does not need to know whether the result was guessed. */
  if (guessed != NULL)
    *guessed = g;
  /* Example: the library returns master 5 and application 0 while guessed_protocol_id is 7; the
     result is 5 and 7. With master 0 as well, both stay 0. */
  return result_of(p, flow->extra_dissection_state);
}

KjDpiResult kj_xandri_guess_undetected_protocol_v4(XandriModule *m, XandriFlow *flow,
                                                   uint8_t l4_protocol, uint32_t source,
                                                   uint16_t source_port, uint32_t destination,
                                                   uint16_t destination_port) {
  /* Only the module is checked here; flow goes to the library as given, even when NULL. */
  if (m == NULL)
    return no_result;
  XandriProtocol p = xa.guess_undetected_protocol_v4(m, flow, l4_protocol, source, source_port,
                                                     destination, destination_port);
  /* The dissection state is fixed at 0 because flow may be NULL and is not read here. */
  return result_of(p, 0);
}

/* 0 stands both for a missing module and for whatever the library reports as 0. */
uint16_t kj_xandri_ptree_match(XandriModule *m, uint32_t address_v4) {
  return m != NULL ? xa.network_ptree_match(m, address_v4) : 0;
}

uint32_t kj_xandri_get_num_protocols(XandriModule *m) {
  return m != NULL ? xa.get_num_protocols(m) : 0;
}

uint16_t kj_xandri_get_proto_by_name(XandriModule *m, const char *name) {
  return m != NULL && name != NULL ? xa.get_proto_by_name(m, name) : 0;
}

/* Without a usable buffer the result is a string literal, so callers must not write through it.
   Otherwise it is the caller's buffer, whose text is cut to size - 1 characters: size 4 holds
   "Unk". */
const char *kj_xandri_protocol_name(XandriModule *m, uint32_t pair, char *buffer, uint32_t size) {
  if (buffer == NULL || size == 0)
    return "Unknown";
  snprintf(buffer, size, "Unknown");
  if (m == NULL)
    return buffer;
  /* Undoes kj_protocol_pair. For pair 0x00070005 the cast keeps the low half, 5, as master, and
     the shift yields 7 as application. */
  XandriProtocol p = {(uint16_t)pair, (uint16_t)(pair >> 16), 0};
  /* The fallback is written again because a failed call may have left other text in the buffer. */
  if (xa.protocol2name(m, p, buffer, size) == NULL)
    snprintf(buffer, size, "Unknown");
  return buffer;
}

int kj_xandri_load_protocols_file(XandriModule *m, const char *path) {
  return m != NULL ? xa.load_protocols_file(m, path) : -1;
}

int kj_xandri_load_categories_file(XandriModule *m, const char *path) {
  return m != NULL ? xa.load_categories_file(m, path) : -1;
}

int kj_xandri_category_count(void) { return XANDRI_CATEGORY_COUNT; }

/* Case is ignored, and the lowest id wins if two categories share a name. Failure is -1 because 0
   is a valid id. */
int kj_xandri_category_by_name(XandriModule *m, const char *name) {
  if (m == NULL || name == NULL)
    return -1;
  for (int id = 0; id < XANDRI_CATEGORY_COUNT; id++) {
    const char *n = xa.category_get_name(m, id);
    /* An id for which the library returns no name is skipped and does not end the search. */
    if (n != NULL && strcasecmp(n, name) == 0)
      return id;
  }
  return -1;
}

/* With a buffer the name is copied and possibly truncated. Without one the library's own string is
   returned, which the caller must neither change nor free. */
const char *kj_xandri_category_name(XandriModule *m, int id, char *buffer, uint32_t size) {
  const char *n = NULL;
  /* The range is tested before the call, so an id such as -1 from kj_xandri_category_by_name
     yields "Unknown". */
  if (m != NULL && id >= 0 && id < XANDRI_CATEGORY_COUNT)
    n = xa.category_get_name(m, id);
  if (buffer == NULL || size == 0)
    return n != NULL ? n : "Unknown";
  snprintf(buffer, size, "%s", n != NULL ? n : "Unknown");
  return buffer;
}

/* The exporter's calls. Each needs the library bound; -1 (or nothing)
 * otherwise. */
int kj_xandri_init_serializer(XandriSerializer **s, int format) {
  /* When not bound, *s is left as it was, so check the result before using it. */
  return bound() ? xa.init_serializer(s, format) : -1;
}
int kj_xandri_reset_serializer(XandriSerializer *s) {
  return bound() ? xa.reset_serializer(s) : -1;
}
void kj_xandri_term_serializer(XandriSerializer *s) {
  if (bound())
    xa.term_serializer(s);
}
/* On the unbound path *length is not written; test the pointer before reading the length. */
char *kj_xandri_serializer_get_buffer(XandriSerializer *s, uint32_t *length) {
  return bound() ? xa.serializer_get_buffer(s, length) : NULL;
}
int kj_xandri_serialize_end_of_record(XandriSerializer *s) {
  return bound() ? xa.serialize_end_of_record(s) : -1;
}
int kj_xandri_serialize_uint32_uint32(XandriSerializer *s, uint32_t key, uint32_t value) {
  return bound() ? xa.serialize_uint32_uint32(s, key, value) : -1;
}
int kj_xandri_serialize_uint32_uint64(XandriSerializer *s, uint32_t key, uint64_t value) {
  return bound() ? xa.serialize_uint32_uint64(s, key, value) : -1;
}
int kj_xandri_serialize_uint32_string(XandriSerializer *s, uint32_t key, const char *value) {
  return bound() ? xa.serialize_uint32_string(s, key, value) : -1;
}
int kj_xandri_serialize_string_uint32(XandriSerializer *s, const char *key, uint32_t value) {
  return bound() ? xa.serialize_string_uint32(s, key, value) : -1;
}
int kj_xandri_serialize_string_uint64(XandriSerializer *s, const char *key, uint64_t value) {
  return bound() ? xa.serialize_string_uint64(s, key, value) : -1;
}
int kj_xandri_serialize_string_string(XandriSerializer *s, const char *key, const char *value) {
  return bound() ? xa.serialize_string_string(s, key, value) : -1;
}
int kj_xandri_serialize_start_of_block(XandriSerializer *s, const char *key) {
  return bound() ? xa.serialize_start_of_block(s, key) : -1;
}
int kj_xandri_serialize_end_of_block(XandriSerializer *s) {
  return bound() ? xa.serialize_end_of_block(s) : -1;
}
/* digest is filled only by the library, so after the unbound -1 its 32 bytes hold nothing new. */
int kj_xandri_sha256(const uint8_t *data, size_t length, uint8_t digest[32]) {
  return bound() ? xa.sha256(data, length, digest) : -1;
}
