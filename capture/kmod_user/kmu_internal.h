/* Inner records of the kernel-module stand-in. */
#ifndef ZORVIK_KMU_INTERNAL_H
#define ZORVIK_KMU_INTERNAL_H

#include <net/if.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <linux/if_packet.h>

#include "core/zorvik_kmod_abi.h"
#include "kmod_user/kmod_user.h"
#include "kmod_user/kmu_kfilter.h"

#define KMU_MAX_IFACES 16
#define KMU_VERSION 0x090500u
#define KMU_TEXT_MAX 64
#define KMU_ALL_CHANNELS UINT64_MAX
#define KMU_TAG_LEN 4    /* a VLAN tag */
#define KMU_ADDRS_LEN 12 /* the two MAC addresses, before a tag */

/* One bound interface: an AF_PACKET socket with a block-based TPACKET_V3
 * receive ring. */
typedef struct {
  int ifindex;
  char name[IF_NAMESIZE];
  int fd;
  uint8_t *ring;
  size_t ring_size;
  uint32_t block_size;
  uint32_t block_nr;
  uint32_t next_block;  /* the block read next (the one open, when rx_left) */
  uint32_t rx_queues;   /* channels: receive queues of the interface */
  /* The reader's place in the open block (direct reading only): the offset
   * of the next frame and the frames left. rx_left is also read by other
   * threads asking whether frames wait. */
  uint32_t rx_at;
  _Atomic uint32_t rx_left;
  uint64_t rx_fresh_since; /* the enable time after which the open block began */
  _Atomic uint16_t vlan_id; /* 0: any */
  int kernel_channels; /* its kernel filter drops other channels' frames */
} kmu_iface;

/* Sends queued for one sendmmsg: frames sent without the flush flag wait
 * here until a send with it, a full batch, or the close. */
#define KMU_TX_BATCH 32u
#define KMU_TX_SLOT 2048u
typedef struct {
  uint8_t *frames; /* KMU_TX_BATCH slots of KMU_TX_SLOT bytes, made once */
  struct mmsghdr msgs[KMU_TX_BATCH];
  struct iovec iov[KMU_TX_BATCH];
  uint32_t count;
  int iface;     /* where the queued frames go */
  int unflushed; /* a send without the flush flag went out alone */
  int batching;  /* the sender marks the ends of its batches with the flag */
} kmu_tx;

/* A user-space BPF program (libpcap instructions). */
typedef struct kmu_bpf kmu_bpf;
/* A set of software filtering rules (kmu_rules.c). */
typedef struct kmu_rules kmu_rules;
#define KMU_MAX_RULES 256

/* An object of a zero-copy cluster that this socket locked (kmu_referee.c). */
typedef struct {
  uint32_t cluster_id;
  uint32_t type;
  uint32_t object_id;
  uint32_t mask;
  int fd; /* the lock file held, -1 for the cluster itself */
} kmu_hold;

struct kmu_socket {
  int fd;       /* epoll descriptor returned to the caller: event_fd, and
                 * with direct reading the packet sockets too */
  int event_fd; /* written to wake the caller's poll */
  int ctl_fd;   /* datagram socket for interface requests in our namespace */
  int wake_fd;  /* stops or wakes the feeder */
  int epoll_fd; /* the feeder's wait set */
  uint32_t ring_id;
  pthread_mutex_t ctl_lock; /* serialises control calls; never taken by the feeder */

  /* Fixed when the ring is created. */
  uint32_t bucket_len;
  uint16_t slot_header_len;
  int mem_fd;
  uint8_t *mem;
  uint64_t total_size;
  uint32_t largest_slot;
  _Atomic int ring_ready; /* set once the ring exists */

