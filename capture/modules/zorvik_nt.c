/* The "nt" module: an adapter stream fed by NTPL assignments of the
 * handle's ports, received one packet at a time or in segments of pcap
 * records; sends, flow offload and flow records, filters as NTPL,
 * statistics, link speed and the listing of the adapters' ports. The
 * vendor library is loaded once per process, on the first open or listing. */
#include <endian.h>
#include <errno.h>
#include <arpa/inet.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
#include "core/zorvik_module.h"
#include "filter/teskar.h"
#include "filter/teskar_rules.h"
#include "modules/zorvik_nt.h"
#include "modules/zorvik_vendor_lib.h"

/* Drives a vendor capture adapter through function pointers resolved at run time. Opening loads
   and initialises the library, turns the device name into ports and a stream id, and reads the
   link speed; enabling then creates the NTPL assignments and opens the receive, statistics and
   transmit streams the operations work on. Receiving follows one of two paths, picked by the
   handle's mode: single packets with an adapter descriptor, or segments walked record by record.
   Per-handle state lives in ZorvikNtPrivate, while the pointer table and the initialisation flag
   are shared by the process. Open has to succeed before enable, and enable before receive or send. */
enum {
  kPollDurationMs = 500,
  kExplainSize = 80,
  kNtplExplainSize = 128,
  kCommandSize = 1024,
  kDropRefreshEvery = 65536, /* the 16-bit call counter wraps */
};

#define TS_1601_TO_1970 1164447360000000000ull /* 11644473600 s in 10 ns units */
/* A step up to this limit adds at most 99999999 * 10 = 999999990 ns, less than a second, which is
   what lets step_time manage with a single carry. A larger limit would need a loop or a division
   there. */
#define TS_RECOMPUTE 99999999ull               /* 10 ns units: about a second */

/* ---- Library loading ---------------------------------------------- */

static ZorvikSymbol zorvik_nt_symbols[] = {
    {"NT_ConfigClose", NULL},
    {"NT_ConfigOpen", NULL},
    {"NT_ExplainError", NULL},
    {"NT_InfoClose", NULL},
    {"NT_InfoOpen", NULL},
    {"NT_InfoRead", NULL},
    {"NT_Init", NULL},
    {"NT_NTPL", NULL},
    {"NT_NetRxClose", NULL},
    {"NT_NetRxGet", NULL},
    {"NT_NetRxGetNextPacket", NULL},
    {"NT_NetRxOpen", NULL},
    {"NT_NetRxRelease", NULL},
    {"NT_NetTxClose", NULL},
    {"NT_NetTxGet", NULL},
    {"NT_NetTxOpen", NULL},
    {"NT_NetTxRelease", NULL},
    {"NT_StatClose", NULL},
    {"NT_StatOpen", NULL},
    {"NT_StatRead", NULL},
    {"NT_NetRxRead", NULL},
    {"NT_FlowOpenAttrInit", NULL},
    {"NT_FlowOpenAttrSetAdapterNo", NULL},
    {"NT_FlowOpenAttrSetFlags", NULL},
    {"NT_FlowOpenAttrGetFlags", NULL},
    {"NT_FlowOpen_Attr", NULL},
    {"NT_FlowWrite", NULL},
    {"NT_FlowRead", NULL},
    {"NT_FlowStatusRead", NULL},
    {"NT_FlowClose", NULL},
    {"NT_FlowGetVersion", NULL},
    {NULL, NULL},
};

/* Typed view of the table above, same order. */
static struct {
  /* These pointers start out null, being in static storage, so load_library has to return 1 before
     code calls through nt. A new entry goes at the same position here and in zorvik_nt_symbols. */
  NT_ConfigClose_fn ConfigClose;
  NT_ConfigOpen_fn ConfigOpen;
  NT_ExplainError_fn ExplainError;
  NT_InfoClose_fn InfoClose;
  NT_InfoOpen_fn InfoOpen;
  NT_InfoRead_fn InfoRead;
  NT_Init_fn Init;
  NT_NTPL_fn NTPL;
  NT_NetRxClose_fn NetRxClose;
  NT_NetRxGet_fn NetRxGet;
  NT_NetRxGetNextPacket_fn NetRxGetNextPacket;
  NT_NetRxOpen_fn NetRxOpen;
  NT_NetRxRelease_fn NetRxRelease;
  NT_NetTxClose_fn NetTxClose;
  NT_NetTxGet_fn NetTxGet;
  NT_NetTxOpen_fn NetTxOpen;
  NT_NetTxRelease_fn NetTxRelease;
  NT_StatClose_fn StatClose;
  NT_StatOpen_fn StatOpen;
  NT_StatRead_fn StatRead;
  NT_NetRxRead_fn NetRxRead;
  NT_FlowOpenAttrInit_fn FlowOpenAttrInit;
  NT_FlowOpenAttrSetAdapterNo_fn FlowOpenAttrSetAdapterNo;
  NT_FlowOpenAttrSetFlags_fn FlowOpenAttrSetFlags;
  NT_FlowOpenAttrGetFlags_fn FlowOpenAttrGetFlags;
  NT_FlowOpen_Attr_fn FlowOpen_Attr;
  NT_FlowWrite_fn FlowWrite;
  NT_FlowRead_fn FlowRead;
  NT_FlowStatusRead_fn FlowStatusRead;
  NT_FlowClose_fn FlowClose;
  NT_FlowGetVersion_fn FlowGetVersion;
} nt;

/* The -1 leaves out the table's closing null entry: 31 names against 31 pointers, 248 bytes where
   a pointer takes 8. This catches a differing count; two entries swapped in one of the lists would
   still pass, so the order has to be checked by eye. */
_Static_assert(sizeof(nt) == (sizeof(zorvik_nt_symbols) / sizeof(zorvik_nt_symbols[0]) - 1) * sizeof(void *),
               "one typed entry per symbol");

static ZorvikVendorLibrary library = ZORVIK_VENDOR_LIBRARY(ZORVIK_NT_LIBRARY, zorvik_nt_symbols, nt);

/* NT_Init once per process; a failure is tried again by the next caller. */
static pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;
static int init_done; /* under init_lock */

/* Process-wide: the flow-offload failure is reported once. */
static atomic_int offload_failure_reported;

static int load_library(void) { return zorvik_vendor_library_load(&library); }

/* Points the module at another library file, or back at the default for NULL. init_done is cleared
   as well because NT_Init has to run again in the newly loaded library. Handles share the nt
   table, so a switch belongs before the first open. */
void zorvik_nt_use_library(const char *path) {
  zorvik_vendor_library_reset(&library, path != NULL ? path : ZORVIK_NT_LIBRARY);
  pthread_mutex_lock(&init_lock);
  init_done = 0;
  pthread_mutex_unlock(&init_lock);
}

int zorvik_nt_load_count(void) { return atomic_load_explicit(&library.loads, memory_order_relaxed); }

/* Turns a vendor status code into text in the caller's buffer and returns that buffer, so it can
   stand directly in a printf argument. The first byte is cleared beforehand so that a lookup which
   writes nothing prints as empty, and the last byte is cleared afterwards to end a text that
   filled the buffer. The size must be at least 1. */
static const char *explain(int code, char *buffer, uint32_t size) {
  buffer[0] = '\0';
  nt.ExplainError(code, buffer, size);
  buffer[size - 1] = '\0';
  return buffer;
}

/* Both codes mean that nothing has arrived yet. The receive loops go on waiting on them and treat
   other failures as errors, so a code added here turns from an error into a retry. */
static int is_timeout(int rc) { return rc == NT_STATUS_TIMEOUT || rc == NT_STATUS_TRYAGAIN; }

/* The lock is held across nt.Init, so two threads opening their first handles cannot both run it:
   the second waits and then finds init_done set. Needs a successful load_library before it, since
   it calls through nt. */
static int init_library(void) {
  pthread_mutex_lock(&init_lock);
  int rc = 0;
  if (!init_done) {
    rc = nt.Init(NT_API_VERSION);
    if (rc == NT_SUCCESS) {
      init_done = 1;
    } else {
      char text[kExplainSize];
      fprintf(stderr, "NT_Init() failed: %s\n", explain(rc, text, sizeof(text)));
    }
  }
  pthread_mutex_unlock(&init_lock);
  return rc == NT_SUCCESS ? 0 : -1;
}

/* ---- Little-endian reads -------------------------------------------- */

static uint16_t rd16(const uint8_t *p) {
  /* Copied rather than read through a cast pointer, since descriptor and reply fields can lie at
     offsets not aligned for their type. The conversion makes the result the same on a big-endian
     host. */
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return le16toh(v);
}
static uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return le32toh(v);
}
static uint64_t rd64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return le64toh(v);
}
static void wr16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static void wr64(uint8_t *p, uint64_t v) {
  /* Writes the low byte first whatever the host's byte order, matching what rd64 reads back. */
  for (int i = 0; i < 8; i++)
    p[i] = (uint8_t)(v >> (8 * i));
}

/* ---- Information queries --------------------------------------------- */

/* One query on an open information stream: 0, or -1 after the message. */
static int info_read(NtInfoStream s, uint32_t command, uint32_t param, NtInfo *info) {
  /* Clearing the whole structure first keeps bytes of an earlier query out of the reply, as
     callers reuse NtInfo variables on the stack. The reply may be read only after a return of 0. */
  memset(info, 0, sizeof(*info));
  info->command = command;
  info->param = param;
  int rc = nt.InfoRead(s, info);
  if (rc != NT_SUCCESS) {
    char text[kExplainSize];
    fprintf(stderr, "NT_InfoRead() failed: %s\n", explain(rc, text, sizeof(text)));
    return -1;
  }
  return 0;
}

