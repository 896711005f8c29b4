/* Device queues over ordinary capture handles: a receive copies the
 * handle's next packet into the caller's buffer (which stays the caller's),
 * a send copies the buffer's packet out through the handle. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/zorvik_handle.h"
#include "vq/vq_driver.h"
#include "vq/vq_internal.h"

/* Drives queues through capture handles, with one operation table per queue type. Opening borrows
   the cluster's buffer tables, translates the open flags, opens and configures a handle, then
   either enables it for the copying operations here or, when the handle carries a VQ device, hands
   the queue to zorvik_vq_devqueue_setup. A queue joins the cluster's list only after its setup
   succeeded, so the failure path has nothing to unlink. Waiting receives poll in short sleeps
   until a packet arrives or vq_take_break reports a break. */
typedef struct VQCaptureDevice {
  ZorvikHandle *handle;
  int type; /* ZORVIK_VQ_DEVICE_* */
} VQCaptureDevice;

/* Socket modes by queue type; 3 asks the module for neither direction. */
static const int32_t kSocketMode[] = {ZORVIK_SOCKET_RECV_ONLY, ZORVIK_SOCKET_SEND_ONLY, 3};

static ZorvikHandle *handle_of(const VQQueue *q) { return q->device->handle; }

/* One packet into *h: 1, or 0 when the handle has none. */
static int copy_in(VQQueue *q, VQBufferHandle h) {
  ZorvikPacketHeader hdr;
  uint8_t *packet = NULL;
  /* Any result other than 1, an error included, counts as no packet, so a waiting receive goes on
     polling. */
  if (zorvik_recv(handle_of(q), &packet, 0, &hdr, 0) != 1)
    return 0;
  /* Longer packets are cut without notice: 9000 captured bytes in a 2048-byte buffer leave 2048.
     The stride covers headroom plus buffer_length, so the copy stays in its own buffer. */
  uint32_t n = hdr.caplen < q->buffer_length ? hdr.caplen : q->buffer_length;
  memcpy(q->buffers[*vq_handle_index(h)].virt + ZORVIK_VQ_HEADROOM, packet, n);
  *vq_handle_data_offset(h) = ZORVIK_VQ_HEADROOM;
  h->length = (uint16_t)n;
  h->flags = 0;
  h->hash = hdr.hash;
  /* The nanosecond stamp wins when set: 1500000000 splits into 1 s and 500000000 ns. Otherwise the
     microseconds are scaled by 1000. */
  if (hdr.timestamp_ns) {
    h->ts_sec = (uint32_t)(hdr.timestamp_ns / 1000000000ull);
    h->ts_nsec = (uint32_t)(hdr.timestamp_ns % 1000000000ull);
  } else {
    h->ts_sec = (uint32_t)hdr.ts_sec;
    h->ts_nsec = (uint32_t)(hdr.ts_usec * 1000);
  }
  return 1;
}

static int device_recv_pkt(VQQueue *q, VQBufferHandle *h, int wait) {
  for (;;) {
    if (copy_in(q, *h))
      return 1;
    if (!wait || vq_take_break(q))
      return 0;
    usleep(1);
  }
}

static int device_recv_burst(VQQueue *q, VQBufferHandle *hs, uint32_t n, int wait) {
  for (;;) {
    uint32_t got = 0;
    while (got < n && copy_in(q, hs[got]))
      got++;
    /* Waits only for the first packet; a partly filled burst is returned at once. */
    if (got || !wait || vq_take_break(q))
      return (int)got;
    usleep(1);
  }
}

static int device_rx_is_empty(VQQueue *q) {
  int rc = zorvik_packet_available(handle_of(q));
  /* A negative answer falls back to a poll with a zero timeout; if that fails too, the queue reads
     as empty. */
  if (rc < 0)
    rc = zorvik_poll(handle_of(q), 0);
  return rc > 0 ? 0 : 1;
}

static int device_tx_is_full(VQQueue *q) {
  (void)q;
  return 0;
}

