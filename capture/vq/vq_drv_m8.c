/* Ring driver of models 8, 11 and 12: 32-byte receive descriptors, packets
 * over several descriptors, transmit completion from a head word after the
 * ring (8, 12) or a done marker in each descriptor (11), per-queue registers
 * by the queue indexes of the device information. Model 11 also has a
 * device clock and time-stamped sends. */
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <x86intrin.h>

#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
#include "core/zorvik_module.h"
#include "vq/vq_ring.h"

enum {
  kRxDescBytes = 32,
  kEnableRequest = 1u << 0,
  kEnableStatus = 1u << 2,
  kM11FlushRead = 0xB612Cu,
  kM11TimeLow = 0x888D0u,
  kM11TimeHigh = 0x888D8u,
  kTxMore = 0x40u,
  kTxLast = 0x50u,
  kTxLastReport = 0x70u,
  kM11TxEnd = 0x30u,
  kM11TxFree = 0xFu,
  kM11TxContext = 0x21u,
  kM11SinglePart = 16384u,
  kM11Part = 12288u,
  kClockTicks = 1000000u,
};

int vqdrv_m8_family(uint32_t model) { return model == 8 || model == 11 || model == 12; }

static int is11(const VQDevice *d) { return d->info.model == 11; }

static uint16_t info_u16(const VQDevice *d, uint32_t off) {
  uint16_t v;
  memcpy(&v, d->info.raw + off, 2);
  return v;
}
static uint32_t rx_queue(const VQDevice *d) { return info_u16(d, 12); }
static uint32_t port_index(const VQDevice *d) { return info_u16(d, 14); }
static uint32_t tx_queue(const VQDevice *d) { return info_u16(d, 36); }

static uint32_t rx_tail_reg(const VQDevice *d) {
  uint32_t r = rx_queue(d);
  return d->info.model == 8 ? 0x128000u + 4 * r : is11(d) ? 0x290000u + 4 * r : 0x2000u + 4 * r;
}
static uint32_t tx_tail_reg(const VQDevice *d) {
  uint32_t t = tx_queue(d);
  return d->info.model == 8 ? 0x108000u + 4 * t : is11(d) ? 0x2C0000u + 4 * t : 4 * t;
}
static uint32_t enable_reg(const VQDevice *d) { return 0x120000u + 4 * rx_queue(d); }

/* The u32 after the last descriptor of each ring. */
static volatile uint32_t *rx_ring_word(const VQDevice *d) {
  return (volatile uint32_t *)(d->info.rx_ring + (uint64_t)d->info.rx_slots * kRxDescBytes);
}
static volatile uint32_t *tx_ring_word(const VQDevice *d) {
  return (volatile uint32_t *)(d->info.tx_ring + (uint64_t)d->info.tx_slots * 16u);
}

static volatile uint8_t *rxd(const VQDevice *d, uint32_t slot) { return vq_rx_desc(d, slot, kRxDescBytes); }

/* ---- Receive descriptor fields ---- */

static int rx_done(const VQDevice *d, volatile uint8_t *p) {
  return is11(d) ? (vq_desc_u16(p, 8) & 1u) != 0 : (vq_desc_u64(p, 8) & 1u) != 0;
}
static int rx_end(const VQDevice *d, volatile uint8_t *p) {
  return is11(d) ? (vq_desc_u16(p, 8) & 2u) != 0 : (vq_desc_u64(p, 8) & 2u) != 0;
}
static uint32_t rx_length(const VQDevice *d, volatile uint8_t *p) {
  return is11(d) ? vq_desc_u16(p, 4) & 0x3FFFu : (uint32_t)(vq_desc_u64(p, 8) >> 38) & 0x3FFFu;
}
static uint32_t rx_hash(const VQDevice *d, volatile uint8_t *p) {
  if (!is11(d))
    return vq_desc_u32(p, 4);
  return (vq_desc_u8(p, 9) & 0x10u) ? vq_desc_u32(p, 12) : 0;
}
static void rx_post(volatile uint8_t *p, uint64_t address) {
  vq_desc_put_u64(p, 0, address);
  vq_desc_put_u64(p, 8, 0);
}