/* Success is reported through ok because the return value is an adapter number taken from the
   reply as it stands. A caller has to look at ok before trusting a comparison of the result. */
static int32_t port_adapter(NtInfoStream s, int32_t port, int *ok) {
  NtInfo info;
  *ok = info_read(s, NT_INFO_PORT_ADAPTER, (uint32_t)port, &info) == 0;
  return *ok ? (int32_t)rd32(info.reply) : -1;
}

static uint32_t speed_of(uint32_t bits) {
  static const struct {
    uint32_t bit, mbits;
  } order[] = {{0x400, 800000}, {0x200, 400000}, {0x100, 200000}, {0x20, 100000}, {0x40, 50000}, {0x10, 40000},
               {0x80, 25000},   {0x8, 10000},    {0x4, 1000},     {0x2, 100},     {0x1, 10}};
  /* The table runs from the fastest speed down, so the first match is the highest one present. The
     bit values do not follow that order: for 0x90 both 0x10 and 0x80 are set, and 40000 is
     returned because its row comes before that of 25000. A new speed has to be placed by its
     Mbit/s, not by its bit. */
  for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); i++)
    if (bits & order[i].bit)
      return order[i].mbits;
  fprintf(stderr, "Unable to detect link speed (%u)\n", bits);
  return 0;
}

static void read_link_speed(NtInfoStream s, ZorvikNtPrivate *p) {
  /* Keeps the highest speed found over the handle's ports. A handle opened by stream name has no
     port list, so port 0 is asked instead. A port whose query fails is passed over, and link_speed
     stays as it was if none answers. */
  int n = p->port_count > 0 ? p->port_count : 1;
  for (int i = 0; i < n; i++) {
    NtInfo info;
    int32_t port = p->port_count > 0 ? p->ports[i] : 0;
    if (info_read(s, NT_INFO_PORT_SPEEDS, (uint32_t)port, &info) != 0)
      continue;
    int32_t speed = (int32_t)speed_of(rd32(info.reply));
    if (speed > p->link_speed)
      p->link_speed = speed;
  }
}

/* ---- Device names ------------------------------------------------------ */

/* A run of decimal digits, all of [text, text + n), at most max. */
static int read_number(const char *text, size_t n, long max, int32_t *out) {
  /* Ten digits are enough for INT32_MAX, the largest limit passed in, and longer runs are refused
     before they can grow v further. An empty run is refused too, which is how \"3,\" or \":1\"
     fails in parse_device. Signs and spaces do not count as digits, so \"-1\" is refused. */
  if (n == 0 || n > 10)
    return -1;
  long v = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '9')
      return -1;
    v = v * 10 + (text[i] - '0');
  }
  if (v > max)
    return -1;
  *out = (int32_t)v;
  return 0;
}

static int stream_in_use(const NtInfo *streams, int32_t id) {
  uint32_t count = rd32(streams->reply);
  /* The reply starts with a 4-byte count followed by 4-byte ids, so (NT_INFO_REPLY - 4) / 4 ids
     fit in it. The count comes from the library, and capping it keeps the loop inside the reply
     buffer. */
  uint32_t room = (NT_INFO_REPLY - 4) / 4;
  if (count > room)
    count = room;
  for (uint32_t i = 0; i < count; i++)
    if ((int32_t)rd32(streams->reply + 4 + 4 * i) == id)
      return 1;
  return 0;
}

/* The stream id: the first port's number when it is a free id, else the
 * lowest free id; -1 when none is free. */
static int choose_stream(NtInfoStream s, ZorvikNtPrivate *p) {
  NtInfo streams;
  if (info_read(s, NT_INFO_STREAMS, 0, &streams) != 0)
    return -1;
  /* Using the port number as stream id keeps the two easy to match: a handle on port 2 gets stream
     2 if that is free. If stream 2 is taken and 0 is free, it gets 0. Needs at least one parsed
     port, as ports[0] is read unconditionally. */
  int32_t first = p->ports[0];
  if (first <= ZORVIK_NT_MAX_STREAM_ID && !stream_in_use(&streams, first)) {
    p->stream_id = first;
    return 0;
  }
  for (int32_t id = 0; id <= ZORVIK_NT_MAX_STREAM_ID; id++)
    if (!stream_in_use(&streams, id)) {
      p->stream_id = id;
      return 0;
    }
  return -1;
}

/* "[adapter:]port[,port...]" or "[adapter:]streamN". Ports are decimal
 * numbers below NT_MAX_PORTS; ports after the 32nd are ignored. */
static int parse_device(NtInfoStream s, const char *text, ZorvikNtPrivate *p) {
  /* Examples: \"3\" gives port 3 and looks up its adapter; \"1:2,3\" also demands that both ports
     sit on adapter 1; \"0:stream5\" takes stream 5 with no ports. The loop appends from
     p->port_count without resetting it, so the structure has to arrive with that count at 0. */
  size_t len = strlen(text);
  if (len == 0 || len > ZORVIK_NT_NAME_MAX)
    return -1;
  const char *rest = text;
  int has_adapter = 0;
  const char *colon = strchr(text, ':');
  p->adapter = -1;
  if (colon != NULL) {
    if (read_number(text, (size_t)(colon - text), INT32_MAX, &p->adapter) != 0)
      return -1;
    has_adapter = 1;
    rest = colon + 1;
    if (strchr(rest, ':') != NULL)
      return -1;
  }
  /* A named stream is taken as given: no port lookup and no search for a free id, since it is
     meant to be one that exists already. The port count of 0 then tells enable_ring to create no
     assignments and nt_stats to use the stream's own drop counter. */
  if (strncmp(rest, "stream", 6) == 0) {
    if (read_number(rest + 6, strlen(rest + 6), ZORVIK_NT_MAX_STREAM_ID, &p->stream_id) != 0)
      return -1;
    if (!has_adapter)
      p->adapter = 0;
    p->port_count = 0;
    return 0;
  }
  const char *at = rest;
  while (p->port_count < ZORVIK_NT_MAX_PORTS) {
    const char *comma = strchr(at, ',');
    size_t n = comma != NULL ? (size_t)(comma - at) : strlen(at);
    if (read_number(at, n, NT_MAX_PORTS - 1, &p->ports[p->port_count]) != 0)
      return -1;
    p->port_count++;
    if (comma == NULL)
      break;
    at = comma + 1;
  }
  if (p->port_count == 0)
    return -1;
  /* One handle receives one stream, and its flow stream is opened for p->adapter, so ports on
     different adapters are refused. The adapter of the first port becomes the handle's, whether or
     not the name gave one. */
  int ok;
  int32_t first_adapter = port_adapter(s, p->ports[0], &ok);
  if (!ok || (has_adapter && first_adapter != p->adapter))
    return -1;
  for (int i = 1; i < p->port_count; i++)
    if (port_adapter(s, p->ports[i], &ok) != first_adapter || !ok)
      return -1;
  p->adapter = first_adapter;
  return choose_stream(s, p);
}

/* ---- Operations --------------------------------------------------------- */

static void nt_close(ZorvikHandle *h);
/* Declared ahead because set_mode_ops and zorvik_nt_open store these addresses before the
   definitions appear. */
static int nt_stats(ZorvikHandle *h, ZorvikStats *stats);
static int nt_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr, uint8_t wait);
static int nt_recv_segment(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr,
                           uint8_t wait);
static int nt_next_segment(ZorvikHandle *h, void **data, void *segment_info, uint8_t wait);
static int nt_recv_segment_burst(ZorvikHandle *h, void *packets, uint8_t count, uint8_t wait);
static int nt_recv_flow(ZorvikHandle *h, void *flow, uint8_t wait);
static int nt_offload_flow(ZorvikHandle *h, ZorvikHwRule *rule);
static int nt_bounce_packet(ZorvikHandle *h, uint32_t value);
static int nt_send(ZorvikHandle *h, const uint8_t *frame, uint32_t len, uint8_t flush);
static int nt_enable_ring(ZorvikHandle *h);
static int nt_set_filter(ZorvikHandle *h, const char *expression);

/* Accepted without effect: the receive paths here wait by time and not by a packet count.
   Returning 0 lets callers that set a watermark carry on. */
static int nt_set_poll_watermark(ZorvikHandle *h, uint16_t packets) {
  (void)h;
  (void)packets;
  return 0;
}

/* This bounds one sleep inside the vendor library, not the whole wait: a waiting receive looks at
   the break flag between sleeps. A shorter time makes it notice a break sooner at the price of
   more wake-ups. */
static int nt_set_poll_duration(ZorvikHandle *h, uint32_t ms) {
  h->poll_duration_ms = (uint16_t)ms;
  return 0;
}

static uint32_t nt_get_link_speed(ZorvikHandle *h) {
  ZorvikNtPrivate *p = h->module_private;
  return p->link_speed > 0 ? (uint32_t)p->link_speed : 0;
}

/* The operations of packet or segment mode. */
static void set_mode_ops(ZorvikHandle *h, int segments) {
  /* The operations of the mode not in use are set to NULL instead of being left over, because
     open_rx may call this again to change mode after open. Code that keeps its own copy of an
     operation pointer across enable could therefore hold the wrong one. */
  ZorvikOps *o = &h->ops;
  o->recv = segments ? nt_recv_segment : nt_recv;
  o->recv_chunk = segments ? nt_next_segment : NULL;
  o->recv_burst = segments ? nt_recv_segment_burst : NULL;
  o->recv_flow = segments ? NULL : nt_recv_flow;
  o->add_hw_rule = segments ? NULL : nt_offload_flow;
  o->bounce_packet = segments ? NULL : nt_bounce_packet;
  h->vendor_mode = segments ? 1 : 0;
}

