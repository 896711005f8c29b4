/* Inner records of the zero-copy framework: hugepage segments, chunks,
 * clusters, pools and queues, and the shared-memory layouts that other
 * processes read. */
#ifndef ZORVIK_VQ_INTERNAL_H
#define ZORVIK_VQ_INTERNAL_H

#include <pcap/pcap.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "vq/zorvik_vq.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Logging and process-wide settings (vq_log.c) ----------------------- */

void zorvik_vq_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void zorvik_vq_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool zorvik_vq_debug_on(void);
/* Copies of the settings (free them), NULL when unset. */
char *zorvik_vq_hugepage_mountpoint(void);
char *zorvik_vq_vm_guest_device(void);
bool zorvik_vq_is_vm_guest(void);
/* Replaces "auto" with the device that was found. */
void zorvik_vq_vm_guest_device_found(const char *path);

/* ---- Hugepage segments (vq_hugepages.c) -------------------------------- */

#define VQ_SEGMENT_MAGIC 0xB14C7007u
#define VQ_CHUNK_HEADER_SIZE 32u
#define VQ_CHUNK_ALIGN 64u
#define VQ_2MB (2u * 1024u * 1024u)
#define VQ_1GB (1024ull * 1024ull * 1024ull)

typedef struct VQHugepageSegment {
  uint64_t page_size;
  uint32_t page_count;
  int fd; /* holds a shared flock lock while mapped */
  char *directory;
  char *file_name;
  void *base;
  uint64_t *phys; /* physical address of each page, once resolved */
} VQHugepageSegment;

typedef struct VQUioRegion {
  uint64_t length;
  uint64_t mapped; /* length rounded to the device's blocks */
  int fd;
  char *device_path;
  void *base;
} VQUioRegion;

int zorvik_vq_hugepages_info(char **mountpoint, uint64_t *page_size, uint32_t *free_pages);
int zorvik_vq_hugetlbfs_mount_lookup(char **mountpoint, uint64_t *page_size);
uint64_t zorvik_vq_parse_size(const char *text);
VQHugepageSegment *zorvik_vq_hugepage_segment_new(const char *directory, const char *file_name,
                                                  uint32_t page_count, uint64_t page_size);
/* create: make the file when missing (the creator); attachers map only a file
 * that is there. */
int zorvik_vq_hugepage_segment_map(VQHugepageSegment *seg, bool create);
int zorvik_vq_hugepage_segment_resolve(VQHugepageSegment *seg);
uint64_t zorvik_vq_hugepage_phys_addr(const VQHugepageSegment *seg, uint32_t page);
void zorvik_vq_hugepage_segment_free(VQHugepageSegment *seg);
void zorvik_vq_hugepages_sweep(const char *directory);
int zorvik_vq_count_process_mappings(pid_t pid, dev_t device, ino_t inode);
/* 1 when name is "zorvik_vq_" and a cluster id. */
int zorvik_vq_is_segment_name(const char *name);

VQUioRegion *zorvik_vq_uio_map(const char *path, uint64_t length);
void zorvik_vq_uio_unmap(VQUioRegion *region);

/* ---- Memory and chunks (vq_memory.c) ------------------------------------ */

enum { VQ_CHUNK_CLUSTER = 0, VQ_CHUNK_SPSC = 1, VQ_CHUNK_POOL = 2 };
#define VQ_CHUNK_HAS_NEXT 0x1u

/* Chunk header in shared memory (little-endian, as every process reads it). */
typedef struct VQChunkHeader {
  uint32_t magic;
  uint32_t cluster_id;   /* segment header only */
  uint16_t type;
  uint16_t id;
  uint32_t flags;
  uint64_t data_size;
  uint64_t segment_size; /* segment header only */
} VQChunkHeader;

typedef struct VQMemory {
  VQHugepageSegment *segment;
  VQUioRegion *uio;
  uint64_t alloc_offset;
} VQMemory;

typedef struct VQChunk {
  VQMemory *memory;
  VQChunkHeader *header;
  uint8_t *data;
} VQChunk;

