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
#define KMU_ACCEPT 0x40000u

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

/* Kernel filter of the capture socket:
 *   outgoing frames: kept unless receive only; on a stack socket, the ones
 *     our sockets sent are dropped (it sees what the host stack sends);
 *   incoming frames that a stack socket injected: dropped;
 *   incoming frames that one of our sockets sent (mark): dropped when receive only;
 *   incoming frames for another host: kept only in promiscuous mode;
 *   other incoming frames: kept unless transmit only.
 * A send-only socket never reads its ring: it keeps nothing, so no frame is
 * copied into its packet ring at all. */
int kmu_iface_apply_filter(const kmu_socket *s, const kmu_iface *ifc) {
  int dir = atomic_load_explicit(&s->direction, memory_order_relaxed);
  int promisc = atomic_load_explicit(&s->promisc, memory_order_relaxed);
  int stack = atomic_load_explicit(&s->stack_injection, memory_order_relaxed);
  if (atomic_load_explicit(&s->socket_mode, memory_order_relaxed) == ZORVIK_MODE_SEND_ONLY) {
    struct sock_filter none[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    struct sock_fprog prog = {.len = 1, .filter = none};
    return setsockopt(ifc->fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog));
  }
  /* A receive-only socket is not even handed the frames that leave. */
  int ignore_outgoing = dir == ZORVIK_DIR_RX_ONLY;
  if (setsockopt(ifc->fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore_outgoing, sizeof(ignore_outgoing)) != 0)
    return -1;
  uint32_t out_v = dir == ZORVIK_DIR_RX_ONLY ? 0 : KMU_ACCEPT;
  uint32_t out_ours_v = stack ? 0 : out_v;
  uint32_t in_v = dir == ZORVIK_DIR_TX_ONLY ? 0 : KMU_ACCEPT;
  uint32_t other_v = promisc ? in_v : 0;
  uint8_t marked_jt = dir == ZORVIK_DIR_RX_ONLY ? 0 : 1; /* 0: to the drop below */
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PKTTYPE)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_MARK)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KMU_SEND_MARK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, out_ours_v),
      BPF_STMT(BPF_RET | BPF_K, out_v),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_MARK)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KMU_STACK_MARK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KMU_SEND_MARK, marked_jt, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_PKTTYPE)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OTHERHOST, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, other_v),
      BPF_STMT(BPF_RET | BPF_K, in_v),
  };
  struct sock_fprog prog = {.len = sizeof(code) / sizeof(code[0]), .filter = code};
  return setsockopt(ifc->fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog));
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
  if (kmu_iface_apply_filter(s, ifc) != 0 || setup_ring(ifc, s->bucket_len) != 0)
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
