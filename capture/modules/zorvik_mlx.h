/* The "mlx" module: Mellanox adapters through the verbs and mlx5
 * direct-verbs libraries, both loaded at run time. Receive reads the
 * adapter's completion entries straight from memory; send copies into
 * registered buffers and posts in batches. */
#ifndef ZORVIK_MLX_H
#define ZORVIK_MLX_H

#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>
#include <net/if.h>
#include <pthread.h>

#include "core/zorvik_handle.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ZORVIK_MLX_MAX_QUEUES = 64,
  ZORVIK_MLX_TRAFFIC_TYPES = 7,
  ZORVIK_MLX_FLOW_SLOTS = 4 * ZORVIK_MLX_TRAFFIC_TYPES,
  ZORVIK_MLX_RULE_SLOTS = 65536,
  ZORVIK_MLX_DEVICE_NAME_MAX = 64,
  ZORVIK_MLX_RX_QUEUE_SIZE = 32768,
  ZORVIK_MLX_TX_QUEUE_SIZE = 4096,
  ZORVIK_MLX_COMPLETION_BATCH = 16,
  ZORVIK_MLX_BUFFER_OVERHEAD = 36, /* buffer bytes over the MTU */
  ZORVIK_MLX_SEND_BATCH = 16,
  ZORVIK_MLX_TX_ID_BASE = 0x40000000,
  ZORVIK_MLX_HASH_KEY_LEN = 40,
  ZORVIK_MLX_OPEN_PROMISC = 0x8,
  ZORVIK_MLX_OPEN_SINGLE_QUEUE = 0x80,
  ZORVIK_MLX_OPEN_NO_PORT_HASH = 0x10000,
  ZORVIK_MLX_CQE_SIZE = 64,
  ZORVIK_MLX_MAX_INDIRECTION = 512,
  ZORVIK_MLX_PATH_MAX = 1024,
  ZORVIK_MLX_CQ_INDEX_MASK = 0xFFFFFF, /* bits of the completion doorbell record */
  ZORVIK_MLX_WQ_INDEX_MASK = 0xFFFF,   /* bits of the receive doorbell record */
};

/* Where the kernel module describes an interface ("%s/<ifname>/info"). */
#define ZORVIK_MLX_PROC_DIR "/proc/net/zorvik/dev"


/* Offsets read in a 64-byte completion entry (big-endian fields). */
enum {
  ZORVIK_MLX_CQE_HASH = 12,
  ZORVIK_MLX_CQE_BYTES = 44,
  ZORVIK_MLX_CQE_TIME = 48,
  ZORVIK_MLX_CQE_OP_OWN = 63,
  ZORVIK_MLX_OPCODE_REQ_ERR = 13,
  ZORVIK_MLX_OPCODE_RESP_ERR = 14,
  ZORVIK_MLX_OPCODE_INVALID = 15,
};

/* Flow slots of the device: hash queue pairs are separate; the flows come
 * in groups of seven by traffic type. */
enum { ZORVIK_MLX_PROMISC_FLOWS = 0, ZORVIK_MLX_MAC_FLOWS = 1, ZORVIK_MLX_BROADCAST_FLOWS = 2 };

typedef struct ZorvikMlxQueue {
  /* Receive path, read on every packet: first, together. */
  uint8_t *cqes;                  /* cq_view.buf */
  struct mlx5_wqe_data_seg *ring; /* wq_view.buf */
  uint32_t *cq_doorbell;          /* big-endian consumer index */
  uint32_t *wq_doorbell;          /* big-endian producer index */
  uint32_t consumer;
  uint32_t producer;
  uint32_t cq_mask; /* completion entries - 1 */
  uint32_t cq_log;  /* log2 of the completion entries */
  uint32_t ring_mask;
  uint32_t buffer_size; /* bytes per receive and transmit buffer */
  uint8_t doorbell_pending;
  uint8_t clock_ok;
  uint32_t clock_age; /* packets since the clock information was read */
  uint64_t packets;
  uint64_t bytes;
  struct mlx5dv_clock_info clock;
  uint8_t *rx_base;
  struct ibv_sge *rx_sges;
  struct ibv_recv_wr *rx_wrs;
  struct ibv_cq_ex *cq;
  struct ibv_wq *wq;
  struct mlx5dv_cq cq_view;
  struct mlx5dv_rwq wq_view;
  uint8_t *tx_base;
  struct ibv_send_wr *tx_wrs;
  struct ibv_sge *tx_sges; /* the transmit descriptors: address and length per slot */
  uint32_t tx_pos;
  uint32_t tx_bound;
  struct ibv_send_wr *chain_first, *chain_last;
  struct ibv_cq *tx_cq;
  struct ibv_qp *tx_qp;
} ZorvikMlxQueue;

