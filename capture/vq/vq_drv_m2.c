/* Ring driver of models 2, 3, 4, 7 and 10: 16-byte descriptors, tail
 * registers written once per batch, receive-side scaling with a 128-entry
 * redirection table (512 for model 10). */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vq/vq_driver.h"
#include "vq/vq_ring.h"

/* Runs receive and transmit rings in two ways: single-packet operations placed in a driver record,
   and burst functions that work on a queue's buffer handles directly. Both share the descriptor
   helpers and the cursors in VQDevice. Open must come first, as it sets the tail registers and
   batch sizes; init then fills the descriptors and enables the queue. After that the device learns
   of reposted or queued slots only through tail writes, which are put off until a batch is full, a
   flush or a sync. */
enum {
  kQueueEnable = 0x02000000u,
  kRxDone = 1u << 0,
  kStatusIpChecked = 1u << 6,
  kStatusIpError = 1u << 31,
  kStatusL4Checked = 1u << 5,
  kStatusL4Error = 1u << 30,
  kRetaBase = 0x5C00u,
  kRetaExtended = 0xEE80u,
  kRssKeyBase = 0x5C80u,
  kHashType = 0x5818u,
  kLinkStatus = 0x42A4u,
  kTxDescCommand = 0x2B300000u,
  kTxDescReset = 0x04000000u,
  kRssKeepKey = 0x4000u,
  kRssSymmetric = 0x1u,
  kRssAllZero = 0x80u,
  kRssAddressesOnly = 0x10000u,
  kSymmetricKey = 0xE21DE66Du,
};

/* 40 bytes of no repeating pattern, the same for every device. */
static const uint32_t kHashKey[10] = {0x3C9F1A57u, 0x81D2E46Bu, 0x5A0C7FE3u, 0x96B3248Du, 0x27E85C11u,
                                      0xD4416A9Fu, 0x0B7DC3E2u, 0xE5932F48u, 0x7816B0CDu, 0xAF5E8913u};

int vqdrv_m2_family(uint32_t model) {
  return model == 2 || model == 3 || model == 4 || model == 7 || model == 10;
}

/* Queues from 64 on live in a second register block: queue 0 is at 0x1028, queue 64 at 0xD028. The
   head register is derived from this one, 0x18 below it. */
static uint32_t rx_control(uint32_t q) { return q < 64 ? 0x1028u + 0x40u * q : 0xC028u + 0x40u * q; }
static uint32_t rx_tail_reg(uint32_t q) { return q < 64 ? 0x1018u + 0x40u * q : 0xC018u + 0x40u * q; }
static uint32_t rx_head_reg(uint32_t q) { return rx_control(q) - 0x18u; }
static uint32_t tx_control(uint32_t q) { return 0x6028u + 0x40u * q; }
static uint32_t tx_tail_reg(uint32_t q) { return 0x6018u + 0x40u * q; }
static uint32_t tx_head_reg(uint32_t q) { return 0x6010u + 0x40u * q; }

static volatile uint8_t *rx_desc(const VQDevice *d, uint32_t slot) { return d->info.rx_ring + (uint64_t)slot * 16u; }
static volatile uint8_t *tx_desc(const VQDevice *d, uint32_t slot) { return d->info.tx_ring + (uint64_t)slot * 16u; }

static uint32_t desc_u32(volatile uint8_t *p, uint32_t off) { return *(volatile uint32_t *)(p + off); }
static void desc_put_u32(volatile uint8_t *p, uint32_t off, uint32_t v) { *(volatile uint32_t *)(p + off) = v; }
static void desc_put_u64(volatile uint8_t *p, uint32_t off, uint64_t v) { *(volatile uint64_t *)(p + off) = v; }

static void store_fence(void) { vq_store_fence(); }

/* Polls a control register's enable bit until it reads want, at most 10 looks. */
static void wait_enable(const VQDevice *d, uint32_t reg, int want, useconds_t step) {
  /* Sleeps before each look, so a step of 1000 waits 10 ms or slightly more at worst. Running out
     of looks is not reported, and the caller carries on either way. */
  for (int i = 0; i < 10; i++) {
    usleep(step);
    if (((vq_reg_read(d, reg) & kQueueEnable) != 0) == want)
      return;
  }
}

