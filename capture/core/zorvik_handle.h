/* The capture handle record and its table of operations, shared by the core
 * and the modules. A module fills `ops` when it opens a handle; the public
 * functions (zorvik_api.c) check the handle and the slot and call it. */
#ifndef ZORVIK_HANDLE_H
#define ZORVIK_HANDLE_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>
#include <linux/if_packet.h>
#include <sys/types.h>
#include <pcap/bpf.h>

#include "zorvik.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ZorvikRingHeader;
struct KjTable;
struct kmu_socket;

/* Operation slots, in the order of the public functions. An empty slot makes
 * the public function return its "not supported" value. */
typedef struct ZorvikOps {
  void (*close)(ZorvikHandle *h);
  int (*stats)(ZorvikHandle *h, ZorvikStats *stats);
  int (*recv)(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr, uint8_t wait);
  int (*set_poll_watermark)(ZorvikHandle *h, uint16_t packets);
  int (*set_poll_threshold_timeout)(ZorvikHandle *h, uint16_t timeout);
  int (*set_poll_duration)(ZorvikHandle *h, uint32_t ms);
  int (*set_channel_id)(ZorvikHandle *h, uint32_t channel);
  int (*set_channel_mask)(ZorvikHandle *h, uint64_t mask);
  int (*set_application_name)(ZorvikHandle *h, const char *name);
  int (*set_application_stats)(ZorvikHandle *h, const char *stats);
  char *(*get_stats_file_name)(ZorvikHandle *h, char *buf, uint32_t len);
  int (*set_vlan_id)(ZorvikHandle *h, uint16_t vlan_id);
  int (*bind)(ZorvikHandle *h, const char *device_list);
  int (*send)(ZorvikHandle *h, const uint8_t *frame, uint32_t len, uint8_t flush);
  uint8_t (*get_rx_channel_count)(ZorvikHandle *h);
  int (*get_device_settings)(ZorvikHandle *h, ZorvikDeviceSettings *settings);
  int (*set_sampling_rate)(ZorvikHandle *h, uint32_t rate);
  int (*set_filtering_sampling_rate)(ZorvikHandle *h, uint32_t rate);
  int (*get_poll_fd)(ZorvikHandle *h);
  int (*set_direction)(ZorvikHandle *h, int32_t direction);
  int (*set_socket_mode)(ZorvikHandle *h, int32_t mode);
  int (*set_cluster)(ZorvikHandle *h, uint16_t id, uint16_t max_members, uint32_t type, uint32_t extra);
  int (*remove_from_cluster)(ZorvikHandle *h);
  int (*set_master_id)(ZorvikHandle *h, uint32_t ring_id);
  int (*set_master)(ZorvikHandle *h, ZorvikHandle *master);
  int (*get_ring_id)(ZorvikHandle *h);
  uint32_t (*get_queued_packets)(ZorvikHandle *h);
  int (*get_hash_filtering_rule_stats)(ZorvikHandle *h, const ZorvikHashFilteringRule *rule, char *buf,
                                       uint32_t *len);
  int (*handle_hash_filtering_rule)(ZorvikHandle *h, ZorvikHashFilteringRule *rule, uint8_t add);
  int (*purge_idle_hash_rules)(ZorvikHandle *h, uint16_t seconds);
  int (*add_filtering_rule)(ZorvikHandle *h, ZorvikFilteringRule *rule);
  int (*remove_filtering_rule)(ZorvikHandle *h, uint16_t rule_id);
  int (*purge_idle_rules)(ZorvikHandle *h, uint16_t seconds);
  int (*get_filtering_rule_stats)(ZorvikHandle *h, uint16_t rule_id, char *buf, uint32_t *len);
  int (*set_filtering_policy)(ZorvikHandle *h, uint8_t policy);
  int (*enable_rss_rehash)(ZorvikHandle *h);
  int (*poll)(ZorvikHandle *h, uint32_t ms);
  int (*packet_available)(ZorvikHandle *h);
  int (*get_version)(ZorvikHandle *h, uint32_t *version);
  int (*get_device_mac)(ZorvikHandle *h, uint8_t mac[6]);
  int (*get_device_ifindex)(ZorvikHandle *h, int32_t *ifindex);
  int (*get_ifindex_by_name)(ZorvikHandle *h, const char *name, int32_t *ifindex);
  int (*get_slot_header_len)(ZorvikHandle *h);
  int (*set_virtual_device)(ZorvikHandle *h, const ZorvikVirtualDevice *device);
  int (*set_default_hw_action)(ZorvikHandle *h, int action);
  int (*add_hw_rule)(ZorvikHandle *h, ZorvikHwRule *rule);
  int (*remove_hw_rule)(ZorvikHandle *h, uint16_t rule_id);
  int (*loopback_test)(ZorvikHandle *h, char *buf, uint32_t len, uint32_t capacity);
  int (*enable_ring)(ZorvikHandle *h);
  int (*disable_ring)(ZorvikHandle *h);
  void (*shutdown)(ZorvikHandle *h);
  int (*set_bpf_filter)(ZorvikHandle *h, const char *expression);
  int (*remove_bpf_filter)(ZorvikHandle *h);
  int (*get_device_clock)(ZorvikHandle *h, struct timespec *ts);
  void (*sync_indexes)(ZorvikHandle *h);
  int (*bounce_packet)(ZorvikHandle *h, uint32_t value);
  int (*flush_tx)(ZorvikHandle *h);
  int (*recv_chunk)(ZorvikHandle *h, void **chunk, void *chunk_info, uint8_t wait);
  int (*recv_burst)(ZorvikHandle *h, void *packets, uint8_t count, uint8_t wait);
  int (*recv_flow)(ZorvikHandle *h, void *flow, uint8_t wait);
  int (*get_send_buffer)(ZorvikHandle *h, void **buffer, uint32_t *len);
  uint32_t (*get_link_speed)(ZorvikHandle *h);
} ZorvikOps;

