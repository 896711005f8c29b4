/* A VQ device used as a plain capture handle: the handle gives the device's
 * rings buffers of its own (a hugepage segment, else DMA chunks of the
 * kernel module) and receives and sends through the device's drivers. */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
#include "core/zorvik_module.h"
#include "vq/vq_driver.h"
#include "vq/vq_handle.h"

enum {
  kChunkPages = 32,
  kChunkFirstPage = 100,
  kErrNoMemory = -12,
  kErrTooLarge = -22,
  kErrNoDmaMemory = -105,
};

struct VQPlainRings {
  VQSampler sampler;
  void **chunks; /* DMA chunks mapped from the socket */
  uint32_t chunk_count;
  size_t chunk_size;
};

/* (MTU + 14) rounded up to 64, 1536 when the MTU is not known; never
 * smaller than the largest packet the device receives or sends. */
uint32_t zorvik_vq_plain_buffer_size(uint32_t mtu, uint32_t rx_max, uint32_t tx_max) {
  uint32_t size = mtu ? (mtu + 77u) & ~63u : 1536u;
  uint32_t largest = rx_max > tx_max ? rx_max : tx_max;
  if (size < largest)
    size = (largest + 63u) & ~63u;
  return size;
}

uint32_t zorvik_vq_link_speed(uint32_t model, uint32_t ethtool_speed) {
  uint32_t floor = (model == 0 || model == 1 || model == 5 || model == 6) ? 1000 : 10000;
  return ethtool_speed < floor ? floor : ethtool_speed;
}

static void release_chunks(ZorvikHandle *h, struct VQPlainRings *p) {
  for (uint32_t i = 0; i < p->chunk_count; i++)
    (void)zorvik_kmod_munmap(h->socket_fd, p->chunks[i], p->chunk_size);
  free(p->chunks);
  p->chunks = NULL;
  p->chunk_count = 0;
}

void zorvik_vq_plain_release(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  if (!d || !d->plain)
    return;
  release_chunks(h, d->plain);
  free(d->plain);
  d->plain = NULL;
}

static uint8_t *plain_slot_virt(VQDevice *d, int receive, uint32_t slot) {
  return receive ? d->rx_slots[slot].virt : d->tx_slots[slot].virt;
}

static uint64_t plain_slot_phys(VQDevice *d, int receive, uint32_t slot) {
  return receive ? d->rx_slots[slot].phys : d->tx_slots[slot].phys;
}

/* Slot k of the numbering (receive slots first) in block k / per. */
static void assign(VQDevice *d, uint32_t rx, uint32_t tx, uint32_t per, uint8_t *(*virt)(void *, uint32_t),
                   uint64_t (*phys)(void *, uint32_t), void *blocks) {
  for (uint32_t k = 0; k < rx + tx; k++) {
    uint32_t block = k / per, off = (k % per) * d->buffer_size;
    VQBufferAddress *a = k < rx ? &d->rx_slots[k] : &d->tx_slots[k - rx];
    a->virt = virt(blocks, block) + off;
    a->phys = phys(blocks, block) + off;
  }
}

static uint8_t *segment_virt(void *s, uint32_t page) {
  VQHugepageSegment *seg = s;
  return (uint8_t *)seg->base + (uint64_t)page * seg->page_size;
}

static uint64_t segment_phys(void *s, uint32_t page) { return zorvik_vq_hugepage_phys_addr(s, page); }

static const char *direction_name(uint32_t rx, uint32_t tx) { return rx && tx ? "txrx" : rx ? "rx" : "tx"; }

static int from_hugepages(ZorvikHandle *h, uint32_t rx, uint32_t tx) {
  VQDevice *d = vq_device_of(h);
  /* The mount point set for the process, as clusters use, else the first
   * hugetlbfs mount. */
  char *mount = zorvik_vq_hugepage_mountpoint();
  uint64_t page_size = 0;
  uint32_t free_pages = 0;
  if (zorvik_vq_hugepages_info(&mount, &page_size, &free_pages) != 0 || !mount) {
    free(mount);
    return -1;
  }
  int rc = -1;
  uint32_t per = page_size >= d->buffer_size ? (uint32_t)(page_size / d->buffer_size) : 0;
  uint32_t pages = per ? (rx + tx + per - 1) / per : 0;
  char name[64];
  snprintf(name, sizeof(name), "%s@%u-%s", d->name, d->channel, direction_name(rx, tx));
  VQHugepageSegment *seg = per && pages <= free_pages ? zorvik_vq_hugepage_segment_new(mount, name, pages, page_size)
                                                       : NULL;
  if (seg && zorvik_vq_hugepage_segment_map(seg, true) == 0 && zorvik_vq_hugepage_segment_resolve(seg) == 0) {
    rc = 0;
    for (uint32_t p = 0; p < pages; p++)
      rc |= zorvik_vq_hugepage_phys_addr(seg, p) == 0 ? -1 : 0;
  }
  free(mount);
  if (rc != 0) {
    zorvik_vq_hugepage_segment_free(seg);
    return -1;
  }
  d->segment = seg;
  assign(d, rx, tx, per, segment_virt, segment_phys, seg);
  return 0;
}