/* ---- Tail writes ---- */

static void rx_write_tail(VQDevice *d) {
  if (is11(d)) {
    /* Only a changed value goes out; it is also kept after the ring. */
    if (d->ring.rx_tail != d->ring.tx_head) {
      vq_store_fence();
      vq_reg_write(d, d->rx_tail_reg, d->ring.rx_tail);
      *rx_ring_word(d) = d->ring.rx_tail;
      d->ring.tx_head = d->ring.rx_tail;
    }
    d->ring.rx_pending = 0;
    return;
  }
  if (d->rx_tail_reg)
    vq_rx_write_tail(d);
  else
    d->ring.rx_pending = 0;
}

static void tx_write_tail(VQDevice *d) {
  vq_tx_write_tail(d);
  if (is11(d))
    *tx_ring_word(d) = d->ring.tx_next;
}

static void rx_account(VQDevice *d, uint32_t slot) {
  if (d->ring.rx_pending >= d->ring.rx_batch)
    rx_write_tail(d);
  else
    d->ring.rx_pending++;
  d->ring.rx_tail = slot;
  d->ring.rx_next = vq_ring_next(slot, d->info.rx_slots);
}

/* ---- Open and init ---- */

static int m8_open(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  if (!vq_open_channel_ok(d))
    return -1;
  uint32_t rs = d->info.rx_slots, ts = d->info.tx_slots;
  /* 32-byte receive descriptors, and the words after both rings. */
  if ((uint64_t)rs * kRxDescBytes + 4 > d->info.rx_region_length || (uint64_t)ts * 16u + 4 > d->info.tx_region_length)
    return -1;
  d->rx_offset = 0;
  d->ring.rx_batch = (uint16_t)(rs <= 513 ? rs / 2 : 256);
  d->ring.tx_batch = (uint16_t)(ts < 514 ? ts / 2 : 256);
  d->rx_tail_reg = 0;
  return 0;
}

/* Model 8's queue switch: request bit 0, status bit 2. */
static void m8_queue_switch(const VQDevice *d, int on) {
  uint32_t reg = enable_reg(d);
  for (int i = 0; i < 50; i++) {
    uint32_t v = vq_reg_read(d, reg);
    if (((v & kEnableRequest) != 0) == ((v & kEnableStatus) != 0))
      break;
    usleep(1000);
  }
  uint32_t v = vq_reg_read(d, reg);
  if (((v & kEnableStatus) != 0) == on)
    return;
  vq_reg_write(d, reg, on ? v | kEnableRequest : v & ~kEnableRequest);
  for (int i = 0; i < 10; i++) {
    if (((vq_reg_read(d, reg) & kEnableStatus) != 0) == on)
      return;
    usleep(10);
  }
  printf("rx ring %sable timeout\n", on ? "en" : "dis");
}

/* Model 11's: the request bit, a flushing read, then up to 50 looks. */
static void m11_queue_switch(const VQDevice *d, int on) {
  uint32_t reg = enable_reg(d);
  uint32_t v = vq_reg_read(d, reg);
  vq_reg_write(d, reg, on ? v | kEnableRequest : v & ~kEnableRequest);
  (void)vq_reg_read(d, kM11FlushRead);
  for (int i = 0; i < 50; i++) {
    if (((vq_reg_read(d, reg) & kEnableStatus) != 0) == on)
      return;
    usleep(20);
  }
}

static void post_all(VQDevice *d, const uint64_t *phys) {
  for (uint32_t s = 0; s < d->info.rx_slots; s++)
    rx_post(rxd(d, s), phys[s]);
}