struct ZorvikHandle {
  uint8_t initialized;
  uint8_t enabled;
  uint8_t long_header;
  uint8_t sw_timestamp;
  uint8_t strip_trailer;
  uint8_t no_parse;
  uint8_t trailer19;
  uint8_t vendor_mode;
  uint8_t bpf_active;
  uint8_t bpf_in_user_space;
  uint8_t shutting_down; /* also written by other threads: __atomic_* access */
  uint8_t filtering_policy;
  uint8_t break_loop; /* also written by other threads */
  uint32_t rss_flags;
  int32_t direction;   /* 0 both, 1 receive only, 2 transmit only */
  int32_t socket_mode; /* 0 send and receive, 1 send only, 2 receive only */
  struct bpf_program bpf_program;
  uint8_t hw_timestamp;
  uint8_t rx_bounce;
  void *last_slot;
  void *module_private;
  ZorvikOps ops;
  int32_t filtering_mode;
  int32_t device_type;
  uint8_t *ring_memory;
  uint8_t *ring_slots;
  char *device_name;
  uint32_t open_flags;
  uint32_t caplen;
  uint16_t slot_header_len;
  uint16_t mtu;
  uint32_t sampling_rate;
  int socket_fd; /* -1 when the handle has no socket */
  int32_t ifindex;
  struct ZorvikRingHeader *ring_header;
  uint16_t poll_duration_ms;
  uint8_t option140_on;
  uint8_t kj_enabled;
  uint8_t reentrant;
  uint8_t break_recv; /* also written by other threads */
  pthread_rwlock_t rx_lock;
  pthread_rwlock_t tx_lock;
  struct KjTable *kj_table;
  struct sockaddr_ll send_address;
  struct ZorvikHandle *reflector;
  struct ZorvikHandle *child;
  uint8_t runtime_manager_started; /* the handle is one of the runtime manager's */
  uint64_t ring_size; /* bytes mapped at ring_memory */
  /* The kernel-module stand-in's socket when it hands frames to the receive
   * call itself (zorvik_kmod_claim_reader); NULL: read the ring. */
  struct kmu_socket *kmod_reader;
  uint8_t vq_device; /* the handle drives a VQ device's rings */
};

/* Flags that other threads set to make a waiting receive return. */
static inline uint8_t zorvik_flag_get(const uint8_t *flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
static inline void zorvik_flag_set(uint8_t *flag, uint8_t v) { __atomic_store_n(flag, v, __ATOMIC_RELEASE); }

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_HANDLE_H */