typedef struct ChunkSet {
  struct VQPlainRings *p;
  const uint64_t *phys; /* one address per slot from the module */
  uint32_t per;
} ChunkSet;

static uint8_t *chunk_virt(void *c, uint32_t i) { return ((ChunkSet *)c)->p->chunks[i]; }

static uint64_t chunk_phys(void *c, uint32_t i) {
  ChunkSet *cs = c;
  return cs->phys[i * cs->per];
}

static int from_dma_chunks(ZorvikHandle *h, struct VQPlainRings *p, uint32_t rx, uint32_t tx) {
  VQDevice *d = vq_device_of(h);
  long page = sysconf(_SC_PAGESIZE);
  size_t chunk = (size_t)kChunkPages * (size_t)page;
  if (d->buffer_size > chunk)
    return kErrTooLarge;
  uint32_t slots = rx + tx, per = (uint32_t)(chunk / d->buffer_size);
  uint32_t count = (slots + per - 1) / per;
  uint64_t *phys = calloc(slots < 3 ? 3 : slots, sizeof(uint64_t));
  if (!phys)
    return kErrNoMemory;
  phys[0] = slots;
  phys[1] = d->buffer_size;
  phys[2] = chunk;
  uint32_t len = (uint32_t)(sizeof(uint64_t) * (slots < 3 ? 3 : slots));
  int bad = zorvik_kopt_get(h, ZORVIK_SO_GET_VQ_DEVICE_MEMORY, phys, &len) != 0;
  for (uint32_t i = 0; !bad && i < slots; i++)
    bad = phys[i] == 0;
  if (bad) {
    free(phys);
    return kErrNoDmaMemory;
  }
  p->chunks = calloc(count, sizeof(void *));
  p->chunk_size = chunk;
  int rc = p->chunks ? 0 : kErrNoMemory;
  for (uint32_t i = 0; rc == 0 && i < count; i++) {
    void *m = zorvik_kmod_mmap(NULL, chunk, PROT_READ | PROT_WRITE, MAP_SHARED, h->socket_fd,
                               (off_t)(kChunkFirstPage + i) * page);
    if (m == MAP_FAILED) {
      release_chunks(h, p);
      rc = -1;
      break;
    }
    p->chunks[p->chunk_count++] = m;
  }
  if (rc == 0) {
    /* The module hands one address per slot; slot k sits in chunk k / per. */
    ChunkSet cs = {p, phys, per};
    assign(d, rx, tx, per, chunk_virt, chunk_phys, &cs);
  }
  free(phys);
  return rc;
}

static uint64_t *addresses(const VQBufferAddress *a, uint32_t n) {
  uint64_t *phys = malloc(sizeof(uint64_t) * (n ? n : 1));
  for (uint32_t i = 0; phys && i < n; i++)
    phys[i] = a[i].phys;
  return phys;
}

int zorvik_vq_plain_enable_ring(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  int rc = zorvik_mod_enable_ring(h);
  if (rc == 0 && h->child)
    rc = zorvik_enable(h->child);
  if (rc != 0)
    return rc;
  if (d->rx_slots || d->tx_slots || d->owner != d)
    return 0; /* rings already given buffers (a device queue owns them) */
  int mode = h->socket_mode;
  uint32_t rx = mode == ZORVIK_SOCKET_SEND_ONLY || h->child ? 0 : d->info.rx_slots;
  uint32_t tx = mode == ZORVIK_SOCKET_RECV_ONLY ? 0 : d->info.tx_slots;
  struct VQPlainRings *p = calloc(1, sizeof(*p));
  d->rx_slots = calloc(rx ? rx : 1, sizeof(VQBufferAddress));
  d->tx_slots = calloc(tx ? tx : 1, sizeof(VQBufferAddress));
  if (!p || !d->rx_slots || !d->tx_slots) {
    free(p);
    free(d->rx_slots);
    free(d->tx_slots);
    d->rx_slots = d->tx_slots = NULL;
    return kErrNoMemory;
  }
  d->plain = p;
  d->buffer_size = zorvik_vq_plain_buffer_size(h->mtu, d->info.rx_max_packet, d->info.tx_max_packet);
  int placed = (mode == ZORVIK_SOCKET_RECV_ONLY && h->child) ? -1 : from_hugepages(h, rx, tx);
  if (placed != 0)
    placed = from_dma_chunks(h, p, rx, tx);
  if (placed != 0) {
    zorvik_vq_plain_release(h);
    free(d->rx_slots);
    free(d->tx_slots);
    d->rx_slots = d->tx_slots = NULL;
    return placed;
  }
  uint64_t *rx_phys = addresses(d->rx_slots, rx), *tx_phys = addresses(d->tx_slots, tx);
  if (rx && d->rx.init && rx_phys) {
    d->rx.init(h, rx_phys);
    if (d->rx.read_drops)
      (void)d->rx.read_drops(h);
  }
  if (tx && d->tx.init && tx_phys)
    d->tx.init(h, tx_phys);
  free(rx_phys);
  free(tx_phys);
  d->slot_virt = plain_slot_virt;
  d->slot_phys = plain_slot_phys;
  return 0;
}