  /* Feeder only: where the next slot goes, and the offset of every slot by
   * its sequence number, to know which slot the reader read last. */
  uint64_t write_offset;
  uint64_t inserted;
  uint64_t *slot_offsets;
  uint64_t slot_offsets_mask;
  uint64_t sample_counter;
  uint64_t reader_read;  /* the reader's read count as last seen */
  uint64_t wake_checked; /* inserted count when a sleeping reader was last looked for */
  uint8_t *scratch; /* a frame that has no room in the ring */

  kmu_iface ifaces[KMU_MAX_IFACES];
  _Atomic int iface_count;
  kmu_tx tx; /* the sending thread only */
  /* Channels of the socket: the most receive queues of a bound interface.
   * Every frame, whichever interface it came on, goes to channel
   * (symmetric hash mod channels), so a flow and its reply share one. */
  _Atomic uint32_t channels;
  /* Frames stamped from this time on (ns) passed kernel filters that drop
   * other channels' frames on every bound interface: the reader checks the
   * channel only of frames stamped before. UINT64_MAX while any interface
   * lacks such a filter. */
  _Atomic uint64_t kernel_channels_since_ns;

  pthread_t feeder;
  int feeder_started;
  /* Direct reading: the library's receive call takes the frames straight
   * from the packet rings (kmu_reader.c) and no feeder runs. Fixed before
   * the ring exists. */
  int direct;
  int rx_iface;   /* interface of the open block */
  int rx_held;    /* 1: the open block's last frame is out with the reader */
  /* Odd while the reader is inside kmu_recv; kmu_feeder_quiesce waits on it
   * before a filter it may hold is freed. */
  _Atomic uint64_t reader_seq;
  /* Frames stamped before the ring was last enabled came while it was
   * disabled: direct reading skips them, as the feeder drops them. */
  _Atomic uint64_t enabled_since_ns;
  _Atomic int stop;
  _Atomic uint64_t feeder_seq; /* odd while the feeder handles a batch */
  /* Set by the reader before it sleeps on fd, cleared by whoever ends the
   * sleep; the feeder writes fd only while it is set. */
  _Atomic int reader_waiting;

  /* Settings the feeder reads. */
  _Atomic int enabled;
  _Atomic int shut_down;
  _Atomic int direction;
  _Atomic int socket_mode;
  _Atomic int promisc;
  _Atomic uint64_t channel_mask;
  _Atomic uint32_t sampling_rate;
  _Atomic(kmu_bpf *) bpf;
  _Atomic(kmu_rules *) rules;
  _Atomic int filtering_policy; /* 1 pass, 0 drop what no rule matches */
  _Atomic int stack_injection; /* option 134: sends go into the host stack */

  char application_name[KMU_TEXT_MAX];
  char application_stats[KMU_TEXT_MAX];
  char device_name[KMU_TEXT_MAX];

  /* Zero-copy clusters: the referee this socket owns and what it holds. */
  int referee_fd;
  uint32_t referee_cluster;
  kmu_hold *holds;
  size_t hold_count;
  size_t hold_cap;

  /* VQ device attached with option 190 (kmu_vq.c), NULL when none. */
  void *vq_device;
  uint32_t vq_channel;
  uint8_t *vq_dma; /* hugepage memory for DMA chunks, taken at attach */
  size_t vq_dma_length;
};

static inline uint64_t kmu_round_up_pow2(uint64_t v) {
  uint64_t p = 1;
  while (p < v)
    p <<= 1;
  return p;
}

/* Ring header words. */
static inline uint64_t *kmu_ring_u64(const kmu_socket *s, size_t off) { return (uint64_t *)(s->mem + off); }

/* kmu_vq.c: options and mappings of VQ sockets. The option calls return 1
 * when they handled the option (its result in *rc), 0 when it is not theirs. */
int kmu_vq_set_option(kmu_socket *s, int optname, const void *val, socklen_t len, int *rc);
int kmu_vq_get_option(kmu_socket *s, int optname, void *val, socklen_t *len, int *rc);
void *kmu_vq_mmap(kmu_socket *s, void *addr, size_t length, int prot, int flags, off_t offset);
void kmu_vq_release(kmu_socket *s);

