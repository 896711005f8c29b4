/* The "mlx" module: devices shared by the handles of a process (one handle
 * per receive queue), their setup at the first enable and teardown at the
 * last close, statistics, listing and the steering flows made at enable.
 * Nothing of rdma-core is linked: the library functions come from the two
 * symbol tables, the rest through the device context. */
#include <dirent.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/sockios.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/zorvik_kmod.h"
#include "core/zorvik_module.h"
#include "filter/teskar_rules.h"
#include "modules/zorvik_mlx.h"
#include "modules/zorvik_vendor_lib.h"

/* kPollDurationMs and kDefaultMtu are starting values that a later call or a successful MTU query
   replaces. kVerboseSlots caps the per-slot debug lines, so a queue of thousands of buffers prints
   its first 50. */
enum {
  kPollDurationMs = 500,
  kDefaultMtu = 1500,
  kVerboseSlots = 50,
  kSysfsLine = 256,
};

/* ---- Library loading ---------------------------------------------- */

static ZorvikSymbol zorvik_mlx_verbs_symbols[] = {
    {"ibv_create_qp", NULL},        {"ibv_destroy_qp", NULL},        {"ibv_modify_qp", NULL},
    {"ibv_get_device_index", NULL}, {"ibv_dereg_mr", NULL},          {"ibv_create_cq", NULL},
    {"ibv_destroy_cq", NULL},       {"ibv_get_device_list", NULL},   {"ibv_free_device_list", NULL},
    {"ibv_get_device_name", NULL},  {"ibv_open_device", NULL},       {"ibv_close_device", NULL},
    {"ibv_alloc_pd", NULL},         {"ibv_dealloc_pd", NULL},        {"ibv_query_gid", NULL},
    {"ibv_reg_mr", NULL},           {"ibv_query_port", NULL},        {"ibv_destroy_comp_channel", NULL},
    {"ibv_query_device", NULL},     {NULL, NULL},
};

static ZorvikSymbol zorvik_mlx_mlx5_symbols[] = {
    {"mlx5dv_create_cq", NULL},
    {"mlx5dv_init_obj", NULL},
    {"mlx5dv_get_clock_info", NULL},
    {"mlx5dv_query_device", NULL},
    {NULL, NULL},
};

/* Typed views of the tables above, same order. */
static struct {
  struct ibv_qp *(*create_qp)(struct ibv_pd *, struct ibv_qp_init_attr *);
  int (*destroy_qp)(struct ibv_qp *);
  int (*modify_qp)(struct ibv_qp *, struct ibv_qp_attr *, int);
  int (*get_device_index)(struct ibv_device *);
  int (*dereg_mr)(struct ibv_mr *);
  struct ibv_cq *(*create_cq)(struct ibv_context *, int, void *, struct ibv_comp_channel *, int);
  int (*destroy_cq)(struct ibv_cq *);
  struct ibv_device **(*get_device_list)(int *);
  void (*free_device_list)(struct ibv_device **);
  const char *(*get_device_name)(struct ibv_device *);
  struct ibv_context *(*open_device)(struct ibv_device *);
  int (*close_device)(struct ibv_context *);
  struct ibv_pd *(*alloc_pd)(struct ibv_context *);
  int (*dealloc_pd)(struct ibv_pd *);
  int (*query_gid)(struct ibv_context *, uint8_t, int, union ibv_gid *);
  struct ibv_mr *(*reg_mr)(struct ibv_pd *, void *, size_t, int);
  int (*query_port)(struct ibv_context *, uint8_t, struct ibv_port_attr *);
  int (*destroy_comp_channel)(struct ibv_comp_channel *);
  int (*query_device)(struct ibv_context *, struct ibv_device_attr *);
} ibv;

static struct {
  struct ibv_cq_ex *(*create_cq)(struct ibv_context *, struct ibv_cq_init_attr_ex *, struct mlx5dv_cq_init_attr *);
  int (*init_obj)(struct mlx5dv_obj *, uint64_t);
  int (*get_clock_info)(struct ibv_context *, struct mlx5dv_clock_info *);
  int (*query_device)(struct ibv_context *, struct mlx5dv_context *);
} dv;

/* These checks compare sizes, so they catch an entry added to one side alone. Two entries swapped
   between a symbol table and its typed view would still compile, and each call would then reach
   the wrong function: change both lists together and in the same order. */
_Static_assert(sizeof(ibv) == 19 * sizeof(void *), "one typed entry per verbs symbol");
_Static_assert(sizeof(dv) == 4 * sizeof(void *), "one typed entry per mlx5 symbol");

static ZorvikVendorLibrary verbs_library = ZORVIK_VENDOR_LIBRARY("libibverbs.so", zorvik_mlx_verbs_symbols, ibv);
static ZorvikVendorLibrary mlx5_library = ZORVIK_VENDOR_LIBRARY("libmlx5.so", zorvik_mlx_mlx5_symbols, dv);

/* Process-wide switches, read again from the environment: verbose at every open and listing, the
   other two at every open. The latest open therefore decides for the devices already in use too. A
   nonzero sniffer_mode changes the attribute type that flow_begin gives to flows made from then
   on. */
static int verbose;
static int rule_debug;
static long sniffer_mode;

/* Guards the device list and the changes to each device's queue_mask and open_count. Queues,
   flows, rules and enabled_count are under the device's own mutex. Close takes the two locks one
   after the other, not nested, so keep them apart or fix one order for both. */
static pthread_mutex_t devices_lock = PTHREAD_MUTEX_INITIALIZER;
static ZorvikMlxDevice *devices;

static int load_one(ZorvikVendorLibrary *lib, const char *done) {
  int state = zorvik_vendor_library_load(lib);
  /* With debugging on, a failed load names the first symbol still without an address and stops
     there. The state goes back to the caller unchanged, and 1 is the value that counts as success. */
  if (state != 1 && verbose) {
    for (ZorvikSymbol *s = lib->symbols; s->name != NULL; s++)
      if (s->function == NULL) {
        fprintf(stderr, "[MLX] Unable to locate function %s\n", s->name);
        break;
      }
  } else if (state == 1 && verbose && atomic_load_explicit(&lib->loads, memory_order_relaxed) == 1) {
    fprintf(stderr, "%s", done);
  }
  return state;
}

/* 1 when both tables are complete. */
static int load_libraries(void) {
  verbose = getenv("ZORVIK_DEBUG") != NULL;
  if (load_one(&verbs_library, "[MLX] All ibv functions loaded\n") != 1)
    return 0;
  /* The mlx5 library is tried after the verbs one has loaded completely, so a failure in the first
     leaves the second untouched. */
  return load_one(&mlx5_library, "[MLX] All mlx5 functions loaded\n") == 1;
}

/* ---- Context operations ------------------------------------------- */

/* The operations rdma-core offers only through the device context: an
 * empty one fails with EOPNOTSUPP. */
#define CONTEXT_OP(ctx, op, fail, ...)                        \
  do {                                                        \
    struct verbs_context *v_ = verbs_get_ctx_op((ctx), op);   \
    if (v_ == NULL) {                                         \
      errno = EOPNOTSUPP;                                     \
      return fail;                                            \
    }                                                         \
    return v_->op(__VA_ARGS__);                               \
  } while (0)

/* CONTEXT_OP returns from the function it is expanded in, so each wrapper is nothing but the macro
   and a statement after it would not run. The third argument is the failure value: NULL where an
   object is created, -1 where a status is returned. */
static struct ibv_wq *ctx_create_wq(struct ibv_context *c, struct ibv_wq_init_attr *a) {
  CONTEXT_OP(c, create_wq, NULL, c, a);
}
static int ctx_modify_wq(struct ibv_wq *wq, struct ibv_wq_attr *a) { CONTEXT_OP(wq->context, modify_wq, -1, wq, a); }
static int ctx_destroy_wq(struct ibv_wq *wq) { CONTEXT_OP(wq->context, destroy_wq, -1, wq); }
static struct ibv_rwq_ind_table *ctx_create_ind_table(struct ibv_context *c, struct ibv_rwq_ind_table_init_attr *a) {
  CONTEXT_OP(c, create_rwq_ind_table, NULL, c, a);
}
static int ctx_destroy_ind_table(struct ibv_rwq_ind_table *t) {
  CONTEXT_OP(t->context, destroy_rwq_ind_table, -1, t);
}
static int ctx_query_device_ex(struct ibv_context *c, struct ibv_device_attr_ex *a) {
  CONTEXT_OP(c, query_device_ex, -1, c, NULL, a, sizeof(*a));
}
static struct ibv_qp *ctx_create_qp_ex(struct ibv_context *c, struct ibv_qp_init_attr_ex *a) {
  CONTEXT_OP(c, create_qp_ex, NULL, c, a);
}
static struct ibv_flow *ctx_create_flow(struct ibv_qp *qp, struct ibv_flow_attr *a) {
  CONTEXT_OP(qp->context, ibv_create_flow, NULL, qp, a);
}
static int ctx_destroy_flow(struct ibv_flow *f) { CONTEXT_OP(f->context, ibv_destroy_flow, -1, f); }

/* Verbs reports the first rejected request through bad. It is dropped here because post_rx_slots
   posts one request at a time, with next set to NULL, and so already knows which one failed. */
static int ctx_post_wq_recv(struct ibv_wq *wq, struct ibv_recv_wr *wr) {
  struct ibv_recv_wr *bad = NULL;
  if (wq->post_recv == NULL) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return wq->post_recv(wq, wr, &bad);
}

/* In rdma-core the post and poll calls are inline functions that go through the context's
   operation table, so the library exports no symbol to look up and the table is used directly. Any
   nonzero result is a failure: -1 from here, or whatever the provider returns. */
int zorvik_mlx_post_send(struct ibv_qp *qp, struct ibv_send_wr *wr) {
  struct ibv_send_wr *bad = NULL;
  if (qp->context->ops.post_send == NULL) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return qp->context->ops.post_send(qp, wr, &bad);
}

/* The result is the number of completions written to wc, 0 when the queue is empty and negative on
   error. A caller must not treat a nonzero value as a failure, unlike with the post call. */
int zorvik_mlx_poll_cq(struct ibv_cq *cq, int n, struct ibv_wc *wc) {
  if (cq->context->ops.poll_cq == NULL) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return cq->context->ops.poll_cq(cq, n, wc);
}

int zorvik_mlx_clock_info(struct ibv_context *c, struct mlx5dv_clock_info *clock) {
  return dv.get_clock_info(c, clock);
}

/* ---- Small pure pieces -------------------------------------------- */

const uint8_t zorvik_mlx_hash_key[ZORVIK_MLX_HASH_KEY_LEN] = {
    0x2c, 0xc6, 0x81, 0xd1, 0x5b, 0xdb, 0xf4, 0xf7, 0xfc, 0xa2, 0x83, 0x19, 0xdb, 0x1a,
    0x3e, 0x94, 0x6b, 0x9e, 0x38, 0xd9, 0x2c, 0x9c, 0x03, 0xd1, 0xad, 0x99, 0x44, 0xa7,
    0xd9, 0x56, 0x3d, 0x59, 0x06, 0x3c, 0x25, 0xf3, 0xfc, 0x1f, 0xdc, 0x2a,
};

/* One row per kind of traffic. The row number is also the index into the device's hash_qps and
   into each flow group, so rows cannot be reordered on their own. next leads to the row of the
   enclosing protocol layer. */
typedef struct TrafficType {
  const char *name;
  uint64_t hash_fields;
  uint16_t priority_offset;
  uint32_t spec_kind;
  uint16_t spec_size;
  int next; /* -1 at the end of the chain */
} TrafficType;

/* Chains run inwards to outwards: row 0 (TCP) leads to 2 (IPv4), then to 6 (Ethernet), then ends.
   A smaller priority value is matched first, so the offsets 0, 1 and 2 let TCP and UDP win over
   plain IP, and plain IP over the catch-all Ethernet row. */
