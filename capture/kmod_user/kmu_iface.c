/* Bound interfaces of the stand-in: one AF_PACKET socket with a TPACKET_V3
 * receive ring each, a kernel filter for direction and promiscuous mode, and
 * the interface requests (index, flags, MAC, queues). */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "kmod_user/kmu_internal.h"

/* The packet ring holds about KMU_PACKET_RING_FRAMES frames of the capture
 * length, within these bounds: a small capture length gets a small ring, a
 * 64 KiB one still several hundred whole frames. */
#define KMU_PACKET_RING_FRAMES 4096u
#define KMU_PACKET_RING_MIN_BYTES (1u << 20)
#define KMU_PACKET_RING_MAX_BYTES (64u << 20)
#define KMU_PACKET_BLOCK_MIN (1u << 18)
#define KMU_PACKET_BLOCK_TIMEOUT_MS 1
#define KMU_PACKET_FRAMES_PER_BLOCK 4u

static int iface_request(const kmu_socket *s, int ifindex, unsigned long request, struct ifreq *ifr) {
  memset(ifr, 0, sizeof(*ifr));
  ifr->ifr_ifindex = ifindex;
  if (ioctl(s->ctl_fd, SIOCGIFNAME, ifr) != 0)
    return -1;
  return ioctl(s->ctl_fd, request, ifr);
}

int kmu_iface_flags(const kmu_socket *s, int ifindex, short *flags) {
  struct ifreq ifr;
  if (iface_request(s, ifindex, SIOCGIFFLAGS, &ifr) != 0)
    return -1;
  *flags = ifr.ifr_flags;
  return 0;
}

int kmu_iface_mac(const kmu_socket *s, int ifindex, uint8_t mac[6]) {
  struct ifreq ifr;
  if (iface_request(s, ifindex, SIOCGIFHWADDR, &ifr) != 0)
    return -1;
  memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return 0;
}

int kmu_ifindex_by_name(const kmu_socket *s, const char *name) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  if (strlen(name) >= IF_NAMESIZE) {
    errno = ENODEV;
    return -1;
  }
  strcpy(ifr.ifr_name, name);
  if (ioctl(s->ctl_fd, SIOCGIFINDEX, &ifr) != 0)
    return -1;
  return ifr.ifr_ifindex;
}

/* Receive queues of the interface (rx and combined channels); 1 when the
 * driver does not say. */
static uint32_t rx_queue_count(const kmu_socket *s, const char *name) {
  struct ethtool_channels ch = {.cmd = ETHTOOL_GCHANNELS};
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  memcpy(ifr.ifr_name, name, IF_NAMESIZE);
  ifr.ifr_data = (void *)&ch;
  if (ioctl(s->ctl_fd, SIOCETHTOOL, &ifr) != 0)
    return 1;
  uint32_t n = ch.rx_count + ch.combined_count;
  return n ? n : 1;
}

/* Attaches the kernel filter of the socket's settings to the interface's
 * packet socket (channels: the socket's spread with this interface bound):
 * with the channel check when the settings drop channels and the kernel
 * takes the program, else without it, and the reader checks channels. A
 * receive-only socket is not even handed the frames that leave. */
int kmu_iface_apply_filter(const kmu_socket *s, kmu_iface *ifc, uint32_t channels) {
  kmu_filter_conf c = {
      .send_only = atomic_load_explicit(&s->socket_mode, memory_order_relaxed) == ZORVIK_MODE_SEND_ONLY,
      .direction = atomic_load_explicit(&s->direction, memory_order_relaxed),
      .promisc = atomic_load_explicit(&s->promisc, memory_order_relaxed),
      .stack = atomic_load_explicit(&s->stack_injection, memory_order_relaxed),
      .channels = channels,
      .channel_mask = atomic_load_explicit(&s->channel_mask, memory_order_relaxed),
      .caplen = s->bucket_len,
  };
  ifc->kernel_channels = 0;
  if (!c.send_only) {
    int ignore_outgoing = c.direction == ZORVIK_DIR_RX_ONLY;
    if (setsockopt(ifc->fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore_outgoing, sizeof(ignore_outgoing)) != 0)
      return -1;
  }
  struct sock_filter code[KMU_FILTER_MAX];
  int wants = kmu_filter_wants_channels(&c);
  for (int with = wants; with >= 0; with--) {
    int len = kmu_filter_build(&c, with, code, KMU_FILTER_MAX);
    if (len < 0)
      continue;
    struct sock_fprog prog = {.len = (unsigned short)len, .filter = code};
    if (setsockopt(ifc->fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) == 0) {
      ifc->kernel_channels = with;
      return 0;
    }
  }
  return -1;
}

/* Attaches the filters of the first count interfaces again, for settings
 * that changed. Frames already in a packet ring passed the filter before:
 * the reader keeps checking the channel of those stamped before the new
 * filters are all in place (less a margin for a frame that was inside the
 * old filter as it went). */
#define KMU_FILTER_SWAP_MARGIN_NS 10000000u
int kmu_iface_refresh_filters(kmu_socket *s, int count) {
  /* Relaxed: a reader that sees it late checks channels a while longer. */
  atomic_store_explicit(&s->kernel_channels_since_ns, UINT64_MAX, memory_order_relaxed);
  uint32_t channels = atomic_load_explicit(&s->channels, memory_order_relaxed);
  int all = count > 0;
  for (int i = 0; i < count; i++) {
    if (kmu_iface_apply_filter(s, &s->ifaces[i], channels) != 0)
      return -1;
    all = all && s->ifaces[i].kernel_channels;
  }
  if (all) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t ns = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec + KMU_FILTER_SWAP_MARGIN_NS;
    atomic_store_explicit(&s->kernel_channels_since_ns, ns, memory_order_relaxed);
  }
  return 0;
}