VQMemory *zorvik_vq_memory_create(uint32_t cluster_id, const char *mountpoint, uint64_t size);
VQMemory *zorvik_vq_memory_attach(uint32_t cluster_id);
void zorvik_vq_memory_free(VQMemory *mem);
VQChunk *zorvik_vq_memory_alloc(VQMemory *mem, uint16_t type, uint16_t id, uint64_t data_size);
VQChunk *zorvik_vq_memory_find(VQMemory *mem, uint16_t type, uint16_t id);
uint64_t zorvik_vq_memory_virt_to_phys(const VQMemory *mem, const void *address);
void zorvik_vq_memory_region(const VQMemory *mem, uint8_t **base, uint64_t *size);

/* ---- NUMA (vq_numa.c) --------------------------------------------------- */

int zorvik_vq_numa_node_limit(void);

/* ---- Kernel-module requests (vq_referee.c) ------------------------------ */

/* Lock, unlock and status request (24 bytes). */
typedef struct VQRefereeRequest {
  uint32_t cluster_id;
  uint32_t type; /* VQ_CHUNK_* */
  uint32_t object_id;
  uint32_t mask; /* queue: 1 consumer, 2 producer; pool 1; cluster 0 */
  uint32_t operation;
  uint32_t status; /* bit 0 a consumer holds it, bit 1 a producer */
} VQRefereeRequest;

#define VQ_MASK_CONSUMER 1u
#define VQ_MASK_PRODUCER 2u

int zorvik_vq_kmod_open(void);
/* 0, 1 when the referee of that id is held elsewhere, -1 on failure. */
int zorvik_vq_kmod_create_referee(int fd, uint32_t cluster_id);
int zorvik_vq_kmod_publish(int fd, uint32_t cluster_id, uint32_t type, uint32_t object_id);
int zorvik_vq_kmod_lock(int fd, uint32_t cluster_id, uint32_t type, uint32_t object_id, uint32_t mask);
int zorvik_vq_kmod_unlock(int fd, uint32_t cluster_id, uint32_t type, uint32_t object_id, uint32_t mask);
int zorvik_vq_queue_attach_status(int fd, uint32_t cluster_id, uint32_t queue_id, int side);
/* The status word of a queue (bit 0 consumer, bit 1 producer held), or -1. */
int zorvik_vq_kmod_status_word(int fd, uint32_t cluster_id, uint32_t queue_id);

#define VQ_OP_LOCK 137u
#define VQ_OP_UNLOCK 138u
#define VQ_OP_STATUS 191u

/* ---- Index stacks and clusters (vq_cluster.c) --------------------------- */

/* Last in, first out; lives on the heap (a cluster's free stack) or in a
 * shared chunk (a pool's). */
typedef struct VQIndexStack {
  uint32_t top;
  uint32_t capacity;
  uint32_t index[];
} VQIndexStack;

static inline bool vq_stack_push(VQIndexStack *s, uint32_t idx) {
  if (s->top >= s->capacity)
    return false;
  s->index[s->top++] = idx;
  return true;
}

static inline bool vq_stack_pop(VQIndexStack *s, uint32_t *idx) {
  if (s->top == 0)
    return false;
  *idx = s->index[--s->top];
  return true;
}

typedef struct VQBufferAddress {
  uint64_t phys;
  uint8_t *virt;
} VQBufferAddress;

/* Info block at the start of the cluster chunk's data. */
typedef struct VQClusterInfo {
  uint32_t metadata_area; /* M: bytes from the chunk data to buffer 0 */
  uint32_t buffer_length;
  uint32_t slot_size;
  uint32_t buffer_count;
  uint32_t page_size;
  uint32_t stride;
} VQClusterInfo;
#define VQ_CLUSTER_INFO_SIZE 24u

/* Metadata slot fields in front of the handle. */
#define VQ_SLOT_HANDLE_OFFSET 8u
#define VQ_SLOT_SIZE_EXTRA 24u

static inline uint32_t *vq_handle_index(VQBufferHandle h) { return (uint32_t *)((uint8_t *)h - 8); }
static inline uint16_t *vq_handle_data_offset(VQBufferHandle h) { return (uint16_t *)((uint8_t *)h - 4); }
static inline uint16_t *vq_handle_refcount(VQBufferHandle h) { return (uint16_t *)((uint8_t *)h - 2); }

static inline VQBufferHandle vq_handle_at(uint8_t *metadata_base, uint32_t slot_size, uint32_t idx) {
  return (VQBufferHandle)(metadata_base + (uint64_t)idx * slot_size + VQ_SLOT_HANDLE_OFFSET);
}