static int take_break(ZorvikHandle *h) {
  if (!zorvik_flag_get(&h->break_recv))
    return 0;
  zorvik_flag_set(&h->break_recv, 0);
  errno = EINTR;
  return 1;
}

/* Waits for the device: the socket's poll with a time-out that grows from
 * 1 ms by 10 ms to the poll duration, taken in slices of 1 ms so that a
 * break from another thread (which does not wake the socket) and a frame
 * are seen within one. 1 to try again, 0 on a break (EINTR), negative on a
 * poll error. */
static int wait_device(ZorvikHandle *h, VQDevice *d, uint32_t *timeout) {
  if (take_break(h))
    return 0;
  if (d->rx.flush)
    d->rx.flush(h);
  for (uint32_t waited = 0; waited < *timeout; waited++) {
    struct pollfd pfd = {.fd = h->socket_fd, .events = POLLIN};
    int rc = zorvik_kmod_poll(&pfd, 1, 1);
    if (rc < 0 && errno != EINTR)
      return rc;
    if (take_break(h))
      return 0;
    if (rc > 0 || (d->rx.ready && d->rx.ready(h)))
      break;
  }
  uint32_t next = *timeout + 10;
  *timeout = next < h->poll_duration_ms ? next : h->poll_duration_ms;
  return 1;
}

static int plain_recv_locked(ZorvikHandle *h, uint8_t **buffer, uint32_t n, ZorvikPacketHeader *hdr, uint8_t wait) {
  VQDevice *d = vq_device_of(h);
  uint32_t timeout = 1;
  for (;;) {
    uint32_t slot = d->ring.rx_next;
    VQDescriptor desc = {.address = d->rx_slots[slot].phys};
    if (!d->rx.transfer || d->rx.transfer(h, &desc, 0) != 1) {
      if (!wait)
        return 0;
      int rc = wait_device(h, d, &timeout);
      if (rc <= 0)
        return rc;
      continue;
    }
    if (!vq_sample_take(&d->plain->sampler, h->sampling_rate))
      continue;
    uint8_t *data = d->rx_slots[desc.slot].virt + d->rx_offset;
    /* Never more than the buffer holds after the bytes in front. */
    uint32_t room = d->buffer_size > d->rx_offset ? d->buffer_size - d->rx_offset : 0;
    uint32_t len = desc.received_length < room ? desc.received_length : room;
    uint32_t sec = 0, nsec = 0;
    if (zorvik_vq_times_packets(h) &&
        !zorvik_vq_devqueue_timestamp(h, data, &len, room, &sec, &nsec))
      continue;
    if (sec == 0 && nsec == 0 && (n > 0 || h->sw_timestamp))
      vq_clock_now(&sec, &nsec);
    uint32_t limit = n > 0 ? n : h->caplen;
    uint32_t caplen = len < limit ? len : limit;
    if (n > 0)
      memcpy(*buffer, data, caplen);
    else
      *buffer = data;
    vq_fill_header(hdr, caplen, len, desc.hash, sec, nsec);
    if (n > 0 && !h->no_parse)
      (void)zorvik_parse_packet(*buffer, hdr, 4, 0, 0);
    return 1;
  }
}

int zorvik_vq_plain_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t n, ZorvikPacketHeader *hdr, uint8_t wait) {
  if (!vq_device_of(h)->rx_slots)
    return -1;
  return vq_recv_serialised(plain_recv_locked, h, buffer, n, hdr, wait);
}

int zorvik_vq_plain_send(ZorvikHandle *h, const uint8_t *frame, uint32_t len, uint8_t flush) {
  VQDevice *d = vq_device_of(h);
  /* A frame longer than the transmit buffer is refused, never copied past it. */
  if (!d->tx_slots || !d->tx.ready || !d->tx.transfer || len > d->buffer_size || !d->tx.ready(h))
    return -1;
  uint32_t slot = d->ring.tx_next;
  memcpy(d->tx_slots[slot].virt, frame, len);
  VQDescriptor desc = {.address = d->tx_slots[slot].phys, .length = len};
  if (d->tx.transfer(h, &desc, flush) == 0)
    return -1;
  return (int)len;
}