static const TrafficType zorvik_mlx_traffic_types[ZORVIK_MLX_TRAFFIC_TYPES] = {
    {"ipv4 tcp", 0x33, 0, IBV_FLOW_SPEC_TCP, sizeof(struct ibv_flow_spec_tcp_udp), 2},
    {"ipv4 udp", 0xc3, 0, IBV_FLOW_SPEC_UDP, sizeof(struct ibv_flow_spec_tcp_udp), 2},
    {"ipv4", 0x03, 1, IBV_FLOW_SPEC_IPV4, sizeof(struct ibv_flow_spec_ipv4), 6},
    {"ipv6 tcp", 0x3c, 0, IBV_FLOW_SPEC_TCP, sizeof(struct ibv_flow_spec_tcp_udp), 5},
    {"ipv6 udp", 0xcc, 0, IBV_FLOW_SPEC_UDP, sizeof(struct ibv_flow_spec_tcp_udp), 5},
    {"ipv6", 0x0c, 1, IBV_FLOW_SPEC_IPV6, sizeof(struct ibv_flow_spec_ipv6), 6},
    {"eth", 0, 2, IBV_FLOW_SPEC_ETH, sizeof(struct ibv_flow_spec_eth), -1},
};

/* Must stay the number of the "eth" row in the table above. With one queue this row does all the
   steering, and a non-NULL queue pair here is how other functions tell that the device is set up
   for receiving. */
enum { kEthRow = 6 };

uint32_t zorvik_mlx_indirection_size(uint32_t queues, uint32_t device_max) {
  /* A power of two divides the table evenly, so one entry per queue is enough: 4 queues give 4.
     Any other count, 0 included, falls through to a large table, where the unevenness between
     queues is small. */
  if (queues != 0 && (queues & (queues - 1)) == 0)
    return queues;
  uint32_t want = device_max < ZORVIK_MLX_MAX_INDIRECTION ? device_max : ZORVIK_MLX_MAX_INDIRECTION;
  uint32_t size = 1;
  /* Rounds the smaller of the two limits up to a power of two, because the table is created from
     the logarithm of its size. With 6 queues and a limit of 100 the loop ends at 128. A limit of 0
     gives 1. */
  while (size < want)
    size <<= 1;
  return size;
}

uint64_t zorvik_mlx_hash_fields(int row, uint32_t rss_count, uint32_t open_flags) {
  /* With a single queue there is nothing to spread, so no field is hashed. */
  if (rss_count <= 1)
    return 0;
  /* The table holds 0 for the Ethernet row, which would mean no hashing. With several queues that
     row gets a real hash field instead. */
  if (row == kEthRow)
    return IBV_RX_HASH_SRC_IPV4;
  uint64_t mask = zorvik_mlx_traffic_types[row].hash_fields;
  /* Keeps the low four bits, which are the address fields, clears the next four, the TCP and UDP
     ports, and leaves anything above them alone. Row 0 goes from 0x33 to 0x03 and row 4 from 0xcc
     to 0x0c, so packets between the same two addresses share a queue whatever their ports. */
  if (open_flags & ZORVIK_MLX_OPEN_NO_PORT_HASH)
    mask = (mask & 0x0F) | (mask & ~(uint64_t)0xFF);
  return mask;
}

uint64_t zorvik_mlx_ts_to_ns(const struct mlx5dv_clock_info *c, uint64_t raw) {
  /* The cycle counter wraps at the mask, so the distance is taken modulo the mask. More than half
     the range means that raw is older than the clock snapshot, and the time is counted backwards
     from it. */
  uint64_t delta = (raw - c->last_cycles) & c->mask;
  /* Example with mask 0xFF, last_cycles 10 and raw 250: delta is 240, above 127, so the packet
     came (10 - 250) & 0xFF = 16 cycles before the snapshot. With mult 2, shift 1 and frac 0 the
     result is nsec - 16. */
  if (delta > c->mask / 2)
    return c->nsec - ((c->mult * ((c->last_cycles - raw) & c->mask) - c->frac) >> c->shift);
  return c->nsec + ((c->frac + c->mult * delta) >> c->shift);
}

/* Continues a 32-bit counter in 64 bits. A new value below the old low half means one wrap: drops
   0x1FFFFFFF0 and d 0x10 give 0x200000010. Two wraps between calls look like one, so it has to be
   called often enough. */
uint64_t zorvik_mlx_extend_drops(uint64_t drops, uint32_t d) {
  uint64_t high = drops >> 32;
  if (d < (uint32_t)drops)
    high++;
  return high << 32 | d;
}

/* ---- sysfs and interface queries ---------------------------------- */

/* Reads one number from a file; 0 on success. */
static int read_number(const char *path, const char *format, unsigned *out) {
  FILE *f = fopen(path, "r");
  if (f == NULL)
    return -1;
  int ok = fscanf(f, format, out) == 1;
  fclose(f);
  return ok ? 0 : -1;
}

/* port and id mean something only when has_port or has_id is 1. Without the flags, an unreadable
   file would look like the value 0, which is the very value pick_by searches for. */
typedef struct IfCandidate {
  char name[IF_NAMESIZE];
  unsigned port, id;
  int has_port, has_id;
} IfCandidate;

enum { kMaxCandidates = 32 };

/* Picks the interface whose key is 0 when every candidate has the key and
 * no two share a value. 1 when found. */
static int pick_by(const IfCandidate *c, int n, int by_port, char out[IF_NAMESIZE]) {
  /* One candidate without the key, or one shared value, makes the key useless for telling ports
     apart, and the caller then tries the other key. Two interfaces with dev_port 0 and 1 give the
     first; two with dev_port 0 give no answer here. */
  for (int i = 0; i < n; i++) {
    if (!(by_port ? c[i].has_port : c[i].has_id))
      return 0;
    for (int j = 0; j < i; j++)
      if ((by_port ? c[i].port == c[j].port : c[i].id == c[j].id))
        return 0;
  }
  /* The values are distinct at this point, so at most one of them is 0. A lone interface with the
     value 1 is not taken. */
  for (int i = 0; i < n; i++)
    if ((by_port ? c[i].port : c[i].id) == 0) {
      memcpy(out, c[i].name, IF_NAMESIZE);
      return 1;
    }
  return 0;
}

/* The interface of an RDMA device from its sysfs directory, copied
 * bounded; 0 when found. */
int zorvik_mlx_interface_of(const char *ibdev_path, char out[IF_NAMESIZE]) {
  char dir[ZORVIK_MLX_PATH_MAX];
  /* snprintf returns the length it wanted to write, so a result of at least the buffer size means
     that the path was cut and must not be opened. */
  if (snprintf(dir, sizeof(dir), "%s/device/net", ibdev_path) >= (int)sizeof(dir))
    return -1;
  DIR *d = opendir(dir);
  if (d == NULL)
    return -1;
  IfCandidate c[kMaxCandidates];
  int n = 0;
  struct dirent *e;
  /* n is tested before readdir, so c[n] stays inside the array. Entries after the thirty-second
     interface are not looked at. */
  while (n < kMaxCandidates && (e = readdir(d)) != NULL) {
    size_t len = strlen(e->d_name);
    if (e->d_name[0] == '.' || len >= IF_NAMESIZE)
      continue; /* no interface name is that long */
    /* Clearing the record first leaves the terminator behind the copied name and both flags at 0.
       A path that is too long or a file that cannot be read then simply means that the key is
       absent. */
    memset(&c[n], 0, sizeof(c[n]));
    memcpy(c[n].name, e->d_name, len);
    char path[ZORVIK_MLX_PATH_MAX];
    if (snprintf(path, sizeof(path), "%s/device/net/%s/%s", ibdev_path, e->d_name, "dev_port") < (int)sizeof(path))
      c[n].has_port = read_number(path, "%u", &c[n].port) == 0;
    /* sysfs prints dev_id in hexadecimal and dev_port in decimal, hence the two formats. */
    if (snprintf(path, sizeof(path), "%s/device/net/%s/%s", ibdev_path, e->d_name, "dev_id") < (int)sizeof(path))
      c[n].has_id = read_number(path, "%x", &c[n].id) == 0;
    n++;
  }
  closedir(d);
  if (n == 0)
    return -1;
  /* dev_port is tried first and dev_id only when that gives no answer. The || binds tighter than
     the ?:, so either success returns 0. */
  return pick_by(c, n, 1, out) || pick_by(c, n, 0, out) ? 0 : -1;
}

static int ifreq_query(const char *ifname, unsigned long request, struct ifreq *ifr) {
  /* The socket carries no traffic; an interface ioctl just needs one to be issued on. The answer
     is left in *ifr and is valid only when 0 is returned. */
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  memset(ifr, 0, sizeof(*ifr));
  snprintf(ifr->ifr_name, sizeof(ifr->ifr_name), "%s", ifname);
  int rc = ioctl(fd, request, ifr);
  close(fd);
  return rc;
}

static int interface_mac(const char *ifname, uint8_t mac[6]) {
  struct ifreq ifr;
  /* On failure mac keeps its old content, so a caller that ignores the result must have it
     initialized. */
  if (ifname[0] == '\0' || ifreq_query(ifname, SIOCGIFHWADDR, &ifr) != 0)
    return -1;
  memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return 0;
}

/* ZORVIK_RSS wins over the driver's own "RX Queues:" line, and when it is set the proc file is not
   read at all. Text that is not a number counts as 0, which the clamp below turns into 1. */
static uint32_t rss_count_of(const char *ifname) {
  const char *env = getenv("ZORVIK_RSS");
  long n = 0;
  if (env != NULL) {
    n = strtol(env, NULL, 10);
  } else {
    char path[ZORVIK_MLX_PATH_MAX];
    snprintf(path, sizeof(path), "%s/%s/info", ZORVIK_MLX_PROC_DIR, ifname);
    FILE *f = fopen(path, "r");
    if (f != NULL) {
      char line[kSysfsLine];
      while (fgets(line, sizeof(line), f) != NULL)
        if (strncmp(line, "RX Queues:", 10) == 0) {
          n = strtol(line + 10, NULL, 10);
          break;
        }
      fclose(f);
    }
  }
  /* The result sizes queue_count, which indexes the device's queue array and is used as a divisor
     when the indirection table is filled. It must therefore lie between 1 and
     ZORVIK_MLX_MAX_QUEUES whatever the environment or the file said. */
  if (n < 1)
    n = 1;
  return n > ZORVIK_MLX_MAX_QUEUES ? ZORVIK_MLX_MAX_QUEUES : (uint32_t)n;
}

/* ---- Device record ------------------------------------------------ */

static uint32_t round_up_pow2(uint32_t v) {
  uint32_t p = 1;
  /* 1000 becomes 1024, and 0 becomes 1. The second condition stops at 2^31, since one more shift
     would make p 0 and the loop would not end. */
  while (p < v && p < (1u << 31))
    p <<= 1;
  return p;
}

/* Serves both the last close and a create_device that failed halfway, so the context and the list
   may be missing. Queues, flows and the protection domain belong to the context and must already
   be gone, through zorvik_mlx_release_resources. */
static void free_device(ZorvikMlxDevice *d) {
  if (d->context != NULL)
    ibv.close_device(d->context);
  if (d->device_list != NULL)
    ibv.free_device_list(d->device_list);
  free(d->rule_slots);
  teskar_rule_list_release(d->pending_rules);
  pthread_mutex_destroy(&d->mutex);
  free(d);
}

/* Runs with devices_lock held and makes the record and its context; queues and memory wait for the
   first enable. The open flags and environment settings of the first handle are fixed here for
   every handle that shares the device later. */