struct VQCluster {
  uint32_t id;
  uint32_t buffer_length;
  uint32_t slot_size;
  uint32_t buffer_count;
  uint32_t stride;
  VQBufferAddress *buffers;
  uint8_t *metadata_base;
  VQIndexStack *free_stack;
  uint32_t buffers_per_page;
  uint64_t page_size;
  uint32_t metadata_area;
  uint32_t next_queue_id;
  uint32_t next_pool_id;
  VQMemory *memory;
  VQChunk *chunk;
  VQQueue *queues;
  VQBufferPool *pools;
  VQMultiQueue *multi_queues;
  int fd;
  struct VQVmSupport *vm; /* virtual machines it is registered with */
};

uint32_t zorvik_vq_buffer_stride(uint32_t length, uint32_t a, uint32_t b);
/* Pops a buffer off a stack and hands it out (data offset reset). */
VQBufferHandle zorvik_vq_stack_get(VQIndexStack *s, uint8_t *metadata_base, uint32_t slot_size);
uint32_t zorvik_vq_slot_size(uint32_t metadata_length);
/* Buffer i of a cluster chunk laid out with these values. */
static inline uint64_t vq_buffer_offset(uint32_t metadata_area, uint64_t page_size, uint32_t per_page,
                                        uint32_t stride, uint32_t i) {
  return metadata_area + (uint64_t)(i / per_page) * page_size + (uint64_t)(i % per_page) * stride;
}

/* ---- Pools (vq_pool.c) -------------------------------------------------- */

struct VQBufferPool {
  VQBufferAddress *buffers;
  uint8_t *metadata_base;
  uint32_t slot_size;
  uint32_t id;
  VQIndexStack *stack;
  VQChunk *chunk;
  bool attached;
  uint32_t cluster_id;
  void (*close)(VQBufferPool *pool);
  VQBufferPool *next;
};

void zorvik_vq_close_pool(VQBufferPool *pool);

/* ---- Queues (vq_queue.c, vq_spsc.c) ------------------------------------- */

enum { VQ_KIND_SPSC = 0, VQ_KIND_ATTACHED = 1, VQ_KIND_DEVICE = 2 };

/* The operations of one kind of queue; an empty slot gives the public
 * function's "not supported" result. */
typedef struct VQQueueOps {
  int (*rx_is_empty)(VQQueue *q);
  int (*recv_pkt)(VQQueue *q, VQBufferHandle *h, int wait);
  int (*recv_burst)(VQQueue *q, VQBufferHandle *h, uint32_t count, int wait);
  int (*tx_is_full)(VQQueue *q);
  int (*send_pkt)(VQQueue *q, VQBufferHandle *h, int flush);
  int (*send_pkt_ext)(VQQueue *q, VQBufferHandle *h, int flush, void *extra);
  int (*send_burst)(VQQueue *q, VQBufferHandle *h, uint32_t count, int flush);
  void (*sync)(VQQueue *q, int side);
  int (*get_device_clock)(VQQueue *q, struct timespec *ts);
  int (*set_device_clock)(VQQueue *q, const struct timespec *ts);
  int (*adjust_device_clock)(VQQueue *q, const struct timespec *offset, int8_t sign);
  int (*stats)(VQQueue *q, VQStats *stats);
  int (*set_bpf)(VQQueue *q, const char *expression);
  int (*remove_bpf)(VQQueue *q);
  int (*add_hw_rule)(VQQueue *q, ZorvikHwRule *rule);
  int (*remove_hw_rule)(VQQueue *q, uint16_t id);
  int (*set_reta)(VQQueue *q, const uint32_t *table, uint32_t entries);
  void (*close)(VQQueue *q);
} VQQueueOps;

/* SPSC ring in shared memory (chunk type 1). The producer's words, the
 * consumer's words and each published index sit on lines of their own. */
typedef struct VQSpscRing {
  uint32_t reserved;
  uint32_t size;
  uint32_t mask;
  uint32_t publish_mask;
  uint8_t pad0[68 - 16];
  /* producer */
  uint32_t write_index;
  uint64_t sent;
  uint64_t full;
  uint8_t pad1[132 - 88];
  uint32_t published_write;
  uint8_t pad2[196 - 136];
  uint32_t published_read;
  uint8_t pad3[260 - 200];
  /* consumer */
  uint32_t read_index;
  uint64_t received;
  uint8_t pad4[320 - 272];
  uint32_t slots[];
} VQSpscRing;
#define VQ_SPSC_HEADER_SIZE 320u