static void m8_rx_init(ZorvikHandle *h, const uint64_t *phys) {
  VQDevice *d = vq_device_of(h);
  uint32_t size = d->info.rx_slots;
  d->rx_tail_reg = rx_tail_reg(d);
  d->ring.rx_pending = 0;
  if (d->info.model == 8) {
    m8_queue_switch(d, 0);
    post_all(d, phys);
    vq_store_fence();
    vq_reg_write(d, d->rx_tail_reg, 0);
    m8_queue_switch(d, 1);
  } else if (d->info.model == 12) {
    post_all(d, phys);
  } else {
    if (vq_reg_read(d, enable_reg(d)) & kEnableStatus)
      m11_queue_switch(d, 0);
    uint32_t kept = *rx_ring_word(d) % size;
    /* The device may have moved on from the stored tail: skip what it
     * filled, at most one lap. */
    uint32_t i = kept;
    for (uint32_t n = 0; n < size && rx_done(d, rxd(d, i)); n++)
      i = vq_ring_next(i, size);
    i = i ? i - 1 : size - 1;
    post_all(d, phys);
    vq_store_fence();
    d->ring.tx_head = kept;
    d->ring.rx_tail = i;
    rx_write_tail(d);
    m11_queue_switch(d, 1);
    d->ring.rx_next = vq_ring_next(i, size);
    return;
  }
  vq_store_fence();
  vq_reg_write(d, d->rx_tail_reg, size - 1);
  d->ring.rx_tail = size - 1;
  d->ring.rx_next = 0;
}

static void m8_tx_init(ZorvikHandle *h, const uint64_t *phys) {
  VQDevice *d = vq_device_of(h);
  uint32_t size = d->info.tx_slots;
  d->tx_tail_reg = tx_tail_reg(d);
  d->ring.tx_pending = 0;
  for (uint32_t s = 0; s < size; s++) {
    volatile uint8_t *p = vq_tx_desc(d, s);
    vq_desc_put_u64(p, 0, phys[s]);
    vq_desc_put_u64(p, 8, is11(d) ? kM11TxFree : 0);
  }
  if (is11(d)) {
    d->ring.tx_next = *tx_ring_word(d) % size;
  } else {
    d->ring.tx_next = vq_reg_read(d, d->tx_tail_reg) % size;
    d->ring.tx_head = *tx_ring_word(d) % size;
  }
}

/* ---- Ready ---- */

/* Model 11 before its first packet: the device may have started anywhere,
 * so the first done descriptor is where the ring begins. */
static void m11_find_start(VQDevice *d) {
  if (d->ring.received != 0 || rx_done(d, rxd(d, d->ring.rx_next)))
    return;
  uint32_t from = d->ring.rx_next, size = d->info.rx_slots, s = from;
  for (uint32_t n = 0; n < size; n++, s = vq_ring_next(s, size))
    if (rx_done(d, rxd(d, s))) {
      /* A device that fills while the look goes on may have filled slots
       * the look had already passed: the ring begins at the first slot of
       * the done run, not at the first one seen. */
      while (s != from) {
        uint32_t prev = s ? s - 1 : size - 1;
        if (!rx_done(d, rxd(d, prev)))
          break;
        s = prev;
      }
      d->ring.rx_next = s;
      return;
    }
}

static int m8_rx_ready(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  if (is11(d))
    m11_find_start(d);
  volatile uint8_t *p = rxd(d, d->ring.rx_next);
  if (!rx_done(d, p))
    return 0;
  if (is11(d))
    return 1;
  return rx_end(d, p) ? 1 : 2;
}

static uint32_t head_word(const VQDevice *d) { return *tx_ring_word(d) % d->info.tx_slots; }

/* Models 8 and 12: slot s may be filled unless the one after it is the
 * device's head (read again before giving up). */
static int slot_fillable(VQDevice *d, uint32_t s) {
  uint32_t n = vq_ring_next(s, d->info.tx_slots);
  if (n == d->ring.tx_head)
    d->ring.tx_head = head_word(d);
  return n != d->ring.tx_head;
}

static int m11_tx_free(const VQDevice *d, uint32_t s) { return (vq_desc_u64(vq_tx_desc(d, s), 8) & 0xFu) != 0; }