int kmu_iface_set_promisc(const kmu_iface *ifc, int on) {
  struct packet_mreq mr = {.mr_ifindex = ifc->ifindex, .mr_type = PACKET_MR_PROMISC};
  return setsockopt(ifc->fd, SOL_PACKET, on ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr));
}

/* A block-based receive ring whose blocks hold several frames of snap bytes
 * each; a frame larger than a block is cut to the block by the kernel. The
 * kernel allocates each block as a power-of-two run of pages. A block goes
 * to user space when full or after KMU_PACKET_BLOCK_TIMEOUT_MS. */
static int setup_ring(kmu_iface *ifc, uint32_t snap) {
  int version = TPACKET_V3;
  if (setsockopt(ifc->fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0)
    return -1;
  uint32_t frame = TPACKET_ALIGN(TPACKET_ALIGN(TPACKET3_HDRLEN + 16) + snap);
  uint64_t block = kmu_round_up_pow2((uint64_t)frame * KMU_PACKET_FRAMES_PER_BLOCK);
  if (block < KMU_PACKET_BLOCK_MIN)
    block = KMU_PACKET_BLOCK_MIN;
  uint64_t bytes = (uint64_t)frame * KMU_PACKET_RING_FRAMES;
  if (bytes < KMU_PACKET_RING_MIN_BYTES)
    bytes = KMU_PACKET_RING_MIN_BYTES;
  if (bytes > KMU_PACKET_RING_MAX_BYTES)
    bytes = KMU_PACKET_RING_MAX_BYTES;
  uint32_t blocks = (uint32_t)((bytes + block - 1) / block);
  if (blocks < 4)
    blocks = 4;
  struct tpacket_req3 req = {
      .tp_block_size = (uint32_t)block,
      .tp_block_nr = blocks,
      .tp_frame_size = frame,
      .tp_frame_nr = (uint32_t)(block / frame) * blocks,
      .tp_retire_blk_tov = KMU_PACKET_BLOCK_TIMEOUT_MS,
  };
  if (setsockopt(ifc->fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0)
    return -1;
  ifc->ring_size = (size_t)block * blocks;
  void *ring = mmap(NULL, ifc->ring_size, PROT_READ | PROT_WRITE, MAP_SHARED, ifc->fd, 0);
  if (ring == MAP_FAILED)
    return -1;
  ifc->ring = ring;
  ifc->block_size = (uint32_t)block;
  ifc->block_nr = blocks;
  return 0;
}

int kmu_iface_open(kmu_socket *s, kmu_iface *ifc, int ifindex) {
  memset(ifc, 0, sizeof(*ifc));
  ifc->fd = -1;
  ifc->ifindex = ifindex;
  struct ifreq ifr;
  if (iface_request(s, ifindex, SIOCGIFFLAGS, &ifr) != 0) {
    errno = ENODEV;
    return -1;
  }
  memcpy(ifc->name, ifr.ifr_name, IF_NAMESIZE);
  ifc->name[IF_NAMESIZE - 1] = 0;
  ifc->rx_queues = rx_queue_count(s, ifc->name);

  /* Protocol 0 until bound: nothing arrives before the filter is in place. */
  ifc->fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (ifc->fd < 0)
    return -1;
  /* Whole frames up to the capture length: with segmentation offloads a
   * frame can be far larger than the MTU. */
  if (kmu_iface_apply_filter(s, ifc, kmu_channels_with(s, ifc->rx_queues)) != 0 ||
      setup_ring(ifc, s->bucket_len) != 0)
    goto fail;
  uint32_t mark = KMU_SEND_MARK;
  if (setsockopt(ifc->fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0)
    goto fail;
  struct sockaddr_ll sll = {.sll_family = AF_PACKET, .sll_protocol = htons(ETH_P_ALL), .sll_ifindex = ifindex};
  if (bind(ifc->fd, (struct sockaddr *)&sll, sizeof(sll)) != 0)
    goto fail;
  if (atomic_load(&s->promisc) && kmu_iface_set_promisc(ifc, 1) != 0)
    goto fail;
  return 0;

fail:;
  int saved = errno;
  kmu_iface_close(ifc);
  errno = saved;
  return -1;
}

void kmu_iface_close(kmu_iface *ifc) {
  if (ifc->ring)
    munmap(ifc->ring, ifc->ring_size);
  ifc->ring = NULL;
  if (ifc->fd >= 0)
    close(ifc->fd);
  ifc->fd = -1;
}

/* Frames the packet socket dropped since the last call. */
uint64_t kmu_iface_drops(const kmu_iface *ifc) {
  struct tpacket_stats_v3 st;
  socklen_t len = sizeof(st);
  if (getsockopt(ifc->fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0)
    return 0;
  return st.tp_drops;
}

/* Frames the packet sockets of the first count interfaces dropped since the
 * last call. */
uint64_t kmu_iface_take_drops(kmu_socket *s, int count) {
  uint64_t drops = 0;
  for (int i = 0; i < count; i++)
    drops += kmu_iface_drops(&s->ifaces[i]);
  return drops;
}
