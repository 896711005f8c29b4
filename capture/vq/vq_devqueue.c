/* Device queues whose ring slots hold cluster buffers: a VQ device driven
 * through its VQDriverOps. Receives and sends exchange buffers with the ring
 * slots; nothing is copied. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/zorvik_module.h"
#include "vq/vq_driver.h"

/* Moves packets by exchanging cluster buffers with the slots of a device ring. Setup takes one
   buffer per slot from the cluster's free stack, records the indexes in slot_index and picks an
   operation table by queue type. A receive offers the caller's buffer to the driver and leaves the
   rest to zorvik_vq_devqueue_take; a send swaps the packet's buffer for the one its slot held.
   Closing stops the device first and then returns the buffers the slots hold to the free stack. */
static VQDevice *dev_of(const VQQueue *q) { return vq_device_of(q->driver_handle); }

static uint64_t buffer_phys(const VQQueue *q, VQBufferHandle h) {
  /* Uses the fixed headroom, not the handle's data offset: a received packet is written right
     behind the headroom. */
  return q->buffers[*vq_handle_index(h)].phys + ZORVIK_VQ_HEADROOM;
}

/* A trailer applied through a packet header: its time, and the header's
 * shorter length when stripping is on. */
static void header_time(ZorvikHandle *zh, const ZorvikPacketHeader *hdr, uint32_t *length, uint32_t *sec,
                        uint32_t *nsec) {
  *sec = (uint32_t)(hdr->timestamp_ns / 1000000000ull);
  *nsec = (uint32_t)(hdr->timestamp_ns % 1000000000ull);
  if (zh->strip_trailer)
    *length = hdr->caplen;
}

/* Tries the time sources in a fixed order and stops at the first one switched on, even when it
   finds no stamp in the packet. length shrinks only when a trailer was found and stripping is on.
   The result is 0 in one case, when the Arista parser returns 1. */
int zorvik_vq_devqueue_timestamp(ZorvikHandle *zh, const uint8_t *data, uint32_t *length, uint32_t room,
                                 uint32_t *sec, uint32_t *nsec) {
  VQDevice *d = vq_device_of(zh);
  *sec = *nsec = 0;
  if (d->info.model == 11 && zh->hw_timestamp) {
    *sec = d->hw_ts_sec;
    *nsec = d->hw_ts_nsec;
    return 1;
  }
  if (d->ts_trailer_mode) {
    uint32_t cut = 0;
    if (zorvik_parse_hw_ts_trailer(&d->ts_state, &cut, data, *length, room, d->ts_trailer_mode)) {
      *sec = (uint32_t)d->ts_state.sec;
      *nsec = (uint32_t)d->ts_state.nsec;
      if (zh->strip_trailer)
        *length -= cut;
    }
    return 1;
  }
  if (d->info.model == 5 && zh->hw_timestamp) {
    /* The low 32 bits carry the seconds, the high 32 bits the nanoseconds. */
    uint64_t packed;
    (void)vqdrv_m1_read_hw_timestamp(zh, data, *length, &packed);
    *sec = (uint32_t)packed;
    *nsec = (uint32_t)(packed >> 32);
    return 1;
  }
  if (zh->trailer19) {
    uint32_t cut = zorvik_parse_ts_trailer19(data, *length, sec, nsec);
    if (cut) {
      /* The trailer counts local time. */
      *sec = (uint32_t)((long)*sec - zorvik_local_time_offset(0));
      if (zh->strip_trailer)
        *length -= cut;
    }
    return 1;
  }
  if (zh->open_flags & (ZORVIK_OPEN_ARISTA_TS | ZORVIK_OPEN_METAWATCH)) {
    ZorvikPacketHeader hdr;
    memset(&hdr, 0, sizeof(hdr));
    hdr.len = hdr.caplen = *length;
    if (zh->open_flags & ZORVIK_OPEN_ARISTA_TS) {
      int rc = zorvik_apply_arista_timestamp(data, &hdr);
      if (rc == 1)
        return 0;
      if (rc == 0)
        header_time(zh, &hdr, length, sec, nsec);
    } else if (zorvik_apply_metawatch_trailer(data, &hdr) == 0) {
      header_time(zh, &hdr, length, sec, nsec);
    }
    return 1;
  }
  if (zh->sw_timestamp) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    *sec = (uint32_t)now.tv_sec;
    *nsec = (uint32_t)now.tv_nsec;
  }
  return 1;
}

