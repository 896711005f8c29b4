/* The "vq" capture module's device side: attaching a VQ device through the
 * kernel module, mapping its rings and registers, and choosing its driver by
 * model. Names that are not VQ devices are cluster queues. */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
#include "core/zorvik_module.h"
#include "vq/vq_driver.h"
#include "vq/vq_handle.h"

/* Opens a VQ device as a capture handle and supplies the handle's operations. Opening goes through
   a socket, an attach request, the device info, the region mappings and finally the driver
   operations for the model, where later steps use what earlier ones produced. The state lives in
   the VQDevice behind module_private, with separate operation tables for receive and send, and the
   handle's operations call into those tables. An unsupported model gets a child handle that takes
   over receiving. Closing releases the same resources and detaches the device. */
enum {
  kErrSocket = -14,
  kErrMemory = -10,
  kErrAttach = -15,
  kErrInfo = -16,
  kErrMap = -17,
  kErrDriverOpen = -18,
  kInfoAttempts = 5,
  kOpenFlagOption140 = 1u << 3,
  kOpenFlagChild = 1u << 24,
};

static uint32_t info_u32(const uint8_t *raw, size_t off) {
  uint32_t v;
  /* The field is copied out because a byte buffer gives no promise of alignment for a direct
     32-bit load. */
  memcpy(&v, raw + off, sizeof(v));
  return v;
}

/* Clears the whole info first, mapped pointers included, so it must run before the regions are
   mapped. Returns -1 when the ring sizes do not fit, though the fields are already filled in by
   then. */
int zorvik_vq_device_info_decode(VQDeviceInfo *info, const uint8_t *raw) {
  memset(info, 0, sizeof(*info));
  memcpy(info->raw, raw, VQ_DEVICE_INFO_SIZE);
  info->rx_slots = info_u32(raw, 0);
  info->rx_max_packet = info_u32(raw, 4);
  info->rx_region_length = info_u32(raw, 8);
  info->tx_slots = info_u32(raw, 24);
  info->tx_max_packet = info_u32(raw, 28);
  info->tx_region_length = info_u32(raw, 32);
  info->reg_region_length = info_u32(raw, 48);
  info->model = info_u32(raw, 52);
  memcpy(&info->channel, raw + 56, sizeof(info->channel));
  /* Rings of at least one slot whose 16-byte descriptors fit their regions
   * (the larger descriptor families check their own size). */
  if (info->rx_slots == 0 || info->tx_slots == 0)
    return -1;
  /* The product is taken in 64 bits: 4096 slots need 65536 bytes, while 268435456 slots would wrap
     to 0 in 32 bits and pass any length. */
  if ((uint64_t)info->rx_slots * 16u > info->rx_region_length ||
      (uint64_t)info->tx_slots * 16u > info->tx_region_length)
    return -1;
  return 0;
}

bool zorvik_vq_model_supported(const ZorvikHandle *h) {
  uint32_t m = vq_device_of(h)->info.model;
  /* Model 3 lies within the range but is excluded, so opening it takes the child handle path. */
  return m <= VQ_MODEL_MAX && m != 3;
}

void zorvik_vq_driver_ops_update(VQDriverOps *ops) {
  VQDevice *d = vq_device_of(ops->handle);
  uint32_t dir = ops->direction;
  ZorvikHandle *h = ops->handle;
  int32_t ifindex = ops->ifindex;
  uint32_t *slots = ops->slot_index;
  /* The clearing drops the operations of an earlier fill. The handle, direction, interface index
     and slot index live in the same structure, so they are saved before and restored after. */
  memset(ops, 0, sizeof(*ops));
  ops->handle = h;
  ops->direction = dir;
  ops->ifindex = ifindex;
  ops->slot_index = slots;
  /* A model without a family gets no operations, so none is ever called. */
  static const struct {
    int (*family)(uint32_t model);
    void (*fill)(VQDriverOps *ops);
  } drivers[] = {{vqdrv_m2_family, vqdrv_m2_fill}, {vqdrv_m0_family, vqdrv_m0_fill},
                 {vqdrv_m1_family, vqdrv_m1_fill}, {vqdrv_m9_family, vqdrv_m9_fill},
                 {vqdrv_m8_family, vqdrv_m8_fill}};
  /* The loop does not stop at a match: if two families accepted a model, the later one would fill
     over the earlier one. */
  for (size_t i = 0; i < sizeof(drivers) / sizeof(drivers[0]); i++)
    if (drivers[i].family(d->info.model))
      drivers[i].fill(ops);
}

/* Action 0 attaches and 1 detaches. The 28-byte request holds the action at 0, the device name
   from 4, the channel at 20 and the model at 24; the model is read from the same buffer after the
   call. */