static ZorvikMlxDevice *create_device(const char *name, uint32_t open_flags) {
  ZorvikMlxDevice *d = calloc(1, sizeof(*d));
  if (d == NULL)
    return NULL;
  d->rule_slots = calloc(ZORVIK_MLX_RULE_SLOTS, sizeof(*d->rule_slots));
  pthread_mutex_init(&d->mutex, NULL);
  /* calloc leaves 0, which is both a valid descriptor and a valid counter index, so "none" has to
     be set explicitly. */
  d->stats_socket = -1;
  d->discard_index = -1;
  snprintf(d->name, sizeof(d->name), "%s", name);
  d->rx_queue_size = ZORVIK_MLX_RX_QUEUE_SIZE;
  d->tx_queue_size = ZORVIK_MLX_TX_QUEUE_SIZE;
  const char *qs = getenv("ZORVIK_RX_QUEUE_SIZE");
  if (qs != NULL) {
    long v = strtol(qs, NULL, 10);
    /* Zero, negative, non-numeric and too large values keep the default. Others are rounded up,
       1000 to 1024, because ring positions are computed with masks. */
    if (v > 0 && v <= (1 << 24)) {
      d->rx_queue_size = round_up_pow2((uint32_t)v);
      fprintf(stderr, "Configured queue size: %u\n", d->rx_queue_size);
    }
  }
  d->completion_batch = ZORVIK_MLX_COMPLETION_BATCH;
  /* Tested after the mutex is initialized, since free_device on the failure path destroys it. */
  if (d->rule_slots == NULL)
    goto fail;

  int count = 0;
  d->device_list = ibv.get_device_list(&count);
  if (d->device_list == NULL || count <= 0) {
    fprintf(stderr, "No device found: is the mellanox driver loaded in the kernel?\n");
    goto fail;
  }
  for (int i = 0; i < count && d->verbs_device == NULL; i++) {
    const char *n = ibv.get_device_name(d->device_list[i]);
    if (n != NULL && strcmp(n, name) == 0)
      d->verbs_device = d->device_list[i];
  }
  if (d->verbs_device == NULL) {
    fprintf(stderr, "Unable to find the specified device %s\n", name);
    goto fail;
  }
  /* The name is needed for the queue count, the MTU, the MAC address and the counters, which all
     come from the network interface and not from the RDMA device. */
  if (zorvik_mlx_interface_of(d->verbs_device->ibdev_path, d->ifname) != 0) {
    fprintf(stderr, "Unable to find the interface name\n");
    goto fail;
  }
  d->rss_count = rss_count_of(d->ifname);
  /* A single-queue open lowers queue_count but leaves rss_count as it is. On a device with 8
     receive queues it gets one queue, yet the steering still builds one queue pair and flow per
     traffic type. */
  d->queue_count = (open_flags & ZORVIK_MLX_OPEN_SINGLE_QUEUE) ? 1 : d->rss_count;
  struct ifreq ifr;
  d->mtu = kDefaultMtu;
  /* The MTU is kept in 16 bits, so a larger one, such as the 65536 of some interfaces, becomes
     65535. When the query fails the default of 1500 stays. Buffer sizes follow from this value, so
     an MTU changed after the open is not picked up. */
  if (ifreq_query(d->ifname, SIOCGIFMTU, &ifr) == 0 && ifr.ifr_mtu > 0)
    d->mtu = ifr.ifr_mtu > UINT16_MAX ? UINT16_MAX : (uint16_t)ifr.ifr_mtu;
  if (interface_mac(d->ifname, d->mac) != 0) {
    fprintf(stderr, "Unable to read interface MAC address\n");
    goto fail;
  }
  d->context = ibv.open_device(d->verbs_device);
  if (d->context == NULL) {
    fprintf(stderr, "Failure getting context for device %s\n", name);
    goto fail;
  }
  /* A failure here is reported but does not fail the open, unlike the steps above. */
  if (dv.query_device(d->context, &d->mlx5_attributes) != 0)
    fprintf(stderr, "Failure getting mlx5 context for device %s\n", name);
  return d;
fail:
  free_device(d);
  return NULL;
}

/* ---- Steering flows ----------------------------------------------- */

/* A flow attribute and up to four match items, outermost first. */
typedef struct FlowBuffer {
  /* verbs reads the match items directly behind the attribute, so specs must follow attr with
     nothing in between. The array has room for the longest combination built here: Ethernet, IPv6,
     TCP or UDP, and a drop action. */
  struct ibv_flow_attr attr;
  uint8_t specs[sizeof(struct ibv_flow_spec_eth) + sizeof(struct ibv_flow_spec_ipv6) +
                sizeof(struct ibv_flow_spec_tcp_udp) + sizeof(struct ibv_flow_spec_action_drop)];
} __attribute__((aligned(8))) FlowBuffer;

/* attr.size starts at the bare header and flow_add moves it on, so this call has to come first.
   The port is taken from the device, which setup_device fills in before any flow is made. */
static void flow_begin(FlowBuffer *b, const ZorvikMlxDevice *d, uint16_t priority) {
  memset(b, 0, sizeof(*b));
  b->attr.type = sniffer_mode ? IBV_FLOW_ATTR_SNIFFER : IBV_FLOW_ATTR_NORMAL;
  b->attr.size = sizeof(b->attr);
  b->attr.priority = priority;
  b->attr.port = (uint8_t)d->port;
}

/* Appends a wildcard match item; returns it for filling. */
static void *flow_add(FlowBuffer *b, uint32_t kind, uint16_t size) {
  /* The current total size is also the offset of the next free byte. The buffer was zeroed, so the
     item's mask is empty and it matches everything until the caller fills it in. */
  uint8_t *at = (uint8_t *)&b->attr + b->attr.size;
  struct ibv_flow_spec_eth *head = (struct ibv_flow_spec_eth *)at; /* every spec starts with type and size */
  head->type = kind;
  head->size = size;
  b->attr.size = (uint16_t)(b->attr.size + size);
  b->attr.num_of_specs++;
  return at;
}

/* The row's chain from the outermost match item; with_eth 0 leaves the
 * Ethernet one out. */
static void flow_add_chain(FlowBuffer *b, int row, int with_eth) {
  int chain[ZORVIK_MLX_TRAFFIC_TYPES], n = 0;
  /* The links run from the inner layer outwards while verbs wants the outer layer first, so the
     rows are collected and then walked backwards. Row 0 collects 0, 2, 6 and adds Ethernet, IPv4,
     TCP. */
  for (int r = row; r >= 0; r = zorvik_mlx_traffic_types[r].next)
    chain[n++] = r;
  for (int i = n - 1; i >= 0; i--) {
    const TrafficType *t = &zorvik_mlx_traffic_types[chain[i]];
    if (chain[i] == kEthRow && !with_eth)
      continue;
    flow_add(b, t->spec_kind, t->spec_size);
  }
}

static uint16_t row_priority(const ZorvikMlxDevice *d, int row) {
  /* Gives 3, 4 or 5 with several queues and 3 with one. Rules made from a filter keep priority 0,
     so they are matched before these default flows. */
  return d->rss_count == 1 ? 3 : (uint16_t)(zorvik_mlx_traffic_types[row].priority_offset + 3);
}

/* Each slot is cleared even when its destroy fails, so a second call does not touch the same flow
   again. message is a format that receives the row number. */
static void destroy_flow_group(ZorvikMlxDevice *d, int group, const char *message) {
  for (int r = 0; r < ZORVIK_MLX_TRAFFIC_TYPES; r++) {
    if (d->flows[group][r] != NULL && ctx_destroy_flow(d->flows[group][r]) != 0)
      fprintf(stderr, message, r);
    d->flows[group][r] = NULL;
  }
}

void zorvik_mlx_remove_promisc_flows(ZorvikMlxDevice *d) {
  if (rule_debug)
    printf("[Mellanox] Removing PROMISC rule if any\n");
  destroy_flow_group(d, ZORVIK_MLX_PROMISC_FLOWS, "Couldn't Destory promisc flow #%d\n");
}

void zorvik_mlx_remove_mac_flows(ZorvikMlxDevice *d) {
  if (rule_debug)
    printf("[Mellanox] Removing MAC and broadcast rules if any\n");
  destroy_flow_group(d, ZORVIK_MLX_MAC_FLOWS, "Couldn't destroy MAC flow #%d\n");
  destroy_flow_group(d, ZORVIK_MLX_BROADCAST_FLOWS, "Couldn't destroy broadcast flow #%d\n");
}

/* Existing promiscuous flows go first, so calling it twice does not stack duplicates. A failure
   part of the way leaves the flows already made in their slots, where a later removal or the
   release of the resources finds them. It takes no lock; the calls here come with the device mutex
   held. */
int zorvik_mlx_enable_promisc(ZorvikMlxDevice *d) {
  zorvik_mlx_remove_promisc_flows(d);
  if (rule_debug)
    printf("[Mellanox] Enabling PROMISC\n");
  FlowBuffer b;
  if (d->rss_count == 1) {
    if (d->hash_qps[kEthRow] == NULL)
      return -1;
    /* With one queue there is no spreading by traffic type, so a single wildcard Ethernet flow
       takes every packet. */
    flow_begin(&b, d, 3);
    flow_add(&b, IBV_FLOW_SPEC_ETH, sizeof(struct ibv_flow_spec_eth));
    d->flows[ZORVIK_MLX_PROMISC_FLOWS][kEthRow] = ctx_create_flow(d->hash_qps[kEthRow], &b.attr);
    return d->flows[ZORVIK_MLX_PROMISC_FLOWS][kEthRow] != NULL ? 0 : -1;
  }
  for (int r = 0; r < ZORVIK_MLX_TRAFFIC_TYPES; r++) {
    if (d->hash_qps[r] == NULL)
      continue;
    flow_begin(&b, d, row_priority(d, r));
    flow_add_chain(&b, r, 1);
    d->flows[ZORVIK_MLX_PROMISC_FLOWS][r] = ctx_create_flow(d->hash_qps[r], &b.attr);
    if (d->flows[ZORVIK_MLX_PROMISC_FLOWS][r] == NULL) {
      fprintf(stderr, "Cannot set RX hash rule to QP #%d\n", r);
      return -1;
    }
  }
  return 0;
}

/* The Ethernet item is added here with the destination address and an exact mask, and the row's
   chain then follows without its own Ethernet item. Row 0 becomes Ethernet with the address, IPv4,
   TCP. */
static struct ibv_flow *mac_flow(ZorvikMlxDevice *d, int row, const uint8_t mac[6]) {
  FlowBuffer b;
  flow_begin(&b, d, row_priority(d, row));
  struct ibv_flow_spec_eth *eth = flow_add(&b, IBV_FLOW_SPEC_ETH, sizeof(*eth));
  memcpy(eth->val.dst_mac, mac, 6);
  memset(eth->mask.dst_mac, 0xFF, 6);
  if (row != kEthRow)
    flow_add_chain(&b, row, 0);
  return ctx_create_flow(d->hash_qps[row], &b.attr);
}

int zorvik_mlx_enable_mac_flows(ZorvikMlxDevice *d) {
  static const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  zorvik_mlx_remove_mac_flows(d);
  const uint8_t *m = d->mac;
  if (rule_debug)
    printf("[Mellanox] Enabling MAC filtering for %02x:%02x:%02x:%02x:%02x:%02x and broadcast ff:ff:ff:ff:ff:ff\n",
           m[0], m[1], m[2], m[3], m[4], m[5]);
  for (int r = 0; r < ZORVIK_MLX_TRAFFIC_TYPES; r++) {
    if (d->hash_qps[r] == NULL || (d->rss_count == 1 && r != kEthRow))
      continue;
    d->flows[ZORVIK_MLX_MAC_FLOWS][r] = mac_flow(d, r, m);
    /* The broadcast flow is attempted only when the MAC flow exists, so a NULL here stands for a
       failure of either and one test covers both. */
    d->flows[ZORVIK_MLX_BROADCAST_FLOWS][r] = d->flows[ZORVIK_MLX_MAC_FLOWS][r] ? mac_flow(d, r, broadcast) : NULL;
    if (d->flows[ZORVIK_MLX_BROADCAST_FLOWS][r] == NULL) {
      fprintf(stderr, "Cannot set RX hash MAC rule to QP #%d\n", r);
      return -1;
    }
  }
  return 0;
}

