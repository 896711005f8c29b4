/* Default module: the packet ring shared with the kernel module (set-up,
 * receive, poll), binding over device lists and kernel BPF. */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
#include "core/zorvik_module.h"

enum { kProbeMapLen = 4096, kBpfExtensionsVlan = 48, kRingOpenFlagOption115 = 0x1000000 };

int zorvik_kopt_set(ZorvikHandle *h, int option, const void *value, uint32_t len) {
  if (h->socket_fd < 0) {
    errno = EBADF;
    return -1;
  }
  return zorvik_kmod_setsockopt(h->socket_fd, ZORVIK_KMOD_LEVEL, option, value, len);
}

int zorvik_kopt_get(ZorvikHandle *h, int option, void *value, uint32_t *len) {
  if (h->socket_fd < 0) {
    errno = EBADF;
    return -1;
  }
  socklen_t n = *len;
  int rc = zorvik_kmod_getsockopt(h->socket_fd, ZORVIK_KMOD_LEVEL, option, value, &n);
  *len = n;
  return rc;
}

static int fail_setup(ZorvikHandle *h, int err) {
  zorvik_mod_close(h);
  errno = err;
  return -1;
}

/* Maps the ring: a first page to learn its version and size, then all of it. */
int zorvik_mod_map_ring(ZorvikHandle *h) {
  void *probe = zorvik_kmod_mmap(NULL, kProbeMapLen, PROT_READ | PROT_WRITE, MAP_SHARED, h->socket_fd, 0);
  if (probe == MAP_FAILED) {
    int err = errno;
    fprintf(stderr, "[Zorvik] mmap() failed: %s\n", strerror(err));
    return fail_setup(h, err);
  }
  const struct ZorvikRingHeader *head = probe;
  uint16_t version = head->version;
  uint64_t total = head->total_size;
  if (munmap(probe, kProbeMapLen) != 0)
    zorvik_warn_unmap(probe, kProbeMapLen);
  if (version != ZORVIK_RING_VERSION) {
    fprintf(stderr, "[Zorvik] Wrong RING version: kernel is %i, libzorvik was compiled with %i\n", version,
            ZORVIK_RING_VERSION);
    return fail_setup(h, EINVAL);
  }
  if (total <= ZORVIK_RING_SLOTS_OFFSET)
    return fail_setup(h, EINVAL);
  void *mem = zorvik_kmod_mmap(NULL, total, PROT_READ | PROT_WRITE, MAP_SHARED, h->socket_fd, 0);
  if (mem == MAP_FAILED) {
    int err = errno;
    fprintf(stderr, "[Zorvik] mmap() failed: %s\n", strerror(err));
    return fail_setup(h, err);
  }
  h->ring_memory = mem;
  h->ring_size = total;
  h->ring_header = mem;
  h->ring_slots = h->ring_memory + ZORVIK_RING_SLOTS_OFFSET;
  return 0;
}

int zorvik_mod_set_option140(ZorvikHandle *h) {
  uint32_t one = 1;
  return zorvik_kopt_set(h, ZORVIK_SO_PROMISC, &one, sizeof(one));
}