struct VQQueue {
  VQBufferAddress *buffers;
  uint8_t *metadata_base;
  uint32_t slot_size;
  uint32_t buffer_length;
  const VQQueueOps *ops;
  VQSpscRing *ring;
  VQChunk *chunk;
  uint32_t buffer_count; /* indexes below it are buffers */
  int break_flag; /* set by any thread, cleared by the waiting receive (__atomic) */
  int kind;
  uint32_t id;
  bool bpf_set;
  struct bpf_program bpf;
  uint64_t base_received;
  uint64_t base_dropped;
  uint64_t base_sent;
  VQCluster *cluster;  /* kind 0 */
  uint32_t cluster_id; /* kind 1 */
  int side;            /* kind 1: ZORVIK_VQ_SIDE_* */
  struct VQCaptureDevice *device; /* kind 2 over a capture handle */
  struct VQDriverOps *driver;     /* kind 2 over a VQ driver */
  ZorvikHandle *driver_handle;    /* kind 2 over a VQ driver */
  uint64_t sent_count;            /* kind 2 */
  uint64_t drop_count;            /* kind 2 */
  /* The other side's published index as last read (the producer's copy of
   * published_read, the consumer's of published_write). */
  uint32_t seen_read __attribute__((aligned(64)));
  uint32_t seen_write __attribute__((aligned(64)));
  VQQueue *next __attribute__((aligned(64)));
};

extern const VQQueueOps zorvik_vq_spsc_ops;
/* Lays out a fresh ring of size slots. */
void zorvik_vq_spsc_init(VQSpscRing *ring, uint32_t size);
uint32_t zorvik_vq_spsc_size_for(uint32_t length);
/* A zeroed record, aligned for the lines its fields keep apart. */
VQQueue *zorvik_vq_queue_alloc(void);
/* Frees the record (filter, chunk handle); the ring stays in the segment. */
void zorvik_vq_queue_free(VQQueue *q);

/* A waiting receive ends when a break is pending; the break is consumed.
 * Pairs with the release store of zorvik_vq_break_recv. */
static inline bool vq_take_break(VQQueue *q) {
  if (!__atomic_load_n(&q->break_flag, __ATOMIC_RELAXED))
    return false;
  return __atomic_exchange_n(&q->break_flag, 0, __ATOMIC_ACQUIRE) != 0;
}

/* The packet of a buffer and how many of its bytes may be read: its length,
 * cut to what the buffer holds after its data offset. */
static inline const uint8_t *vq_packet_span(const VQQueue *q, VQBufferHandle h, uint32_t *caplen) {
  uint32_t off = *vq_handle_data_offset(h);
  uint32_t room = q->buffer_length + ZORVIK_VQ_HEADROOM;
  uint32_t n = off < room ? room - off : 0;
  *caplen = h->length < n ? h->length : n;
  return q->buffers[*vq_handle_index(h)].virt + off;
}

/* Prefetches that stay where they are written. A helper made only of
 * __builtin_prefetch counts as free of side effects, and the compiler drops
 * calls to it; the write form asks for the line in exclusive state, so that
 * the store that follows needs no second trip to the core that held it. */
#if defined(__x86_64__)
static inline void vq_prefetch(const void *p) { __asm__ volatile("prefetcht0 %0" : : "m"(*(const char *)p)); }
static inline void vq_prefetch_write(const void *p) { __asm__ volatile("prefetchw %0" : : "m"(*(const char *)p)); }
#else
static inline void vq_prefetch(const void *p) { __builtin_prefetch(p, 0); }
static inline void vq_prefetch_write(const void *p) { __builtin_prefetch(p, 1); }
#endif

/* ---- Multi-queues (vq_multi.c) ------------------------------------------ */

struct VQMultiQueue {
  uint32_t count;
  VQQueue **queues;      /* position = bit of the send mask */
  VQIndexStack *spare;   /* buffers back from the queues, to replace the caller's */
  VQBufferAddress *buffers;
  uint8_t *metadata_base;
  uint32_t slot_size;
  bool attached;
  void (*close)(VQMultiQueue *mq);
  VQMultiQueue *next;
};