/* 1 after a packet, 0 when none (and no wait, or a break was seen). */
static int recv_one(VQQueue *q, VQBufferHandle *h, int wait, useconds_t first_delay) {
  VQDriverOps *drv = q->driver;
  useconds_t delay = 1;
  for (;;) {
    /* Rebuilt on each pass, because the take step gets h by address and may exchange the buffer
       behind it. */
    VQDescriptor d = {.address = buffer_phys(q, *h)};
    if (drv->transfer(q->driver_handle, &d, 0)) {
      if (zorvik_vq_devqueue_take(q, drv, h, &d))
        return 1;
      /* A packet that the take step turns down is followed at once by the next try, without a
         sleep or a look at wait. */
      continue;
    }
    if (!wait || vq_take_break(q))
      return 0;
    if (first_delay)
      usleep(first_delay);
    usleep(delay);
    /* The pause doubles from 1 to 128 microseconds and stays there, since 64 is still below 100;
       first_delay comes on top in each round. */
    if (delay < 100)
      delay *= 2;
  }
}

static int dq_recv_pkt(VQQueue *q, VQBufferHandle *h, int wait) { return recv_one(q, h, wait, 0); }

/* Models 2, 3, 4, 7 and 10 have a burst of their own. */
static int dq_recv_burst(VQQueue *q, VQBufferHandle *hs, uint32_t count, int wait) {
  if (vqdrv_m2_family(dev_of(q)->info.model))
    return vqdrv_m2_ts_recv_burst(q, hs, count, wait);
  if (count == 0)
    return 0;
  /* Only the first packet may wait; the rest are taken while the ring has some, so a burst may
     come back short. */
  if (!recv_one(q, &hs[0], wait, 1))
    return 0;
  uint32_t got = 1;
  while (got < count && recv_one(q, &hs[got], 0, 0))
    got++;
  return (int)got;
}

static int dq_rx_is_empty(VQQueue *q) { return !q->driver->ready(q->driver_handle); }
static int dq_tx_is_full(VQQueue *q) { return !q->driver->ready(q->driver_handle); }

/* Queues one buffer on the transmit ring: its length, 0 when the filter
 * drops it, -1 when the ring is full. The caller gets the slot's old buffer. */
static int send_one(VQQueue *q, VQBufferHandle *h, int flush, void *extra) {
  ZorvikHandle *zh = q->driver_handle;
  uint32_t caplen;
  const uint8_t *data = vq_packet_span(q, *h, &caplen);
  /* A filtered packet returns 0 and its buffer stays with the caller, as no slot was used. */
  if (zh->bpf_active && bpf_filter(zh->bpf_program.bf_insns, data, caplen, caplen) == 0)
    return 0;
  uint32_t idx = *vq_handle_index(*h);
  /* The distance of the data from the buffer's start is added to the physical address, so bytes
     cut from or put before the packet are respected: data 142 bytes in gives phys + 142. */
  VQDescriptor d = {.address = q->buffers[idx].phys + (uint64_t)(data - q->buffers[idx].virt),
                    .length = caplen,
                    .flags = (*h)->flags};
  /* With extra, the driver's time-stamped send fills it. */
  if (!(extra ? q->driver->transfer_ext(zh, &d, flush, extra) : q->driver->transfer(zh, &d, flush)))
    return -1;
  /* Read before it is overwritten. If slot 5 held buffer 40 and buffer 17 is sent, the slot now
     records 17 and the caller gets 40, so each slot keeps one buffer. The caller must go on with
     the new handle. */
  uint32_t old = q->driver->slot_index[d.slot];
  q->driver->slot_index[d.slot] = idx;
  *h = vq_handle_at(q->metadata_base, q->slot_size, old);
  return (int)caplen;
}

