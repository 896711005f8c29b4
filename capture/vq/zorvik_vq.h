/* Zorvik zero-copy framework: clusters of packet buffers in hugepage memory,
 * buffer pools and queues that move buffers by index (C-compatible).
 *
 * Conventions: functions that create something return it, or NULL with errno
 * set; functions that act return 0 (or a count or a length) on success and -1
 * on failure. errno values: EINVAL (null cluster or queue, zero counts),
 * ENOMEM (record allocation), ENOBUFS (too few free buffers, no memory, no
 * chunk), ENOTSOCK (kernel-module socket or option failed), ENOTSUP (cluster
 * id already known to the kernel module), EMSGSIZE (packet longer than the
 * queue's buffers), ENODEV (device operation on a queue that is not a device
 * queue). Failures of memory and cluster set-up also go to syslog ("VQ").
 *
 * Threads: create a cluster's objects from one thread. A queue has one
 * producer and one consumer, which may be in different processes. The free
 * stack of a cluster and each pool are used by one thread at a time. */
#ifndef ZORVIK_VQ_H
#define ZORVIK_VQ_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "zorvik.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VQCluster VQCluster;
typedef struct VQQueue VQQueue;
typedef struct VQBufferPool VQBufferPool;
typedef struct VQMultiQueue VQMultiQueue;
typedef struct VQWorker VQWorker;

/* What a buffer handle points at: the packet fields of the buffer's metadata
 * slot in shared memory. The application's metadata (the length given at
 * cluster creation) follows at ZORVIK_VQ_APP_METADATA_OFFSET bytes from the
 * handle. */
typedef struct VQBuffer {
  uint16_t length;  /* packet length */
  uint16_t flags;   /* ZORVIK_VQ_FLAG_* as reported by a device, else 0 */
  uint32_t hash;    /* packet hash as reported by a device, else 0 */
  uint32_t ts_sec;  /* timestamp seconds */
  uint32_t ts_nsec; /* timestamp nanoseconds */
} VQBuffer;
typedef VQBuffer *VQBufferHandle;

#define ZORVIK_VQ_APP_METADATA_OFFSET 16

/* Checksum results a device reports in VQBuffer.flags. */
#define ZORVIK_VQ_FLAG_IP_CSUM_OK 0x1u
#define ZORVIK_VQ_FLAG_IP_CSUM_BAD 0x2u
#define ZORVIK_VQ_FLAG_L4_CSUM_OK 0x4u
#define ZORVIK_VQ_FLAG_L4_CSUM_BAD 0x8u

/* Bytes in front of the packet data of a freshly handed-out buffer, free for
 * prepending headers. */
#define ZORVIK_VQ_HEADROOM 64u

typedef struct VQStats {
  uint64_t received;
  uint64_t sent;
  uint64_t dropped;
} VQStats;

typedef struct VQMemoryEstimate {
  uint64_t memory_size;   /* bytes the cluster would ask for */
  uint32_t buffer_length; /* as requested */
  uint32_t buffer_stride; /* distance between buffers of one hugepage */
} VQMemoryEstimate;

/* Flags of zorvik_vq_create_cluster. */
#define ZORVIK_VQ_CLUSTER_POW2_MEMORY 0x1u

/* Sides of a queue for sync and status. */
#define ZORVIK_VQ_SIDE_RECV 0
#define ZORVIK_VQ_SIDE_SEND 1

/* ---- Clusters ------------------------------------------------------------ */

/* A cluster of at least buffer_count buffers (at least 32, then grown to fill
 * whole hugepages) of buffer_length bytes, each with metadata_length bytes of
 * application metadata. numa_node -1 binds nothing; mountpoint NULL finds a
 * hugetlbfs mount. */
VQCluster *zorvik_vq_create_cluster(uint32_t id, uint32_t buffer_length, uint32_t metadata_length,
                                    uint32_t buffer_count, int numa_node, const char *mountpoint,
                                    uint32_t flags);
/* Closes every queue and pool of the cluster and frees it; its segment file
 * goes when no other process maps it. */