/* kmu_iface.c */
int kmu_iface_open(kmu_socket *s, kmu_iface *ifc, int ifindex);
void kmu_iface_close(kmu_iface *ifc);
int kmu_iface_apply_filter(const kmu_socket *s, kmu_iface *ifc, uint32_t channels);
int kmu_iface_refresh_filters(kmu_socket *s, int count);
int kmu_iface_set_promisc(const kmu_iface *ifc, int on);
int kmu_iface_flags(const kmu_socket *s, int ifindex, short *flags);
int kmu_iface_mac(const kmu_socket *s, int ifindex, uint8_t mac[6]);
int kmu_ifindex_by_name(const kmu_socket *s, const char *name);
uint64_t kmu_iface_drops(const kmu_iface *ifc);
uint64_t kmu_iface_take_drops(kmu_socket *s, int count);

/* kmu_bpf.c */
kmu_bpf *kmu_bpf_copy(const struct zorvik_kmod_bpf_prog *prog);
int kmu_bpf_accepts(const kmu_bpf *bpf, const uint8_t *frame, uint32_t wire_len, uint32_t caplen);
void kmu_bpf_free(kmu_bpf *bpf);

/* kmu_rules.c */
int kmu_rules_add(kmu_socket *s, const void *val, socklen_t len);
int kmu_rules_remove(kmu_socket *s, const void *val, socklen_t len);
int kmu_rules_count(const kmu_socket *s, int hash, uint16_t id, uint64_t *packets);
int kmu_rules_pass(kmu_rules *r, int policy, const uint8_t *frame, uint32_t caplen, uint32_t wire_len);
void kmu_rules_free(kmu_rules *r);

/* kmu_socket.c: the socket's channels once an interface with rx_queues
 * receive queues is bound. */
uint32_t kmu_channels_with(const kmu_socket *s, uint32_t rx_queues);

/* kmu_ring.c */
int kmu_ring_create(kmu_socket *s);
void kmu_ring_destroy(kmu_socket *s);
uint8_t *kmu_ring_reserve(kmu_socket *s, uint32_t caplen);
void kmu_ring_commit(kmu_socket *s, uint32_t caplen);
void kmu_ring_publish(kmu_socket *s, int wake);
void kmu_ring_count_lost(kmu_socket *s, uint64_t n);
void kmu_ring_wake_waiting(kmu_socket *s);
void kmu_ring_wake(const kmu_socket *s);

/* kmu_feeder.c */
int kmu_feeder_start(kmu_socket *s);
void kmu_feeder_stop(kmu_socket *s);
void kmu_feeder_quiesce(kmu_socket *s);

/* kmu_reader.c */
int kmu_reader_claim(kmu_socket *s);
int kmu_reader_pending(kmu_socket *s);
uint64_t kmu_reader_queued(kmu_socket *s);
void kmu_reader_quiesce(kmu_socket *s);

/* kmu_stack.c */
int kmu_stack_enable(kmu_socket *s);
int kmu_stack_attach(kmu_iface *ifc);
ssize_t kmu_stack_send(const kmu_iface *ifc, const void *buf, size_t len, int flags);

/* kmu_referee.c */
int kmu_referee_create(kmu_socket *s, const void *val, socklen_t len);
int kmu_referee_publish(kmu_socket *s, const void *val, socklen_t len);
int kmu_referee_lock(kmu_socket *s, const void *val, socklen_t len);
int kmu_referee_unlock(kmu_socket *s, const void *val, socklen_t len);
int kmu_referee_status(kmu_socket *s, void *val, socklen_t *len);
void kmu_referee_release(kmu_socket *s);

/* kmu_options.c */
int kmu_set_option(kmu_socket *s, int optname, const void *optval, socklen_t optlen);
int kmu_get_option(kmu_socket *s, int optname, void *optval, socklen_t *optlen);

#endif /* ZORVIK_KMU_INTERNAL_H */