static int m8_tx_ready(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  uint32_t s = d->ring.tx_next;
  return is11(d) ? m11_tx_free(d, s) && m11_tx_free(d, vq_ring_next(s, d->info.tx_slots)) : slot_fillable(d, s);
}

/* ---- Model 11 clock ---- */

static uint64_t m11_device_time(const VQDevice *d) {
  uint32_t lo = vq_reg_read(d, kM11TimeLow);
  uint32_t hi = vq_reg_read(d, kM11TimeHigh);
  if (lo >= 0xFFFFD8F0u && vq_reg_read(d, kM11TimeLow) < lo) {
    lo = vq_reg_read(d, kM11TimeLow);
    hi = vq_reg_read(d, kM11TimeHigh);
  }
  return (uint64_t)hi << 32 | lo;
}

/* The 64-bit time of a 32-bit stamp near the device time t. */
static uint64_t extend_stamp(uint64_t t, uint32_t stamp) { return t + (uint64_t)(int64_t)(int32_t)(stamp - (uint32_t)t); }

static void m11_stamp(VQDevice *d, uint32_t stamp) {
  uint64_t tsc = __rdtsc();
  if (!d->m11_ts.cached || stamp < d->m11_ts.stamp || tsc - d->m11_ts.tsc > kClockTicks) {
    d->m11_ts.time = m11_device_time(d);
    d->m11_ts.tsc = tsc;
    d->m11_ts.cached = 1;
  }
  uint64_t t = extend_stamp(d->m11_ts.time, stamp);
  d->hw_ts_sec = (uint32_t)(t / 1000000000ull);
  d->hw_ts_nsec = (uint32_t)(t % 1000000000ull);
  d->m11_ts.stamp = stamp;
}

/* ---- Receive ---- */

static int part_ready(VQDevice *d, volatile uint8_t *p, uint64_t deadline) {
  while (!rx_done(d, p)) {
    if (vq_monotonic_ns() > deadline)
      return 0;
    usleep(1);
  }
  return 1;
}

static void rx_idle(ZorvikHandle *h, VQDevice *d) {
  if (is11(d))
    return;
  rx_write_tail(d);
  struct pollfd pfd = {.fd = h->socket_fd, .events = POLLIN};
  (void)zorvik_kmod_poll(&pfd, 1, 0);
  d->polls++;
}

/* Parts of a packet given up on: handed back with their own buffers. */
static int skip_lost_parts(VQDevice *d) {
  while (d->skip_parts) {
    uint32_t slot = d->ring.rx_next;
    volatile uint8_t *p = rxd(d, slot);
    if (!rx_done(d, p))
      return 0;
    if (rx_end(d, p))
      d->skip_parts = 0;
    rx_post(p, d->slot_phys(d, 1, slot));
    rx_account(d, slot);
  }
  return 1;
}

/* The later parts of a packet whose first part is in slot first: copied
 * after it in its buffer while they fit, each slot reposted. 0 when a part
 * never comes: the packet is lost, its first buffer stays in its slot, and
 * the parts still to come are passed over as they arrive. Out of line: the
 * one-part packets' path stays short. */
static __attribute__((noinline)) int rx_later_parts(VQDevice *d, volatile uint8_t *p, uint32_t first,
                                                    uint32_t *length, uint32_t *copied, uint32_t *last) {
  uint32_t size = d->info.rx_slots;
  uint8_t *buffer = d->slot_virt ? d->slot_virt(d, 1, first) : NULL;
  uint64_t deadline = vq_monotonic_ns() + VQ_DEVICE_WAIT_NS;
  uint32_t s = first;
  int end = 0;
  while (!end) {
    s = vq_ring_next(s, size);
    volatile uint8_t *q = rxd(d, s);
    if (!part_ready(d, q, deadline)) {
      rx_post(p, d->slot_phys(d, 1, first));
      for (uint32_t k = first; k != s; k = vq_ring_next(k, size))
        rx_account(d, k);
      d->lost_packets++;
      d->skip_parts = 1;
      return 0;
    }
    uint32_t part = rx_length(d, q);
    if (buffer && *copied + part <= d->buffer_size) {
      memcpy(buffer + *copied, d->slot_virt(d, 1, s), part);
      *copied += part;
    }
    *length += part;
    end = rx_end(d, q);
    rx_post(q, d->slot_phys(d, 1, s));
  }
  *last = s;
  return 1;
}