static int kopt_attach(ZorvikHandle *h, uint32_t action, uint32_t *model) {
  VQDevice *d = vq_device_of(h);
  uint8_t req[28] = {0};
  memcpy(req, &action, 4);
  memcpy(req + 4, d->name, strlen(d->name));
  memcpy(req + 20, &d->channel, 4);
  if (zorvik_kopt_set(h, ZORVIK_SO_VQ_DEVICE, req, sizeof(req)) != 0)
    return -1;
  if (model)
    memcpy(model, req + 24, 4);
  return 0;
}

/* Clears pointers and lengths as it goes, so a second call does nothing. That lets a failed
   map_regions clean up here and vq_mod_close call it again. */
static void unmap_regions(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  uint8_t **maps[3] = {&d->info.rx_ring, &d->info.tx_ring, &d->info.regs};
  for (int i = 0; i < 3; i++) {
    if (*maps[i])
      (void)zorvik_kmod_munmap(h->socket_fd, *maps[i], d->mapped_length[i]);
    *maps[i] = NULL;
    d->mapped_length[i] = 0;
  }
}

/* Either all regions of nonzero length end up mapped or none does, since a failure undoes the
   earlier ones. A region of length 0 is skipped and keeps its NULL pointer. */
static int map_regions(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  long page = sysconf(_SC_PAGESIZE);
  /* The page offset selects the region, and the order is not that of the table: receive at page 1,
     registers at page 2, transmit at page 3. */
  const struct {
    uint32_t length;
    long offset;
    uint8_t **where;
  } regions[3] = {{d->info.rx_region_length, page, &d->info.rx_ring},
                  {d->info.tx_region_length, 3 * page, &d->info.tx_ring},
                  {d->info.reg_region_length, 2 * page, &d->info.regs}};
  for (int i = 0; i < 3; i++) {
    if (regions[i].length == 0)
      continue;
    void *m = zorvik_kmod_mmap(NULL, regions[i].length, PROT_READ | PROT_WRITE, MAP_SHARED, h->socket_fd,
                               regions[i].offset);
    if (m == MAP_FAILED) {
      unmap_regions(h);
      return -1;
    }
    *regions[i].where = m;
    /* Recorded for unmap_regions, which must pass the length that was mapped. */
    d->mapped_length[i] = regions[i].length;
  }
  uint64_t ptrs[3] = {(uint64_t)(uintptr_t)d->info.rx_ring, (uint64_t)(uintptr_t)d->info.tx_ring,
                      (uint64_t)(uintptr_t)d->info.regs};
  /* The raw copy of the info gets the three addresses too, as 24 bytes from offset 58. memcpy is
     needed because that offset is not aligned for 64-bit words. */
  memcpy(d->info.raw + 58, ptrs, sizeof(ptrs));
  return 0;
}

/* Tries up to five times with a second between tries, so a device that does not answer costs about
   four seconds of sleep. A complete answer that fails to decode is returned at once and not
   retried. */
static int read_info(ZorvikHandle *h) {
  uint8_t raw[VQ_DEVICE_INFO_SIZE];
  for (int attempt = 0; attempt < kInfoAttempts; attempt++) {
    if (attempt)
      sleep(1);
    uint32_t len = sizeof(raw);
    if (zorvik_kopt_get(h, ZORVIK_SO_GET_VQ_DEVICE_INFO, raw, &len) == 0 && len == sizeof(raw))
      return zorvik_vq_device_info_decode(&vq_device_of(h)->info, raw);
  }
  return -1;
}

/* Frees the memory side and the socket, but neither detaches the device nor unmaps its regions.
   Callers do that first, while the socket is still open, because both go through it. */
static void free_device(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  if (d) {
    zorvik_vq_plain_release(h);
    free(d->rx_slots);
    free(d->tx_slots);
    zorvik_vq_hugepage_segment_free(d->segment);
  }
  free(d);
  h->module_private = NULL;
  if (h->socket_fd >= 0)
    zorvik_kmod_close(h->socket_fd);
  h->socket_fd = -1;
}

/* The order matters: the driver's sync runs while the rings are still mapped, and the detach
   request needs the socket that free_device closes. A second call returns early, because
   module_private is NULL by then. */
static void vq_mod_close(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  if (!d)
    return;
  if (d->rx.sync)
    d->rx.sync(h);
  if (h->child) {
    zorvik_close(h->child);
    h->child = NULL;
  }
  unmap_regions(h);
  zorvik_vq_plain_release(h);
  (void)kopt_attach(h, 1, NULL);
  free_device(h);
}

static int vq_mod_packet_available(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  return d->rx.ready ? d->rx.ready(h) : 0;
}