/* The caller keeps its buffer: the packet went out as a copy. */
static int device_send_pkt(VQQueue *q, VQBufferHandle *h, int flush) {
  uint32_t caplen;
  const uint8_t *data = vq_packet_span(q, *h, &caplen);
  int rc = zorvik_send(handle_of(q), data, caplen, flush ? 1 : 0);
  /* Three outcomes: a negative result counts as a drop, 0 returns 0 with both counters untouched,
     and a positive one returns the length sent rather than rc. */
  if (rc < 0) {
    q->drop_count++;
    return -1;
  }
  if (rc == 0)
    return 0;
  q->sent_count++;
  return (int)caplen;
}

/* In order, up to the first failure; the unsent count as dropped. */
static int device_send_burst(VQQueue *q, VQBufferHandle *hs, uint32_t n, int flush) {
  uint32_t sent = 0;
  /* Here 0 ends the burst like an error. If the third of 8 sends fails, the sent count grows by 2
     and the drop count by 6. */
  for (; sent < n; sent++) {
    uint32_t caplen;
    const uint8_t *data = vq_packet_span(q, hs[sent], &caplen);
    if (zorvik_send(handle_of(q), data, caplen, 0) <= 0)
      break;
  }
  if (flush)
    (void)zorvik_flush_tx_packets(handle_of(q));
  q->sent_count += sent;
  q->drop_count += n - sent;
  return (int)sent;
}

static void device_sync(VQQueue *q, int side) {
  (void)side;
  if (q->device->type == ZORVIK_VQ_DEVICE_SEND)
    (void)zorvik_flush_tx_packets(handle_of(q));
  else
    zorvik_sync_indexes(handle_of(q));
}

static int device_stats(VQQueue *q, VQStats *s) {
  /* Zeroed first, so that fields the queue type does not supply read 0, as does the whole result
     when zorvik_stats fails. */
  memset(s, 0, sizeof(*s));
  if (q->device->type == ZORVIK_VQ_DEVICE_SEND) {
    s->sent = q->sent_count;
    s->dropped = q->drop_count;
    return 0;
  }
  ZorvikStats zs;
  if (zorvik_stats(handle_of(q), &zs) != 0)
    return -1;
  s->received = zs.recv;
  s->dropped = zs.drop;
  return 0;
}

static int device_set_bpf(VQQueue *q, const char *expression) {
  return zorvik_set_bpf_filter(handle_of(q), expression);
}

static int device_remove_bpf(VQQueue *q) { return zorvik_remove_bpf_filter(handle_of(q)); }

static int device_add_hw_rule(VQQueue *q, ZorvikHwRule *rule) { return zorvik_add_hw_rule(handle_of(q), rule); }

static int device_remove_hw_rule(VQQueue *q, uint16_t id) { return zorvik_remove_hw_rule(handle_of(q), id); }

static void device_close(VQQueue *q) {
  (void)zorvik_disable(handle_of(q));
  /* handle_of reads q->device, so the record must be freed after both handle calls. */
  zorvik_close(handle_of(q));
  free(q->device);
  zorvik_vq_queue_free(q);
}

static const VQQueueOps device_recv_ops = {
    .rx_is_empty = device_rx_is_empty,
    .recv_pkt = device_recv_pkt,
    .recv_burst = device_recv_burst,
    .sync = device_sync,
    .stats = device_stats,
    .set_bpf = device_set_bpf,
    .remove_bpf = device_remove_bpf,
    .add_hw_rule = device_add_hw_rule,
    .remove_hw_rule = device_remove_hw_rule,
    .close = device_close,
};

static const VQQueueOps device_send_ops = {
    .tx_is_full = device_tx_is_full,
    .send_pkt = device_send_pkt,
    .send_burst = device_send_burst,
    .sync = device_sync,
    .stats = device_stats,
    .set_bpf = device_set_bpf,
    .remove_bpf = device_remove_bpf,
    .add_hw_rule = device_add_hw_rule,
    .remove_hw_rule = device_remove_hw_rule,
    .close = device_close,
};