/* Dropping by default means having no default flow: packets that no rule flow steers then reach no
   queue. Passing means the promiscuous flows, and a failure to make those is not reported. Any
   other action changes nothing and returns -1. */
int zorvik_mlx_device_set_default_action(ZorvikMlxDevice *d, int action) {
  if (action == 1) {
    if (rule_debug)
      printf("[Mellanox] Setting default to DROP\n");
    zorvik_mlx_remove_promisc_flows(d);
    zorvik_mlx_remove_mac_flows(d);
    return 0;
  }
  if (action == 0) {
    if (rule_debug)
      printf("[Mellanox] Setting default to PASS\n");
    (void)zorvik_mlx_enable_promisc(d);
    return 0;
  }
  return -1;
}

static int mlx_set_default_hw_action(ZorvikHandle *h, int action) {
  ZorvikMlxPrivate *p = h->module_private;
  /* Remembered because restore_steering picks the default flows from it when a filter is later set
     or removed: promiscuous after action 0, MAC and broadcast otherwise. */
  p->promisc = action == 0;
  pthread_mutex_lock(&p->device->mutex);
  int rc = zorvik_mlx_device_set_default_action(p->device, action);
  pthread_mutex_unlock(&p->device->mutex);
  return rc;
}

/* ---- Hardware rules and filters ----------------------------------- */

static void remove_rule_flows(ZorvikMlxDevice *d) {
  for (uint32_t i = 0; i < ZORVIK_MLX_RULE_SLOTS; i++)
    if (d->rule_slots[i] != NULL) {
      if (ctx_destroy_flow(d->rule_slots[i]) != 0)
        fprintf(stderr, "Couldn't destroy rule flow #%u\n", i);
      d->rule_slots[i] = NULL;
    }
}

/* The steering of the enable: every rule flow gone, then the promiscuous
 * flows or the MAC and broadcast ones. Nothing on a device not set up. */
/* 1 when the group has a flow on every row that steers (row 6 alone with
 * one queue). */
static int group_complete(const ZorvikMlxDevice *d, int group) {
  for (int r = 0; r < ZORVIK_MLX_TRAFFIC_TYPES; r++) {
    /* A row without a queue pair, or an inner row with one queue, is not expected to have a flow,
       so its empty slot does not make the group incomplete. */
    int steers = d->hash_qps[r] != NULL && (d->rss_count > 1 || r == kEthRow);
    if (steers && d->flows[group][r] == NULL)
      return 0;
  }
  return 1;
}

/* Rule flows go first because they are matched ahead of the default ones and would go on dropping
   or steering packets. The unwanted default group is then removed and the wanted one made only if
   something is missing from it. */
static int restore_steering(ZorvikMlxDevice *d, int promisc) {
  remove_rule_flows(d);
  /* The Ethernet queue pair exists after a receive setup with any number of queues. Without it
     there is nothing to attach a flow to, and the next enable makes the steering. */
  if (d->hash_qps[kEthRow] == NULL)
    return 0;
  /* Flows already in place stay: remaking them would leave a moment
   * without steering. */
  if (promisc) {
    zorvik_mlx_remove_mac_flows(d);
    return group_complete(d, ZORVIK_MLX_PROMISC_FLOWS) ? 0 : zorvik_mlx_enable_promisc(d);
  }
  zorvik_mlx_remove_promisc_flows(d);
  if (group_complete(d, ZORVIK_MLX_MAC_FLOWS) && group_complete(d, ZORVIK_MLX_BROADCAST_FLOWS))
    return 0;
  return zorvik_mlx_enable_mac_flows(d);
}

/* An IPv4 address and mask (host order) into a match item's network
 * order: all ones when the mask is 0. */
static void put_ipv4(uint32_t address, uint32_t mask, uint32_t *val, uint32_t *spec_mask) {
  /* An address of 0 leaves the item's field as a wildcard, whatever the mask says. */
  if (address == 0)
    return;
  *val = htonl(address);
  *spec_mask = htonl(mask != 0 ? mask : 0xFFFFFFFFu);
}

static int zero16(const uint8_t *a) {
  for (int i = 0; i < 16; i++)
    if (a[i] != 0)
      return 0;
  return 1;
}

static void put_ipv6(const uint8_t address[16], const uint8_t mask[16], uint8_t *val, uint8_t *spec_mask) {
  if (zero16(address))
    return;
  /* An all-zero mask stands for an exact match, as with IPv4. */
  int whole = zero16(mask);
  for (int i = 0; i < 16; i++) {
    /* The value is cut down to the mask so that no bit is set that the mask does not test: address
       byte 0xAB under mask 0xF0 is stored as 0xA0. */
    spec_mask[i] = whole ? 0xFF : mask[i];
    val[i] = address[i] & spec_mask[i];
  }
}

/* The match items of a rule, outermost first; 0 or the rule's code. */
static int hw_rule_specs(FlowBuffer *b, const ZorvikHwRule *rule) {
  __typeof__(rule->u.general) *g = &rule->u.general;
  struct ibv_flow_spec_eth *eth = flow_add(b, IBV_FLOW_SPEC_ETH, sizeof(*eth));
  /* 0 means that the rule does not test the VLAN. Otherwise the 12 bits of the identifier are
     compared and the priority bits of the tag are ignored. */
  if (g->vlan_id != 0) {
    eth->val.vlan_tag = htons(g->vlan_id & 0x0FFF);
    eth->mask.vlan_tag = htons(0x0FFF);
  }
  if (g->ip_version == 4) {
    struct ibv_flow_spec_ipv4 *ip = flow_add(b, IBV_FLOW_SPEC_IPV4, sizeof(*ip));
    put_ipv4(g->src.v4, g->src_mask.v4, &ip->val.src_ip, &ip->mask.src_ip);
    put_ipv4(g->dst.v4, g->dst_mask.v4, &ip->val.dst_ip, &ip->mask.dst_ip);
  } else if (g->ip_version == 6) {
    struct ibv_flow_spec_ipv6 *ip = flow_add(b, IBV_FLOW_SPEC_IPV6, sizeof(*ip));
    put_ipv6(g->src.v6, g->src_mask.v6, ip->val.src_ip, ip->mask.src_ip);
    put_ipv6(g->dst.v6, g->dst_mask.v6, ip->val.dst_ip, ip->mask.dst_ip);
  } else if (g->ip_version == 0 && g->proto != 0) {
    /* A protocol can be matched only behind an IP item, so the caller has to name the version.
       zorvik_mlx_rule_to_hw_rules does this by installing the rule once for each version. */
    return -8;
  }
  if (g->proto == 6 || g->proto == 17) {
    int tcp = g->proto == 6;
    struct ibv_flow_spec_tcp_udp *l4 =
        flow_add(b, tcp ? IBV_FLOW_SPEC_TCP : IBV_FLOW_SPEC_UDP, sizeof(*l4));
    if (g->sport != 0) {
      /* The value is converted to network order; the mask of all ones is the same in either order.
         A port of 0 is left as a wildcard. */
      l4->val.src_port = htons(g->sport);
      l4->mask.src_port = 0xFFFF;
    }
    if (g->dport != 0) {
      l4->val.dst_port = htons(g->dport);
      l4->mask.dst_port = 0xFFFF;
    }
    if (rule_debug)
      printf("[Mellanox] %s Src Port = %u Dst Port = %u\n", tcp ? "TCP" : "UDP", g->sport, g->dport);
  } else if (g->proto == 0 && (g->sport != 0 || g->dport != 0)) {
    /* Ports sit in a TCP or UDP item, so they cannot be tested while the protocol is open. */
    return -9;
  }
  /* The drop action comes last, behind the match items. Without it the flow delivers its packets
     to the queue pair it is created on, which is what action 2 asks for. */
  if (g->action == 0)
    flow_add(b, IBV_FLOW_SPEC_ACTION_DROP, sizeof(struct ibv_flow_spec_action_drop));
  return 0;
}

/* Installs one rule with the device mutex held. */
static int install_hw_rule_locked(ZorvikMlxDevice *d, ZorvikHwRule *rule) {
  /* Returns 0, or -4 for a taken slot or a full table, -5 when the device has no receive queue
     pair, -6 when verbs refuses the flow, and the codes of hw_rule_specs. The slot stays empty on
     every failure, so the same id can be tried again. */
  uint32_t id = rule->rule_id;
  /* 0xFFFF asks for the first free slot. The number found is written back into the caller's rule,
     which needs it to remove the rule later. */
  if (id == 0xFFFF) {
    for (id = 0; id < ZORVIK_MLX_RULE_SLOTS && d->rule_slots[id] != NULL; id++)
      ;
    if (id == ZORVIK_MLX_RULE_SLOTS)
      return -4;
    rule->rule_id = (uint16_t)id;
  } else if (d->rule_slots[id] != NULL) {
    return -4;
  }
  if (rule_debug)
    printf("[Mellanox] Configuring IPv%u rule #%u\n", rule->u.general.ip_version, id);
  FlowBuffer b;
  flow_begin(&b, d, rule->priority);
  int rc = hw_rule_specs(&b, rule);
  if (rc != 0)
    return rc;
  /* With several queues the IPv4 queue pair is used, so that matching packets are still spread by
     address. With one queue only the Ethernet pair exists. */
  struct ibv_qp *qp = d->hash_qps[2] != NULL ? d->hash_qps[2] : d->hash_qps[kEthRow];
  if (qp == NULL)
    return -5;
  d->rule_slots[id] = ctx_create_flow(qp, &b.attr);
  return d->rule_slots[id] != NULL ? 0 : -6;
}

/* The fields of the rule are checked before the lock is taken, as they involve no device state.
   Code that already holds the mutex must use the locked variant: the mutex is a default one and
   locking it twice would hang. */
int zorvik_mlx_install_hw_rule(ZorvikMlxDevice *d, ZorvikHwRule *rule) {
  if (rule->rule_type != 4)
    return -1;
  if (rule->u.general.action != 0 && rule->u.general.action != 2)
    return -2;
  pthread_mutex_lock(&d->mutex);
  int rc = install_hw_rule_locked(d, rule);
  pthread_mutex_unlock(&d->mutex);
  return rc;
}

static int mlx_add_hw_rule(ZorvikHandle *h, ZorvikHwRule *rule) {
  return zorvik_mlx_install_hw_rule(((ZorvikMlxPrivate *)h->module_private)->device, rule);
}

static int mlx_remove_hw_rule(ZorvikHandle *h, uint16_t id) {
  ZorvikMlxDevice *d = ((ZorvikMlxPrivate *)h->module_private)->device;
  pthread_mutex_lock(&d->mutex);
  int rc = -1;
  /* An empty slot gives -1. A flow whose destroy fails is still forgotten and counts as removed,
     with only a message left behind. */
  if (d->rule_slots[id] != NULL) {
    if (ctx_destroy_flow(d->rule_slots[id]) != 0)
      fprintf(stderr, "Couldn't destroy rule flow #%u\n", (unsigned)id);
    d->rule_slots[id] = NULL;
    rc = 0;
  }
  pthread_mutex_unlock(&d->mutex);
  return rc;
}