static int count_send(VQQueue *q, int rc) {
  if (rc < 0)
    q->drop_count++;
  else if (rc > 0)
    q->sent_count++;
  return rc;
}

static int dq_send_pkt(VQQueue *q, VQBufferHandle *h, int flush) { return count_send(q, send_one(q, h, flush, NULL)); }

static int dq_send_pkt_ext(VQQueue *q, VQBufferHandle *h, int flush, void *extra) {
  if (!q->driver->transfer_ext)
    return -1;
  return count_send(q, send_one(q, h, flush, extra));
}

/* Unflushed sends up to the first refusal; filtered buffers are skipped. */
static int dq_send_burst(VQQueue *q, VQBufferHandle *hs, uint32_t count, int flush) {
  if (vqdrv_m2_family(dev_of(q)->info.model))
    return vqdrv_m2_ts_send_burst(q, hs, count, flush);
  uint32_t sent = 0;
  for (uint32_t i = 0; i < count; i++) {
    int rc = send_one(q, &hs[i], 0, NULL);
    if (rc < 0)
      break;
    if (rc > 0)
      sent++;
  }
  if (flush && q->driver->flush)
    q->driver->flush(q->driver_handle);
  q->sent_count += sent;
  /* Filtered buffers count as dropped here: of 8, with one filtered and the sixth refused, 4 are
     sent and 4 dropped. So the result alone does not tell at which handle the burst stopped. */
  q->drop_count += count - sent;
  return (int)sent;
}

static void dq_sync(VQQueue *q, int side) {
  (void)side;
  if (q->driver->flush)
    q->driver->flush(q->driver_handle);
}

static int dq_stats(VQQueue *q, VQStats *s) {
  memset(s, 0, sizeof(*s));
  if (q->driver->direction == VQ_DIR_RECV) {
    if (!q->driver->stats)
      return -1;
    q->driver->stats(q->driver_handle, &s->received, &s->dropped);
    return 0;
  }
  s->sent = q->sent_count;
  s->dropped = q->drop_count;
  return 0;
}

static int dq_set_reta(VQQueue *q, const uint32_t *table, uint32_t entries) {
  VQDriverOps *rx = &dev_of(q)->rx;
  if (!rx->set_reta)
    return -1;
  /* The driver takes 128 one-byte entries, so a shorter table repeats: with 4 entries, byte 5 is
     table[1]. With 0 entries the bytes stay 0. */
  uint8_t bytes[128] = {0};
  for (uint32_t i = 0; i < 128 && entries; i++)
    bytes[i] = (uint8_t)table[i % entries];
  return rx->set_reta(q->driver_handle, bytes);
}

static int dq_get_clock(VQQueue *q, struct timespec *ts) {
  VQDriverOps *drv = q->driver;
  return drv->get_device_clock ? drv->get_device_clock(q->driver_handle, ts) : -1;
}

static int dq_set_clock(VQQueue *q, const struct timespec *ts) {
  VQDriverOps *drv = q->driver;
  return drv->set_device_clock ? drv->set_device_clock(q->driver_handle, ts) : -1;
}

/* A driver's refusal (EINVAL as its result) is a failure like any other. */
static int dq_adjust_clock(VQQueue *q, const struct timespec *offset, int8_t sign) {
  VQDriverOps *drv = q->driver;
  if (!drv->adjust_device_clock)
    return -1;
  int rc = drv->adjust_device_clock(q->driver_handle, offset, sign);
  /* Without this a positive EINVAL would not look like a failure to a caller that tests for
     negative results. */
  if (rc == EINVAL) {
    errno = EINVAL;
    return -1;
  }
  return rc;
}