/* Entries left out are null, so this table offers neither receive nor send; a caller has to check
   for null before a call. */
static const VQQueueOps device_other_ops = {
    .sync = device_sync,
    .stats = device_stats,
    .set_bpf = device_set_bpf,
    .remove_bpf = device_remove_bpf,
    .add_hw_rule = device_add_hw_rule,
    .remove_hw_rule = device_remove_hw_rule,
    .close = device_close,
};

/* VQ open flag bit -> capture open flag, for the bits that map one to one. */
static const struct {
  uint32_t vq;
  uint32_t capture;
} kFlagMap[] = {
    {ZORVIK_VQ_OPEN_SW_TIMESTAMP, ZORVIK_OPEN_SW_TIMESTAMP},
    {ZORVIK_VQ_OPEN_HW_TIMESTAMP, ZORVIK_OPEN_HW_TIMESTAMP},
    {ZORVIK_VQ_OPEN_STRIP_TRAILER, ZORVIK_OPEN_STRIP_TRAILER},
    {ZORVIK_VQ_OPEN_TRAILER19, ZORVIK_OPEN_TRAILER19},
    {ZORVIK_VQ_OPEN_RSS_14, ZORVIK_OPEN_RSS_14},
    {ZORVIK_VQ_OPEN_RSS_16, ZORVIK_OPEN_RSS_16},
    {ZORVIK_VQ_OPEN_BIT21, 1u << 21},
    {ZORVIK_VQ_OPEN_TAP_TRAILERS, ZORVIK_OPEN_ARISTA_TS | ZORVIK_OPEN_METAWATCH},
    {ZORVIK_VQ_OPEN_BIT27, 1u << 27},
};

/* The two options are on unless a NO flag turns them off, so f = 0 yields RSS_0 plus options 140
   and 115. */
uint32_t zorvik_vq_capture_open_flags(uint32_t f) {
  uint32_t out = 0;
  if (!(f & (ZORVIK_VQ_OPEN_RSS_0 | ZORVIK_VQ_OPEN_RSS_7 | ZORVIK_VQ_OPEN_RSS_14)))
    out |= ZORVIK_OPEN_RSS_0;
  /* With both given, RSS_14 wins and is added from the table below. */
  if ((f & ZORVIK_VQ_OPEN_RSS_7) && !(f & ZORVIK_VQ_OPEN_RSS_14))
    out |= ZORVIK_OPEN_RSS_7;
  for (size_t i = 0; i < sizeof(kFlagMap) / sizeof(kFlagMap[0]); i++)
    if (f & kFlagMap[i].vq)
      out |= kFlagMap[i].capture;
  if (!(f & ZORVIK_VQ_OPEN_NO_OPTION140))
    out |= ZORVIK_OPEN_OPTION140;
  if (!(f & ZORVIK_VQ_OPEN_NO_OPTION115))
    out |= ZORVIK_OPEN_OPTION115;
  return out;
}

static VQQueue *fail_open(VQQueue *q, ZorvikHandle *h, int err) {
  if (h)
    zorvik_close(h);
  /* q->device may already be null, which free accepts. errno is set after the cleanup, which could
     change it. */
  if (q) {
    free(q->device);
    zorvik_vq_queue_free(q);
  }
  errno = err;
  return NULL;
}

/* Direction and socket mode by queue type. */
static int set_modes(ZorvikHandle *h, int type, uint32_t flags) {
  /* type must have passed the range check in zorvik_vq_open_device, as it indexes the table. Only
     the socket mode can fail the open; a refused direction is ignored. */
  if (zorvik_set_socket_mode(h, kSocketMode[type]) != 0)
    return -1;
  if (type == ZORVIK_VQ_DEVICE_RECV)
    (void)zorvik_set_direction(h, flags & ZORVIK_VQ_OPEN_BOTH_DIRECTIONS ? ZORVIK_DIRECTION_BOTH
                                                                         : ZORVIK_DIRECTION_RECV_ONLY);
  return 0;
}

