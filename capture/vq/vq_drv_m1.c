/* Ring driver of models 1 and 5: the 16-byte scheme with per-queue
 * registers, receive-side scaling without a hash-type register, and packet
 * stamps written in front of the packet or latched in registers. */
#include "vq/vq_ring.h"

/* Drives one receive and one transmit queue of a multi-queue device, leaving much of the slot
   handling to the shared vq16 helpers. What it adds is the register offsets for each channel, the
   hash key and redirection table, the device clock and the packet stamps. Open stores the tail
   registers and may set the clock, and init then starts the rings. Each receive records in
   rx_offset whether a stamp precedes that packet; the take and the timestamp reader use this
   value, so a packet must be handled before the next one is received. */
enum {
  kRxDone = 1u << 0,
  kStampInFront = 1u << 15,
  kStampLatched = 1u << 16,
  kStampBytes = 16,
  kTxDescCommand = 0x23300000u,
  kRetaBase = 0x5C00u,
  kRssKeyBase = 0x5C80u,
  kRssKeepKey = 0x4000u,
  kRssSymmetric = 0x1u,
  kRssAllZero = 0x80u,
  kSymmetricKey = 0xE21DE66Du,
  kClockControl = 0xB640u,
  kClockIncrement = 0xB6F8u,
  kClockLow = 0xB600u,
  kClockHigh = 0xB604u,
  kOpenKeepClock = 0x8000000u,
  kMissedCounter = 0x4010u,
  kNoBufferCounter = 0x40A0u,
};

static const uint32_t kHashKey[10] = {0xBB904D8Eu, 0xD35F7A59u, 0x7B727089u, 0xD37BF019u, 0xFC0AEEC6u,
                                      0xB4307BAEu, 0xA32DCB77u, 0x0CF23080u, 0x3BB7426Au, 0xFA01ACBEu};

int vqdrv_m1_family(uint32_t model) { return model == 1 || model == 5; }

/* The first four queues and the later ones sit in separate register blocks with different strides:
   queue 2 is at 0x2A28, queue 4 at 0xC128. The functions below follow the same split. */
static uint32_t rx_control(uint32_t q) { return q <= 3 ? 0x2828u + 0x100u * q : 0xC028u + 0x40u * q; }
static uint32_t tx_control(uint32_t q) { return q <= 3 ? 0x3828u + 0x100u * q : 0xE028u + 0x40u * q; }
static uint32_t rx_tail_reg(uint32_t q) { return q < 4 ? 0x2818u + 0x100u * q : 0xC018u + 0x40u * q; }
static uint32_t tx_tail_reg(uint32_t q) { return q < 4 ? 0x3818u + 0x100u * q : 0xE018u + 0x40u * q; }
static uint32_t queue_drops(uint32_t q) { return q <= 3 ? 0x2830u + 0x100u * q : 0xC030u + 0x40u * q; }

/* The read of register 8 returns only after the write before it has reached the device, which
   keeps a sequence of such writes in step. */
static void write_then_settle(const VQDevice *d, uint32_t reg, uint32_t v) {
  vq_reg_write(d, reg, v);
  (void)vq_reg_read(d, 8);
}

/* Device clock from the real-time clock, seconds taken modulo a minute. */
static void set_clock(const VQDevice *d) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  /* Stays below 60 seconds, so the value fits the 40 bits written below. At 125 seconds exactly it
     is 5000000000, written as low word 0x2A05F200 and high word 1. */
  uint64_t ns = (uint64_t)now.tv_nsec + (uint64_t)(now.tv_sec % 60) * 1000000000ull;
  write_then_settle(d, kClockControl, 0x80000000u);
  write_then_settle(d, kClockIncrement, 0);
  write_then_settle(d, kClockLow, (uint32_t)ns);
  write_then_settle(d, kClockHigh, (uint32_t)(ns >> 32) & 0xFFu);
  write_then_settle(d, kClockControl, 0);
}

static int m1_open(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  if (!vq_open_channel_ok(d))
    return -1;
  d->rx_offset = 0;
  d->ring.rx_batch = d->ring.tx_batch = 128;
  d->rx_tail_reg = rx_tail_reg(d->channel);
  d->tx_tail_reg = tx_tail_reg(d->channel);
  /* The clock is left as it stands when the handle takes no hardware timestamps or asks to keep
     it. */
  if (h->hw_timestamp && !(h->open_flags & kOpenKeepClock))
    set_clock(d);
  return 0;
}

static void write_rss(ZorvikHandle *h, VQDevice *d) {
  uint32_t n = d->channels, flags = h->rss_flags;
  /* With a single channel there is nothing to spread, and the keep flag leaves both key and table
     untouched. */
  if (n <= 1 || (flags & kRssKeepKey))
    return;
  for (uint32_t i = 0; i < 10; i++)
    vq_reg_write(d, kRssKeyBase + 4 * i, flags & kRssSymmetric ? kSymmetricKey : kHashKey[i]);
  for (uint32_t i = 0; i < 32; i++) {
    uint32_t v = 0;
    for (uint32_t k = 0; k < 4; k++) {
      /* j runs over the 128 table entries, four to a register, the first in the low byte. With 4
         channels the default gives 0, 1, 2, 3 repeated, so each register is 0x03020100; the
         symmetric form gives 32 entries in a row to each channel. The all-zero flag leaves
         everything on channel 0 and counts only without the symmetric one. */
      uint32_t j = 4 * i + k, e = 0;
      if (flags & kRssSymmetric)
        e = j * n / 128;
      else if (!(flags & kRssAllZero))
        e = j % n;
      v |= (e & 0xFFu) << (8 * k);
    }
    vq_reg_write(d, kRetaBase + 4 * i, v);
  }
}