static int dq_set_bpf(VQQueue *q, const char *e) { return zorvik_set_bpf_filter(q->driver_handle, e); }
static int dq_remove_bpf(VQQueue *q) { return zorvik_remove_bpf_filter(q->driver_handle); }
static int dq_add_hw_rule(VQQueue *q, ZorvikHwRule *r) { return zorvik_add_hw_rule(q->driver_handle, r); }
static int dq_remove_hw_rule(VQQueue *q, uint16_t id) { return zorvik_remove_hw_rule(q->driver_handle, id); }

static uint32_t ring_slots(const VQDevice *d, uint32_t direction) {
  /* A queue of the other type has no ring slots, so setup posts and close returns no buffers. */
  return direction == VQ_DIR_RECV ? d->info.rx_slots : direction == VQ_DIR_SEND ? d->info.tx_slots : 0;
}

static void dq_close(VQQueue *q) {
  VQDriverOps *drv = q->driver;
  /* Read first, since the device may be gone after zorvik_close. */
  uint32_t n = ring_slots(dev_of(q), drv->direction);
  (void)zorvik_disable(q->driver_handle);
  zorvik_close(q->driver_handle);
  /* Buffers go back after the device has stopped, so that it cannot write into one already handed
     to someone else. slot_index holds what the slots own now, after the swaps, not the buffers
     first posted. */
  for (uint32_t i = 0; i < n; i++)
    (void)vq_stack_push(q->cluster->free_stack, drv->slot_index[i]);
  free(drv->slot_index);
  free(drv);
  zorvik_vq_queue_free(q);
}

static const VQQueueOps dq_recv_ops = {
    .rx_is_empty = dq_rx_is_empty,
    .recv_pkt = dq_recv_pkt,
    .recv_burst = dq_recv_burst,
    .sync = dq_sync,
    .stats = dq_stats,
    .set_bpf = dq_set_bpf,
    .remove_bpf = dq_remove_bpf,
    .add_hw_rule = dq_add_hw_rule,
    .remove_hw_rule = dq_remove_hw_rule,
    .set_reta = dq_set_reta,
    .get_device_clock = dq_get_clock,
    .set_device_clock = dq_set_clock,
    .adjust_device_clock = dq_adjust_clock,
    .close = dq_close,
};

static const VQQueueOps dq_send_ops = {
    .tx_is_full = dq_tx_is_full,
    .send_pkt = dq_send_pkt,
    .send_pkt_ext = dq_send_pkt_ext,
    .send_burst = dq_send_burst,
    .sync = dq_sync,
    .stats = dq_stats,
    .set_bpf = dq_set_bpf,
    .remove_bpf = dq_remove_bpf,
    .add_hw_rule = dq_add_hw_rule,
    .remove_hw_rule = dq_remove_hw_rule,
    .set_reta = dq_set_reta,
    .get_device_clock = dq_get_clock,
    .set_device_clock = dq_set_clock,
    .adjust_device_clock = dq_adjust_clock,
    .close = dq_close,
};

static const VQQueueOps dq_other_ops = {
    .sync = dq_sync,
    .stats = dq_stats,
    .set_bpf = dq_set_bpf,
    .remove_bpf = dq_remove_bpf,
    .add_hw_rule = dq_add_hw_rule,
    .remove_hw_rule = dq_remove_hw_rule,
    .set_reta = dq_set_reta,
    .get_device_clock = dq_get_clock,
    .set_device_clock = dq_set_clock,
    .adjust_device_clock = dq_adjust_clock,
    .close = dq_close,
};

/* Works only while d->owner is the queue and its driver is set. receive is ignored, as a queue
   serves one direction. */
static uint8_t *slot_virt(VQDevice *d, int receive, uint32_t slot) {
  VQQueue *q = d->owner;
  VQDriverOps *drv = q->driver;
  (void)receive;
  return q->buffers[drv->slot_index[slot]].virt + ZORVIK_VQ_HEADROOM;
}