int zorvik_mod_ring_setup(ZorvikHandle *h) {
  h->socket_fd = zorvik_kmod_socket(ZORVIK_KMOD_FAMILY, SOCK_RAW, htons(ETH_P_ALL));
  if (h->socket_fd < 0)
    return fail_setup(h, errno);
  if (h->caplen > ZORVIK_MAX_CAPLEN)
    h->caplen = ZORVIK_MAX_CAPLEN;
  uint32_t caplen = h->caplen;
  if (zorvik_kopt_set(h, ZORVIK_SO_BUCKET_LEN, &caplen, sizeof(caplen)) != 0)
    return fail_setup(h, errno);
  uint8_t zero = 0;
  if (!h->long_header && zorvik_kopt_set(h, ZORVIK_SO_LONG_HEADERS_OFF, &zero, 1) != 0)
    return fail_setup(h, errno);
  if (strcmp(h->device_name, "none") != 0) {
    if (h->ops.bind == NULL || h->ops.bind(h, h->device_name) < 0)
      return fail_setup(h, errno ? errno : ENODEV);
  }
  /* The stand-in of the module may hand frames to this handle's receive
   * call instead of filling the ring: decided before the ring exists. */
  h->kmod_reader = zorvik_kmod_claim_reader(h->socket_fd);
  if (zorvik_mod_map_ring(h) != 0)
    return -1;
  if ((h->open_flags & kRingOpenFlagOption115) && zorvik_kopt_set(h, ZORVIK_SO_OPTION_115, &zero, 1) != 0)
    return fail_setup(h, errno);
  if (h->option140_on && zorvik_mod_set_option140(h) != 0)
    return fail_setup(h, errno);
  int hdrlen = zorvik_get_slot_header_len(h);
  if (hdrlen < 0 || hdrlen == 0xFFFF) {
    fprintf(stderr, "[Zorvik] ring failure (zorvik_get_slot_header_len)\n");
    return fail_setup(h, EINVAL);
  }
  h->slot_header_len = (uint16_t)hdrlen;
  h->device_type = zorvik_mod_get_device_type(h);
  if (h->rx_bounce) {
    uint32_t v = 0;
    if (zorvik_kopt_set(h, ZORVIK_SO_RX_BOUNCE, &v, sizeof(v)) != 0) {
      int err = errno;
      fprintf(stderr, "[Zorvik] failure enabling rx packet bounce support\n");
      return fail_setup(h, err);
    }
  }
  return 0;
}

int zorvik_mod_get_device_type(ZorvikHandle *h) {
  uint32_t type = 0, len = sizeof(type);
  if (zorvik_kopt_get(h, ZORVIK_SO_GET_DEVICE_TYPE, &type, &len) != 0)
    return 0;
  return (int)type;
}

int zorvik_mod_packet_available(ZorvikHandle *h) {
  if (h->ring_header == NULL)
    return 0;
  if (h->kmod_reader != NULL)
    return zorvik_kmod_pending(h->kmod_reader);
  /* Pairs with the module's release store of the inserted count. */
  uint64_t inserted = __atomic_load_n(&h->ring_header->inserted, __ATOMIC_ACQUIRE);
  return inserted != h->ring_header->read_count;
}

int zorvik_mod_poll(ZorvikHandle *h, uint32_t ms) {
  if (ms == 0)
    return zorvik_packet_available(h);
  struct pollfd p = {.fd = h->socket_fd, .events = POLLIN | POLLRDNORM};
  errno = 0;
  return zorvik_kmod_poll(&p, 1, ms > INT32_MAX ? INT32_MAX : (int)ms);
}

static int stop_asked(ZorvikHandle *h) {
  return zorvik_flag_get(&h->break_recv) || zorvik_flag_get(&h->shutting_down);
}

/* Never more of the slot header than the record holds; the rest of the
 * record is zeroed. The two lengths the module uses get fixed-size copies,
 * which the compiler turns into plain moves. */
static inline void copy_slot_header(ZorvikPacketHeader *hdr, const uint8_t *slot, uint16_t len) {
  uint8_t *out = (uint8_t *)hdr;
  if (len == ZORVIK_SLOT_HEADER_SHORT) {
    memcpy(out, slot, ZORVIK_SLOT_HEADER_SHORT);
    zorvik_slot_zero_parsed(out);
  } else if (len >= sizeof(*hdr)) {
    memcpy(out, slot, sizeof(*hdr));
  } else {
    memcpy(out, slot, len);
    memset(out + len, 0, sizeof(*hdr) - len);
  }
}

/* An empty ring with the wait flag: polls for up to poll_duration_ms. 1 to
 * look again; 0 when a break or shutdown asks the receive to return (errno
 * EINTR); -1 when the poll failed. */
static int wait_for_packet(ZorvikHandle *h) {
  if (!stop_asked(h)) {
    int rc = zorvik_poll(h, h->poll_duration_ms);
    if (rc < 0 && (rc != -1 || errno != EINTR))
      return -1;
  }
  if (stop_asked(h)) {
    errno = EINTR;
    return 0;
  }
  return 1;
}

