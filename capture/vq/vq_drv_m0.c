/* Ring driver of models 0 and 6: one channel, 16-byte descriptors whose
 * status and length sit at model-specific offsets, no hash or flags, one
 * clear-on-read drop counter. */
#include "vq/vq_ring.h"

/* Runs the receive and transmit descriptor rings of a single-channel device, for two models that
   differ in where a descriptor keeps its done bit and its length. vqdrv_m0_fill puts these
   functions into a driver record; open has to run before init, since init writes through the tail
   register offsets that open stores. Each direction then works one slot at a time: it looks at the
   slot under its cursor, uses it and moves the cursor on. Cursors and counters live in the ring
   state of VQDevice. */
enum {
  kRxTail = 0x2818u,
  kTxTail = 0x3818u,
  kM0RxControlA = 0x2828u,
  kM0RxControlB = 0x2928u,
  kM0RxControlValue = 0x01040420u,
  kM0RxDelay = 0x2820u,
  kM0ReceiverControl = 0x100u,
  kM0ReceiverEnable = 1u << 1,
  kDropCounter = 0x4010u,
  kTxCommand = 0x8B000000u,
};

int vqdrv_m0_family(uint32_t model) { return model == 0 || model == 6; }

static uint32_t rx_head_reg(uint32_t q) { return q <= 3 ? 0x2810u + 0x100u * q : 0xC010u + 0x40u * q; }
static uint32_t tx_head_reg(uint32_t q) { return q <= 3 ? 0x3810u + 0x100u * q : 0xE010u + 0x40u * q; }

static int is_m6(const VQDevice *d) { return d->info.model == 6; }

/* Done bit: the byte at 12 on model 6, the u32 at 8 on model 0. */
static int rx_done(const VQDevice *d, volatile uint8_t *p) {
  return is_m6(d) ? (vq_desc_u8(p, 12) & 1u) != 0 : (vq_desc_u32(p, 8) & 1u) != 0;
}

/* Gives the slot a new buffer, address first, then clears the done mark. Without the clear,
   rx_done would take the old packet again when the cursor comes round. */
static void rx_post(const VQDevice *d, volatile uint8_t *p, uint64_t address) {
  vq_desc_put_u64(p, 0, address);
  if (is_m6(d))
    vq_desc_put_u8(p, 12, 0);
  else
    vq_desc_put_u32(p, 8, 0);
}

static int m0_open(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  /* One channel is all this driver handles, so a device reporting two or more is refused. */
  if (!vq_open_channel_ok(d) || d->channels >= 2)
    return -1;
  d->rx_offset = 0;
  uint16_t batch = is_m6(d) ? 32 : 128;
  d->ring.rx_batch = d->ring.tx_batch = batch;
  d->rx_tail_reg = kRxTail;
  d->tx_tail_reg = kTxTail;
  return 0;
}

/* Both models start the ring at the device's head: the slot before it is
 * the tail, the head itself the first to examine. */
static void m0_rx_init(ZorvikHandle *h, const uint64_t *phys) {
  VQDevice *d = vq_device_of(h);
  uint32_t size = d->info.rx_slots;
  d->ring.rx_pending = 0;
  if (!is_m6(d)) {
    vq_reg_write(d, kM0RxControlA, kM0RxControlValue);
    vq_reg_write(d, kM0RxControlB, kM0RxControlValue);
    vq_reg_write(d, kM0RxDelay, 0);
  }
  /* The modulo keeps the cursors inside the ring even if the register reads past its size. */
  uint32_t head = vq_reg_read(d, rx_head_reg(d->channel)) % size;
  /* Model 0 holds the device off (tail at the head) while posting. */
  if (!is_m6(d))
    vq_reg_write(d, d->rx_tail_reg, head);
  for (uint32_t s = 0; s < size; s++) {
    volatile uint8_t *p = vq_rx_desc(d, s, 16);
    vq_desc_put_u64(p, 0, phys[s]);
    vq_desc_put_u64(p, 8, 0);
  }
  /* Wraps the slot before the head: with 512 slots, head 0 gives c 512, tail 511 and next 0, while
     head 5 gives tail 4 and next 5. */
  uint32_t c = head ? head : size;
  d->ring.rx_tail = c - 1;
  d->ring.rx_next = c % size;
  /* The descriptors must be visible to the device before the new tail, or it could fetch slots
     with old contents. */
  vq_store_fence();
  vq_reg_write(d, d->rx_tail_reg, d->ring.rx_tail);
  if (!is_m6(d))
    vq_reg_write(d, kM0ReceiverControl, vq_reg_read(d, kM0ReceiverControl) | kM0ReceiverEnable);
}