static uint64_t slot_phys(VQDevice *d, int receive, uint32_t slot) {
  VQQueue *q = d->owner;
  (void)receive;
  return q->buffers[q->driver->slot_index[slot]].phys + ZORVIK_VQ_HEADROOM;
}

/* Posts one cluster buffer per ring slot; ENOBUFS when the free stack has
 * too few. */
static int post_buffers(VQQueue *q, VQCluster *c, VQDriverOps *drv, uint32_t n) {
  /* Checked before anything is popped, so a refusal leaves the stack as it was and the pops below
     go unchecked. */
  if (c->free_stack->top < n)
    return ENOBUFS;
  uint64_t *phys = malloc(sizeof(uint64_t) * (n ? n : 1));
  if (!phys)
    return ENOMEM;
  for (uint32_t i = 0; i < n; i++) {
    (void)vq_stack_pop(c->free_stack, &drv->slot_index[i]);
    phys[i] = q->buffers[drv->slot_index[i]].phys + ZORVIK_VQ_HEADROOM;
  }
  if (drv->init)
    drv->init(q->driver_handle, phys);
  /* phys is freed at once, so init must copy the addresses it wants to keep. */
  free(phys);
  return 0;
}

int zorvik_vq_devqueue_setup(VQQueue *q, VQCluster *c, ZorvikHandle *h, int type) {
  VQDevice *d = vq_device_of(h);
  if (!d)
    return EPERM;
  /* A ring buffer must hold the largest packet the device may transfer, as nothing here splits a
     packet over buffers. */
  if ((type == ZORVIK_VQ_DEVICE_RECV && c->buffer_length < d->info.rx_max_packet) ||
      (type == ZORVIK_VQ_DEVICE_SEND && c->buffer_length < d->info.tx_max_packet))
    return ESOCKTNOSUPPORT;
  int32_t ifindex = -1;
  if (zorvik_get_device_ifindex(h, &ifindex) != 0)
    ifindex = -1;
  /* The queue's buffers go on the rings: the handle's enable gives them
   * none of its own. */
  d->owner = q;
  if (zorvik_enable(h) != 0) {
    /* The caller frees q after an error, so the device must not keep pointing to it. */
    d->owner = d;
    return EBUSY;
  }
  /* Needs the queue types and the VQ_DIR values to share their numbers. */
  uint32_t direction = (uint32_t)type;
  uint32_t n = ring_slots(d, direction);
  VQDriverOps *drv = calloc(1, sizeof(*drv));
  uint32_t *slots = calloc(n ? n : 1, sizeof(uint32_t));
  if (!drv || !slots) {
    free(drv);
    free(slots);
    return ENOMEM;
  }
  drv->handle = h;
  drv->direction = direction;
  drv->ifindex = ifindex;
  drv->slot_index = slots;
  zorvik_vq_driver_ops_update(drv);
  q->driver = drv;
  q->driver_handle = h;
  if (type != ZORVIK_VQ_DEVICE_OTHER) {
    int err = post_buffers(q, c, drv, n);
    if (err) {
      /* post_buffers fails only before its first pop, so no cluster buffer is lost with slots. */
      free(slots);
      free(drv);
      q->driver = NULL;
      return err;
    }
  }
  if (!drv->transfer) {
    /* A model without a driver: no receive or send is ever attempted. */
    q->ops = &dq_other_ops;
  } else if (type == ZORVIK_VQ_DEVICE_RECV) {
    q->ops = &dq_recv_ops;
    if (drv->read_drops)
      (void)drv->read_drops(h);
  } else if (type == ZORVIK_VQ_DEVICE_SEND) {
    q->ops = &dq_send_ops;
  } else {
    q->ops = &dq_other_ops;
  }
  d->owner = q;
  /* Both functions go through d->owner to the queue's driver, so they are installed once the two
     are set. */
  d->slot_virt = slot_virt;
  d->slot_phys = slot_phys;
  d->buffer_size = c->buffer_length;
  q->id = ifindex >= 0 ? (uint32_t)ifindex * 65536u : 0xFFFFFFFFu;
  return 0;
}