/* Hands consumed receive descriptors back, as the driver's sync does: only
 * on an enabled handle that receives. A disabled one may have given its
 * ring's buffers away (a closing device queue), and a send-only handle does
 * not own the receive tail of its channel. */
static void vq_mod_sync_indexes(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  if (d->rx.flush && h->enabled && h->socket_mode != ZORVIK_SOCKET_SEND_ONLY)
    d->rx.flush(h);
}

static int vq_mod_flush_tx(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  if (!d->tx.flush)
    return -1;
  d->tx.flush(h);
  return 0;
}

static int vq_mod_stats(ZorvikHandle *h, ZorvikStats *stats) {
  VQDevice *d = vq_device_of(h);
  /* With a child the packets arrive there, so its counters are the ones reported. Otherwise the
     result is zeroed even when the driver has no statistics and the call fails. */
  if (h->child)
    return zorvik_stats(h->child, stats);
  memset(stats, 0, sizeof(*stats));
  if (!d->rx.stats)
    return -1;
  uint64_t received, dropped;
  d->rx.stats(h, &received, &dropped);
  stats->recv = received;
  stats->drop = dropped;
  return 0;
}

static int vq_mod_device_settings(ZorvikHandle *h, ZorvikDeviceSettings *s) {
  VQDevice *d = vq_device_of(h);
  memset(s, 0, sizeof(*s));
  /* A device that reports no receive maximum falls back to the transmit one. */
  s->max_packet_size = d->info.rx_max_packet ? d->info.rx_max_packet : d->info.tx_max_packet;
  s->rx_slots = d->info.rx_slots;
  s->tx_slots = d->info.tx_slots;
  return 0;
}

static uint32_t vq_mod_link_speed(ZorvikHandle *h) {
  return zorvik_vq_link_speed(vq_device_of(h)->info.model, zorvik_mod_get_link_speed(h));
}

/* Refuses every expression, so a caller learns that no filter is in effect on this handle. */
static int vq_mod_set_bpf(ZorvikHandle *h, const char *expression) {
  (void)h;
  (void)expression;
  return -1;
}

/* The other directions fail without touching the handle, so its previous direction stays in force. */
static int vq_mod_set_direction(ZorvikHandle *h, int32_t direction) {
  if (direction != ZORVIK_DIRECTION_RECV_ONLY)
    return -1;
  return zorvik_mod_set_direction(h, direction);
}

/* Hands the device what was received, then waits on the socket. */
static int vq_mod_poll(ZorvikHandle *h, uint32_t ms) {
  VQDevice *d = vq_device_of(h);
  if (d->rx.flush && h->enabled && d->rx_slots)
    d->rx.flush(h);
  return zorvik_mod_poll(h, ms);
}

static int child_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t len, ZorvikPacketHeader *hdr, uint8_t wait) {
  return zorvik_recv(h->child, buffer, len, hdr, wait);
}

static int child_poll(ZorvikHandle *h, uint32_t ms) { return zorvik_poll(h->child, ms); }

static int child_packet_available(ZorvikHandle *h) { return zorvik_packet_available(h->child); }

/* The defaults must come first, since the assignments below replace some of them. open_child later
   replaces some entries again, which is why this runs at the very start of opening. */
static void fill_handle_ops(ZorvikHandle *h) {
  zorvik_mod_fill_ops(h);
  ZorvikOps *o = &h->ops;
  o->recv = zorvik_vq_plain_recv;
  o->send = zorvik_vq_plain_send;
  o->poll = vq_mod_poll;
  o->recv_burst = NULL;
  o->packet_available = vq_mod_packet_available;
  o->sync_indexes = vq_mod_sync_indexes;
  o->flush_tx = vq_mod_flush_tx;
  o->enable_ring = zorvik_vq_plain_enable_ring;
  o->stats = vq_mod_stats;
  o->close = vq_mod_close;
  o->get_device_settings = vq_mod_device_settings;
  o->get_link_speed = vq_mod_link_speed;
  o->set_bpf_filter = vq_mod_set_bpf;
  o->set_direction = vq_mod_set_direction;
}

/* A model the drivers do not serve receives through a child handle of the
 * default module (copy mode); the rings are still mapped and its family's
 * driver chosen where one exists. */
static int open_child(ZorvikHandle *h) {
  /* The flag is set before the open call so that it reaches the child as well. */
  h->open_flags |= kOpenFlagChild;
  ZorvikHandle *child = zorvik_open(h->device_name, h->caplen, h->open_flags);
  if (!child)
    return -1;
  (void)zorvik_set_direction(child, ZORVIK_DIRECTION_RECV_ONLY);
  (void)zorvik_set_socket_mode(child, ZORVIK_SOCKET_RECV_ONLY);
  h->child = child;
  /* From here on the handle no longer counts as a VQ device, although its VQDevice stays allocated
     and its rings still get mapped. */
  h->vq_device = 0;
  h->ops.sync_indexes = NULL;
  h->ops.recv = child_recv;
  h->ops.send = NULL; /* a copy-mode handle only receives */
  h->ops.poll = child_poll;
  h->ops.packet_available = child_packet_available;
  return 0;
}