void zorvik_vq_destroy_cluster(VQCluster *cluster);
int zorvik_vq_cluster_memory_estimate(VQMemoryEstimate *out, uint32_t buffer_length, uint32_t metadata_length,
                                      uint32_t buffer_count, uint32_t flags);
int zorvik_vq_cluster_memory_info(const VQCluster *cluster, void **base, uint64_t *size);
uint32_t zorvik_vq_get_cluster_id(const VQCluster *cluster);
/* Number of buffers after rounding. */
uint32_t zorvik_vq_cluster_buffer_count(const VQCluster *cluster);
int zorvik_vq_set_cluster_app_name(VQCluster *cluster, const char *name);
int zorvik_vq_set_cluster_app_stats(VQCluster *cluster, const char *stats);

/* ---- Buffers ------------------------------------------------------------- */

/* A free buffer (data offset reset to the headroom), or NULL when none is
 * left. */
VQBufferHandle zorvik_vq_get_packet_handle(VQCluster *cluster);
void zorvik_vq_release_packet_handle(VQCluster *cluster, VQBufferHandle handle);
uint8_t *zorvik_vq_buffer_data(VQBufferHandle handle, const VQQueue *queue);
uint8_t *zorvik_vq_cluster_buffer_data(VQBufferHandle handle, const VQCluster *cluster);
/* The handle of the buffer holding a data address, or NULL when the address
 * is in no buffer. */
VQBufferHandle zorvik_vq_buffer_handle_of(const void *address, const VQCluster *cluster);
/* Drops n bytes from the front when the packet has them; the length. */
uint32_t zorvik_vq_buffer_skip(VQBufferHandle handle, uint32_t n);
/* Drops n bytes from the front: the new data, or NULL when shorter. */
uint8_t *zorvik_vq_buffer_pull(VQBufferHandle handle, const VQQueue *queue, uint32_t n);
/* Makes room for n bytes in front out of the headroom: the new data, or NULL
 * when the headroom is smaller. */
uint8_t *zorvik_vq_buffer_push(VQBufferHandle handle, const VQQueue *queue, uint32_t n);

/* ---- Buffer pools -------------------------------------------------------- */

VQBufferPool *zorvik_vq_create_buffer_pool(VQCluster *cluster, uint32_t size);
VQBufferPool *zorvik_vq_create_buffer_pool_with_id(VQCluster *cluster, uint32_t size, uint32_t id);
VQBufferHandle zorvik_vq_pool_get_buffer(VQBufferPool *pool);
void zorvik_vq_pool_put_buffer(VQBufferPool *pool, VQBufferHandle handle);
uint32_t zorvik_vq_get_pool_id(const VQBufferPool *pool);
/* A queue and a pool that share one id. */
int zorvik_vq_create_queue_and_pool(VQCluster *cluster, uint32_t queue_length, uint32_t pool_size,
                                    VQQueue **queue, VQBufferPool **pool);

/* ---- Queues -------------------------------------------------------------- */

/* A single-producer single-consumer queue of at least length slots (a power
 * of two, at least 32); every slot holds a buffer of the cluster. */
VQQueue *zorvik_vq_create_queue(VQCluster *cluster, uint32_t length);
VQQueue *zorvik_vq_create_queue_with_id(VQCluster *cluster, uint32_t length, uint32_t id);
void zorvik_vq_close_queue(VQQueue *queue);

/* Receive hands the caller a filled buffer in *handle and takes the one it
 * held; send hands over *handle and gives another buffer back in its place. */
int zorvik_vq_queue_is_empty(VQQueue *queue);
int zorvik_vq_recv_pkt(VQQueue *queue, VQBufferHandle *handle, int wait);
int zorvik_vq_recv_burst(VQQueue *queue, VQBufferHandle *handles, uint32_t count, int wait);
int zorvik_vq_queue_is_full(VQQueue *queue);
/* The packet length sent, 0 when the queue's filter rejects the packet (the
 * caller keeps its buffer), -1 when refused (full; EMSGSIZE when too long). */