/* Installs the hardware rules of one list rule (device mutex held). */
int zorvik_mlx_rule_to_hw_rules(ZorvikMlxDevice *d, const TeskarRule *rule, int swap) {
  /* Works on a local copy, turned around when swap is set, so the list's own rule stays as it was
     for the second direction. One list rule can become up to four flows; if one of them fails the
     earlier ones stay, and apply_pending_locked removes them. */
  TeskarRule r;
  if (swap)
    teskar_rule_swapped(rule, &r);
  else
    r = *rule;
  ZorvikHwRule hw;
  memset(&hw, 0, sizeof(hw));
  hw.rule_type = 4;
  __typeof__(hw.u.general) *g = &hw.u.general;
  /* A negated rule describes traffic to keep out, so it becomes a drop rule (0); the others steer
     (2). */
  g->action = r.negated ? 0 : 2;
  if (rule_debug)
    printf("[Mellanox] Adding %s rule\n", r.negated ? "DROP" : "PASS");
  g->vlan_id = r.vlan_id;
  if (r.ip_version == 4) {
    /* The list holds addresses as network-order bytes and the hardware rule wants host order.
       put_ipv4 turns them back when the flow is built. */
    uint32_t v;
    memcpy(&v, r.src, 4);
    g->src.v4 = ntohl(v);
    memcpy(&v, r.src_mask, 4);
    g->src_mask.v4 = g->src.v4 != 0 ? ntohl(v) : 0;
    memcpy(&v, r.dst, 4);
    g->dst.v4 = ntohl(v);
    memcpy(&v, r.dst_mask, 4);
    g->dst_mask.v4 = g->dst.v4 != 0 ? ntohl(v) : 0;
    if (rule_debug && g->src.v4 != 0)
      printf(" Src IP 0x%08X Mask 0x%08X", g->src.v4, g->src_mask.v4);
    if (rule_debug && g->dst.v4 != 0)
      printf(" Dst IP 0x%08X Mask 0x%08X", g->dst.v4, g->dst_mask.v4);
  } else if (r.ip_version == 6) {
    memcpy(g->src.v6, r.src, 16);
    memcpy(g->src_mask.v6, r.src_mask, 16);
    memcpy(g->dst.v6, r.dst, 16);
    memcpy(g->dst_mask.v6, r.dst_mask, 16);
  }
  if (r.l4_protocol == 6 || r.l4_protocol == 17)
    g->proto = r.l4_protocol;
  /* The low end stands for the whole range here: filter_to_rules accepts only rules whose low and
     high ports are equal. */
  g->sport = ntohs(r.src_port_low);
  g->dport = ntohs(r.dst_port_low);

  /* The (protocol, IP version) pairs to install, in order. */
  uint8_t protos[2] = {g->proto, 0}, versions[2] = {r.ip_version, 0};
  int np = 1, nv = 1;
  int ports = g->sport != 0 || g->dport != 0;
  /* A port without a protocol may be UDP or TCP, and a flow can match only one of them, so one
     flow is made for each. */
  if (g->proto == 0 && ports) {
    protos[0] = 17;
    protos[1] = 6;
    np = 2;
  }
  /* Without an IP version a rule that tests nothing of IP stays one
   * Ethernet rule: else it would steer IP traffic only. */
  if (r.ip_version == 0 && (g->proto != 0 || ports)) {
    versions[0] = 4;
    versions[1] = 6;
    nv = 2;
  }
  int rc = 0;
  /* Port 53 with neither protocol nor IP version gives four flows: UDP over IPv4, UDP over IPv6,
     TCP over IPv4, TCP over IPv6. A rule that names both gives one. */
  for (int i = 0; i < np && rc == 0; i++)
    for (int j = 0; j < nv && rc == 0; j++) {
      g->proto = protos[i];
      g->ip_version = versions[j];
      /* Each flow takes the next number, counted from 0 for every filter. A slot already held by
         another rule makes the install fail with -4 and, through it, the whole filter. */
      hw.rule_id = (uint16_t)d->rule_id_counter++;
      rc = install_hw_rule_locked(d, &hw);
    }
  if (rule_debug)
    printf("%s\n", rc == 0 ? ": OK" : ": FAILURE");
  return rc;
}

/* 1 when the hardware rules say exactly what the rule tests. */
static int rule_fits_hardware(const TeskarRule *r) {
  static const uint8_t none[6];
  /* These tests have no counterpart in hw_rule_specs. A rule using one would be installed without
     it and so match more than the filter says, which is why it is turned down here. */
  if (memcmp(r->src_mac, none, 6) != 0 || memcmp(r->dst_mac, none, 6) != 0 || r->gtp || r->mpls ||
      r->bytes != NULL || (r->vlan && r->vlan_id == 0))
    return 0;
  if (r->l4_protocol != 0 && r->l4_protocol != 6 && r->l4_protocol != 17)
    return 0;
  if (r->ip_version != 0 && r->ip_version != 4 && r->ip_version != 6)
    return 0;
  /* A range such as 1000 to 2000 cannot be put in one value and mask here. Two zeros pass: they
     mean that no port is tested. */
  return r->src_port_low == r->src_port_high && r->dst_port_low == r->dst_port_high;
}

/* The rule list of a filter: 0 with *out and *all_negated set, or -1 when
 * the hardware cannot filter it (the core then filters in software). */
static int filter_to_rules(const char *expression, TeskarRule **out, uint32_t *all_negated) {
  /* On success the list belongs to the caller, who has to release it. On -1 neither output is
     written. */
  TeskarTree *tree = teskar_tree_from_text(expression, NULL);
  if (tree == NULL)
    return -1;
  TeskarRule *list = teskar_tree_to_rule_list(tree);
  teskar_tree_release(tree);
  if (list == NULL) {
    fprintf(stderr, "FIlter not supported by hw rules, falling back to standard bpf\n");
    return -1;
  }
  size_t n = 0, negated = 0;
  int fits = 1;
  /* Stops at the first rule that does not fit, which leaves the counts incomplete; the test below
     looks at fits first, so this does not matter. */
  for (const TeskarRule *r = list; r != NULL && fits; r = r->next, n++) {
    fits = rule_fits_hardware(r);
    negated += r->negated;
  }
  /* Pass and drop rules under one default cannot say which wins. */
  if (!fits || n >= TESKAR_RULES_MAX || (negated != 0 && negated != n)) {
    teskar_rule_list_release(list);
    return -1;
  }
  *out = list;
  *all_negated = negated == n;
  return 0;
}

/* Installs the pending list with the device mutex held. A failure removes
 * what was installed and restores the enable's steering; at enable the
 * list then stays pending. */
static int apply_pending_locked(ZorvikMlxDevice *d, int promisc, int at_enable) {
  TeskarRule *list = d->pending_rules;
  /* The list is taken off the device before anything is installed, so this function alone owns it
     and must release it or put it back. Drop rules need a default that passes the rest; pass rules
     need one that drops the rest. */
  d->pending_rules = NULL;
  if (list == NULL)
    return 0;
  (void)zorvik_mlx_device_set_default_action(d, d->pending_all_negated ? 0 : 1);
  /* Slots are numbered from 0 again, which relies on the rule flows of an earlier filter being
     gone. */
  d->rule_id_counter = 0;
  int rc = 0;
  for (const TeskarRule *r = list; r != NULL && rc == 0; r = r->next) {
    rc = zorvik_mlx_rule_to_hw_rules(d, r, 0);
    /* A rule for either direction needs a second set of flows with source and destination
       exchanged. */
    if (rc == 0 && r->either_direction)
      rc = zorvik_mlx_rule_to_hw_rules(d, r, 1);
  }
  if (rc == 0) {
    teskar_rule_list_release(list);
    return 0;
  }
  /* A failed enable has its default flows, queues and memory released by mlx_enable_ring, so only
     the rule flows are removed here. On a running device the normal steering must come back
     instead, since capture goes on. */
  if (at_enable) {
    remove_rule_flows(d);
    d->pending_rules = list;
  } else {
    (void)restore_steering(d, promisc);
    teskar_rule_list_release(list);
  }
  return -1;
}

/* The filter is parsed and checked before any installed rule goes; one
 * the hardware cannot take leaves the enable's steering, so that the
 * core's software filter sees all traffic. */
static int mlx_set_bpf_filter(ZorvikHandle *h, const char *expression) {
  ZorvikMlxPrivate *p = h->module_private;
  ZorvikMlxDevice *d = p->device;
  TeskarRule *list = NULL;
  uint32_t all_negated = 0;
  /* Parsing needs no device state, so it is done before the lock and does not hold up the other
     handles. */
  int rc = filter_to_rules(expression, &list, &all_negated);
  pthread_mutex_lock(&d->mutex);
  teskar_rule_list_release(d->pending_rules);
  d->pending_rules = NULL;
  (void)restore_steering(d, p->promisc);
  if (rc == 0) {
    d->pending_rules = list;
    d->pending_all_negated = all_negated;
    /* On a device not yet enabled the list just waits; setup_device installs it. On a running one
       it is installed now, and -4 reports that the adapter refused it after the normal steering
       was restored. */
    if (d->hash_qps[kEthRow] != NULL && apply_pending_locked(d, p->promisc, 0) != 0)
      rc = -4;
  }
  pthread_mutex_unlock(&d->mutex);
  return rc;
}

static int mlx_remove_bpf_filter(ZorvikHandle *h) {
  ZorvikMlxPrivate *p = h->module_private;
  ZorvikMlxDevice *d = p->device;
  pthread_mutex_lock(&d->mutex);
  /* A filter set before the first enable exists only as this list, so releasing it is what removes
     such a filter. */
  teskar_rule_list_release(d->pending_rules);
  d->pending_rules = NULL;
  int rc = restore_steering(d, p->promisc);
  pthread_mutex_unlock(&d->mutex);
  return rc == 0 ? 0 : -1;
}

/* ---- Setup and teardown ------------------------------------------- */

static void release_queue(ZorvikMlxQueue *q) {
  /* Users go before what they use: the send queue pair before its completion queue, the receive
     work queue before its own. Verbs refuses to destroy a completion queue that is still in use. */
  if (q->tx_qp != NULL && ibv.destroy_qp(q->tx_qp) != 0)
    fprintf(stderr, "Failed to destroy QP\n");
  if (q->tx_cq != NULL)
    ibv.destroy_cq(q->tx_cq);
  if (q->wq != NULL)
    ctx_destroy_wq(q->wq);
  if (q->cq != NULL)
    ibv.destroy_cq(ibv_cq_ex_to_cq(q->cq));
  free(q->rx_sges);
  free(q->rx_wrs);
  free(q->tx_sges);
  free(q->tx_wrs);
  /* Makes a second release harmless and lets the next enable start from an empty queue. */
  memset(q, 0, sizeof(*q));
}

static void release_memory(ZorvikMlxDevice *d) {
  /* The regions are deregistered before the memory is unmapped, because until then the adapter may
     still write to those pages. */
  if (d->rx_mr != NULL)
    ibv.dereg_mr(d->rx_mr);
  if (d->tx_mr != NULL)
    ibv.dereg_mr(d->tx_mr);
  if (d->rx_memory != NULL)
    munmap(d->rx_memory, d->rx_memory_size);
  if (d->tx_memory != NULL)
    munmap(d->tx_memory, d->tx_memory_size);
  d->rx_mr = d->tx_mr = NULL;
  d->rx_memory = d->tx_memory = NULL;
}

/* Undoes a complete or a partial setup, from the outside in: flows, hash queue pairs, indirection
   table, queues, memory regions and last the protection domain that the others belong to. Each
   pointer is cleared, so the device can be enabled again. The context stays open until the record
   is freed. */
void zorvik_mlx_release_resources(ZorvikMlxDevice *d) {
  remove_rule_flows(d);
  zorvik_mlx_remove_promisc_flows(d);
  zorvik_mlx_remove_mac_flows(d);
  for (int r = 0; r < ZORVIK_MLX_TRAFFIC_TYPES; r++) {
    if (d->hash_qps[r] != NULL && ibv.destroy_qp(d->hash_qps[r]) != 0)
      fprintf(stderr, "Failed to destroy QP #%d\n", r);
    d->hash_qps[r] = NULL;
  }
  if (d->indirection != NULL && ctx_destroy_ind_table(d->indirection) != 0)
    fprintf(stderr, "Failed to destroy Indirection Table\n");
  d->indirection = NULL;
  /* Goes over the whole array rather than queue_count; entries that were not set up are all zero
     and are passed over. */
  for (uint32_t q = 0; q < ZORVIK_MLX_MAX_QUEUES; q++)
    release_queue(&d->queues[q]);
  release_memory(d);
  if (d->pd != NULL && ibv.dealloc_pd(d->pd) != 0)
    fprintf(stderr, "Failed to deallocate PD\n");
  d->pd = NULL;
}