static int m8_rx_transfer(ZorvikHandle *h, VQDescriptor *desc, int flush) {
  (void)flush;
  VQDevice *d = vq_device_of(h);
  if (d->skip_parts && !skip_lost_parts(d)) {
    rx_idle(h, d);
    return 0;
  }
  if (is11(d))
    m11_find_start(d);
  uint32_t first = d->ring.rx_next;
  volatile uint8_t *p = rxd(d, first);
  if (!rx_done(d, p)) {
    rx_idle(h, d);
    return 0;
  }
  vq_rx_prefetch_ahead(d);
  uint32_t length = rx_length(d, p);
  desc->slot = first;
  desc->hash = rx_hash(d, p);
  desc->flags = 0;
  if (is11(d) && h->hw_timestamp)
    m11_stamp(d, vq_desc_u32(p, 28));
  /* Later parts go after the first in its buffer while they fit; the
   * length counts every part, the received length what was copied. */
  uint32_t copied = length, last = first;
  if (!rx_end(d, p) && !rx_later_parts(d, p, first, &length, &copied, &last))
    return 0;
  desc->length = length;
  desc->received_length = copied;
  rx_post(p, desc->address);
  d->ring.received++;
  /* The slots go back only now, so that a lost packet can keep its first
   * buffer where it is. */
  if (last == first) {
    rx_account(d, first);
    return 1;
  }
  for (uint32_t k = first;; k = vq_ring_next(k, d->info.rx_slots)) {
    rx_account(d, k);
    if (k == last)
      break;
  }
  return 1;
}

/* ---- Transmit ---- */

static int m8_tx_parts(VQDevice *d, VQDescriptor *desc) {
  uint32_t part = d->info.model == 8 ? 8192u : 16383u;
  uint32_t len = desc->length, size = d->info.tx_slots;
  uint32_t parts = len > part ? (len + part - 1) / part : 1;
  uint32_t start = d->ring.tx_next, s = start;
  for (uint32_t i = 0; i < parts; i++, s = vq_ring_next(s, size))
    if (!slot_fillable(d, s))
      return 0;
  s = start;
  for (uint32_t i = 0; i < parts; i++) {
    uint32_t n = i + 1 < parts ? part : len - part * (parts - 1);
    uint64_t command = kTxMore;
    if (i + 1 == parts) {
      int report = s % 4 == 3 || s < start || s / 4 != start / 4;
      command = report ? kTxLastReport : kTxLast;
    }
    volatile uint8_t *p = vq_tx_desc(d, s);
    vq_desc_put_u64(p, 0, desc->address + (uint64_t)part * i);
    vq_desc_put_u64(p, 8, (uint64_t)n << 34 | command);
    s = vq_ring_next(s, size);
  }
  d->ring.tx_next = s;
  return 1;
}