static VQQueue *link_device_queue(VQCluster *c, VQQueue *q) {
  q->kind = VQ_KIND_DEVICE;
  q->cluster = c;
  q->next = c->queues;
  c->queues = q;
  return q;
}

VQQueue *zorvik_vq_open_device(VQCluster *c, const char *name, int type, uint32_t flags) {
  if (!c || !name || type < ZORVIK_VQ_DEVICE_RECV || type > ZORVIK_VQ_DEVICE_OTHER)
    return fail_open(NULL, NULL, EINVAL);
  VQQueue *q = zorvik_vq_queue_alloc();
  if (!q)
    return fail_open(NULL, NULL, ENOMEM);
  q->device = calloc(1, sizeof(*q->device));
  if (!q->device)
    return fail_open(q, NULL, ENOMEM);
  /* Borrowed, not copied: the tables belong to the cluster, so the queue must be closed before the
     cluster is freed. */
  q->buffers = c->buffers;
  q->metadata_base = c->metadata_base;
  q->slot_size = c->slot_size;
  q->buffer_length = c->buffer_length;
  q->buffer_count = c->buffer_count;
  uint32_t capture_flags = zorvik_vq_capture_open_flags(flags);
  /* Promiscuous capture (option 140) is the receive side's choice: a send
   * queue receives nothing and must not turn it on behind that side. */
  if (type == ZORVIK_VQ_DEVICE_SEND)
    capture_flags &= ~ZORVIK_OPEN_OPTION140;
  ZorvikHandle *h = zorvik_open(name, c->buffer_length, capture_flags);
  if (!h)
    return fail_open(q, NULL, ENOTSOCK);
  char app[32];
  snprintf(app, sizeof(app), "zorvik-vq-%d-%s", (int)c->id, name);
  (void)zorvik_set_application_name(h, app);
  if (set_modes(h, type, flags) != 0)
    return fail_open(q, h, ENOTSUP);
  if (h->vq_device) {
    free(q->device);
    /* Cleared because fail_open would free it again, and because a ring-driven queue is told by
       its driver instead. */
    q->device = NULL;
    int err = zorvik_vq_devqueue_setup(q, c, h, type);
    if (err)
      return fail_open(q, h, err);
    return link_device_queue(c, q);
  }
  int32_t ifindex = -1;
  if (zorvik_get_device_ifindex(h, &ifindex) != 0)
    ifindex = -1;
  if (zorvik_enable(h) != 0)
    return fail_open(q, h, EBUSY);
  q->device->handle = h;
  q->device->type = type;
  q->ops = type == ZORVIK_VQ_DEVICE_RECV   ? &device_recv_ops
           : type == ZORVIK_VQ_DEVICE_SEND ? &device_send_ops
                                           : &device_other_ops;
  /* The interface index is shifted up by 16 bits: index 3 gives 196608. An unknown index gives all
     ones. */
  q->id = ifindex >= 0 ? (uint32_t)ifindex * 65536u : 0xFFFFFFFFu;
  return link_device_queue(c, q);
}

ZorvikHandle *zorvik_vq_device_handle(const VQQueue *q) {
  /* A ring-driven queue has no device record, so its handle comes from driver_handle. */
  if (q->kind == VQ_KIND_DEVICE && q->driver)
    return q->driver_handle;
  return q->kind == VQ_KIND_DEVICE && q->device ? q->device->handle : NULL;
}

uint8_t *zorvik_vq_device_trailer_mode(VQQueue *q) {
  ZorvikHandle *h = zorvik_vq_device_handle(q);
  /* Points into the handle itself: a write changes the open handle, and the pointer ends with it. */
  return h ? &h->trailer19 : NULL;
}

bool zorvik_vq_device_strips_trailer(const VQQueue *q) {
  ZorvikHandle *h = zorvik_vq_device_handle(q);
  return h && h->strip_trailer;
}
