/* Ring driver of model 9: the 16-byte scheme with per-queue registers, no
 * receive-side scaling and no drop counter of its own. */
#include "vq/vq_ring.h"

enum {
  kRxDone = 1u << 0,
  kRxEnableValue = 0x42000000u,
  kTxDescCommand = 0x2B300000u,
  kTxDescReset = 0x04000000u,
};

int vqdrv_m9_family(uint32_t model) { return model == 9; }

/* Each queue's registers sit 0x40 apart, receive from 0x1010 and transmit from 0x2010, so queue 2
   has its receive tail at 0x1018 + 0x80 = 0x1098. */
static uint32_t rx_tail_reg(uint32_t q) { return 0x1018u + 0x40u * q; }
static uint32_t rx_head_reg(uint32_t q) { return 0x1010u + 0x40u * q; }
static uint32_t rx_control(uint32_t q) { return 0x1028u + 0x40u * q; }
static uint32_t tx_tail_reg(uint32_t q) { return 0x2018u + 0x40u * q; }
static uint32_t tx_head_reg(uint32_t q) { return 0x2010u + 0x40u * q; }
static uint32_t tx_control(uint32_t q) { return 0x2028u + 0x40u * q; }

/* Checksum flags from the status word, as models 2, 3, 4, 7 and 10. */
uint32_t vqdrv_m2_status_flags(uint32_t status);

static int m9_open(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  if (!vq_open_channel_ok(d))
    return -1;
  d->rx_offset = 0;
  uint32_t rs = d->info.rx_slots, ts = d->info.tx_slots;
  /* Half the ring, capped at 256: 128 slots give 64, and 513 give 256, where the two branches
     meet. */
  d->ring.rx_batch = (uint16_t)(rs <= 513 ? rs / 2 : 256);
  d->ring.tx_batch = (uint16_t)(ts < 514 ? ts / 2 : 256);
  /* Set here from the channel; the init functions compute the same addresses again from the same
     helpers. */
  d->rx_tail_reg = rx_tail_reg(d->channel);
  d->tx_tail_reg = tx_tail_reg(d->channel);
  return 0;
}

static void m9_rx_init(ZorvikHandle *h, const uint64_t *phys) {
  VQDevice *d = vq_device_of(h);
  uint32_t q = d->channel;
  vq16_rx_start(h, d, phys, rx_control(q), rx_head_reg(q), rx_tail_reg(q), kRxEnableValue, NULL);
}

static void m9_tx_init(ZorvikHandle *h, const uint64_t *phys) {
  VQDevice *d = vq_device_of(h);
  uint32_t q = d->channel;
  /* Read before the next write replaces the register's contents, since vq16_tx_start needs the
     earlier value as its last argument. */
  uint32_t ctl = vq_reg_read(d, tx_control(q));
  vq_reg_write(d, tx_control(q), kTxDescReset);
  (void)vq_reg_read(d, 8);
  vq16_tx_start(d, phys, tx_control(q), tx_head_reg(q), tx_tail_reg(q), ctl);
}

static int m9_rx_ready(ZorvikHandle *h) { return vq16_rx_ready(vq_device_of(h)); }

static int m9_tx_ready(ZorvikHandle *h) {
  VQDevice *d = vq_device_of(h);
  return vq16_tx_room(d, d->ring.tx_next);
}

static int m9_rx_transfer(ZorvikHandle *h, VQDescriptor *desc, int flush) {
  (void)flush;
  VQDevice *d = vq_device_of(h);
  uint32_t slot = d->ring.rx_next;
  volatile uint8_t *p = vq_rx_desc(d, slot, 16);
  /* One read of the status word serves both the done test and the flags. With the done bit clear,
     the descriptor and the ring position stay untouched. */
  uint32_t status = vq_desc_u32(p, 8);
  if (!(status & kRxDone))
    return 0;
  vq_rx_prefetch_ahead(d);
  desc->slot = slot;
  /* A packet is taken from a single descriptor, so both lengths are the same 16-bit field. */
  desc->length = desc->received_length = vq_desc_u16(p, 12);
  desc->flags = vqdrv_m2_status_flags(status);
  desc->hash = vq_desc_u32(p, 4);
  /* Comes after the length, flags and hash have been taken out of the descriptor, which is handed
     on here with the caller's buffer address. */
  vq16_rx_repost(d, p, slot, desc->address);
  return 1;
}

static int m9_tx_transfer(ZorvikHandle *h, VQDescriptor *desc, int flush) {
  return vq16_tx_transfer(vq_device_of(h), desc, flush, kTxDescCommand);
}

static uint32_t m9_read_drops(ZorvikHandle *h) {
  (void)h;
  return 0;
}

/* Reads no device register: both figures come from the counts in the ring state. */
static void m9_stats(ZorvikHandle *h, uint64_t *received, uint64_t *dropped) {
  VQDevice *d = vq_device_of(h);
  *received = d->ring.received;
  *dropped = d->ring.drops;
}

/* The direction must be set before this call; for one that is neither receive nor send, only open
   and sync are filled in. */
void vqdrv_m9_fill(VQDriverOps *ops) {
  ops->open = m9_open;
  ops->sync = vq_sync_op;
  if (ops->direction == VQ_DIR_RECV) {
    ops->ready = m9_rx_ready;
    ops->transfer = m9_rx_transfer;
    ops->flush = vq_rx_flush_op;
    ops->init = m9_rx_init;
    ops->read_drops = m9_read_drops;
    ops->stats = m9_stats;
  } else if (ops->direction == VQ_DIR_SEND) {
    ops->ready = m9_tx_ready;
    ops->transfer = m9_tx_transfer;
    ops->flush = vq_tx_flush_op;
    ops->init = m9_tx_init;
  }
}