/* Takes the receive lock of a reentrant handle and looks for a packet: in
 * the ring, or handed out by the stand-in itself (buffer and hdr filled). 1
 * with a packet and the lock held; else as wait_for_packet, or 0 without the
 * wait flag. */
static int next_packet(ZorvikHandle *h, uint8_t wait, uint8_t **buffer, uint32_t buffer_len,
                       ZorvikPacketHeader *hdr) {
  struct ZorvikRingHeader *ring = h->ring_header;
  for (;;) {
    if (h->reentrant)
      pthread_rwlock_wrlock(&h->rx_lock);
    if (h->kmod_reader != NULL) {
      if (zorvik_kmod_recv(h->kmod_reader, buffer, buffer_len, h->caplen, hdr) > 0)
        return 1;
    } else if (__atomic_load_n(&ring->inserted, __ATOMIC_ACQUIRE) != ring->read_count) {
      return 1; /* pairs with the module's release store: the slot is written */
    }
    if (h->reentrant)
      pthread_rwlock_unlock(&h->rx_lock);
    if (!wait)
      return 0;
    int rc = wait_for_packet(h);
    if (rc <= 0)
      return rc;
  }
}

int zorvik_mod_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr,
                    uint8_t wait) {
  if (zorvik_flag_get(&h->shutting_down) || h->ring_header == NULL)
    return -1;
  zorvik_flag_set(&h->break_recv, 0);
  struct ZorvikRingHeader *ring = h->ring_header;
  int rc = next_packet(h, wait, buffer, buffer_len, hdr);
  if (rc <= 0)
    return rc;

  if (h->kmod_reader != NULL) {
    /* The stand-in handed the frame out and counted it read. */
    if (h->reentrant)
      pthread_rwlock_unlock(&h->rx_lock);
    return 1;
  }

  uint64_t read = ring->read_count;
  uint64_t offset = ring->read_offset;
  uint32_t largest = ring->largest_slot;
  uint8_t *slot = h->ring_slots + offset;
  h->last_slot = slot;

  copy_slot_header(hdr, slot, h->slot_header_len);

  uint32_t slot_caplen;
  memcpy(&slot_caplen, slot + ZORVIK_SLOT_CAPLEN_OFF, sizeof(slot_caplen));
  /* The module's length is trusted only as far as the slot reaches. */
  uint32_t room = largest > h->slot_header_len ? largest - h->slot_header_len : 0;
  uint32_t caplen = slot_caplen;
  if (caplen > h->caplen)
    caplen = h->caplen;
  if (caplen > room)
    caplen = room;
  zorvik_hand_out(buffer, buffer_len, slot + h->slot_header_len, &caplen);
  hdr->caplen = caplen;

  uint64_t next = zorvik_ring_next_offset(offset, slot_caplen, h->slot_header_len, largest, h->ring_size);
  ring->read_offset = next;
  /* Pairs with the module's acquire load: the slot is copied out. */
  __atomic_store_n(&ring->read_count, read + 1, __ATOMIC_RELEASE);
  if (h->reentrant)
    pthread_rwlock_unlock(&h->rx_lock);
  return 1;
}

/* A list of channels or of empty names binds nothing: refused. */
static int names_an_interface(const ZorvikDeviceList *list) {
  for (const ZorvikDeviceListElem *e = list->elems; e != NULL; e = e->next)
    if (e->ifname[0] != '\0')
      return 1;
  return 0;
}