static int m11_tx_parts(VQDevice *d, VQDescriptor *desc) {
  uint32_t len = desc->length, size = d->info.tx_slots;
  uint32_t firstPart = len < kM11SinglePart ? len : (uint32_t)((0 - desc->address) % 4096u) + kM11Part;
  if (firstPart > len)
    firstPart = len;
  uint32_t parts = 1 + (len - firstPart + kM11Part - 1) / kM11Part;
  uint32_t start = d->ring.tx_next, s = start;
  /* The parts' slots and the one after them: a full ring keeps one slot,
   * so that its tail never meets the device's head. */
  for (uint32_t i = 0; i <= parts; i++, s = vq_ring_next(s, size))
    if (!m11_tx_free(d, s))
      return 0;
  s = start;
  uint64_t address = desc->address;
  uint32_t left = len;
  for (uint32_t i = 0; i < parts; i++) {
    uint32_t n = i == 0 ? firstPart : left < kM11Part ? left : kM11Part;
    volatile uint8_t *p = vq_tx_desc(d, s);
    vq_desc_put_u64(p, 0, address);
    /* The last part carries the end mark, as a one-part packet does. */
    vq_desc_put_u64(p, 8, (uint64_t)n << 34 | (i + 1 == parts ? kM11TxEnd : 0));
    address += n;
    left -= n;
    s = vq_ring_next(s, size);
  }
  d->ring.tx_next = s;
  return 1;
}

static int m8_tx_transfer(ZorvikHandle *h, VQDescriptor *desc, int flush) {
  VQDevice *d = vq_device_of(h);
  if (!(is11(d) ? m11_tx_parts(d, desc) : m8_tx_parts(d, desc)))
    return 0;
  desc->slot = d->ring.tx_next;
  if (flush || d->ring.tx_pending >= d->ring.tx_batch)
    tx_write_tail(d);
  else
    d->ring.tx_pending++;
  return 1;
}

static void m8_rx_flush(ZorvikHandle *h) { rx_write_tail(vq_device_of(h)); }
static void m8_tx_flush(ZorvikHandle *h) { tx_write_tail(vq_device_of(h)); }

static void m8_sync(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  if (!h->enabled)
    return;
  if (h->socket_mode != ZORVIK_SOCKET_SEND_ONLY && d->info.rx_ring && d->rx_tail_reg) {
    rx_write_tail(d);
    if (is11(d))
      m11_queue_switch(d, 0);
  }
  if (h->socket_mode != ZORVIK_SOCKET_RECV_ONLY && d->info.tx_ring)
    tx_write_tail(d);
}

/* ---- Drops ---- */

static uint64_t drop_counter(ZorvikHandle *h, VQDevice *d) {
  uint32_t port = port_index(d);
  switch (d->info.model) {
  case 8:
    return (uint64_t)vq_reg_read(d, 0x310000u + 8 * port) +
           vq_reg_read(d, 0x300600u + 8 * (vq_reg_read(d, 0x1C0480u) & 3));
  case 11:
    return vq_reg_read(d, 0x294C04u + 4 * port);
  default: {
    uint64_t v = 0;
    uint32_t len = sizeof(v);
    if (zorvik_kopt_get(h, ZORVIK_SO_GET_DEVICE_VALUE_189, &v, &len) != 0)
      return 0;
    return v;
  }
  }
}

static uint32_t m8_read_drops(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  if (d->channel != 0) {
    d->ring.drop_baseline = d->ring.drops = 0;
    return 0;
  }
  d->ring.drop_baseline = drop_counter(h, d);
  return (uint32_t)d->ring.drop_baseline;
}

static void m8_stats(ZorvikHandle *h, uint64_t *received, uint64_t *dropped) {
  VQDevice *d = vq_device_of(h);
  if (d->channel == 0) {
    uint64_t c = drop_counter(h, d);
    if (c < d->ring.drop_baseline) {
      d->ring.drop_baseline = c;
      d->ring.drops = 0;
    } else {
      d->ring.drops = c - d->ring.drop_baseline;
    }
  } else {
    d->ring.drop_baseline = d->ring.drops = 0;
  }
  *received = d->ring.received;
  *dropped = d->ring.drops + d->lost_packets;
}

/* ---- Model 11 clock operations and stamped send ---- */

static int m11_get_clock(ZorvikHandle *h, struct timespec *ts) {
  uint64_t ns = m11_device_time(vq_device_of(h));
  ts->tv_sec = (time_t)(ns / 1000000000ull);
  ts->tv_nsec = (long)(ns % 1000000000ull);
  return 0;
}