int zorvik_nt_open(ZorvikHandle *h) {
  if (load_library() != 1)
    return ZORVIK_ERR_MISSING_LIBRARY;
  ZorvikOps *o = &h->ops;
  o->close = nt_close;
  o->stats = nt_stats;
  set_mode_ops(h, h->vendor_mode);
  o->send = nt_send;
  o->set_poll_watermark = nt_set_poll_watermark;
  o->set_poll_duration = nt_set_poll_duration;
  o->enable_ring = nt_enable_ring;
  o->get_link_speed = nt_get_link_speed;
  o->set_bpf_filter = nt_set_filter;
  if (zorvik_vendor_open_common(h, sizeof(ZorvikNtPrivate)) != 0)
    return -1;
  /* The defaults hold until read_environment replaces them at enable: -1 is the same allowance
     value it stores when the variable is unset. */
  ZorvikNtPrivate *p = h->module_private;
  p->allowance = -1;
  p->auto_unlearn = 1;
  if (init_library() != 0) {
    errno = ENODEV;
    return zorvik_vendor_open_failed(h);
  }
  NtInfoStream info = NULL;
  int rc = nt.InfoOpen(&info, "CONFIG");
  if (rc != NT_SUCCESS) {
    char text[kExplainSize];
    fprintf(stderr, "NT_InfoOpen() failed: %s\n", explain(rc, text, sizeof(text)));
    errno = ENODEV;
    return zorvik_vendor_open_failed(h);
  }
  /* parse_device and read_link_speed share this one information stream, and the speed is read
     second because it needs the port list. The stream is closed on both ways out, and errno is set
     before the common failure routine is called. */
  if (parse_device(info, h->device_name, p) != 0) {
    nt.InfoClose(info);
    errno = EINVAL;
    return zorvik_vendor_open_failed(h);
  }
  read_link_speed(info, p);
  nt.InfoClose(info);
  h->poll_duration_ms = kPollDurationMs;
  return 0;
}

/* ---- NTPL ----------------------------------------------------------------- */

static int keep_id(ZorvikNtPrivate *p, int32_t id) {
  /* Capacity starts at 32 and doubles: 32, 64, 128. The result of realloc goes to a separate
     variable, so a failed growth leaves the old array and its ids in place for later deletion. */
  if (p->ntpl_id_count == p->ntpl_id_capacity) {
    uint32_t capacity = p->ntpl_id_capacity ? p->ntpl_id_capacity * 2 : 32;
    int32_t *grown = realloc(p->ntpl_ids, capacity * sizeof(*grown));
    if (grown == NULL)
      return -1;
    p->ntpl_ids = grown;
    p->ntpl_id_capacity = capacity;
  }
  p->ntpl_ids[p->ntpl_id_count++] = id;
  return 0;
}

static void delete_id(ZorvikNtPrivate *p, int32_t id) {
  /* A failure is printed but not returned, since callers are already undoing or closing and have
     nothing better to do with it. An id whose assignment is gone already answers NOTHING_DONE and
     passes in silence. */
  char command[32];
  NtNtplInfo info;
  memset(&info, 0, sizeof(info));
  snprintf(command, sizeof(command), "Delete = %d", id);
  int rc = nt.NTPL(p->config, command, &info, 0);
  if (rc != NT_SUCCESS && rc != NT_STATUS_NTPL_NOTHING_DONE) {
    char text[kNtplExplainSize];
    fprintf(stderr, "[NAPATECH] NT_NTPL() failed [%s][%s]\n", command, explain(rc, text, sizeof(text)));
  }
}

/* Deletes the kept ids [from, to) and forgets them. */
static void delete_ids(ZorvikNtPrivate *p, uint32_t from, uint32_t to) {
  /* The range is half-open. With ids a b c d, deleting [0, 2) leaves c d at positions 0 and 1 with
     a count of 2, so an index kept from before the call no longer fits. The early return also
     keeps memmove away from an array that was not yet allocated. Ids are forgotten even when the
     library refuses to delete them. */
  if (from >= to)
    return;
  for (uint32_t i = from; i < to; i++)
    delete_id(p, p->ntpl_ids[i]);
  memmove(p->ntpl_ids + from, p->ntpl_ids + to, (p->ntpl_id_count - to) * sizeof(*p->ntpl_ids));
  p->ntpl_id_count -= to - from;
}

/* Runs one NTPL command and remembers the id it created, so that close or an undo can delete it.
   Returns 0, -1 after a message, or the NOTHING_DONE code, which callers accept by comparing with
   -1 rather than testing for non-zero. An id of 0 means there is nothing to remember. */
int zorvik_nt_ntpl(ZorvikNtPrivate *p, const char *command) {
  NtNtplInfo info;
  memset(&info, 0, sizeof(info));
  int rc = p->config != NULL ? nt.NTPL(p->config, command, &info, 0) : -1;
  if (rc == NT_SUCCESS) {
    int32_t id = (int32_t)info.word[NT_NTPL_ID_WORD];
    /* An assignment whose id cannot be stored would outlive the handle, as nothing could delete it
       later. It is taken back at once and the command counts as failed. */
    if (id != 0 && keep_id(p, id) != 0) {
      delete_id(p, id);
      return -1;
    }
    return 0;
  }
  if (rc == NT_STATUS_NTPL_NOTHING_DONE)
    return rc;
  char text[kNtplExplainSize];
  fprintf(stderr, "[NAPATECH] NT_NTPL() failed [%s][%s]\n", command,
          p->config != NULL ? explain(rc, text, sizeof(text)) : "no configuration stream");
  return -1;
}

/* Assigns every port to the stream: 0, or -1 with what it created deleted. */
static int assign_ports(ZorvikNtPrivate *p) {
  /* The count before the loop marks where this call's ids start, so a failure on the third port
     deletes the first two assignments and leaves older ids alone. With port_count 0 it does
     nothing and succeeds. */
  uint32_t before = p->ntpl_id_count;
  for (int i = 0; i < p->port_count; i++) {
    char command[64];
    snprintf(command, sizeof(command), "Assign[StreamId=%d] = Port == %d", p->stream_id, p->ports[i]);
    if (zorvik_nt_ntpl(p, command) == -1) {
      delete_ids(p, before, p->ntpl_id_count);
      return -1;
    }
  }
  return 0;
}

/* ---- Enable -------------------------------------------------------------- */

static void read_environment(ZorvikNtPrivate *p) {
  /* The allowance is limited to -1 to 100: \"-5\" becomes -1, \"250\" becomes 100 and \"40\" stays
     40. Setting the variable also sets allowance_set, which sends drop counting through
     zorvik_nt_refresh_drops and so takes the handle off the short receive path. */
  const char *prio = getenv("ZORVIK_PACKET_CAPTURE_PRIO");
  if (prio != NULL) {
    long v = strtol(prio, NULL, 10);
    p->allowance = v < 0 ? -1 : v > 100 ? 100 : (int32_t)v;
    fprintf(stderr, "Napatech Host Buffer Allowance set to %d\n", p->allowance);
    p->allowance_set = true;
  } else {
    p->allowance = -1;
  }
  const char *unlearn = getenv("ZORVIK_FLOW_OFFLOAD_AUTO_UNLEARN");
  p->auto_unlearn = unlearn != NULL ? (uint8_t)strtol(unlearn, NULL, 10) : 1;
}

static int open_flow_stream(ZorvikNtPrivate *p) {
  NtFlowAttr attr;
  nt.FlowOpenAttrInit(&attr);
  nt.FlowOpenAttrSetAdapterNo(&attr, p->adapter);
  /* p->flow is set back to NULL on both failures, since nt_offload_flow, nt_recv_flow and nt_close
     use it to tell whether a flow stream exists. The version can be asked only of an open stream,
     hence the close after a mismatch. */
  if (nt.FlowOpen_Attr(&p->flow, "FlowStream", &attr) != NT_SUCCESS) {
    p->flow = NULL;
    fprintf(stderr, "NT_FlowOpen_Attr() failed\n");
    return -1;
  }
  uint32_t version = 0;
  if (nt.FlowGetVersion(p->flow, &version) != NT_SUCCESS || version != NT_FLOW_API_VERSION) {
    fprintf(stderr, "Unsupported Napatech Flow API version (v2 required)\n");
    nt.FlowClose(p->flow);
    p->flow = NULL;
    return -1;
  }
  return 0;
}

/* The receive stream in the handle's mode, else in the other one. */
static int open_rx(ZorvikHandle *h, ZorvikNtPrivate *p) {
  /* For a handle in segment mode the first attempt opens a segment interface; if that fails, the
     mode and operations flip to packets for the second. If that fails too, they flip back, so the
     handle ends in the mode it came with. The first failure prints nothing because the second
     attempt may still succeed. */
  for (int attempt = 0; attempt < 2; attempt++) {
    if (attempt == 1)
      set_mode_ops(h, !h->vendor_mode);
    int interface = h->vendor_mode ? NT_RX_INTERFACE_SEGMENT : NT_RX_INTERFACE_PACKET;
    int rc = nt.NetRxOpen(&p->rx, "RxStream", interface, (uint32_t)p->stream_id, p->allowance);
    if (rc == NT_SUCCESS)
      return 0;
    p->rx = NULL;
    if (attempt == 1) {
      char text[kExplainSize];
      fprintf(stderr, "NT_NetRxOpen() failed: %s\n", explain(rc, text, sizeof(text)));
      set_mode_ops(h, !h->vendor_mode);
    }
  }
  return -1;
}