static void m1_rx_init(ZorvikHandle *h, const uint64_t *phys) {
  VQDevice *d = vq_device_of(h);
  uint32_t q = d->channel;
  /* The head register lies 0x18 below the control register: 0x2810 for queue 0, whose control is
     at 0x2828. */
  vq16_rx_start(h, d, phys, rx_control(q), rx_control(q) - 0x18u, rx_tail_reg(q), VQ_QUEUE_ENABLE, write_rss);
}

static void m1_tx_init(ZorvikHandle *h, const uint64_t *phys) {
  VQDevice *d = vq_device_of(h);
  uint32_t q = d->channel;
  /* The control value is saved before the queue is switched off, because the start below needs it
     to restore the queue's settings. */
  uint32_t ctl = vq_reg_read(d, tx_control(q));
  vq_reg_write(d, tx_control(q), 0);
  usleep(10000);
  (void)vq_reg_read(d, 8);
  vq16_tx_start(d, phys, tx_control(q), tx_control(q) - 0x18u, tx_tail_reg(q), ctl);
}

static int m1_rx_ready(ZorvikHandle *h) { return vq16_rx_ready(vq_device_of(h)); }

static int m1_tx_ready(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  return vq16_tx_room(d, d->ring.tx_next);
}

static int m1_rx_transfer(ZorvikHandle *h, VQDescriptor *desc, int flush) {
  (void)flush;
  VQDevice *d = vq_device_of(h);
  uint32_t slot = d->ring.rx_next;
  volatile uint8_t *p = vq_rx_desc(d, slot, 16);
  uint32_t status = vq_desc_u32(p, 8);
  if (!(status & kRxDone))
    return 0;
  vq_rx_prefetch_ahead(d);
  uint32_t length = vq_desc_u16(p, 12);
  if (status & kStampInFront) {
    /* The device counts its 16 stamp bytes in the length: 80 becomes 64, and 16 or less becomes 0. */
    length = length > kStampBytes ? length - kStampBytes : 0;
    d->rx_offset = kStampBytes;
  } else {
    d->rx_offset = 0;
    /* A packet with no stamp in front and none latched turns hardware timestamps off for the whole
       handle, so the message is printed once and not for each packet. */
    if (h->hw_timestamp && !(status & kStampLatched)) {
      printf("* Hardware timestamp not available - disabling *\n");
      h->hw_timestamp = 0;
    }
  }
  desc->slot = slot;
  desc->length = desc->received_length = length;
  desc->flags = 0;
  /* The hash shares its bytes with the upper half of the buffer address, so it has to be read
     before the repost. */
  desc->hash = vq_desc_u32(p, 4);
  vq16_rx_repost(d, p, slot, desc->address);
  return 1;
}

static int m1_tx_transfer(ZorvikHandle *h, VQDescriptor *desc, int flush) {
  return vq16_tx_transfer(vq_device_of(h), desc, flush, kTxDescCommand);
}

static uint32_t m1_read_drops(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  (void)vq_reg_read(d, kMissedCounter);
  (void)vq_reg_read(d, queue_drops(d->channel));
  /* The other two counters are read and their values dropped; only this one is returned. */
  return vq_reg_read(d, kNoBufferCounter);
}

static void m1_stats(ZorvikHandle *h, uint64_t *received, uint64_t *dropped) {
  VQDevice *d = vq_device_of(h);
  /* The total relies on each read giving just the drops since the one before. Of the queue's own
     counter only the low 12 bits count. */
  d->ring.drops += vq_reg_read(d, kMissedCounter);
  d->ring.drops += vq_reg_read(d, kNoBufferCounter);
  d->ring.drops += vq_reg_read(d, queue_drops(d->channel)) & 0xFFFu;
  *received = d->ring.received;
  *dropped = d->ring.drops;
}

static int m1_set_reta(ZorvikHandle *h, const uint8_t *table) {
  VQDevice *d = vq_device_of(h);
  for (uint32_t i = 0; i < 32; i++) {
    const uint8_t *e = table + 4 * i;
    /* The first of each four table bytes goes into the top byte: 0, 1, 2, 3 is written as
       0x00010203. */
    vq_reg_write(d, kRetaBase + 4 * i, (uint32_t)e[0] << 24 | (uint32_t)e[1] << 16 | (uint32_t)e[2] << 8 | e[3]);
  }
  return 0;
}

/* Expects the direction to be set already; the redirection table can be changed only through the
   receive record. */
void vqdrv_m1_fill(VQDriverOps *ops) {
  ops->open = m1_open;
  ops->sync = vq_sync_op;
  if (ops->direction == VQ_DIR_RECV) {
    ops->ready = m1_rx_ready;
    ops->transfer = m1_rx_transfer;
    ops->flush = vq_rx_flush_op;
    ops->init = m1_rx_init;
    ops->read_drops = m1_read_drops;
    ops->stats = m1_stats;
    ops->set_reta = m1_set_reta;
  } else if (ops->direction == VQ_DIR_SEND) {
    ops->ready = m1_tx_ready;
    ops->transfer = m1_tx_transfer;
    ops->flush = vq_tx_flush_op;
    ops->init = m1_tx_init;
  }
}