static int m11_set_clock(ZorvikHandle *h, const struct timespec *ts) {
  uint64_t ns = (uint64_t)ts->tv_sec * 1000000000ull + (uint64_t)ts->tv_nsec;
  return zorvik_kopt_set(h, ZORVIK_SO_SET_DEVICE_CLOCK, &ns, sizeof(ns));
}

static int m11_adjust_clock(ZorvikHandle *h, const struct timespec *offset, int8_t sign) {
  int64_t ns = (int64_t)offset->tv_sec * 1000000000ll + offset->tv_nsec;
  if (ns > 2147483647ll)
    return EINVAL;
  if ((uint8_t)sign & 0x80u)
    ns = -ns;
  return zorvik_kopt_set(h, ZORVIK_SO_ADJUST_DEVICE_CLOCK, &ns, sizeof(ns));
}

static int m11_transfer_ext(ZorvikHandle *h, VQDescriptor *desc, int flush, void *extra) {
  (void)flush;
  VQDevice *d = vq_device_of(h);
  struct timespec *out = extra;
  uint64_t time = m11_device_time(d);
  uint32_t slot = d->ring.tx_next, size = d->info.tx_slots;
  if (!m11_tx_free(d, slot) || !m11_tx_free(d, vq_ring_next(slot, size)))
    return 0;
  volatile uint8_t *ctx = vq_tx_desc(d, slot);
  vq_desc_put_u64(ctx, 0, 0);
  vq_desc_put_u64(ctx, 8, kM11TxContext);
  d->ring.tx_next = vq_ring_next(slot, size);
  if (!m8_tx_transfer(h, desc, 1)) {
    vq_desc_put_u64(ctx, 8, kM11TxFree);
    d->ring.tx_next = slot;
    return 0;
  }
  out->tv_sec = 0;
  out->tv_nsec = 0;
  uint64_t deadline = vq_monotonic_ns() + VQ_DEVICE_WAIT_NS;
  for (;;) {
    uint64_t v = 0;
    uint32_t len = sizeof(v);
    if (zorvik_kopt_get(h, ZORVIK_SO_GET_DEVICE_VALUE_188, &v, &len) != 0)
      return 1;
    if ((v & 1u) && v != d->m11_ts.tx_word) {
      d->m11_ts.tx_word = v;
      uint32_t stamp = (uint32_t)(v >> 8);
      int32_t diff = (int32_t)(stamp - (uint32_t)time);
      uint64_t t = extend_stamp(time, stamp);
      if (!((t == 0 && diff >= 0) || (diff < 0 && (time >> 32) == 0 && stamp == 0))) {
        out->tv_sec = (time_t)(t / 1000000000ull);
        out->tv_nsec = (long)(t % 1000000000ull);
        return 1;
      }
    }
    /* A stamp that never comes ends like a failed read. */
    if (vq_monotonic_ns() > deadline)
      return 1;
    usleep(1);
  }
}

void vqdrv_m8_fill(VQDriverOps *ops) {
  VQDevice *d = vq_device_of(ops->handle);
  ops->open = m8_open;
  ops->sync = m8_sync;
  if (ops->direction == VQ_DIR_RECV) {
    ops->ready = m8_rx_ready;
    ops->transfer = m8_rx_transfer;
    ops->flush = m8_rx_flush;
    ops->init = m8_rx_init;
    ops->read_drops = m8_read_drops;
    ops->stats = m8_stats;
  } else if (ops->direction == VQ_DIR_SEND) {
    ops->ready = m8_tx_ready;
    ops->transfer = m8_tx_transfer;
    ops->flush = m8_tx_flush;
    ops->init = m8_tx_init;
    if (is11(d))
      ops->transfer_ext = m11_transfer_ext;
  }
  if (is11(d) && ops->direction != VQ_DIR_OTHER) {
    ops->get_device_clock = m11_get_clock;
    ops->set_device_clock = m11_set_clock;
    ops->adjust_device_clock = m11_adjust_clock;
  }
}