typedef struct ZorvikMlxDevice {
  int32_t port;
  uint32_t rx_queue_size;
  uint32_t tx_queue_size;
  uint16_t completion_batch;
  uint16_t mtu;
  struct ibv_rwq_ind_table *indirection;
  uint32_t indirection_size;
  struct ibv_qp *hash_qps[ZORVIK_MLX_TRAFFIC_TYPES];
  struct ibv_flow *flows[3][ZORVIK_MLX_TRAFFIC_TYPES]; /* promiscuous, MAC, broadcast */
  ZorvikMlxQueue queues[ZORVIK_MLX_MAX_QUEUES];
  uint32_t queue_count;
  uint32_t rss_count;
  uint64_t drops;
  uint32_t drop_baseline;
  int32_t stats_socket; /* -1 when none */
  int32_t discard_index;
  uint32_t stats_count;
  void *stats_buffer;
  struct ibv_context *context;
  struct ibv_pd *pd;
  struct ibv_device *verbs_device;
  struct ibv_device **device_list;
  struct ibv_device_attr_ex attributes;
  uint8_t mac[6];
  char ifname[IF_NAMESIZE];
  char name[ZORVIK_MLX_DEVICE_NAME_MAX];
  struct mlx5dv_context mlx5_attributes;
  uint8_t *rx_memory;
  size_t rx_memory_size;
  struct ibv_mr *rx_mr;
  uint8_t *tx_memory;
  size_t tx_memory_size;
  struct ibv_mr *tx_mr;
  uint64_t queue_mask;
  uint32_t open_count;
  uint32_t enabled_count;
  pthread_mutex_t mutex;
  struct TeskarRule *pending_rules;
  uint32_t pending_all_negated;
  uint32_t rule_id_counter;
  struct ibv_flow **rule_slots; /* ZORVIK_MLX_RULE_SLOTS entries */
  struct ZorvikMlxDevice *next, *previous;
} ZorvikMlxDevice;

/* The handle's module_private. */
typedef struct ZorvikMlxPrivate {
  ZorvikMlxDevice *device;
  ZorvikMlxQueue *q; /* the device's queue of this handle */
  uint32_t queue;
  uint8_t promisc;
} ZorvikMlxPrivate;

int zorvik_mlx_open(ZorvikHandle *h);
ZorvikDevice *zorvik_mlx_list_devices(void);

/* Entries of the indirection table for this many queues on a device that
 * allows device_max entries. */
uint32_t zorvik_mlx_indirection_size(uint32_t queues, uint32_t device_max);
/* The verbs hash-field mask of a traffic type, with the open flags. */
uint64_t zorvik_mlx_hash_fields(int row, uint32_t rss_count, uint32_t open_flags);
/* Nanoseconds of a raw adapter timestamp. */
uint64_t zorvik_mlx_ts_to_ns(const struct mlx5dv_clock_info *clock, uint64_t raw);
/* Low half d of a 32-bit drop count folded into the 64-bit count. */
uint64_t zorvik_mlx_extend_drops(uint64_t drops, uint32_t d);
/* The interface under an RDMA device's sysfs directory; 0 when found. */
int zorvik_mlx_interface_of(const char *ibdev_path, char out[IF_NAMESIZE]);
/* Steering flows made at enable and by the default action (device mutex held). */
int zorvik_mlx_enable_promisc(ZorvikMlxDevice *d);
void zorvik_mlx_remove_promisc_flows(ZorvikMlxDevice *d);
int zorvik_mlx_enable_mac_flows(ZorvikMlxDevice *d);
void zorvik_mlx_remove_mac_flows(ZorvikMlxDevice *d);
int zorvik_mlx_device_set_default_action(ZorvikMlxDevice *d, int action);
void zorvik_mlx_release_resources(ZorvikMlxDevice *d);

/* Hardware rules: 0 or a negative code. Id 0xFFFF takes the lowest free
 * id and writes it back. */
int zorvik_mlx_install_hw_rule(ZorvikMlxDevice *d, ZorvikHwRule *rule);
/* One to four hardware rules of a list rule, ids from the device's counter
 * (device mutex held). */
int zorvik_mlx_rule_to_hw_rules(ZorvikMlxDevice *d, const struct TeskarRule *rule, int swap);


/* Packet paths. */
int zorvik_mlx_recv_direct(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr,
                           uint8_t wait);
int zorvik_mlx_poll_direct(ZorvikHandle *h, uint32_t ms);
int zorvik_mlx_send(ZorvikHandle *h, const uint8_t *frame, uint32_t len, uint8_t flush);
int zorvik_mlx_flush_tx(ZorvikHandle *h);
/* Calls the packet paths make through the context and the mlx5 table. */
int zorvik_mlx_post_send(struct ibv_qp *qp, struct ibv_send_wr *wr);
int zorvik_mlx_poll_cq(struct ibv_cq *cq, int n, struct ibv_wc *wc);
int zorvik_mlx_clock_info(struct ibv_context *c, struct mlx5dv_clock_info *clock);

/* The 40-byte Toeplitz key of every hash queue pair. */
extern const uint8_t zorvik_mlx_hash_key[ZORVIK_MLX_HASH_KEY_LEN];

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_MLX_H */