static int read_stats(ZorvikNtPrivate *p, uint32_t a, uint32_t b, NtStatistics *stats) {
  /* Statistics are read into a cleared structure, and the vendor's status is returned unchanged,
     so a caller compares it with NT_SUCCESS. */
  memset(stats, 0, sizeof(*stats));
  stats->command = NT_STAT_READ;
  stats->flags[0] = a;
  stats->flags[1] = b;
  return nt.StatRead(p->stat, stats);
}

static int open_tx(ZorvikNtPrivate *p) {
  char text[kExplainSize];
  NtInfoStream info = NULL;
  int rc = nt.InfoOpen(&info, "InfoStream");
  if (rc != NT_SUCCESS) {
    fprintf(stderr, "NT_InfoOpen() failed: %s\n", explain(rc, text, sizeof(text)));
    return -1;
  }
  NtInfo reply;
  rc = info_read(info, NT_INFO_ADAPTER, (uint32_t)p->adapter, &reply);
  nt.InfoClose(info);
  if (rc != 0)
    return -1;
  /* The transmit stream is opened for a mask of ports: first port 3 gives 1 << 3 = 8. Without a
     port list the mask is 1, which is port 0, the same choice nt_send makes when it asks for a
     buffer. */
  uint64_t mask = p->port_count > 0 ? 1ull << p->ports[0] : 1;
  rc = nt.NetTxOpen(&p->tx, "TxStream", mask, -1, 0);
  if (rc != NT_SUCCESS) {
    p->tx = NULL;
    fprintf(stderr, "NT_NetTxOpen() failed (0x%08X): %s\n", (unsigned)rc, explain(rc, text, sizeof(text)));
    return -1;
  }
  return 0;
}

/* The handle counts as enabled before the kernel option is set, and stays so if that option fails.
   nt_set_filter relies on this: it gives up only if enabling returned an error and p->enabled is
   still false. */
static int mark_enabled(ZorvikHandle *h, ZorvikNtPrivate *p) {
  p->enabled = true;
  uint8_t zero = 0;
  return zorvik_kopt_set(h, ZORVIK_SO_ENABLE_RING, &zero, sizeof(zero));
}

/* What the packet-mode receive decides once per handle rather than per
 * packet: whether it may take the short way (a receive stream, no lock, no
 * drop counter to read) and which descriptor marks the open flags ask for. */
static void settle_rx_path(ZorvikHandle *h, ZorvikNtPrivate *p) {
  p->plain_rx = p->rx != NULL && !h->reentrant && !p->allowance_set;
  p->rx_marks = h->open_flags & (ZORVIK_OPEN_NT_FLOW_OFFLOAD | ZORVIK_OPEN_RX_BOUNCE);
}

/* A failure gives back what this call opened or created, so that a later
 * call starts from what the handle had before. */
static int enable_ring(ZorvikHandle *h) {
  ZorvikNtPrivate *p = h->module_private;
  /* Read again on a repeated call, ahead of the early return, so auto_unlearn follows the
     environment even on an enabled handle. The allowance was handed to the receive stream when it
     was opened and is not passed on again. */
  read_environment(p);
  if (p->enabled)
    return 0;
  const int flow_offload = (h->open_flags & ZORVIK_OPEN_NT_FLOW_OFFLOAD) != 0;
  /* The id count and the opened_ flags record what this call adds. A stream that was already open
     keeps its flag at 0 and is left alone by the failure path. */
  uint32_t ids_before = p->ntpl_id_count;
  int opened_flow = 0, opened_config = 0, opened_rx = 0, opened_stat = 0;

  if (flow_offload && p->flow == NULL) {
    if (open_flow_stream(p) != 0)
      return -1;
    opened_flow = 1;
  }
  if (h->socket_mode != ZORVIK_SOCKET_SEND_ONLY) {
    if (p->port_count > 0) {
      /* NTPL commands need the configuration stream, so it is opened ahead of the flush and the
         assignments. A handle on a named stream has no ports and skips this block, leaving
         p->config NULL. */
      if (p->config == NULL) {
        if (nt.ConfigOpen(&p->config, "ConfigStream") != NT_SUCCESS) {
          p->config = NULL;
          fprintf(stderr, "NT_ConfigOpen() failed\n");
          goto failed;
        }
        opened_config = 1;
      }
      if (flow_offload && (h->open_flags & ZORVIK_OPEN_NT_FLUSH_FLOWS) && zorvik_nt_ntpl(p, "Delete = Flows") == -1)
        goto failed;
      if (!p->filter_assigned && assign_ports(p) != 0)
        goto failed;
    }
    if (p->rx == NULL) {
      if (open_rx(h, p) != 0)
        goto failed;
      opened_rx = 1;
    }
    if (p->stat == NULL) {
      int rc = nt.StatOpen(&p->stat, "RxStats");
      if (rc != NT_SUCCESS) {
        char text[kExplainSize];
        p->stat = NULL;
        fprintf(stderr, "NT_StatOpen() failed: %s\n", explain(rc, text, sizeof(text)));
        goto failed;
      }
      opened_stat = 1;
      NtStatistics stats;
      (void)read_stats(p, 0, 1, &stats);
    }
    if (h->socket_mode == ZORVIK_SOCKET_RECV_ONLY)
      return mark_enabled(h, p);
  }
  if (p->tx == NULL && open_tx(p) != 0)
    goto failed;
  return mark_enabled(h, p);

/* Undone roughly in reverse order of creation. The assignments have to go before the configuration
   stream is closed, because deleting them sends NTPL commands through it. A transmit stream needs
   no entry here: opening it is the last step that can jump to this label. */
failed:
  if (opened_stat) {
    nt.StatClose(p->stat);
    p->stat = NULL;
  }
  if (opened_rx) {
    nt.NetRxClose(p->rx);
    p->rx = NULL;
  }
  if (p->config != NULL)
    delete_ids(p, ids_before, p->ntpl_id_count);
  if (opened_config) {
    nt.ConfigClose(p->config);
    p->config = NULL;
  }
  if (opened_flow) {
    nt.FlowClose(p->flow);
    p->flow = NULL;
  }
  return -1;
}

/* The receive path is settled after failure as well as success. A failed enable can close the
   receive stream again, and plain_rx must then be false, or nt_recv would hand a null stream to
   the vendor library. */
static int nt_enable_ring(ZorvikHandle *h) {
  int rc = enable_ring(h);
  settle_rx_path(h, h->module_private);
  return rc;
}

/* ---- Filters ----------------------------------------------------------- */

typedef struct NtplRun {
  /* Carries the handle's state through the void context of the rule emitters to run_command. */
  ZorvikNtPrivate *p;
  int failed;
} NtplRun;

static void run_command(void *context, const char *command) {
  /* The callback returns nothing, so a failure is kept in the run and read by nt_set_filter
     afterwards. Once it is set, further commands are dropped instead of being sent on top of an
     incomplete filter. A NOTHING_DONE answer does not count as a failure. */
  NtplRun *run = context;
  if (!run->failed && zorvik_nt_ntpl(run->p, command) == -1)
    run->failed = 1;
}

/* 0 when NTPL can say the whole list for every port of the handle. */
static int check_rules(const ZorvikNtPrivate *p, const TeskarRule *list) {
  /* A rule whose source or destination port spans a range is refused; low and high have to be
     equal. The whole list is then tried for each port of the handle against kCommandSize, the size
     of the buffer nt_set_filter later writes into, so an expression that does not fit is turned
     down before the adapter is touched. */
  int n = 0;
  for (const TeskarRule *r = list; r != NULL; r = r->next) {
    if (++n > ZORVIK_NT_MAX_FILTER_RULES)
      return -1;
    if (r->src_port_low != r->src_port_high || r->dst_port_low != r->dst_port_high)
      return -1;
  }
  for (int i = 0; i < p->port_count; i++)
    if (teskar_rule_list_ntpl_check((uint32_t)p->stream_id, (uint32_t)p->ports[i], list, kCommandSize) != 0)
      return -1;
  return 0;
}

/* The rule list of an expression that NTPL can say, or NULL. */
static TeskarRule *filter_rules(const ZorvikNtPrivate *p, const char *expression) {
  /* The tree is released as soon as the list has been built, and the list passes to the caller,
     who releases it. NULL covers the cases alike: text that does not parse, a tree the depth check
     refuses, and a list check_rules turns down. */
  TeskarTree *tree = teskar_tree_from_text(expression, NULL);
  if (tree == NULL)
    return NULL;
  TeskarRule *list = NULL;
  if (teskar_tree_depth_check(tree, 0) == 1)
    list = teskar_tree_to_rule_list(tree);
  teskar_tree_release(tree);
  if (list != NULL && check_rules(p, list) != 0) {
    teskar_rule_list_release(list);
    list = NULL;
  }
  return list;
}

/* A refused filter leaves the stream with the plain port assignments, so
 * that the filter in software the core falls back to sees every packet:
 * after an earlier filter they are made again before its assignments go. */
static int refuse_filter(ZorvikNtPrivate *p, int code) {
  /* The plain assignments are made first and the filter's deleted second, so the stream is not
     left without an assignment in between. If making them fails, the earlier filter stays in place
     and filter_assigned stays true. The code passed in is returned unchanged. */
  if (p->enabled && p->filter_assigned && p->config != NULL) {
    uint32_t before = p->ntpl_id_count;
    if (assign_ports(p) == 0) {
      delete_ids(p, 0, before);
      p->filter_assigned = false;
    }
  }
  return code;
}