/* Model 3 with its link down never confirms a queue switch. */
static int confirms(const VQDevice *d) {
  return d->info.model != 3 || (vq_reg_read(d, kLinkStatus) & (1u << 30)) != 0;
}

/* Flags of Part-style status: bits 6/31 the IPv4 header, bits 5/30 TCP/UDP. */
uint32_t vqdrv_m2_status_flags(uint32_t status);
/* An error bit counts only along with its checked bit. Status 0x80000041 has bits 0, 6 and 31 set,
   so it yields the bad IPv4 checksum flag and nothing for TCP/UDP. */
uint32_t vqdrv_m2_status_flags(uint32_t status) {
  uint32_t f = 0;
  if (status & kStatusIpChecked)
    f |= status & kStatusIpError ? ZORVIK_VQ_FLAG_IP_CSUM_BAD : ZORVIK_VQ_FLAG_IP_CSUM_OK;
  if (status & kStatusL4Checked)
    f |= status & kStatusL4Error ? ZORVIK_VQ_FLAG_L4_CSUM_BAD : ZORVIK_VQ_FLAG_L4_CSUM_OK;
  return f;
}

static int m2_open(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  if (d->channel >= d->channels) {
    printf("You can't open RX channel %d (# channels: %d)\n", (int)d->channel, (int)d->channels);
    return -1;
  }
  if (h->hw_timestamp) {
    int32_t ifindex = -1;
    /* A failed lookup does not fail the open: it prints a message and leaves the trailer mode as
       it was. */
    if (zorvik_get_device_ifindex(h, &ifindex) != 0 || ifindex < 0)
      printf(" * Error configuring hw timestamp: unknown if index\n");
    else
      d->ts_trailer_mode = (uint8_t)zorvik_hw_tstamp_probe(h, ifindex);
  }
  d->rx_offset = 0;
  uint32_t rs = d->info.rx_slots, ts = d->info.tx_slots;
  /* A batch is at most half the ring, so that a tail write comes due while the device still has
     slots to work with. 512 receive slots give 256, and 4096 give the limit of 512. */
  d->ring.rx_batch = (uint16_t)(rs < 1026 ? rs / 2 : 512);
  d->ring.tx_batch = (uint16_t)(ts < 514 ? ts / 2 : 256);
  d->rx_tail_reg = rx_tail_reg(d->channel);
  d->tx_tail_reg = tx_tail_reg(d->channel);
  return 0;
}

static void write_rss(ZorvikHandle *h, VQDevice *d) {
  uint32_t n = d->channels;
  uint32_t flags = h->rss_flags;
  uint32_t entries = d->info.model == 10 ? 512 : 128;
  /* The keep flag leaves the key, the table and the hash type as they are. */
  if (n <= 1 || (flags & kRssKeepKey))
    return;
  for (uint32_t i = 0; i < 10; i++)
    vq_reg_write(d, kRssKeyBase + 4 * i, flags & kRssSymmetric ? kSymmetricKey : kHashKey[i]);
  for (uint32_t i = 0; i < entries / 4; i++) {
    uint32_t v = 0;
    for (uint32_t k = 0; k < 4; k++) {
      /* With 4 channels the symmetric form gives 32 neighbouring entries to each channel, starting
         again every 128, low byte first. The default deals channels out in turn, high byte first,
         with the number in both halves of the byte: channel 3 is 0x33, and a register reads
         0x00112233. */
      uint32_t j = 4 * i + k;
      if (flags & kRssSymmetric)
        v |= ((j % 128) * n / 128) << (8 * k);
      else if (!(flags & kRssAllZero))
        v |= ((j % n) * 0x11u & 0xFFu) << (8 * (3 - k));
    }
    /* The first 128 entries fill the 32 base registers. The rest, on model 10 only, go to the
       extended block: i of 32 is 0xEE80 and i of 127 is 0xEFFC. */
    uint32_t reg = i < 32 ? kRetaBase + 4 * i : kRetaExtended + 4 * (i - 32);
    vq_reg_write(d, reg, v);
  }
  /* Both branches change the same six bits, 0x00F30000, and keep the others. Addresses-only clears
     them and sets two; otherwise the six are set. */
  uint32_t type = vq_reg_read(d, kHashType);
  if (flags & kRssAddressesOnly)
    type = (type & 0xFF0CFFFFu) | 0x00120000u;
  else
    type |= 0x00F30000u;
  vq_reg_write(d, kHashType, type);
}