static size_t page_round(size_t n) {
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  /* With 4096-byte pages 5000 becomes 8192 and 8192 stays. Each queue's share of the memory thus
     begins on a page of its own. */
  return (n + page - 1) / page * page;
}

static uint8_t *map_zeroed(size_t size) {
  void *m = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return m == MAP_FAILED ? NULL : m;
}

static uint32_t log2_of(uint32_t v) {
  uint32_t l = 0;
  /* Rounds up: 1000 and 1024 both give 10, and 1 gives 0. For a power of two it is the exact
     logarithm. */
  while ((1u << l) < v)
    l++;
  return l;
}

/* The slice sizes in setup_memory and the slot addresses in the queue functions all come from this
   value. Computing it differently in one place would let buffers overlap or run past the mapping. */
static uint32_t buffer_size(const ZorvikMlxDevice *d) { return (uint32_t)d->mtu + ZORVIK_MLX_BUFFER_OVERHEAD; }

static int setup_memory(ZorvikMlxDevice *d, int rx, int tx) {
  uint32_t bs = buffer_size(d);
  if (rx) {
    /* One mapping serves all queues. With 512 buffers of 1550 bytes a slice is 793600 bytes,
       rounded to 794624, and queue 2 starts at 1589248. setup_rx_queue and post_rx_slots rely on
       the same layout. */
    size_t slice = page_round((size_t)d->rx_queue_size * bs);
    d->rx_memory_size = slice * d->queue_count;
    if (verbose)
      fprintf(stderr, "[MLX] Allocating %u %u-byte buffers (total bytes = %ju)\n", d->rx_queue_size * d->queue_count,
              bs, (uintmax_t)d->rx_memory_size);
    d->rx_memory = map_zeroed(d->rx_memory_size);
    if (d->rx_memory == NULL) {
      fprintf(stderr, "Failure allocating RX buffers memory\n");
      return -1;
    }
    /* The adapter stores packets into this memory, which needs local write access. The key of the
       region goes into every receive slot. */
    d->rx_mr = ibv.reg_mr(d->pd, d->rx_memory, d->rx_memory_size, IBV_ACCESS_LOCAL_WRITE);
    if (d->rx_mr == NULL) {
      fprintf(stderr, "Failure allocating MR\n");
      return -1;
    }
  }
  if (tx) {
    size_t slice = page_round((size_t)d->tx_queue_size * bs);
    d->tx_memory_size = slice * d->queue_count;
    d->tx_memory = map_zeroed(d->tx_memory_size);
    if (d->tx_memory == NULL) {
      fprintf(stderr, "Failure allocating TX buffers memory\n");
      return -1;
    }
    d->tx_mr = ibv.reg_mr(d->pd, d->tx_memory, d->tx_memory_size, IBV_ACCESS_LOCAL_WRITE);
    if (d->tx_mr == NULL) {
      fprintf(stderr, "Failure allocating MR\n");
      return -1;
    }
  }
  return 0;
}

/* Needs the receive memory to be mapped and registered. A failure returns at once and leaves what
   exists in the queue record, where mlx_enable_ring's release finds it. */
static int setup_rx_queue(ZorvikMlxDevice *d, uint32_t qi) {
  ZorvikMlxQueue *q = &d->queues[qi];
  struct ibv_cq_init_attr_ex cq_attr = {.cqe = d->rx_queue_size};
  struct mlx5dv_cq_init_attr dv_attr = {0};
  q->cq = dv.create_cq(d->context, &cq_attr, &dv_attr);
  if (q->cq == NULL) {
    fprintf(stderr, "Failure creating CQ %u\n", qi);
    return -1;
  }
  /* Asks the mlx5 library for the raw addresses of the ring and its doorbell record, so that the
     queue can be driven without a library call per packet. The same is done below for the work
     queue. */
  struct mlx5dv_obj obj;
  memset(&obj, 0, sizeof(obj));
  obj.cq.in = ibv_cq_ex_to_cq(q->cq);
  obj.cq.out = &q->cq_view;
  if (dv.init_obj(&obj, MLX5DV_OBJ_CQ) != 0) {
    fprintf(stderr, "Failure in mlx5dv_init_obj (CQ)\n");
    return -1;
  }
  /* The completion ring is addressed as an array of entries of this size; with any other size
     every index after the first would be wrong. */
  if (q->cq_view.cqe_size != ZORVIK_MLX_CQE_SIZE) {
    fprintf(stderr, "Bad CQE size (%u != %u)\n", q->cq_view.cqe_size, (unsigned)ZORVIK_MLX_CQE_SIZE);
    return -1;
  }
  struct ibv_wq_init_attr wq_attr = {
      .wq_type = IBV_WQT_RQ,
      .max_wr = d->rx_queue_size,
      .max_sge = 1,
      .pd = d->pd,
      .cq = ibv_cq_ex_to_cq(q->cq),
  };
  q->wq = ctx_create_wq(d->context, &wq_attr);
  if (q->wq == NULL) {
    fprintf(stderr, "Failure creating WQ %u\n", qi);
    return -1;
  }
  /* A new work queue starts in the reset state and takes no receives until it is moved to ready. */
  struct ibv_wq_attr ready = {.attr_mask = IBV_WQ_ATTR_STATE, .wq_state = IBV_WQS_RDY};
  if (ctx_modify_wq(q->wq, &ready) != 0) {
    fprintf(stderr, "Failure modifying WQ\n");
    return -1;
  }
  memset(&obj, 0, sizeof(obj));
  obj.rwq.in = q->wq;
  obj.rwq.out = &q->wq_view;
  if (dv.init_obj(&obj, MLX5DV_OBJ_RWQ) != 0) {
    fprintf(stderr, "Failure in mlx5dv_init_obj (RWQ)\n");
    return -1;
  }
  if (verbose)
    fprintf(stderr, "[MLX] Allocating %u local descriptors, Write Requests entries, SG elements\n", d->rx_queue_size);
  q->rx_wrs = calloc(d->rx_queue_size, sizeof(*q->rx_wrs));
  if (q->rx_wrs == NULL) {
    fprintf(stderr, "Failure allocating WR\n");
    return -1;
  }
  q->rx_sges = calloc(d->rx_queue_size, sizeof(*q->rx_sges));
  if (q->rx_sges == NULL) {
    fprintf(stderr, "Failure allocating WR SG elements\n");
    return -1;
  }
  uint32_t bs = buffer_size(d);
  size_t slice = page_round((size_t)d->rx_queue_size * bs);
  q->rx_base = d->rx_memory + (size_t)qi * slice;
  if (verbose)
    fprintf(stderr, "[MLX] Set base address to %ju (%ju + %ju)\n", (uintmax_t)(uintptr_t)q->rx_base,
            (uintmax_t)(uintptr_t)d->rx_memory, (uintmax_t)((size_t)qi * slice));
  q->buffer_size = bs;
  q->cqes = q->cq_view.buf;
  q->cq_log = log2_of(q->cq_view.cqe_cnt);
  /* Positions are counters that keep growing and are cut to the ring with this mask: 4096 entries
     give a log of 12 and a mask of 4095. */
  q->cq_mask = (1u << q->cq_log) - 1;
  q->cq_doorbell = (uint32_t *)q->cq_view.dbrec;
  q->ring = q->wq_view.buf;
  q->ring_mask = (1u << log2_of(q->wq_view.wqe_cnt)) - 1;
  q->wq_doorbell = (uint32_t *)q->wq_view.dbrec;
  /* The adapter may make the rings larger than asked, which is fine. A smaller one would make the
     loop below write past its end. */
  if (q->wq_view.wqe_cnt < d->rx_queue_size || q->cq_view.cqe_cnt < d->rx_queue_size) {
    fprintf(stderr, "Failure in \n");
    return -1;
  }
  if (verbose)
    fprintf(stderr, "[MLX] Filling queue with %u %u-bytes buffers (ll)\n", d->rx_queue_size, bs);
  for (uint32_t i = 0; i < d->rx_queue_size; i++) {
    struct mlx5_wqe_data_seg *seg = &q->ring[i];
    /* The adapter reads these descriptors in big-endian order. Slot i always points at buffer i,
       so a slot number is enough to find the packet. */
    seg->byte_count = htobe32(bs);
    seg->lkey = htobe32(d->rx_mr->lkey);
    seg->addr = htobe64((uint64_t)(uintptr_t)(q->rx_base + (size_t)i * bs));
  }
  /* Counts slots handed over since the start, not a position in the ring. The doorbell record
     takes it masked to the width of the hardware index. */
  q->producer = d->rx_queue_size;
  q->consumer = 0;
  /* Pairs with the adapter's acquire load of the record: the slots written
   * above are visible before it takes them. */
  __atomic_store_n(q->wq_doorbell, htobe32(q->producer & ZORVIK_MLX_WQ_INDEX_MASK), __ATOMIC_RELEASE);
  /* Without clock information the queue still works; clock_ok records whether the snapshot can be
     used for timestamps. */
  q->clock_ok = dv.get_clock_info(d->context, &q->clock) == 0;
  return 0;
}

static int setup_tx_queue(ZorvikMlxDevice *d, uint32_t qi) {
  ZorvikMlxQueue *q = &d->queues[qi];
  q->tx_wrs = calloc(d->tx_queue_size, sizeof(*q->tx_wrs));
  if (q->tx_wrs == NULL) {
    fprintf(stderr, "Failure allocating SR\n");
    return -1;
  }
  q->tx_sges = calloc(d->tx_queue_size, sizeof(*q->tx_sges));
  if (q->tx_sges == NULL) {
    fprintf(stderr, "Failure allocating SR SG elements\n");
    return -1;
  }
  q->tx_pos = 0;
  /* The last slot index, and as the size is normally a power of two also the mask for it. */
  q->tx_bound = d->tx_queue_size - 1;
  q->tx_cq = ibv.create_cq(d->context, (int)d->rx_queue_size, NULL, NULL, 0);
  if (q->tx_cq == NULL) {
    fprintf(stderr, "Failure allocating CQ\n");
    return -1;
  }
  struct ibv_qp_init_attr attr = {
      .send_cq = q->tx_cq,
      .recv_cq = q->tx_cq,
      .cap = {.max_send_wr = d->tx_queue_size, .max_send_sge = 1, .max_inline_data = 64},
      .qp_type = IBV_QPT_RAW_PACKET,
  };
  q->tx_qp = ibv.create_qp(d->pd, &attr);
  if (q->tx_qp == NULL) {
    fprintf(stderr, "Cannot allocate QP: %s (%d)\n", strerror(errno), errno);
    return -1;
  }
  /* A queue pair has to pass through INIT, ready to receive and ready to send in this order, and
     INIT is the step that binds it to the port. Once one step fails, rc keeps its error and the
     later calls are skipped. */
  struct ibv_qp_attr m = {.qp_state = IBV_QPS_INIT, .port_num = (uint8_t)d->port};
  int rc = ibv.modify_qp(q->tx_qp, &m, IBV_QP_STATE | IBV_QP_PORT);
  memset(&m, 0, sizeof(m));
  m.qp_state = IBV_QPS_RTR;
  rc = rc != 0 ? rc : ibv.modify_qp(q->tx_qp, &m, IBV_QP_STATE);
  memset(&m, 0, sizeof(m));
  m.qp_state = IBV_QPS_RTS;
  rc = rc != 0 ? rc : ibv.modify_qp(q->tx_qp, &m, IBV_QP_STATE);
  if (rc != 0) {
    fprintf(stderr, "Error moving RAW QP to ready\n");
    return -1;
  }
  return 0;
}