int zorvik_vq_send_pkt(VQQueue *queue, VQBufferHandle *handle, int flush);
int zorvik_vq_send_pkt_ext(VQQueue *queue, VQBufferHandle *handle, int flush, void *extra);
int zorvik_vq_send_burst(VQQueue *queue, VQBufferHandle *handles, uint32_t count, int flush);
/* Makes what one side did visible to the other: ZORVIK_VQ_SIDE_SEND
 * publishes the packets sent, ZORVIK_VQ_SIDE_RECV the slots emptied. */
void zorvik_vq_sync_queue(VQQueue *queue, int side);
/* Ends one waiting receive (from any thread). */
void zorvik_vq_break_recv(VQQueue *queue);
int zorvik_vq_stats(VQQueue *queue, VQStats *stats);
int zorvik_vq_set_bpf_filter(VQQueue *queue, const char *expression);
int zorvik_vq_remove_bpf_filter(VQQueue *queue);
int zorvik_vq_get_device_clock(VQQueue *queue, struct timespec *ts);
int zorvik_vq_set_device_clock(VQQueue *queue, const struct timespec *ts);
int zorvik_vq_adjust_device_clock(VQQueue *queue, const struct timespec *offset, int8_t sign);
int zorvik_vq_set_reta(VQQueue *queue, const uint32_t *table, uint32_t entries);
int zorvik_vq_add_hw_rule(VQQueue *queue, ZorvikHwRule *rule);
int zorvik_vq_remove_hw_rule(VQQueue *queue, uint16_t rule_id);

uint32_t zorvik_vq_get_queue_id(const VQQueue *queue);
void zorvik_vq_queue_buffer_sizes(const VQQueue *queue, uint32_t *buffer_length, uint32_t *metadata_length);
uint32_t zorvik_vq_get_link_speed(const VQQueue *queue);
uint32_t zorvik_vq_get_rx_channel_count(const VQQueue *queue);
int zorvik_vq_set_device_app_name(VQQueue *queue, const char *name);
int zorvik_vq_set_device_app_stats(VQQueue *queue, const char *stats);

/* ---- Device queues ------------------------------------------------------ */

/* Types of zorvik_vq_open_device. */
#define ZORVIK_VQ_DEVICE_RECV 0
#define ZORVIK_VQ_DEVICE_SEND 1
#define ZORVIK_VQ_DEVICE_OTHER 2

/* Open flags of zorvik_vq_open_device, turned into capture open flags. */
#define ZORVIK_VQ_OPEN_RSS_0 0x1u
#define ZORVIK_VQ_OPEN_RSS_7 0x2u
#define ZORVIK_VQ_OPEN_SW_TIMESTAMP 0x4u
#define ZORVIK_VQ_OPEN_HW_TIMESTAMP 0x8u
#define ZORVIK_VQ_OPEN_STRIP_TRAILER 0x10u
#define ZORVIK_VQ_OPEN_TRAILER19 0x20u
#define ZORVIK_VQ_OPEN_RSS_14 0x40u
#define ZORVIK_VQ_OPEN_BOTH_DIRECTIONS 0x80u /* receive queues also see sent frames */
#define ZORVIK_VQ_OPEN_RSS_16 0x100u
#define ZORVIK_VQ_OPEN_NO_OPTION140 0x200u
#define ZORVIK_VQ_OPEN_BIT21 0x400u
#define ZORVIK_VQ_OPEN_TAP_TRAILERS 0x800u /* Arista and Metawatch */
#define ZORVIK_VQ_OPEN_NO_OPTION115 0x1000u
#define ZORVIK_VQ_OPEN_BIT27 0x2000u

/* A queue over a capture device (any name zorvik_open takes, "pcap:file"
 * too). Packets are copied between the device and cluster buffers: a send
 * leaves the caller its buffer. */
VQQueue *zorvik_vq_open_device(VQCluster *cluster, const char *device_name, int type, uint32_t flags);
/* The capture open flags that VQ open flags become. */
uint32_t zorvik_vq_capture_open_flags(uint32_t flags);

/* ---- Multi-queues -------------------------------------------------------- */

/* Queues of one cluster that a buffer is sent to at once, by bit mask (bit
 * n: queues[n]); the buffer is shared by reference count, not copied. Lives
 * until the cluster is destroyed. */