/* Replaces the stream's assignments with those of the expression: 0 on success, -1 when the filter
   cannot be expressed or the handle cannot take one, -4 when the adapter refused a command. The
   new assignments are created before the old ones go, so packets keep arriving during the change.
   A handle not yet enabled is enabled on the way. */
static int nt_set_filter(ZorvikHandle *h, const char *expression) {
  ZorvikNtPrivate *p = h->module_private;
  if (h->socket_mode == ZORVIK_SOCKET_SEND_ONLY || p->port_count == 0 || expression == NULL)
    return -1;
  TeskarRule *list = filter_rules(p, expression);
  if (list == NULL)
    return refuse_filter(p, -1);
  if (!p->enabled) {
    if (nt_enable_ring(h) != 0 && !p->enabled) {
      teskar_rule_list_release(list);
      return -1;
    }
    h->enabled = 1;
  }
  /* Ids below this mark belong to the plain assignments or the earlier filter, ids from it on to
     this attempt. With 2 old ids and 5 new ones, a failure deletes [2, 7) and success deletes [0,
     2). */
  uint32_t before = p->ntpl_id_count;
  NtplRun run = {p, 0};
  teskar_ntpl_emit_macros(NULL, &run, run_command);
  char command[kCommandSize];
  /* One rule on three ports gives three rounds of commands. Both loop conditions look at the flag
     so that the first failure ends the work, and the list is released after the loops whichever
     way they ended. */
  for (const TeskarRule *r = list; r != NULL && !run.failed; r = r->next)
    for (int i = 0; i < p->port_count && !run.failed; i++)
      if (teskar_rule_list_to_ntpl((uint32_t)p->stream_id, (uint32_t)p->ports[i], &run, command, sizeof(command), r,
                                   run_command) != 0)
        run.failed = 1;
  teskar_rule_list_release(list);
  if (run.failed) {
    delete_ids(p, before, p->ntpl_id_count);
    return refuse_filter(p, -4);
  }
  delete_ids(p, 0, before);
  p->filter_assigned = true;
  return 0;
}

/* ---- Statistics ------------------------------------------------------------ */

static int nt_stats(ZorvikHandle *h, ZorvikStats *stats) {
  ZorvikNtPrivate *p = h->module_private;
  memset(stats, 0, sizeof(*stats));
  if (h->socket_mode == ZORVIK_SOCKET_SEND_ONLY)
    return 0;
  NtStatistics s;
  /* The totals are cached in the handle, so a failed read, or a call before enable, reports the
     last known values. With a port list the drops are summed over its ports; a named stream uses
     its own counter, or, when an allowance was set, the one the receive path refreshes. */
  if (p->stat != NULL && read_stats(p, 1, 0, &s) == NT_SUCCESS) {
    p->cached_recv = s.stream_packets[p->stream_id];
    if (p->port_count > 0) {
      uint64_t drops = 0;
      for (int i = 0; i < p->port_count; i++)
        drops += s.port_drops[p->ports[i]];
      p->cached_drop = drops;
    } else {
      p->cached_drop = p->allowance_set ? p->stream_drops : s.stream_drops[p->stream_id];
    }
  }
  stats->recv = p->cached_recv;
  stats->drop = p->cached_drop;
  return 0;
}

/* ---- Descriptors and timestamps ------------------------------------------- */

/* A timestamp in 10 ns units into p->sec and p->nsec: recomputed after a
 * step of about a second or more (or backwards), else moved on by the
 * step. */
static inline __attribute__((always_inline)) void step_time(ZorvikNtPrivate *p, uint64_t t) {
  /* The difference is unsigned, so a step backwards wraps to a huge value and takes the recompute
     branch as well. */
  uint64_t delta = t - p->last_ts;
  if (__builtin_expect(delta > TS_RECOMPUTE, 0)) {
    p->sec = (uint32_t)(t / 100000000ull);
    p->nsec = (uint32_t)(t % 100000000ull) * 10;
  } else {
    /* nsec stays below a second and the step is below one: one carry at
     * most. */
    uint64_t nsec = p->nsec + delta * 10;
    /* Example: at 10 s and 999999990 ns, a step of 3 units adds 30 ns and gives 1000000020, so sec
       becomes 11 and nsec 20. This saves the two divisions of the other branch for closely spaced
       packets. */
    if (nsec > 999999999ull) {
      nsec -= 1000000000ull;
      p->sec++;
    }
    p->nsec = (uint32_t)nsec;
  }
  p->last_ts = t;
}

/* The timestamp types other than 10 ns since 1970, off the common path. */
static __attribute__((noinline)) void set_time_other(ZorvikNtPrivate *p, uint64_t t, uint32_t type) {
  switch (type) {
  case NT_TS_RELATIVE:
    /* The offset is taken once, from the wall clock at the first such packet. Later packets move
       by the adapter's clock alone, so the gaps between them stay exact and later changes to the
       system clock do not show. Unsigned arithmetic lets the offset be negative. */
    if (!p->ts_offset_set) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      uint64_t units = (uint64_t)now.tv_sec * 100000000ull + (uint64_t)now.tv_nsec / 10;
      p->ts_offset = (int64_t)(units - t);
      p->ts_offset_set = true;
    }
    t += (uint64_t)p->ts_offset;
    break;
  case NT_TS_10NS_1601:
    t -= TS_1601_TO_1970;
    break;
  /* Already in nanoseconds, so the value is split directly and the function returns before
     step_time, which counts in 10 ns units. */
  case NT_TS_NSEC_1970:
    p->sec = (uint32_t)(t / 1000000000ull);
    p->nsec = (uint32_t)(t % 1000000000ull);
    p->last_ts = t;
    return;
  default:
    fprintf(stderr, "Time stamp type not supported\n");
    break;
  }
  step_time(p, t);
}

static inline __attribute__((always_inline)) void set_time(ZorvikNtPrivate *p, uint64_t t, uint32_t type) {
  if (__builtin_expect(type == NT_TS_10NS_1970, 1))
    step_time(p, t);
  else
    set_time_other(p, t, type);
}

/* Formats 7 to 9 are the ones from which buffer_info reads a colour; others report 0. */
static int colour_kind(uint8_t v) { return v >= 7 && v <= 9; }

static inline __attribute__((always_inline)) int buffer_info(ZorvikNtPrivate *p, const uint8_t *d, uint32_t timestamp_type, uint32_t *stored_len,
                              uint32_t *packet_len, uint32_t *colour) {
  /* Reads either descriptor layout into a stored length, a packet length and a 24-bit colour, and
     moves the handle's clock to the packet's time. The dynamic bit picks the layout and so the
     offsets that apply. On -1 the outputs are not written. */
  uint64_t ts;
  uint32_t stored, plen;
  int coloured;
  if (d[NT_DESC_KIND_BYTE] & NT_DESC_DYNAMIC_BIT) {
    /* The descriptor length has six bits, so 64 is written as 0. Here the stored length includes
       the descriptor: with low byte 0x60, no high bits and a descriptor of 22 bytes, 96 - 22
       leaves a packet length of 74. A stored length below the descriptor's is refused, as the
       subtraction would wrap. */
    uint32_t desc_len = d[NT_DESC_KIND_BYTE] & 0x3Fu;
    if (desc_len == 0)
      desc_len = 64;
    stored = (uint32_t)(d[1] & 0x3F) << 8 | d[0];
    if (stored < desc_len)
      return -1;
    plen = stored - desc_len;
    ts = rd64(d + NT_DESC_DYN_TS);
    coloured = colour_kind(d[NT_DESC_DYN_FORMAT]);
  } else {
    ts = rd64(d + NT_DESC_STD_TS);
    stored = rd16(d + NT_DESC_STD_STORED);
    plen = rd16(d + NT_DESC_STD_WIRE);
    coloured = colour_kind(d[NT_DESC_STD_EXT] >> 4);
  }
  /* take_packet subtracts 4 from both lengths, which would wrap for smaller values. The test also
     comes before set_time, so a refused descriptor does not disturb the clock state that the next
     step is measured from. */
  if (plen < 4 || stored < 4)
    return -1;
  *stored_len = stored;
  *packet_len = plen;
  *colour = coloured ? (uint32_t)rd16(d + NT_DESC_COLOUR) | (uint32_t)d[NT_DESC_COLOUR + 2] << 16 : 0;
  set_time(p, ts, timestamp_type);
  return 0;
}

/* Out-of-line entry to the inlined reader, for callers outside this file. It moves the clock in p
   just as a receive does, so calling it on a handle in use affects the times that follow. */
int __zorvik_nt_get_buffer_info(ZorvikNtPrivate *p, const uint8_t *d, uint32_t timestamp_type, uint32_t *stored_len,
                                uint32_t *packet_len, uint32_t *colour) {
  return buffer_info(p, d, timestamp_type, stored_len, packet_len, colour);
}

void zorvik_nt_refresh_drops(ZorvikNtPrivate *p) {
  /* The vendor is asked when the counter stands at 0, so the first call reads at once and the
     following ones merely count until it wraps. A failed read keeps the earlier number. */
  if (p->drop_refresh == 0 && p->rx != NULL) {
    NtRxRead read;
    memset(&read, 0, sizeof(read));
    read.command = NT_RX_READ_DROPS;
    if (nt.NetRxRead(p->rx, &read) == NT_SUCCESS)
      p->stream_drops = read.drops;
  }
  p->drop_refresh++;
}

/* ---- Receive, packet mode ---------------------------------------------------- */

static void lock_rx(ZorvikHandle *h) {
  /* A write lock even though packets are being read: a receive changes the handle's clock state,
     the current buffer and the position in a segment. Handles not marked reentrant skip it and
     must not receive from two threads at once. */
  if (h->reentrant)
    pthread_rwlock_wrlock(&h->rx_lock);
}

