/* The capture handle record, shared by the core and the modules. */
#ifndef ZORVIK_HANDLE_H
#define ZORVIK_HANDLE_H

#include <pthread.h>
#include <stdint.h>
#include <linux/if_packet.h>

#include "zorvik.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ZorvikRingHeader;
struct KjTable;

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
  uint8_t shutting_down;
  uint8_t filtering_policy;
  uint8_t break_loop;
  uint32_t rss_flags;
  int32_t direction;   /* 0 both, 1 receive only, 2 transmit only */
  int32_t socket_mode; /* 0 send and receive, 1 send only, 2 receive only */
  struct bpf_program bpf_program;
  uint8_t hw_timestamp;
  uint8_t rx_bounce;
  void *last_slot;
  void *module_private;
  /* operation slots: filled by the module that opens the handle */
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
  int socket_fd;
  int32_t ifindex;
  struct ZorvikRingHeader *ring_header;
  uint16_t poll_duration_ms;
  uint8_t option140_on;
  uint8_t kj_enabled;
  uint8_t reentrant;
  uint8_t break_recv;
  pthread_rwlock_t rx_lock;
  pthread_rwlock_t tx_lock;
  struct KjTable *kj_table;
  struct sockaddr_ll send_address;
  struct ZorvikHandle *reflector;
  struct ZorvikHandle *child;
  pthread_t runtime_manager;
};

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_HANDLE_H */