static int setup_indirection(ZorvikMlxDevice *d) {
  memset(&d->attributes, 0, sizeof(d->attributes));
  /* When the extended query is not available the plain one fills the basic attributes, and the
     table limit stays at the 0 set above. */
  if (ctx_query_device_ex(d->context, &d->attributes) != 0)
    (void)ibv.query_device(d->context, &d->attributes.orig_attr);
  uint32_t size = zorvik_mlx_indirection_size(d->queue_count, d->attributes.rss_caps.max_rwq_indirection_table_size);
  struct ibv_wq **table = calloc(size, sizeof(*table));
  if (table == NULL) {
    fprintf(stderr, "Failure creating Indirection Table\n");
    return -1;
  }
  /* The queues repeat over the table: with 6 queues and 128 entries, entry 5 goes to queue 5,
     entry 6 to queue 0 and entry 127 to queue 1. Every entry needs a work queue, so all queues are
     created beforehand. */
  for (uint32_t j = 0; j < size; j++)
    table[j] = d->queues[j % d->queue_count].wq;
  struct ibv_rwq_ind_table_init_attr attr = {.log_ind_tbl_size = log2_of(size), .ind_tbl = table};
  d->indirection = ctx_create_ind_table(d->context, &attr);
  free(table);
  if (d->indirection == NULL) {
    fprintf(stderr, "Failure creating Indirection Table\n");
    return -1;
  }
  d->indirection_size = size;
  return 0;
}

/* The queue pair has no receive queue of its own: it hashes the chosen fields with the shared key
   and takes the queue from the indirection table. The cast is there because verbs declares the key
   pointer without const. */
static struct ibv_qp *hash_qp(ZorvikMlxDevice *d, uint64_t fields) {
  struct ibv_qp_init_attr_ex attr;
  memset(&attr, 0, sizeof(attr));
  attr.qp_type = IBV_QPT_RAW_PACKET;
  attr.comp_mask = IBV_QP_INIT_ATTR_PD | IBV_QP_INIT_ATTR_IND_TABLE | IBV_QP_INIT_ATTR_RX_HASH;
  attr.pd = d->pd;
  attr.rwq_ind_tbl = d->indirection;
  attr.rx_hash_conf.rx_hash_function = IBV_RX_HASH_FUNC_TOEPLITZ;
  attr.rx_hash_conf.rx_hash_key_len = ZORVIK_MLX_HASH_KEY_LEN;
  attr.rx_hash_conf.rx_hash_key = (uint8_t *)zorvik_mlx_hash_key;
  attr.rx_hash_conf.rx_hash_fields_mask = fields;
  return ctx_create_qp_ex(d->context, &attr);
}

static int setup_hash_qps(ZorvikMlxDevice *d, uint32_t open_flags) {
  /* The test is on rss_count, not queue_count. A single-queue open on a device with several
     receive queues gets all seven queue pairs, which then spread over a table with one entry. */
  if (d->rss_count == 1) {
    d->hash_qps[kEthRow] = hash_qp(d, 0);
    if (d->hash_qps[kEthRow] == NULL) {
      fprintf(stderr, "Failure creating RX Hash QP (%d)\n", errno);
      fprintf(stderr, "Error in QP configuration\n");
      return -1;
    }
    return 0;
  }
  for (int r = 0; r < ZORVIK_MLX_TRAFFIC_TYPES; r++) {
    d->hash_qps[r] = hash_qp(d, zorvik_mlx_hash_fields(r, d->rss_count, open_flags));
    if (d->hash_qps[r] == NULL) {
      fprintf(stderr, "Failure creating RX Hash QP for %s (%d)\n", zorvik_mlx_traffic_types[r].name, errno);
      fprintf(stderr, "Error in QP configuration\n");
      return -1;
    }
  }
  return 0;
}

/* Describes the slots once more as verbs requests, with the same buffer addresses that
   setup_rx_queue wrote to the ring. wr_id is the slot number, so a completion leads back to its
   buffer. */
static int post_rx_slots(ZorvikMlxDevice *d, uint32_t qi) {
  ZorvikMlxQueue *q = &d->queues[qi];
  uint32_t bs = buffer_size(d);
  if (verbose)
    fprintf(stderr, "[MLX] Filling queue with %u %u-bytes buffers (ibv)\n", d->rx_queue_size, bs);
  for (uint32_t i = 0; i < d->rx_queue_size; i++) {
    q->rx_sges[i].addr = (uint64_t)(uintptr_t)(q->rx_base + (size_t)i * bs);
    q->rx_sges[i].length = bs;
    q->rx_sges[i].lkey = d->rx_mr->lkey;
    q->rx_wrs[i].wr_id = i;
    q->rx_wrs[i].sg_list = &q->rx_sges[i];
    q->rx_wrs[i].num_sge = 1;
    q->rx_wrs[i].next = NULL;
    if (verbose && i < kVerboseSlots)
      fprintf(stderr, "[MLX] Work queue slot key=%u idx=%u -> %ju\n", d->rx_mr->lkey, i,
              (uintmax_t)q->rx_sges[i].addr);
    if (ctx_post_wq_recv(q->wq, &q->rx_wrs[i]) != 0) {
      fprintf(stderr, "Failure initializing RX buff on queue at index=%d\n", (int)i);
      fprintf(stderr, "Failure refilling queue %u\n", qi);
      return -1;
    }
  }
  return 0;
}

static void prepare_tx_slots(ZorvikMlxDevice *d, uint32_t qi) {
  ZorvikMlxQueue *q = &d->queues[qi];
  uint32_t bs = buffer_size(d);
  size_t slice = page_round((size_t)d->tx_queue_size * bs);
  q->tx_base = d->tx_memory + (size_t)qi * slice;
  q->buffer_size = bs;
  for (uint32_t s = 0; s < d->tx_queue_size; s++) {
    q->tx_sges[s].addr = (uint64_t)(uintptr_t)(q->tx_base + (size_t)s * bs);
    /* The length is 0 until a packet is placed in the slot. Address, key and request stay the same
       from one send to the next. */
    q->tx_sges[s].length = 0;
    q->tx_sges[s].lkey = d->tx_mr->lkey;
    /* The offset keeps the numbers of send requests apart from receive ones, which start at 0.
       Every send is signaled, so each one produces a completion. */
    q->tx_wrs[s].wr_id = ZORVIK_MLX_TX_ID_BASE + s;
    q->tx_wrs[s].opcode = IBV_WR_SEND;
    q->tx_wrs[s].send_flags = IBV_SEND_SIGNALED;
    q->tx_wrs[s].sg_list = &q->tx_sges[s];
    q->tx_wrs[s].num_sge = 1;
  }
}

/* Builds the whole device for all queues, not just the caller's, with the device mutex held. The
   socket mode of the first handle to enable therefore decides whether receive and send queues
   exist for every handle that joins later. Cleaning up after a failure is left to mlx_enable_ring. */
static int setup_device(ZorvikHandle *h, ZorvikMlxDevice *d) {
  ZorvikMlxPrivate *p = h->module_private;
  int rx = h->socket_mode != ZORVIK_SOCKET_SEND_ONLY, tx = h->socket_mode != ZORVIK_SOCKET_RECV_ONLY;
  d->pd = ibv.alloc_pd(d->context);
  if (d->pd == NULL) {
    fprintf(stderr, "Failure allocating PD for device %s\n", d->name);
    return -1;
  }
  /* Set before the queues and flows are made, as both take the port from here. */
  d->port = 1;
  if (setup_memory(d, rx, tx) != 0)
    return -1;
  for (uint32_t qi = 0; qi < d->queue_count; qi++) {
    if (rx && setup_rx_queue(d, qi) != 0)
      return -1;
    if (tx && setup_tx_queue(d, qi) != 0)
      return -1;
  }
  /* The table refers to every work queue, so it can be made only after the loop above, and the
     hash queue pairs only after the table. */
  if (rx && setup_indirection(d) != 0)
    return -1;
  /* The hash queue pairs spread over the indirection table: receive only. */
  if (rx && setup_hash_qps(d, h->open_flags) != 0)
    return -1;
  for (uint32_t qi = 0; qi < d->queue_count; qi++) {
    if (rx && post_rx_slots(d, qi) != 0)
      return -1;
    if (tx)
      prepare_tx_slots(d, qi);
  }
  /* With a filter waiting, the normal flows are not made: apply_pending_locked chooses the default
     that goes with the filter's rules. */
  if (rx && d->pending_rules == NULL) {
    int rc = p->promisc ? zorvik_mlx_enable_promisc(d) : zorvik_mlx_enable_mac_flows(d);
    if (rc != 0)
      return -1;
  }
  /* A list that cannot be installed fails the enable; it stays pending for
   * the next one rather than capture going on without it. */
  if (rx && d->pending_rules != NULL && apply_pending_locked(d, p->promisc, 1) != 0)
    return -1;
  return 0;
}

/* ---- Statistics --------------------------------------------------- */

static uint64_t out_of_buffer(const ZorvikMlxDevice *d) {
  char path[ZORVIK_MLX_PATH_MAX];
  const char *base = d->verbs_device->ibdev_path;
  /* The counter is looked for under the port first and then under the device. When neither file
     exists it counts as 0, so the drop figure covers just the discards. */
  snprintf(path, sizeof(path), "%s/ports/%u/hw_counters/out_of_buffer", base, (unsigned)d->port);
  FILE *f = fopen(path, "r");
  if (f == NULL) {
    snprintf(path, sizeof(path), "%s/hw_counters/out_of_buffer", base);
    f = fopen(path, "r");
  }
  if (f == NULL)
    return 0;
  /* Room for the 20 digits of the largest 64-bit number, the newline and the terminator. */
  char text[22];
  uint64_t v = 0;
  if (fgets(text, sizeof(text), f) != NULL)
    v = strtoull(text, NULL, 10);
  fclose(f);
  return v;
}

static int ethtool(const ZorvikMlxDevice *d, void *data) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", d->ifname);
  ifr.ifr_data = data;
  return ioctl(d->stats_socket, SIOCETHTOOL, &ifr);
}

/* Can be called at any time, also twice: it returns the three fields to the "none" state that
   discard_counter tests for. */
static void close_stats(ZorvikMlxDevice *d) {
  if (d->stats_socket >= 0)
    close(d->stats_socket);
  d->stats_socket = -1;
  free(d->stats_buffer);
  d->stats_buffer = NULL;
  d->discard_index = -1;
}

static uint64_t discard_counter(ZorvikMlxDevice *d) {
  if (d->stats_socket < 0 || d->stats_buffer == NULL)
    return 0;
  struct ethtool_stats *s = d->stats_buffer;
  /* The kernel reads the command from this header and writes the counters behind it. The count is
     set again on each call because the kernel writes to the header too. */
  s->cmd = ETHTOOL_GSTATS;
  s->n_stats = d->stats_count;
  if (ethtool(d, s) != 0)
    return 0;
  return s->data[d->discard_index];
}

static void open_stats(ZorvikMlxDevice *d) {
  /* A device that is enabled again would otherwise lose the socket and buffer of the previous
     time. */
  close_stats(d);
  d->stats_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (d->stats_socket < 0)
    return;
  struct ethtool_drvinfo info = {.cmd = ETHTOOL_GDRVINFO};
  struct ethtool_gstrings *names = NULL;
  /* The number comes from the driver and sizes two allocations, so 0 and implausibly large values
     are turned away. */
  if (ethtool(d, &info) == 0 && info.n_stats > 0 && info.n_stats < 65536)
    names = calloc(1, sizeof(*names) + (size_t)info.n_stats * ETH_GSTRING_LEN);
  if (names != NULL) {
    names->cmd = ETHTOOL_GSTRINGS;
    names->string_set = ETH_SS_STATS;
    names->len = info.n_stats;
    if (ethtool(d, names) == 0)
      for (uint32_t i = 0; i < names->len && i < info.n_stats; i++)
        if (strncmp((const char *)names->data + (size_t)i * ETH_GSTRING_LEN, "rx_discards_phy", ETH_GSTRING_LEN) == 0) {
          d->discard_index = (int32_t)i;
          break;
        }
  }
  free(names);
  if (d->discard_index >= 0) {
    d->stats_count = info.n_stats;
    d->stats_buffer = calloc(1, sizeof(struct ethtool_stats) + (size_t)info.n_stats * sizeof(uint64_t));
  }
  /* Either everything is in place or nothing is, so discard_counter needs no other check before it
     indexes the buffer. */
  if (d->discard_index < 0 || d->stats_buffer == NULL)
    close_stats(d);
}