static void m2_rx_init(ZorvikHandle *h, const uint64_t *phys) {
  VQDevice *d = vq_device_of(h);
  uint32_t q = d->channel, size = d->info.rx_slots;
  d->ring.rx_pending = 0;
  uint32_t ctl = vq_reg_read(d, rx_control(q));
  /* The queue is stopped before its descriptors are rewritten, so that the device does not use the
     ring in the meantime. */
  vq_reg_write(d, rx_control(q), ctl & ~kQueueEnable);
  if (confirms(d))
    wait_enable(d, rx_control(q), 0, 10);
  write_rss(h, d);
  for (uint32_t s = 0; s < size; s++) {
    volatile uint8_t *p = rx_desc(d, s);
    desc_put_u64(p, 0, phys[s]);
    desc_put_u64(p, 8, 0);
  }
  /* Head and tail both at 0 make an empty ring, so enabling the queue hands over no slot until the
     tail is written at the end. */
  vq_reg_write(d, rx_head_reg(q), 0);
  vq_reg_write(d, rx_tail_reg(q), 0);
  vq_reg_write(d, rx_control(q), ctl | kQueueEnable);
  if (confirms(d))
    wait_enable(d, rx_control(q), 1, 1000);
  store_fence();
  /* Gives the device every slot but the last: with 1024 slots the tail is 1023 and the first
     packet is expected in slot 0. */
  vq_reg_write(d, d->rx_tail_reg, size - 1);
  d->ring.rx_tail = size - 1;
  d->ring.rx_next = 0;
}

static void m2_tx_init(ZorvikHandle *h, const uint64_t *phys) {
  VQDevice *d = vq_device_of(h);
  uint32_t q = d->channel;
  /* Saved first, because the reset below overwrites the register; the queue is later enabled with
     these settings. */
  uint32_t ctl = vq_reg_read(d, tx_control(q));
  vq_reg_write(d, tx_control(q), kTxDescReset);
  (void)vq_reg_read(d, 8);
  for (uint32_t s = 0; s < d->info.tx_slots; s++) {
    volatile uint8_t *p = tx_desc(d, s);
    desc_put_u64(p, 0, phys[s]);
    /* A zero word at 12 is what tx_free takes as free, so the whole ring starts out available. */
    desc_put_u32(p, 12, 0);
  }
  vq_reg_write(d, tx_head_reg(q), 0);
  vq_reg_write(d, tx_tail_reg(q), 0);
  vq_reg_write(d, tx_control(q), ctl | kQueueEnable);
  wait_enable(d, tx_control(q), 1, 1000);
  store_fence();
  vq_reg_write(d, d->tx_tail_reg, 0);
  d->ring.tx_next = 0;
  d->ring.tx_pending = 0;
}

static int m2_rx_ready(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  return (desc_u32(rx_desc(d, d->ring.rx_next), 8) & kRxDone) != 0;
}

/* Zero means not used since init, bit 0 means the device has finished. A queued slot holds its
   length shifted up by 14, which leaves bit 0 clear: 60 bytes give 0xF0000. */
static int tx_free(volatile uint8_t *p) {
  uint32_t w = desc_u32(p, 12);
  return w == 0 || (w & 1u);
}

/* Room to queue at slot: it is free, and so is the one after it. Filling
 * the last free slot would move the tail onto the device's head, which the
 * device reads as an empty ring, and the queued slots would never go. */
static int tx_room(const VQDevice *d, uint32_t slot) {
  uint32_t after = slot + 1 == d->info.tx_slots ? 0 : slot + 1;
  return tx_free(tx_desc(d, slot)) && tx_free(tx_desc(d, after));
}

static int m2_tx_ready(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  return tx_room(d, d->ring.tx_next);
}

/* The receive tail is the last slot posted: after slots 0 to 4 are taken and refilled it is 4. The
   fence makes the refilled descriptors visible before the device can see the tail that covers
   them. */
static void rx_write_tail(VQDevice *d) {
  store_fence();
  vq_reg_write(d, d->rx_tail_reg, d->ring.rx_tail);
  d->ring.rx_pending = 0;
}

/* The transmit tail is one past the last queued slot: with slots 0 to 4 filled it is 5. The
   descriptors must be visible first, or the device could send from old contents. */