static void unlock_rx(ZorvikHandle *h) {
  if (h->reentrant)
    pthread_rwlock_unlock(&h->rx_lock);
}

static int broken(ZorvikHandle *h) {
  if (!zorvik_flag_get(&h->break_recv))
    return 0;
  /* EINTR tells a caller that the 0 it is about to get came from a break and not from an empty
     stream. */
  errno = EINTR;
  return 1;
}

static void release_segment(ZorvikNtPrivate *p) {
  /* Pointers handed out by the segment receives lead into this buffer, so they end here. The walk
     is stopped with it; otherwise next_record would go on reading memory that belongs to the
     vendor library again. */
  if (p->segment_held) {
    nt.NetRxRelease(p->rx, p->held_segment);
    p->held_segment = NULL;
    p->segment_held = false;
  }
  p->segment_active = 0;
}

/* The next packet (segments: the next segment, after giving back the one
 * held) of the receive stream: 1 with it, 0 when nothing came (at once
 * without the wait flag; when waiting, once the break flag is set, which is
 * looked at again after each time-out; errno EINTR then), -1 on an error. */
static inline int next_buffer(ZorvikHandle *h, ZorvikNtPrivate *p, int segments, uint8_t wait, NtBuffer **out) {
  /* Also covers a handle that was not enabled or that only sends: it gets an error rather than a
     wait without end. */
  if (p->rx == NULL)
    return -1;
  for (;;) {
    if (broken(h))
      return 0;
    if (p->allowance_set)
      zorvik_nt_refresh_drops(p);
    if (segments)
      release_segment(p);
    *out = NULL;
    /* Without the wait flag the library is polled with a time-out of 0. With it, one call sleeps
       for the poll duration, 500 ms unless changed, which is also about how late a break can be
       noticed. */
    int timeout = wait ? h->poll_duration_ms : 0;
    int rc = segments ? nt.NetRxGet(p->rx, out, timeout) : nt.NetRxGetNextPacket(p->rx, out, timeout);
    if (__builtin_expect(rc == NT_SUCCESS && *out != NULL, 1))
      return 1;
    if (!is_timeout(rc))
      return -1;
    if (!wait)
      return 0;
  }
}

/* The header and hand-out of the packet in buffer b: 1, or 0 when its
 * lengths give no packet. */
static inline __attribute__((always_inline)) int take_packet(ZorvikNtPrivate *p, NtBuffer *b, uint8_t **buffer,
                                                             uint32_t buffer_len, ZorvikPacketHeader *hdr) {
  static const uint32_t flow_states[4] = {32, 64, 128, 0};
  /* Remembered before the lengths are checked, so this is the latest buffer taken whether or not
     it became a packet. nt_bounce_packet acts on it, and nt_close gives it back. */
  p->packet_buffers[0] = b;
  uint32_t stored, plen, colour;
  if (__builtin_expect(buffer_info(p, b->descriptor, b->timestamp_type, &stored, &plen, &colour) != 0, 0))
    return 0;
  /* Everything read before the header is written: the header may lie
   * anywhere, so reads after its stores would go back to memory. */
  const uint32_t marks = p->rx_marks, sec = p->sec, nsec = p->nsec;
  const int32_t stream = p->stream_id;
  uint8_t *const data = b->data, *const descriptor = b->descriptor;
  /* The last four bytes of the packet are left out of both lengths. For a packet length of 74 and
     a stored length of 96, len is 70 and caplen is the smaller of 70 and 92, so 70. When less was
     stored than was on the wire, caplen is the shorter one. */
  const uint32_t len = plen - 4, caplen = len < stored - 4 ? len : stored - 4;
  /* One test of the flags for the common case of neither. */
  if (marks & ZORVIK_OPEN_NT_FLOW_OFFLOAD)
    hdr->flow_offload_state = flow_states[descriptor[NT_DESC_FLOW_BYTE] >> 6];
  hdr->hash = colour;
  hdr->rx_direction = 1;
  hdr->if_index = stream;
  hdr->len = len;
  hdr->caplen = caplen;
  hdr->ts_sec = sec;
  hdr->ts_usec = nsec / 1000;
  hdr->timestamp_ns = (uint64_t)sec * 1000000000ull + nsec;
  zorvik_vendor_hand_out(buffer, buffer_len, data, caplen, hdr);
  hdr->l3_offset = 0;
  if (marks & ZORVIK_OPEN_RX_BOUNCE)
    descriptor[NT_DESC_FLOW_BYTE] |= NT_DESC_NO_RETRANSMIT;
  return 1;
}

static __attribute__((noinline)) int recv_packet(ZorvikHandle *h, ZorvikNtPrivate *p, uint8_t **buffer,
                                                 uint32_t buffer_len, ZorvikPacketHeader *hdr, uint8_t wait) {
  /* A buffer that take_packet refuses is skipped, and the loop asks for another one. A waiting
     caller therefore does not see an empty result because of one unusable descriptor. */
  for (;;) {
    NtBuffer *b;
    int rc = next_buffer(h, p, 0, wait, &b);
    if (rc <= 0)
      return rc;
    if (take_packet(p, b, buffer, buffer_len, hdr))
      return 1;
    /* no packet in it: the next call of the vendor library moves on */
  }
}

/* The whole receive: under the lock of a reentrant handle, with the break
 * flag, the drop counter and the stream looked at as a new receive would. */
static __attribute__((noinline)) int recv_locked(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len,
                                                 ZorvikPacketHeader *hdr, uint8_t wait) {
  lock_rx(h);
  int rc = recv_packet(h, h->module_private, buffer, buffer_len, hdr, wait);
  unlock_rx(h);
  return rc;
}

static int nt_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr, uint8_t wait) {
  ZorvikNtPrivate *p = h->module_private;
  /* The common case in line: no lock, no drop counter to read, a packet at
   * the first look. Anything else takes the whole path. */
  if (__builtin_expect(p->plain_rx && !broken(h), 1)) {
    NtBuffer *b = NULL;
    /* A packet at the first look returns straight away. A time-out while waiting, or a buffer
       without a packet in it, falls through to recv_locked, which keeps looping. The sleep already
       spent here is not counted, as a waiting receive has no overall limit. */
    int rc = nt.NetRxGetNextPacket(p->rx, &b, wait ? (int)h->poll_duration_ms : 0);
    if (__builtin_expect(rc == NT_SUCCESS && b != NULL, 1)) {
      if (take_packet(p, b, buffer, buffer_len, hdr))
        return 1;
    } else if (!is_timeout(rc)) {
      return -1;
    } else if (!wait) {
      return 0;
    }
  }
  return recv_locked(h, buffer, buffer_len, hdr, wait);
}

static int nt_bounce_packet(ZorvikHandle *h, uint32_t value) {
  (void)value;
  ZorvikNtPrivate *p = h->module_private;
  /* With the bounce flag, take_packet marks a packet as not to be sent on, and this call clears
     the mark for the latest one. It has to come before the next receive, which replaces
     packet_buffers[0]. Returns -5 when the handle was opened without the flag and -3 when no
     packet has been received yet. */
  if (!(h->open_flags & ZORVIK_OPEN_RX_BOUNCE))
    return -5;
  if (p->packet_buffers[0] == NULL)
    return -3;
  p->packet_buffers[0]->descriptor[NT_DESC_FLOW_BYTE] &= (uint8_t)~NT_DESC_NO_RETRANSMIT;
  return 0;
}

/* ---- Segments ------------------------------------------------------------- */

static int next_segment(ZorvikHandle *h, ZorvikNtPrivate *p, void **data, ZorvikNtSegmentInfo *info, uint8_t wait) {
  for (;;) {
    NtBuffer *b;
    int rc = next_buffer(h, p, 1, wait, &b);
    if (rc <= 0)
      return rc;
    /* An empty segment goes back at once, before it is recorded as held, so release_segment cannot
       return it a second time. */
    if (b->length == 0) {
      nt.NetRxRelease(p->rx, b);
      return 0;
    }
    p->held_segment = b;
    p->segment_held = true;
    p->segments++;
    /* The vendor's length is limited to what the 32-bit field holds. Kind 0 stands for pcap
       records with microseconds, 1 for nanoseconds and 3 for other timestamp formats, which
       start_walk refuses. */
    info->length = b->length > UINT32_MAX ? UINT32_MAX : (uint32_t)b->length;
    info->kind = b->timestamp_type == NT_TS_PCAP_USEC ? 0 : b->timestamp_type == NT_TS_PCAP_NSEC ? 1 : 3;
    *data = b->data;
    return 1;
  }
}

static int nt_next_segment(ZorvikHandle *h, void **data, void *segment_info, uint8_t wait) {
  lock_rx(h);
  int rc = next_segment(h, h->module_private, data, segment_info, wait);
  unlock_rx(h);
  return rc;
}

/* Takes the next segment and starts walking its records. */
static int start_walk(ZorvikHandle *h, ZorvikNtPrivate *p, uint8_t wait) {
  void *data;
  ZorvikNtSegmentInfo info;
  int rc = next_segment(h, p, &data, &info, wait);
  if (rc <= 0)
    return rc;
  /* The refused segment stays held without a walk being started, and the next request for a
     segment gives it back. The record layout assumed by next_record applies to kinds 0 and 1. */
  if (info.kind > 1) {
    printf("Segment type not supported, please configure the adapter with:\nTimestampFormat = PCAP\n"
           "PacketDescriptor = PCAP\n");
    fflush(stdout);
    return -1;
  }
  p->segment_data = data;
  p->segment_length = info.length;
  p->segment_kind = info.kind;
  p->segment_pos = 0;
  p->segment_active = 1;
  return 1;
}