VQMultiQueue *zorvik_vq_create_multi_queue(VQQueue **queues, uint32_t count);
/* Sends *handle to every queue whose bit is set, lowest first; the number
 * of queues that took it. The caller keeps *handle when no queue kept it;
 * otherwise *handle becomes a free buffer, or NULL (errno ENOBUFS) when
 * none is free at that moment. */
int zorvik_vq_send_pkt_multi(VQMultiQueue *mq, VQBufferHandle *handle, uint64_t mask, int flush);
int zorvik_vq_send_pkt_multi_wide(VQMultiQueue *mq, VQBufferHandle *handle, uint64_t mask_low,
                                  uint64_t mask_high, int flush);
uint32_t zorvik_vq_multi_queue_count(const VQMultiQueue *mq);

/* ---- Workers ------------------------------------------------------------- */

typedef struct VQWideMask {
  uint64_t low;  /* queues 0 to 63 */
  uint64_t high; /* queues 64 to 127 */
} VQWideMask;

/* 1 keeps the packet. */
typedef int (*VQFilterFunc)(VQBufferHandle handle, VQQueue *input, void *data);
/* The output index; negative (or at or beyond the output count) drops. */
typedef int (*VQDistributionFunc)(VQBufferHandle handle, VQQueue *input, void *data);
/* The queues of the multi-queue that get the packet; 0 drops. */
typedef uint64_t (*VQMaskFunc)(VQBufferHandle handle, VQQueue *input, void *data);
typedef VQWideMask (*VQWideMaskFunc)(VQBufferHandle handle, VQQueue *input, void *data);
/* Called for each packet the merge emits, before it is sent. */
typedef void (*VQPacketFunc)(VQBufferHandle handle, VQQueue *input, void *data);
/* Called when a round found every input empty. */
typedef void (*VQIdleFunc)(void);

/* Workers: one thread each, the only consumer of its inputs and the only
 * producer of its outputs until zorvik_vq_kill_worker. burst: 8 packets per
 * queue call. active_wait: never sleep when idle. core < 0: no binding.
 * NULL with errno EINVAL (zero counts), ENOMEM, ENOBUFS (pool too small) or
 * ENOEXEC (no thread). */
VQWorker *zorvik_vq_run_balancer(VQQueue **inputs, VQQueue **outputs, uint32_t input_count,
                                 uint32_t output_count, VQBufferPool *pool, int burst, VQIdleFunc idle,
                                 VQDistributionFunc distribution, void *distribution_data, int active_wait,
                                 int core);
VQWorker *zorvik_vq_run_balancer_filtered(VQQueue **inputs, VQQueue **outputs, uint32_t input_count,
                                          uint32_t output_count, VQBufferPool *pool, int burst, VQIdleFunc idle,
                                          VQFilterFunc filter, void *filter_data, VQDistributionFunc distribution,
                                          void *distribution_data, int active_wait, int core);
/* NULL mask function: every queue of the multi-queue. */
VQWorker *zorvik_vq_run_fanout(VQQueue **inputs, VQMultiQueue *mq, uint32_t input_count, VQBufferPool *pool,
                               int burst, VQIdleFunc idle, VQMaskFunc mask, void *mask_data, int active_wait,
                               int core);
VQWorker *zorvik_vq_run_fanout_filtered(VQQueue **inputs, VQMultiQueue *mq, uint32_t input_count,
                                        VQBufferPool *pool, int burst, VQIdleFunc idle, VQFilterFunc filter,
                                        void *filter_data, VQMaskFunc mask, void *mask_data, int active_wait,
                                        int core);
VQWorker *zorvik_vq_run_fanout_wide(VQQueue **inputs, VQMultiQueue *mq, uint32_t input_count, VQBufferPool *pool,
                                    int burst, VQIdleFunc idle, VQFilterFunc filter, void *filter_data,
                                    VQWideMaskFunc mask, void *mask_data, int active_wait, int core);
/* Emits the inputs' packets in timestamp order (equal times: lower input
 * first) once an input holds 2048 or after 140 us without packets. Takes
 * 2048 buffers per input from the pool. Device inputs that decode 19-byte
 * trailers (all or none) are ordered by their trailers, and the input index
 * goes into the hash field. Only EINVAL sets errno. */