static void tx_write_tail(VQDevice *d) {
  store_fence();
  vq_reg_write(d, d->tx_tail_reg, d->ring.tx_next);
  d->ring.tx_pending = 0;
}

/* Takes the done descriptor at receive next into out and posts address in
 * its place; advances the cursors. */
static void take_descriptor(ZorvikHandle *h, VQDevice *d, VQDescriptor *out, uint64_t address) {
  /* The caller must have seen the done bit, as it is not tested here. Moving the cursors does not
     tell the device anything; the tail write is left to the caller, who also keeps rx_pending. */
  uint32_t slot = d->ring.rx_next;
  volatile uint8_t *p = rx_desc(d, slot);
  uint32_t status = desc_u32(p, 8);
  uint32_t length = *(volatile uint16_t *)(p + 12);
  /* The frame check sequence goes unless the handle keeps it. */
  if (!(h->open_flags & VQ_OPEN_KEEP_FCS))
    length = length > 4 ? length - 4 : 0;
  out->slot = slot;
  out->length = length;
  out->received_length = length;
  out->flags = vqdrv_m2_status_flags(status);
  out->hash = desc_u32(p, 4);
  /* The new address and the cleared status overwrite the hash, status and length, so those are
     read out above. Clearing the status also stops the slot from looking done on the next round. */
  desc_put_u64(p, 0, address);
  desc_put_u64(p, 8, 0);
  d->ring.received++;
  d->ring.rx_tail = slot;
  d->ring.rx_next = slot + 1 == d->info.rx_slots ? 0 : slot + 1;
}

/* Reads ahead: the frame a few slots on once the device has written it,
 * so that its miss overlaps the handling of the frames before it. A slot
 * not yet done is left alone: its lines are still the device's. */
static void prefetch_frame(VQDevice *d) {
  enum { kAhead = 3 };
  /* The cursor has already moved past the packet just taken. One subtraction is enough to wrap as
     long as the ring has at least 3 slots. */
  uint32_t s = d->ring.rx_next + kAhead;
  if (s >= d->info.rx_slots)
    s -= d->info.rx_slots;
  if (d->slot_virt && (desc_u32(rx_desc(d, s), 8) & kRxDone))
    vq_prefetch(d->slot_virt(d, 1, s) + d->rx_offset);
}

static int m2_rx_transfer(ZorvikHandle *h, VQDescriptor *desc, int flush) {
  (void)flush;
  VQDevice *d = vq_device_of(h);
  /* Until the done bit is set nothing is changed, so the caller may simply try again. Starting
     from a pending count of 0 and a batch of 512, the 513th receive writes the tail for the 512
     slots before it. */
  if (!(desc_u32(rx_desc(d, d->ring.rx_next), 8) & kRxDone))
    return 0;
  /* The tail goes to the device before this slot becomes the tail. */
  if (d->ring.rx_pending >= d->ring.rx_batch)
    rx_write_tail(d);
  else
    d->ring.rx_pending++;
  /* The address in the descriptor is input: the buffer to post in place of the one received. The
     other fields are filled in for the caller. */
  take_descriptor(h, d, desc, desc->address);
  prefetch_frame(d);
  return 1;
}

static int m2_tx_transfer(ZorvikHandle *h, VQDescriptor *desc, int flush) {
  VQDevice *d = vq_device_of(h);
  uint32_t slot = d->ring.tx_next;
  volatile uint8_t *p = tx_desc(d, slot);
  if (!tx_room(d, slot))
    return 0;
  desc->slot = slot;
  desc_put_u64(p, 0, desc->address);
  /* The length is written twice, in the low 16 bits here and from bit 14 in the next word. For 60
     bytes the words are 0x2B30003C and 0xF0000. */
  desc_put_u32(p, 8, (desc->length & 0xFFFFu) | kTxDescCommand);
  desc_put_u32(p, 12, desc->length << 14);
  d->ring.tx_next = slot + 1 == d->info.tx_slots ? 0 : slot + 1;
  /* The cursor has moved on already, so a tail written here covers this packet too. Without a
     flush the packet may wait for later ones, until a batch is full or a flush or sync comes. */
  if (flush || d->ring.tx_pending >= d->ring.tx_batch)
    tx_write_tail(d);
  else
    d->ring.tx_pending++;
  return 1;
}