/* The record at the walk's position, moving past it; NULL, with the walk
 * ended, when no whole record is left. */
static const uint8_t *next_record(ZorvikNtPrivate *p, NtPcapRecord *rec) {
  /* The order of the tests matters: the header must fit before it is copied, and that also keeps
     room - sizeof(*rec) from wrapping. Comparing caplen with the remaining room, rather than
     adding it to the position, avoids an overflow for a very large caplen. A record cut off by the
     segment's end is dropped. */
  uint32_t room = p->segment_length - p->segment_pos;
  if (room < sizeof(*rec)) {
    p->segment_active = 0;
    return NULL;
  }
  memcpy(rec, p->segment_data + p->segment_pos, sizeof(*rec));
  if (rec->caplen > room - sizeof(*rec)) {
    p->segment_active = 0;
    return NULL;
  }
  const uint8_t *data = p->segment_data + p->segment_pos + sizeof(*rec);
  p->segment_pos += (uint32_t)sizeof(*rec) + rec->caplen;
  /* The walk ends together with the last record, so the next receive takes a new segment instead
     of first finding this one empty. The segment itself stays held, since the record just returned
     lies in it. */
  if (p->segment_pos >= p->segment_length)
    p->segment_active = 0;
  return data;
}

static uint32_t record_usec(const ZorvikNtPrivate *p, const NtPcapRecord *rec) {
  /* A fraction of 123456789 in a nanosecond segment becomes 123456; in a microsecond segment it is
     already the answer. */
  return p->segment_kind == 1 ? rec->fraction / 1000 : rec->fraction;
}

static int recv_segment(ZorvikHandle *h, ZorvikNtPrivate *p, uint8_t **buffer, uint32_t buffer_len,
                        ZorvikPacketHeader *hdr, uint8_t wait) {
  /* The walk's position is kept in the handle between calls, so a new segment is requested once
     the current one is used up. A segment without a whole record ends its walk and the loop goes
     on to the next one. */
  for (;;) {
    if (!p->segment_active) {
      int rc = start_walk(h, p, wait);
      if (rc <= 0)
        return rc;
    }
    NtPcapRecord rec;
    const uint8_t *data = next_record(p, &rec);
    if (data == NULL)
      continue;
    hdr->len = hdr->caplen = rec.caplen;
    hdr->ts_sec = rec.seconds;
    hdr->ts_usec = record_usec(p, &rec);
    /* Microsecond records carry no nanosecond time: 0 says so rather than
     * leaving what the header held. */
    hdr->timestamp_ns = p->segment_kind == 1 ? (uint64_t)rec.seconds * 1000000000ull + rec.fraction : 0;
    hdr->hash = 0;
    hdr->rx_direction = 1;
    hdr->l3_offset = 0;
    zorvik_vendor_hand_out(buffer, buffer_len, data, rec.caplen, hdr);
    return 1;
  }
}

static int nt_recv_segment(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr,
                           uint8_t wait) {
  lock_rx(h);
  int rc = recv_segment(h, h->module_private, buffer, buffer_len, hdr, wait);
  unlock_rx(h);
  return rc;
}

static int recv_segment_burst(ZorvikHandle *h, ZorvikNtPrivate *p, ZorvikBurstPacket *out, uint8_t count,
                              uint8_t wait) {
  if (count == 0)
    return 0;
  /* At most one new segment is taken per call. The entries point into the held segment, and moving
     on to the next would give it back, so a burst ends where its segment ends and can return fewer
     than count. The data stays valid until a later call needs another segment. */
  if (!p->segment_active) {
    int rc = start_walk(h, p, wait);
    if (rc <= 0)
      return rc;
  }
  int n = 0;
  while (n < count && p->segment_active) {
    NtPcapRecord rec;
    const uint8_t *data = next_record(p, &rec);
    if (data == NULL)
      break;
    ZorvikBurstPacket *e = &out[n++];
    memset(e, 0, sizeof(*e));
    e->data = data;
    e->ts_sec = rec.seconds;
    e->ts_usec = record_usec(p, &rec);
    e->caplen = e->len = (uint16_t)rec.caplen;
  }
  return n;
}

static int nt_recv_segment_burst(ZorvikHandle *h, void *packets, uint8_t count, uint8_t wait) {
  lock_rx(h);
  int rc = recv_segment_burst(h, h->module_private, packets, count, wait);
  unlock_rx(h);
  return rc;
}

/* ---- Send ------------------------------------------------------------------ */

static int nt_send(ZorvikHandle *h, const uint8_t *frame, uint32_t len, uint8_t flush) {
  (void)flush;
  ZorvikNtPrivate *p = h->module_private;
  /* The length limit applies to the frame before the 4 extra bytes asked for below. On success the
     frame's length is returned, so callers should test for a negative result and not for non-zero. */
  if (p->tx == NULL || len > UINT16_MAX)
    return -1;
  char text[kExplainSize];
  NtBuffer *b = NULL;
  uint32_t port = p->port_count > 0 ? (uint32_t)p->ports[0] : 0;
  /* The buffer belongs to the vendor library, and releasing it is what hands the frame over for
     sending, so the data and descriptor bits have to be complete before NT_NetTxRelease. The frame
     is copied, leaving the caller's memory free for reuse on return. */
  int rc = nt.NetTxGet(p->tx, &b, port, len + 4, 1, -1);
  if (rc != NT_SUCCESS || b == NULL) {
    fprintf(stderr, "NT_NetTxGet(len=%u) failed: %s\n", len, explain(rc, text, sizeof(text)));
    return -1;
  }
  memcpy(b->data, frame, len);
  b->descriptor[NT_DESC_TX_BYTE11] |= NT_DESC_TX_BIT11;
  if (!(h->open_flags & ZORVIK_OPEN_NT_TX_NO_BIT10))
    b->descriptor[NT_DESC_TX_BYTE10] |= NT_DESC_TX_BIT10;
  rc = nt.NetTxRelease(p->tx, b);
  if (rc != NT_SUCCESS) {
    fprintf(stderr, "NT_NetTxRelease() failed: %s\n", explain(rc, text, sizeof(text)));
    return -1;
  }
  return (int)len;
}

/* ---- Flow offload and flow records ----------------------------------------- */

static void put_port(uint8_t *at, uint16_t port) { wr16(at, (uint16_t)(port << 8 | port >> 8)); }

/* Builds the fixed-layout flow record for a rule. Refused are rule types other than 4, actions
   other than 0, 2 and 4, and IP versions other than 4 and 6; out is left untouched then, as the
   test comes before the clearing. */
int zorvik_nt_flow_record(const ZorvikHwRule *rule, uint8_t auto_unlearn, uint32_t open_flags, NtFlowRecord *out) {
  uint32_t action = rule->u.general.action;
  uint8_t version = rule->u.general.ip_version;
  if (rule->rule_type != 4 || (action != 0 && action != 2 && action != 4) || (version != 4 && version != 6))
    return -1;
  uint8_t *r = out->bytes;
  memset(r, 0, sizeof(out->bytes));
  const ZorvikIpAddress *src = &rule->u.general.src, *dst = &rule->u.general.dst;
  uint16_t sport = rule->u.general.sport, dport = rule->u.general.dport;
  if (version == 4) {
    /* For IPv4 the numerically smaller address goes into slot A, and the ports move with their
       addresses, so both directions of a connection give the same key. Source 9 port 80 with
       destination 5 port 4000 stores A = 5, 4000 and B = 9, 80. Equal addresses keep the order
       given. */
    int swap = dst->v4 < src->v4;
    uint32_t a = htonl(swap ? dst->v4 : src->v4), b = htonl(swap ? src->v4 : dst->v4);
    memcpy(r + NT_FLOW_KEY_A, &a, 4);
    memcpy(r + NT_FLOW_KEY_B4, &b, 4);
    put_port(r + NT_FLOW_PORT_A4, swap ? dport : sport);
    put_port(r + NT_FLOW_PORT_B4, swap ? sport : dport);
    r[NT_FLOW_KEY_TYPE] = 1;
  } else {
    memcpy(r + NT_FLOW_KEY_A, src->v6, 16);
    memcpy(r + NT_FLOW_KEY_B6, dst->v6, 16);
    put_port(r + NT_FLOW_PORT_A6, sport);
    put_port(r + NT_FLOW_PORT_B6, dport);
    r[NT_FLOW_KEY_TYPE] = 2;
  }
  wr64(r + NT_FLOW_USER, rule->u.general.user_value);
  r[NT_FLOW_PROTO] = rule->u.general.proto;
  r[NT_FLOW_OP] = action == 0 ? 3 : 4;
  /* Bit 4 is set in every record; the others depend on the rule and the open flags. Action 0 on
     protocol 6 (TCP) with auto_unlearn set and without the NO_BIT8 open flag gives bits 0, 4, 5
     and 8, which is 0x131. Action 4 leaves bit 0 clear. */
  uint16_t flags = 1u << 4;
  if (action != 4)
    flags |= 1u << 0;
  if (rule->u.general.proto == 6 && auto_unlearn)
    flags |= 1u << 5;
  if (!(open_flags & ZORVIK_OPEN_NT_FLOW_NO_BIT8))
    flags |= 1u << 8;
  wr16(r + NT_FLOW_FLAGS, flags);
  return 0;
}