/* Name "device[@channel]". */
static void split_name(VQDevice *d, const char *name) {
  const char *at = strchr(name, '@');
  /* "eth1@3" gives the name "eth1" and channel 3; "eth1" alone gives channel 0. A name too long
     for the field is cut, and text after the @ that is not a number also reads as channel 0. */
  size_t n = at ? (size_t)(at - name) : strlen(name);
  if (n > sizeof(d->name) - 1)
    n = sizeof(d->name) - 1;
  memcpy(d->name, name, n);
  d->name[n] = 0;
  d->channel = at ? (uint32_t)strtoul(at + 1, NULL, 10) : 0;
}

/* Cleanup grows with progress: a failed attach just frees the device state, a later failure also
   detaches, and once mapping has been tried vq_mod_close does the whole job. */
int zorvik_vq_mod_open_device(ZorvikHandle *h) {
  fill_handle_ops(h);
  h->poll_duration_ms = 500;
  h->child = NULL;
  h->socket_fd = zorvik_kmod_socket(ZORVIK_KMOD_FAMILY, SOCK_RAW, htons(ETH_P_ALL));
  if (h->socket_fd < 0)
    return kErrSocket;
  VQDevice *d = calloc(1, sizeof(*d));
  if (!d) {
    zorvik_kmod_close(h->socket_fd);
    h->socket_fd = -1;
    return kErrMemory;
  }
  h->module_private = d;
  d->owner = d;
  split_name(d, h->device_name);
  uint32_t model = 0;
  if (kopt_attach(h, 0, &model) != 0) {
    free_device(h);
    return kErrAttach;
  }
  /* Models 8 and 12 get this option before the device info is read, the others at the end of
     opening. In both places the one-second wait follows only a successful setting. */
  if ((h->open_flags & kOpenFlagOption140) && (model == 8 || model == 12) && zorvik_mod_set_option140(h) == 0)
    sleep(1);
  if (read_info(h) != 0) {
    (void)kopt_attach(h, 1, NULL);
    free_device(h);
    return kErrInfo;
  }
  h->vq_device = 1;
  d->channels = zorvik_get_rx_channel_count(h);
  if (!zorvik_vq_model_supported(h) && open_child(h) != 0) {
    /* The cleanup calls can change errno, so the reason the child failed to open is saved and put
       back for the caller. */
    int err = errno;
    (void)kopt_attach(h, 1, NULL);
    free_device(h);
    errno = err;
    return -1;
  }
  if (map_regions(h) != 0) {
    vq_mod_close(h);
    return kErrMap;
  }
  h->filtering_mode = 1;
  /* These fields must be set before the updates below, which find the device and its model through
     the handle and carry the other fields over. */
  d->rx.handle = d->tx.handle = h;
  d->rx.direction = VQ_DIR_RECV;
  d->tx.direction = VQ_DIR_SEND;
  d->rx.ifindex = d->tx.ifindex = -1;
  zorvik_vq_driver_ops_update(&d->rx);
  zorvik_vq_driver_ops_update(&d->tx);
  /* A model whose family supplies no open function passes this step, and its handle opens without
     a driver start. */
  if (d->rx.open && d->rx.open(h) != 0) {
    vq_mod_close(h);
    return kErrDriverOpen;
  }
  /* Receive stamping as the handle asks; a port that cannot stamp leaves
   * the times to the other rules. */
  (void)zorvik_enable_hw_timestamp(d->name, h->hw_timestamp, 0);
  h->device_type = zorvik_mod_get_device_type(h);
  if ((h->open_flags & kOpenFlagOption140) && model != 8 && model != 12 && zorvik_mod_set_option140(h) == 0)
    sleep(1);
  errno = 0;
  return 0;
}

int zorvik_vq_mod_open(ZorvikHandle *h) {
  char device[64];
  const char *at = strchr(h->device_name, '@');
  size_t n = at ? (size_t)(at - h->device_name) : strlen(h->device_name);
  if (n >= sizeof(device))
    n = sizeof(device) - 1;
  memcpy(device, h->device_name, n);
  device[n] = 0;
  /* The lookup uses the name without its channel, so "eth1@3" is checked as "eth1". The full name
     stays in the handle for split_name to take apart. */
  if (zorvik_kmod_vq_device_exists(device))
    return zorvik_vq_mod_open_device(h);
  return zorvik_vq_mod_open_remote_queue(h);
}