VQWorker *zorvik_vq_run_merge(VQQueue **inputs, VQQueue *output, uint32_t input_count, VQBufferPool *pool,
                              VQIdleFunc idle, VQPacketFunc per_packet, void *data, int active_wait, int core);
/* Stops and joins the worker; its buffers go back to the pool. */
void zorvik_vq_kill_worker(VQWorker *worker);

/* ---- Distribution hashes ------------------------------------------------- */

/* Hashes of the packet in a buffer, over Ethernet with 0x8100 tags, PPPoE
 * sessions and MPLS; 0 for anything else. Symmetric in the two addresses. */
uint32_t zorvik_vq_builtin_ip_hash(VQBufferHandle handle, VQQueue *queue);
/* The IP hash modulo *(uint32_t *)data (the balancer's default with the
 * output count). */
uint32_t zorvik_vq_ip_hash(VQBufferHandle handle, VQQueue *queue, void *data);
uint32_t zorvik_vq_builtin_5tuple_hash(VQBufferHandle handle, VQQueue *queue);
/* Tunnel types of zorvik_vq_builtin_gtp_hash. */
#define ZORVIK_VQ_TUNNEL_NONE 0
#define ZORVIK_VQ_TUNNEL_GTP_C_V1 5
#define ZORVIK_VQ_TUNNEL_GTP_C_V2 6
#define ZORVIK_VQ_TUNNEL_GTP_U 9
uint32_t zorvik_vq_builtin_gtp_hash(VQBufferHandle handle, VQQueue *queue, uint8_t *tunnel_type);
uint32_t zorvik_vq_builtin_gre_hash(VQBufferHandle handle, VQQueue *queue);

/* ---- Other processes ----------------------------------------------------- */

/* Attaches to queue queue_id of cluster cluster_id, created by another
 * process: side ZORVIK_VQ_SIDE_RECV consumes (and sees only what is sent
 * from now on), ZORVIK_VQ_SIDE_SEND produces. */
VQQueue *zorvik_vq_attach_remote_queue(uint32_t cluster_id, uint32_t queue_id, int side);
void zorvik_vq_detach_remote_queue(VQQueue *queue);
VQBufferPool *zorvik_vq_attach_remote_pool(uint32_t cluster_id, uint32_t pool_id);
void zorvik_vq_detach_remote_pool(VQBufferPool *pool);
/* 1 when some process holds that side of the queue, 0 when not, -1 on
 * failure. */
int zorvik_vq_remote_queue_status(uint32_t cluster_id, uint32_t queue_id, int side);
int zorvik_vq_cluster_queue_status(const VQCluster *cluster, uint32_t queue_id, int side);
int zorvik_vq_queue_status(const VQQueue *queue, int side);

/* ---- Virtual machines ---------------------------------------------------- */

/* Plugs the cluster into a running virtual machine through its QMP socket:
 * a shared-memory server hands the machine the cluster's memory, and a
 * serial port carries its referee requests. 0 or -1. */
int zorvik_vq_vm_register(VQCluster *cluster, const char *qmp_socket_path);
/* Starts the thread that serves the registered machines' requests. 0, or -1
 * when the cluster is registered with none or the thread cannot start. */
int zorvik_vq_vm_start_referee(VQCluster *cluster);

/* ---- Settings ------------------------------------------------------------ */

/* Mount point used when attaching; NULL finds one. */
void zorvik_vq_set_hugepage_mountpoint(const char *path);
/* Runs as a virtual-machine guest whose host memory is this uio device;
 * NULL scans /dev/uio0, /dev/uio1, ... */
void zorvik_vq_set_vm_guest_device(const char *path);
int zorvik_vq_numa_node_of_core(int core);
int zorvik_vq_bind_numa_node(int node);
/* Debug lines on standard output for the rest of the process. */
void zorvik_vq_set_debug(void);
/* "major.minor.patch.revision"; the same text on every call. */
const char *zorvik_vq_version_text(void);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_VQ_H */