static int mlx_stats(ZorvikHandle *h, ZorvikStats *stats) {
  ZorvikMlxPrivate *p = h->module_private;
  ZorvikMlxDevice *d = p->device;
  stats->recv = d->queues[p->queue].packets;
  stats->drop = 0;
  stats->unused = 0;
  /* The adapter counts drops for the device, not per queue. Queue 0 reports them on behalf of the
     others, and only while every queue is open; otherwise summing the handles would count them
     more than once or blame the wrong one. */
  if (p->queue != 0 || d->open_count != d->queue_count)
    return 0;
  /* Taken modulo 2^32, so a wrap of the sum does no harm: baseline 0xFFFFFFF0 and a sum of
     0x100000010 give 0x20. zorvik_mlx_extend_drops then carries the result on in 64 bits. */
  uint32_t delta = (uint32_t)(discard_counter(d) + out_of_buffer(d) - d->drop_baseline);
  d->drops = zorvik_mlx_extend_drops(d->drops, delta);
  stats->drop = d->drops;
  return 0;
}

/* ---- Handle operations -------------------------------------------- */

static int mlx_enable_ring(ZorvikHandle *h) {
  ZorvikMlxPrivate *p = h->module_private;
  ZorvikMlxDevice *d = p->device;
  pthread_mutex_lock(&d->mutex);
  /* Only the first enable builds the device; later ones just add to the count, which mlx_close
     takes down again. After a failure everything made so far is released, so another enable starts
     clean. */
  if (d->enabled_count == 0 && setup_device(h, d) != 0) {
    zorvik_mlx_release_resources(d);
    pthread_mutex_unlock(&d->mutex);
    return -1;
  }
  d->enabled_count++;
  pthread_mutex_unlock(&d->mutex);
  if (p->queue == 0) {
    open_stats(d);
    /* The counters run from before this capture, so their present sum is subtracted from later
       readings. */
    d->drop_baseline = (uint32_t)(discard_counter(d) + out_of_buffer(d));
    d->drops = 0;
  }
  return 0;
}

static int mlx_set_poll_watermark(ZorvikHandle *h, uint16_t packets) {
  ZorvikMlxDevice *d = ((ZorvikMlxPrivate *)h->module_private)->device;
  /* A batch larger than half the ring could leave too few free slots while packets wait, so 5000
     on a ring of 4096 becomes 2048. The value belongs to the device and applies to all its
     handles. */
  uint32_t half = d->rx_queue_size / 2;
  d->completion_batch = (uint16_t)(packets < half ? packets : half);
  return 0;
}

static int mlx_set_poll_duration(ZorvikHandle *h, uint32_t ms) {
  /* The handle keeps 16 bits, so 70000 becomes 65535 instead of wrapping to a short wait. */
  h->poll_duration_ms = (uint16_t)(ms > UINT16_MAX ? UINT16_MAX : ms);
  return 0;
}

static int mlx_get_device_ifindex(ZorvikHandle *h, int32_t *ifindex) {
  ZorvikMlxDevice *d = ((ZorvikMlxPrivate *)h->module_private)->device;
  *ifindex = ibv.get_device_index(d->verbs_device);
  return 0;
}

static int mlx_get_device_mac(ZorvikHandle *h, uint8_t mac[6]) {
  ZorvikMlxDevice *d = ((ZorvikMlxPrivate *)h->module_private)->device;
  /* Asks the kernel again instead of using the address stored at open, so a change made since then
     is seen. */
  return interface_mac(d->ifname, mac) == 0 ? 0 : -1;
}

static uint32_t mlx_get_link_speed(ZorvikHandle *h) {
  ZorvikMlxDevice *d = ((ZorvikMlxPrivate *)h->module_private)->device;
  return zorvik_ethtool_link_speed(d->ifname);
}

static uint8_t mlx_get_rx_channel_count(ZorvikHandle *h) {
  ZorvikMlxDevice *d = ((ZorvikMlxPrivate *)h->module_private)->device;
  return (uint8_t)d->queue_count;
}

/* The caller holds devices_lock and frees the record right after, so the record's own links are
   left as they are. */
static void unlink_device(ZorvikMlxDevice *d) {
  if (d->previous != NULL)
    d->previous->next = d->next;
  else
    devices = d->next;
  if (d->next != NULL)
    d->next->previous = d->previous;
}

static void mlx_close(ZorvikHandle *h) {
  ZorvikMlxPrivate *p = h->module_private;
  if (p != NULL) {
    ZorvikMlxDevice *d = p->device;
    /* Queue 0 opened the counters at its enable, so it is the one to close them. */
    if (p->queue == 0)
      close_stats(d);
    if (h->enabled) {
      pthread_mutex_lock(&d->mutex);
      /* The last enabled handle takes the hardware down. Handles that were opened but not enabled
         do not keep it up, and they leave the count alone when they close. */
      if (d->enabled_count > 0 && --d->enabled_count == 0)
        zorvik_mlx_release_resources(d);
      pthread_mutex_unlock(&d->mutex);
    }
    pthread_mutex_lock(&devices_lock);
    d->queue_mask &= ~(1ull << p->queue);
    /* Unlinking and freeing happen under devices_lock, so an open running at the same time either
       finds the record with its count raised or does not find it at all. The device mutex has been
       released by then, as freeing destroys it. */
    if (--d->open_count == 0) {
      unlink_device(d);
      free_device(d);
    }
    pthread_mutex_unlock(&devices_lock);
    free(p);
    h->module_private = NULL;
  }
  if (h->socket_fd >= 0)
    zorvik_kmod_close(h->socket_fd);
  h->socket_fd = -1;
}

/* ---- Open and listing --------------------------------------------- */

static int open_failed(ZorvikHandle *h, int err) {
  /* Set last, directly before the common failure path, so that no earlier library call has
     replaced it. */
  errno = err;
  return zorvik_vendor_open_failed(h);
}

int zorvik_mlx_open(ZorvikHandle *h) {
  const char *sniffer = getenv("ZORVIK_MLX_SNIFFER_MODE");
  sniffer_mode = sniffer != NULL ? strtol(sniffer, NULL, 10) : 0;
  if (sniffer_mode != 0)
    fprintf(stderr, "Mellanox adapter configured in SNIFFER mode\n");
  rule_debug = getenv("ZORVIK_HW_FILTERING_DEBUG") != NULL;
  /* Checked before the handle gets any state, so a machine without the libraries returns its own
     error code with nothing to undo. */
  if (!load_libraries())
    return ZORVIK_ERR_MISSING_LIBRARY;

  if (zorvik_vendor_open_common(h, sizeof(ZorvikMlxPrivate)) != 0)
    return -1;
  ZorvikOps *o = &h->ops;
  o->close = mlx_close;
  o->stats = mlx_stats;
  o->recv = zorvik_mlx_recv_direct;
  o->poll = zorvik_mlx_poll_direct;
  o->send = zorvik_mlx_send;
  o->flush_tx = zorvik_mlx_flush_tx;
  o->set_poll_watermark = mlx_set_poll_watermark;
  o->set_poll_duration = mlx_set_poll_duration;
  o->enable_ring = mlx_enable_ring;
  o->get_device_ifindex = mlx_get_device_ifindex;
  o->get_device_mac = mlx_get_device_mac;
  o->get_link_speed = mlx_get_link_speed;
  o->get_rx_channel_count = mlx_get_rx_channel_count;
  o->set_default_hw_action = mlx_set_default_hw_action;
  o->add_hw_rule = mlx_add_hw_rule;
  o->remove_hw_rule = mlx_remove_hw_rule;
  o->set_bpf_filter = mlx_set_bpf_filter;
  o->remove_bpf_filter = mlx_remove_bpf_filter;
  h->poll_duration_ms = kPollDurationMs;
  ZorvikMlxPrivate *p = h->module_private;
  p->promisc = (h->open_flags & ZORVIK_MLX_OPEN_PROMISC) != 0;

  /* "mlx5_0@3" means queue 3 of mlx5_0. The '@' is overwritten with a terminator, so device_name
     is the bare name from here on and handles of different queues find the same device. */
  char *at = strchr(h->device_name, '@');
  if (at != NULL) {
    char *end;
    unsigned long qi = strtoul(at + 1, &end, 10);
    /* Refuses an empty number, trailing characters as in "3x", and an index beyond the limit. The
       limit also keeps the shift in queue_mask within its 64 bits. */
    if (end == at + 1 || *end != '\0' || qi >= ZORVIK_MLX_MAX_QUEUES)
      return open_failed(h, EINVAL);
    p->queue = (uint32_t)qi;
    *at = '\0';
  }
  if (strlen(h->device_name) >= ZORVIK_MLX_DEVICE_NAME_MAX)
    return open_failed(h, ENAMETOOLONG);

  /* Held from the search to the count, so two opens of the same new device cannot each create a
     record, and a close cannot free the one just found. */
  pthread_mutex_lock(&devices_lock);
  ZorvikMlxDevice *d = devices;
  while (d != NULL && strcmp(d->name, h->device_name) != 0)
    d = d->next;
  if (d == NULL) {
    d = create_device(h->device_name, h->open_flags);
    if (d == NULL) {
      pthread_mutex_unlock(&devices_lock);
      return open_failed(h, ENODEV);
    }
    d->next = devices;
    if (devices != NULL)
      devices->previous = d;
    devices = d;
  }
  /* A queue belongs to one handle at a time, and its number must exist on the device. */
  if (p->queue >= d->queue_count || (d->queue_mask & (1ull << p->queue))) {
    /* A count of 0 means that the record was made a moment ago by this very call. No handle would
       ever free it, so it goes again. */
    if (d->open_count == 0) {
      unlink_device(d);
      free_device(d);
    }
    pthread_mutex_unlock(&devices_lock);
    return open_failed(h, EBUSY);
  }
  d->queue_mask |= 1ull << p->queue;
  d->open_count++;
  pthread_mutex_unlock(&devices_lock);
  p->device = d;
  p->q = &d->queues[p->queue];
  h->mtu = d->mtu;
  return 0;
}

ZorvikDevice *zorvik_mlx_list_devices(void) {
  if (!load_libraries())
    return NULL;
  int count = 0;
  struct ibv_device **list = ibv.get_device_list(&count);
  if (list == NULL || count <= 0) {
    if (verbose)
      fprintf(stderr, "[MLX] No device found: is the mellanox driver loaded in the kernel?\n");
    if (list != NULL)
      ibv.free_device_list(list);
    return NULL;
  }
  if (verbose)
    fprintf(stderr, "[MLX] %d devices detected\n", count);
  /* tail points at the link to fill next, so devices keep the order of the library's list without
     a special case for the first. */
  ZorvikDevice *head = NULL, **tail = &head;
  for (int i = 0; i < count; i++) {
    ZorvikDevice *z = calloc(1, sizeof(*z));
    /* Running out of memory ends the list early; the devices gathered so far are still returned. */
    if (z == NULL)
      break;
    const char *n = ibv.get_device_name(list[i]);
    /* asprintf leaves the pointer undefined when it fails, so it is set to NULL. */
    if (asprintf(&z->name, "mlx:%s", n != NULL ? n : "") < 0)
      z->name = NULL;
    z->module = strdup("mlx");
    z->version = strdup("9.5.0.260827");
    z->ifindex = -1;
    z->up = -1;
    char ifname[IF_NAMESIZE];
    /* A device without a recognizable interface is still listed, with system_name and the MAC
       address left empty. */
    if (zorvik_mlx_interface_of(list[i]->ibdev_path, ifname) == 0) {
      z->system_name = strdup(ifname);
      (void)interface_mac(ifname, z->mac);
    }
    *tail = z;
    tail = &z->next;
  }
  /* Freed after the loop, because the names and sysfs paths used above belong to its entries. */
  ibv.free_device_list(list);
  return head;
}