static void m0_tx_init(ZorvikHandle *h, const uint64_t *phys) {
  VQDevice *d = vq_device_of(h);
  uint32_t size = d->info.tx_slots;
  for (uint32_t s = 0; s < size; s++) {
    volatile uint8_t *p = vq_tx_desc(d, s);
    vq_desc_put_u64(p, 0, phys[s]);
    vq_desc_put_u64(p, 8, 0);
  }
  /* The ring is not reset: sending goes on from wherever the device's head stands. Writing the
     same slot as the tail below tells the device that nothing is queued yet. */
  d->ring.tx_next = vq_reg_read(d, tx_head_reg(d->channel)) % size;
  d->ring.tx_pending = 0;
  vq_store_fence();
  vq_reg_write(d, d->tx_tail_reg, d->ring.tx_next);
}

static int m0_rx_ready(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  return rx_done(d, vq_rx_desc(d, d->ring.rx_next, 16));
}

/* Free means done by the device, or not used since init, which zeroes the word at 8. A queued slot
   has a nonzero command there and byte 12 cleared, so it is neither. */
static int tx_free(volatile uint8_t *p) { return (vq_desc_u8(p, 12) & 1u) || vq_desc_u32(p, 8) == 0; }

/* The slot and the one after it free: a full ring keeps one slot, so that
 * its tail never meets the device's head. */
static int tx_room(const VQDevice *d, uint32_t s) {
  return tx_free(vq_tx_desc(d, s)) && tx_free(vq_tx_desc(d, vq_ring_next(s, d->info.tx_slots)));
}

static int m0_tx_ready(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  return tx_room(d, d->ring.tx_next);
}

static int m0_rx_transfer(ZorvikHandle *h, VQDescriptor *desc, int flush) {
  (void)flush;
  VQDevice *d = vq_device_of(h);
  uint32_t slot = d->ring.rx_next;
  volatile uint8_t *p = vq_rx_desc(d, slot, 16);
  if (!rx_done(d, p))
    return 0;
  vq_rx_prefetch_ahead(d);
  /* The length sits where the other model has its done bit: at 8 on model 6, at 12 on model 0. */
  uint32_t length = is_m6(d) ? vq_desc_u16(p, 8) : vq_desc_u16(p, 12);
  desc->slot = slot;
  desc->length = desc->received_length = length;
  desc->flags = 0;
  desc->hash = 0;
  rx_post(d, p, desc->address);
  vq_rx_advance(d, slot);
  return 1;
}

static int m0_tx_transfer(ZorvikHandle *h, VQDescriptor *desc, int flush) {
  VQDevice *d = vq_device_of(h);
  uint32_t slot = d->ring.tx_next;
  volatile uint8_t *p = vq_tx_desc(d, slot);
  if (!tx_room(d, slot))
    return 0;
  desc->slot = slot;
  vq_desc_put_u64(p, 0, desc->address);
  /* Clears the old done bit, so that the slot counts as taken until the device sets it again. The
     command word below carries the length in its low 16 bits: 60 bytes give 0x8B00003C. */
  vq_desc_put_u32(p, 12, 0);
  vq_desc_put_u32(p, 8, (desc->length & 0xFFFFu) | kTxCommand);
  d->ring.tx_next = vq_ring_next(slot, d->info.tx_slots);
  vq_tx_account(d, flush);
  return 1;
}

static uint32_t m0_read_drops(ZorvikHandle *h) { return vq_reg_read(vq_device_of(h), kDropCounter); }

static void m0_stats(ZorvikHandle *h, uint64_t *received, uint64_t *dropped) {
  VQDevice *d = vq_device_of(h);
  /* Reading clears the counter, so each read is added to a running total. m0_read_drops returns
     its reading without adding it here. */
  d->ring.drops += vq_reg_read(d, kDropCounter);
  *received = d->ring.received;
  *dropped = d->ring.drops;
}

/* Needs the direction set beforehand. A record of neither direction gets open and sync only, and
   operations this driver lacks, such as set_reta, keep the value they had. */
void vqdrv_m0_fill(VQDriverOps *ops) {
  ops->open = m0_open;
  ops->sync = vq_sync_op;
  if (ops->direction == VQ_DIR_RECV) {
    ops->ready = m0_rx_ready;
    ops->transfer = m0_rx_transfer;
    ops->flush = vq_rx_flush_op;
    ops->init = m0_rx_init;
    ops->read_drops = m0_read_drops;
    ops->stats = m0_stats;
  } else if (ops->direction == VQ_DIR_SEND) {
    ops->ready = m0_tx_ready;
    ops->transfer = m0_tx_transfer;
    ops->flush = vq_tx_flush_op;
    ops->init = m0_tx_init;
  }
}