static int nt_offload_flow(ZorvikHandle *h, ZorvikHwRule *rule) {
  ZorvikNtPrivate *p = h->module_private;
  NtFlowRecord record;
  if (p->flow == NULL || rule == NULL || zorvik_nt_flow_record(rule, p->auto_unlearn, h->open_flags, &record) != 0)
    return -1;
  if (nt.FlowWrite(p->flow, &record, -1) != NT_SUCCESS) {
    /* The exchange hands the old value to one caller as 0, so a single thread prints even when
       several fail together. Relaxed order is enough because no other data depends on the flag.
       The return value still reports each failure. */
    if (atomic_exchange_explicit(&offload_failure_reported, 1, memory_order_relaxed) == 0)
      fprintf(stderr, "[ZORVIK][FM] Failure offloading flow (NT_FlowWrite)\n");
    return -1;
  }
  return 0;
}

static int nt_recv_flow(ZorvikHandle *h, void *flow, uint8_t wait) {
  ZorvikNtPrivate *p = h->module_private;
  ZorvikFlowRecord *out = flow;
  if (p->flow == NULL || out == NULL)
    return -1;
  /* Same waiting rule as the packet receive: poll duration per sleep, break flag checked in
     between, 1 with a record, 0 with none and -1 on an error. It reads the flow stream and does
     not take the receive lock. */
  for (;;) {
    if (broken(h))
      return 0;
    NtFlowInfo info;
    memset(&info, 0, sizeof(info));
    int rc = nt.FlowRead(p->flow, &info, wait ? h->poll_duration_ms : 0);
    if (rc == NT_SUCCESS) {
      out->user_value = info.word[5];
      out->cause = info.cause;
      out->value = info.value;
      out->packets_a = (uint32_t)info.word[0];
      out->packets_b = (uint32_t)info.word[2];
      out->bytes_a = info.word[1];
      out->bytes_b = info.word[3];
      /* The time arrives as nanoseconds in one 64-bit word and is split here: 5000000007 becomes 5
         s and 7 ns. */
      out->ts_sec = (uint32_t)(info.word[4] / 1000000000ull);
      out->ts_nsec = (uint32_t)(info.word[4] % 1000000000ull);
      return 1;
    }
    if (!is_timeout(rc))
      return -1;
    if (!wait)
      return 0;
  }
}

/* ---- Close ------------------------------------------------------------------ */

/* Gives back only what the handle holds. */
static void nt_close(ZorvikHandle *h) {
  ZorvikNtPrivate *p = h->module_private;
  if (p != NULL) {
    /* The packet buffer and the held segment belong to the receive stream, so they go back before
       it is closed. */
    if (p->rx != NULL) {
      if (p->packet_buffers[0] != NULL)
        nt.NetRxRelease(p->rx, p->packet_buffers[0]);
      release_segment(p);
      nt.NetRxClose(p->rx);
    }
    if (p->stat != NULL)
      nt.StatClose(p->stat);
    /* Deleting needs the configuration stream, so it is closed last in this block. The id count is
       read after the flow deletion, so an id that command may have added is deleted as well. */
    if (p->config != NULL) {
      if (h->open_flags & ZORVIK_OPEN_NT_FLOW_OFFLOAD)
        zorvik_nt_ntpl(p, "Delete = Flows");
      delete_ids(p, 0, p->ntpl_id_count);
      nt.ConfigClose(p->config);
    }
    if (p->tx != NULL)
      nt.NetTxClose(p->tx);
    if (p->flow != NULL)
      nt.FlowClose(p->flow);
    free(p->ntpl_ids);
    free(p);
    /* With the pointer cleared here and the descriptor set to -1 below, a second close finds
       nothing left to release. */
    h->module_private = NULL;
  }
  if (h->socket_fd >= 0)
    zorvik_kmod_close(h->socket_fd);
  h->socket_fd = -1;
}

/* ---- Listing ---------------------------------------------------------------- */

static int listing_verbose(void) {
  const char *v = getenv("ZORVIK_NT_DEBUG");
  return v != NULL && strtol(v, NULL, 10) != 0;
}

static ZorvikDevice *port_device(uint32_t port, const NtInfo *info) {
  ZorvikDevice *d = calloc(1, sizeof(*d));
  if (d == NULL)
    return NULL;
  d->module = strdup("napatech");
  /* asprintf leaves the pointer undefined when it fails, so it is set to NULL to be tested and
     freed like the module name. The caller receives ownership of the device and both strings. */
  if (asprintf(&d->name, "nt:%u", port) < 0)
    d->name = NULL;
  if (d->name == NULL || d->module == NULL) {
    free(d->name);
    free(d->module);
    free(d);
    return NULL;
  }
  const uint8_t *r = info->reply;
  /* The PCI location is one little-endian word with the domain in its top byte: bytes 01 00 03 00
     mean domain 0, bus 3, device 0, function 1. */
  d->pci_domain = r[NT_PORT_PCI_FUNCTION + 3];
  d->pci_bus = r[NT_PORT_PCI_FUNCTION + 2];
  d->pci_device = r[NT_PORT_PCI_FUNCTION + 1];
  d->pci_function = r[NT_PORT_PCI_FUNCTION];
  d->ifindex = -1;
  d->up = rd32(r + NT_PORT_LINK_STATE) != NT_LINK_DOWN;
  return d;
}

ZorvikDevice *zorvik_nt_list_devices(void) {
  /* Failures before the information stream is opened are printed only when ZORVIK_NT_DEBUG is a
     non-zero number, so listing stays quiet on machines without the library or an adapter. NULL
     means that there is nothing to list, for whatever reason. */
  const int verbose = listing_verbose();
  char text[kExplainSize];
  if (verbose)
    fprintf(stderr, "nt mod initialization...\n");
  if (load_library() != 1) {
    if (verbose)
      fprintf(stderr, "Unable to load /opt/napatech3/lib/libntapi.so\n");
    return NULL;
  }
  /* Shares init_done and its lock with init_library, so a listing followed by an open runs NT_Init
     once. It is written out here because init_library prints its failure unconditionally. */
  pthread_mutex_lock(&init_lock);
  int rc = init_done ? NT_SUCCESS : nt.Init(NT_API_VERSION);
  if (rc == NT_SUCCESS)
    init_done = 1;
  pthread_mutex_unlock(&init_lock);
  if (rc != NT_SUCCESS) {
    if (verbose)
      fprintf(stderr, "NT_Init() failed: %s\n", explain(rc, text, sizeof(text)));
    return NULL;
  }
  NtStatStream stat = NULL;
  rc = nt.StatOpen(&stat, "ExampleStat");
  if (rc != NT_SUCCESS) {
    if (verbose)
      fprintf(stderr, "NT_StatOpen() failed: %s\n", explain(rc, text, sizeof(text)));
    return NULL;
  }
  NtStatistics stats;
  memset(&stats, 0, sizeof(stats));
  stats.command = NT_STAT_READ;
  stats.flags[0] = 1;
  rc = nt.StatRead(stat, &stats);
  if (rc != NT_SUCCESS)
    fprintf(stderr, "NT_StatRead() failed: %s\n", explain(rc, text, sizeof(text)));
  /* tail points at the link to fill next, which keeps the devices in port order without a walk to
     the end. The nodes come from calloc, so the last one already ends the list. */
  ZorvikDevice *head = NULL, **tail = &head;
  NtInfoStream info = NULL;
  rc = nt.InfoOpen(&info, "info");
  if (rc != NT_SUCCESS) {
    fprintf(stderr, "NT_InfoOpen() failed: %s\n", explain(rc, text, sizeof(text)));
    info = NULL;
  }
  NtInfo system;
  if (info != NULL && info_read(info, NT_INFO_SYSTEM, 0, &system) == 0) {
    /* Port numbers run on across adapters: with four ports on the first, the second adapter's
       first port is 4. That is why port is declared outside the loops, and the number it gives is
       the one used in the \"nt:4\" device name. */
    uint32_t adapters = rd32(system.reply), port = 0;
    for (uint32_t a = 0; a < adapters; a++) {
      NtInfo adapter;
      memset(&adapter, 0, sizeof(adapter));
      adapter.command = NT_INFO_ADAPTER;
      adapter.param = a;
      rc = nt.InfoRead(info, &adapter);
      if (rc != NT_SUCCESS) {
        fprintf(stderr, "NT_InfoRead(%u) failed: %s\n", a, explain(rc, text, sizeof(text)));
        continue;
      }
      uint32_t ports = rd32(adapter.reply);
      /* A port whose query fails is left out of the list, but continue still advances port, so the
         ports after it keep their numbers. The limit matches the range parse_device accepts. */
      for (uint32_t i = 0; i < ports && port < NT_MAX_PORTS; i++, port++) {
        NtInfo one;
        memset(&one, 0, sizeof(one));
        one.command = NT_INFO_PORT;
        one.param = port;
        rc = nt.InfoRead(info, &one);
        if (rc != NT_SUCCESS) {
          fprintf(stderr, "NT_InfoRead(%u) failed: %s\n", port, explain(rc, text, sizeof(text)));
          continue;
        }
        ZorvikDevice *d = port_device(port, &one);
        if (d == NULL)
          continue;
        *tail = d;
        tail = &d->next;
      }
    }
  }
  /* Both streams served the listing alone and are closed here. A failed close is reported, and the
     devices found are returned all the same. */
  rc = nt.StatClose(stat);
  if (rc != NT_SUCCESS)
    fprintf(stderr, "NT_StatClose() failed: %s\n", explain(rc, text, sizeof(text)));
  if (info != NULL) {
    rc = nt.InfoClose(info);
    if (rc != NT_SUCCESS)
      fprintf(stderr, "NT_InfoClose() failed: %s\n", explain(rc, text, sizeof(text)));
  }
  return head;
}