/* The masked sends of n buffers at once (masks[i]: low and high word of
 * buffer i's mask), with the ownership of one send per buffer; each queue
 * gets its buffers in one burst. A buffer whose replacement cannot be had
 * becomes NULL (errno ENOBUFS). */
void zorvik_vq_send_multi_burst(VQMultiQueue *mq, VQBufferHandle *hs, const uint64_t (*masks)[2], uint32_t n);

/* ---- Device queues over capture handles (vq_device.c) ------------------- */

/* The capture handle's 19-byte trailer mode (0 off), or NULL when the queue
 * is not a device queue. */
uint8_t *zorvik_vq_device_trailer_mode(VQQueue *q);
/* Whether the device strips the trailers it decodes. */
bool zorvik_vq_device_strips_trailer(const VQQueue *q);
ZorvikHandle *zorvik_vq_device_handle(const VQQueue *q);

/* ---- Attached clusters (vq_remote.c) ------------------------------------ */

typedef struct VQRemoteCluster {
  uint32_t cluster_id;
  uint32_t use_count;
  uint32_t buffer_length;
  uint32_t slot_size;
  uint32_t buffer_count;
  uint32_t stride;
  VQBufferAddress *buffers;
  uint8_t *metadata_base;
  VQMemory *memory;
  VQChunk *chunk;
  int fd;     /* a kernel-module socket, or the port in a guest */
  bool guest; /* requests go over the port */
  struct VQRemoteCluster *next;
} VQRemoteCluster;

VQRemoteCluster *zorvik_vq_remote_cluster_get(uint32_t cluster_id);
VQRemoteCluster *zorvik_vq_remote_cluster_find(uint32_t cluster_id);
void zorvik_vq_remote_cluster_put(uint32_t cluster_id);
/* A referee request on an attached cluster's descriptor (operation 137 or
 * 138): 0, or -1 when refused or the exchange failed. */
int zorvik_vq_remote_request(const VQRemoteCluster *rc, uint32_t operation, uint32_t type, uint32_t object_id,
                             uint32_t mask);
/* Reads and checks a cluster chunk's info block against the chunk it sits
 * in; fills the buffer table. -1 when the values cannot describe buffers
 * inside the chunk. */
int zorvik_vq_cluster_layout_check(const VQChunk *chunk, VQClusterInfo *info);

/* ---- Guests of a virtual machine (vq_guest.c) --------------------------- */

/* Where a guest finds its ports, the host's memory devices and the memory
 * region in them. NULL or a negative offset restores the default
 * ("/dev/virtio-ports", "/dev/uio%u" with one "%u" for the device number,
 * one system page). Tests point them at stand-ins. */
int zorvik_vq_guest_set_paths(const char *ports_dir, const char *uio_pattern, long region_offset);
/* Device number index of the pattern (free it), NULL on failure. */
char *zorvik_vq_guest_uio_path(unsigned index);
long zorvik_vq_guest_region_offset(void);
/* The cluster's port, opened read-write, or -1. */
int zorvik_vq_guest_port_open(uint32_t cluster_id);
/* Sends the request with the operation and reads the host's 4-byte result,
 * waiting about 1 s at the most: 0 with *result, or -1 when the exchange
 * failed. */
int zorvik_vq_guest_request(int fd, const VQRefereeRequest *req, uint32_t operation, int32_t *result);

/* ---- Virtual machines of a host cluster (vq_vm.c) ----------------------- */

/* Host paths of a cluster's shared-memory server and port. */
#define VQ_VM_SOCKET_DIR "/tmp"
#define VQ_VM_SHMEM_SOCK "zorvik-vq-kvm-shmem-sock-"
#define VQ_VM_VPORT_SOCK "zorvik-vq-kvm-vport-sock-"
#define VQ_VM_PORT_NAME "zorvik-vq-vport-"
#define VQ_QMP_BUFFER 2048u

/* Stops the referee, lets every machine go, stops the shared-memory server
 * and frees the record (cluster destruction). */
void zorvik_vq_vm_stop(VQCluster *cluster);
/* One QMP command in buf (VQ_QMP_BUFFER bytes, the reply replaces it): 0
 * when ignore_result is set or the reply is an empty return, else -1. */
int zorvik_vq_qmp_command(int fd, char *buf, int ignore_result);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_VQ_INTERNAL_H */