static void m2_rx_flush(ZorvikHandle *h) { rx_write_tail(vq_device_of(h)); }
static void m2_tx_flush(ZorvikHandle *h) { tx_write_tail(vq_device_of(h)); }

static void m2_sync(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  /* Does nothing until the handle is enabled. Each tail is then written only if the socket mode
     uses that direction and its ring is mapped. */
  if (!h->enabled)
    return;
  if (h->socket_mode != ZORVIK_SOCKET_SEND_ONLY && d->info.rx_ring)
    rx_write_tail(d);
  if (h->socket_mode != ZORVIK_SOCKET_RECV_ONLY && d->info.tx_ring)
    tx_write_tail(d);
}

/* The drop counters of the channel for this model; reading clears them. */
static uint32_t model_counter(const VQDevice *d) {
  uint32_t q = d->channel;
  /* Only the low bits of the channel select a counter: three bits, or four on models 4, 7 and 10.
     On model 3, channel 9 reads the counter of channel 1. */
  switch (d->info.model) {
  case 3:
    return vq_reg_read(d, 0x3FC0u + 4u * (q & 7));
  case 4:
  case 7:
  case 10:
    return vq_reg_read(d, 0x1430u + 0x40u * (q & 15));
  default:
    return vq_reg_read(d, 0x3FA0u + 4u * (q & 7));
  }
}

static uint32_t m2_read_drops(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  /* Each channel adds its own number to one byte of a register, four channels to a register:
     channel 5 sets 0x500 in register 0x2304. */
  for (uint32_t i = 0; i < d->channels; i++) {
    uint32_t reg = 0x2300u + 4u * (i / 4);
    vq_reg_write(d, reg, vq_reg_read(d, reg) | (i << (8 * (i % 4))));
  }
  return model_counter(d);
}

static void m2_stats(ZorvikHandle *h, uint64_t *received, uint64_t *dropped) {
  VQDevice *d = vq_device_of(h);
  uint32_t q = d->channel;
  d->ring.drops += vq_reg_read(d, 0x3FA0u + 4u * (q & 7));
  /* On model 2 model_counter would read the register just read above, so it is left out. Reads
     clear the counters, which is why they are added to a total. */
  if (d->info.model != 2)
    d->ring.drops += model_counter(d);
  *received = d->ring.received;
  *dropped = d->ring.drops;
}

static int m2_set_reta(ZorvikHandle *h, const uint8_t *table) {
  VQDevice *d = vq_device_of(h);
  uint32_t regs = d->info.model == 10 ? 128 : 32;
  for (uint32_t i = 0; i < regs; i++) {
    /* The table has 128 bytes whatever the model. Model 10 has 512 entries, so the same table is
       written four times over: register 32 gets bytes 0 to 3 again. */
    uint32_t e = 4 * (i % 32);
    uint32_t v = (uint32_t)table[e] << 24 | (uint32_t)table[e + 1] << 16 | (uint32_t)table[e + 2] << 8 | table[e + 3];
    vq_reg_write(d, i < 32 ? kRetaBase + 4 * i : kRetaExtended + 4 * (i - 32), v);
  }
  return 0;
}

/* The direction must be set beforehand, as it decides which operations are filled in; open and
   sync are the same for both. The burst functions are not part of the record. */
void vqdrv_m2_fill(VQDriverOps *ops) {
  ops->open = m2_open;
  ops->sync = m2_sync;
  if (ops->direction == VQ_DIR_RECV) {
    ops->ready = m2_rx_ready;
    ops->transfer = m2_rx_transfer;
    ops->flush = m2_rx_flush;
    ops->init = m2_rx_init;
    ops->read_drops = m2_read_drops;
    ops->stats = m2_stats;
    ops->set_reta = m2_set_reta;
  } else if (ops->direction == VQ_DIR_SEND) {
    ops->ready = m2_tx_ready;
    ops->transfer = m2_tx_transfer;
    ops->flush = m2_tx_flush;
    ops->init = m2_tx_init;
  }
}

/* Reads ahead of the receive: the metadata of the buffer a few slots on,
 * which the take writes next. Only the driver touches it; the descriptors
 * and packet data the device may still be writing are left alone, so that
 * a read ahead does not pull their lines from the device. */