int zorvik_mod_bind(ZorvikHandle *h, const char *device_list) {
  if (device_list == NULL || strcmp(device_list, "none") == 0)
    return -1;
  ZorvikDeviceList *list = zorvik_parse_device_list(device_list);
  if (list == NULL) {
    fprintf(stderr, "%s: not a valid zorvik device name\n", device_list);
    errno = EINVAL;
    return -1;
  }
  if (!names_an_interface(list)) {
    fprintf(stderr, "%s: not a valid zorvik device name\n", device_list);
    zorvik_parsed_device_list_free(list);
    errno = EINVAL;
    return -1;
  }
  memset(&h->send_address, 0, sizeof(h->send_address));
  h->send_address.sll_family = AF_PACKET;
  h->send_address.sll_protocol = htons(ETH_P_ALL);

  int result = 0;
  int bound = 0;
  for (ZorvikDeviceListElem *e = list->elems; e != NULL; e = e->next) {
    result = -1;
    int32_t ifindex = -1;
    if (zorvik_get_ifindex_by_name(h, e->ifname, &ifindex) != 0) {
      fprintf(stderr, "[Zorvik] Warning: unable to bind device %s: no such interface\n", e->ifname);
      continue;
    }
    struct zorvik_kmod_bind_addr addr;
    memset(&addr, 0, sizeof(addr));
    addr.family = ZORVIK_KMOD_FAMILY;
    addr.kind = ZORVIK_KMOD_BIND_KIND;
    addr.ifindex = ifindex;
    if (zorvik_kmod_bind(h->socket_fd, (const struct sockaddr *)&addr, sizeof(addr)) != 0) {
      fprintf(stderr, "[Zorvik] Warning: unable to bind device %s: %s\n", e->ifname, strerror(errno));
      continue;
    }
    bound++;
    result = zorvik_set_channel_mask(h, list->channel_mask);
    if (e->vlan_id)
      result = zorvik_set_vlan_id(h, e->vlan_id);
    int saved = errno;
    zorvik_enable_hw_timestamp(e->ifname, h->hw_timestamp, 0);
    errno = saved;
  }
  zorvik_parsed_device_list_free(list);
  if (result < 0 && bound == 0 && errno == 0)
    errno = ENODEV;
  return result;
}

/* Detaches a kernel filter: the module's option, else the socket's own. */
int zorvik_mod_detach_bpf(ZorvikHandle *h) {
  uint32_t zero = 0;
  if (zorvik_kopt_set(h, ZORVIK_SO_DETACH_FILTER, &zero, sizeof(zero)) == 0)
    return 0;
  if (h->socket_fd < 0)
    return -1;
  return zorvik_kmod_setsockopt(h->socket_fd, SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof(zero));
}

/* Compiles and attaches a kernel filter. A refused program leaves the one
 * attached before in place: the capture core removes it only once the
 * user-space program that replaces it is installed. */
static int kernel_bpf_set(ZorvikHandle *h, const char *expression) {
  if (expression == NULL)
    return -1;
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, (int)h->caplen);
  if (dead == NULL)
    return -1;
  uint32_t ext = 0, len = sizeof(ext);
  if (zorvik_kopt_get(h, ZORVIK_SO_GET_BPF_EXTENSIONS, &ext, &len) != 0) {
    pcap_close(dead);
    return -1;
  }
  /* libpcap offers its VLAN-extension code generation to live Linux handles
   * only; a dead handle compiles the classic form, which the kernel side
   * runs on frames with their tags in place. */
  struct bpf_program prog;
  int rc = pcap_compile(dead, &prog, expression, 1, 0);
  pcap_close(dead);
  if (rc != 0)
    return -1;
  if (prog.bf_len == 0 || prog.bf_insns == NULL) {
    pcap_freecode(&prog);
    return -1;
  }
  struct zorvik_kmod_bpf_prog arg = {.len = (uint16_t)prog.bf_len, .insns = prog.bf_insns};
  rc = prog.bf_len > UINT16_MAX ? -1 : zorvik_kopt_set(h, ZORVIK_SO_ATTACH_FILTER, &arg, sizeof(arg));
  pcap_freecode(&prog);
  return rc;
}

int zorvik_mod_set_bpf_filter(ZorvikHandle *h, const char *expression) {
  if (expression == NULL)
    return -1;
  if (h->reentrant)
    pthread_rwlock_wrlock(&h->rx_lock);
  int rc = kernel_bpf_set(h, expression);
  if (h->reentrant)
    pthread_rwlock_unlock(&h->rx_lock);
  return rc;
}

int zorvik_mod_remove_bpf_filter(ZorvikHandle *h) {
  if (h->reentrant)
    pthread_rwlock_wrlock(&h->rx_lock);
  int rc = zorvik_mod_detach_bpf(h);
  if (h->reentrant)
    pthread_rwlock_unlock(&h->rx_lock);
  return rc;
}