static void prefetch_ahead(const VQQueue *q, const VQDevice *d) {
  enum { kAhead = 8 };
  /* Wraps with a single subtraction, which needs a ring of at least 8 slots. */
  uint32_t s = d->ring.rx_next + kAhead;
  if (s >= d->info.rx_slots)
    s -= d->info.rx_slots;
  vq_prefetch_write(vq_handle_at(q->metadata_base, q->slot_size, q->driver->slot_index[s]));
}

/* Fills hs with received buffers and returns how many. Each handle passed in must hold a spare
   buffer, which goes into the ring in exchange for the received one. With wait set, an empty ring
   is polled until a packet arrives or vq_take_break ends the wait with 0. */
int vqdrv_m2_ts_recv_burst(VQQueue *q, VQBufferHandle *hs, uint32_t count, int wait) {
  ZorvikHandle *h = q->driver_handle;
  VQDevice *d = vq_device_of(h);
  useconds_t delay = 1;
  for (;;) {
    uint32_t got = 0;
    while (got < count && (desc_u32(rx_desc(d, d->ring.rx_next), 8) & kRxDone)) {
      prefetch_ahead(q, d);
      VQDescriptor desc;
      /* The spare buffer is posted past its headroom, the same distance at which the take later
         looks for the data. */
      uint64_t address = q->buffers[*vq_handle_index(hs[got])].phys + ZORVIK_VQ_HEADROOM;
      take_descriptor(h, d, &desc, address);
      /* Counts rejected packets as well, since their slots have been refilled too. */
      d->ring.rx_pending++;
      /* A buffer the filter rejects is back in hs[got] and posted next. */
      if (zorvik_vq_devqueue_take(q, q->driver, &hs[got], &desc))
        got++;
    }
    if (got) {
      if (d->ring.rx_pending >= d->ring.rx_batch)
        rx_write_tail(d);
      return (int)got;
    }
    if (!wait || vq_take_break(q))
      return 0;
    /* Sleeps 1, 2, 4 and so on up to 128 microseconds, then stays there, which limits both the
       load of an idle wait and the delay of the next packet. Each call starts again at 1. */
    usleep(delay);
    if (delay < 100)
      delay *= 2;
  }
}

/* Queues up to count packets and returns how many went in. On return the first sent handles hold
   other buffers, taken from the ring slots they filled; the remaining handles are unchanged and
   still belong to the caller. */
int vqdrv_m2_ts_send_burst(VQQueue *q, VQBufferHandle *hs, uint32_t count, int flush) {
  VQDevice *d = vq_device_of(q->driver_handle);
  uint32_t *slots = q->driver->slot_index;
  uint32_t sent = 0;
  while (sent < count) {
    uint32_t slot = d->ring.tx_next;
    volatile uint8_t *p = tx_desc(d, slot);
    /* The first slot without room ends the burst. There is no waiting, and the packets left over
       are added to the drop count below. */
    if (!tx_room(d, slot))
      break;
    VQBufferHandle b = hs[sent];
    uint32_t caplen;
    const uint8_t *data = vq_packet_span(q, b, &caplen);
    uint32_t idx = *vq_handle_index(b);
    /* The data need not begin at the start of the buffer, so its distance from the virtual start
       is added to the physical one. */
    uint64_t phys = q->buffers[idx].phys + (uint64_t)(data - q->buffers[idx].virt);
    desc_put_u64(p, 0, phys);
    desc_put_u32(p, 8, (caplen & 0xFFFFu) | kTxDescCommand);
    desc_put_u32(p, 12, caplen << 14);
    /* tx_room has shown that the device is done with this slot, so the buffer recorded for it can
       go back to the caller while the new one takes its place. The slot index must follow the
       descriptor, or a later exchange would hand out a buffer still being sent. */
    uint32_t old = slots[slot];
    slots[slot] = idx;
    hs[sent] = vq_handle_at(q->metadata_base, q->slot_size, old);
    d->ring.tx_next = slot + 1 == d->info.tx_slots ? 0 : slot + 1;
    sent++;
  }
  /* The batch is checked once for the whole burst, so one tail write can cover many packets.
     Without a flush, a short burst stays pending for a later call. */
  d->ring.tx_pending = (uint16_t)(d->ring.tx_pending + sent);
  if (flush || d->ring.tx_pending >= d->ring.tx_batch)
    tx_write_tail(d);
  q->sent_count += sent;
  q->drop_count += count - sent;
  return (int)sent;
}
