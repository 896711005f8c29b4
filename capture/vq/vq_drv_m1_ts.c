/* Timestamp reader of models 1 and 5: the device's 40-bit stamp, from the
 * 16 bytes it writes in front of a packet or from the latch registers, made
 * real time by an offset found at synchronisation. */
#include <string.h>
#include <time.h>

#include "vq/vq_driver.h"

enum {
  kLatchStatus = 0xB620u,
  kLatchLow = 0xB624u,
  kLatchHigh = 0xB628u,
  kStampInFront = 16,
};

static const uint64_t kStampMask = (1ull << 40) - 1;
static const uint64_t kNsPerSec = 1000000000ull;

static uint64_t realtime_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * kNsPerSec + (uint64_t)ts.tv_nsec;
}

uint64_t vqdrv_m1_read_hw_timestamp(ZorvikHandle *h, const uint8_t *packet, uint32_t length, uint64_t *packed) {
  VQDevice *d = vq_device_of(h);
  VQM1TsState *st = &d->m1_ts;
  *packed = 0;
  if (!h->hw_timestamp)
    return 0;
  uint64_t raw = 0;
  if (d->rx_offset == kStampInFront) {
    memcpy(&raw, packet - 8, sizeof(raw));
    raw &= kStampMask;
  } else if (vq_reg_read(d, kLatchStatus) & 1u) {
    raw = ((uint64_t)vq_reg_read(d, kLatchLow) | (uint64_t)vq_reg_read(d, kLatchHigh) << 32) & kStampMask;
  }
  if (raw == 0)
    return 0;
  uint64_t now = realtime_ns();
  uint64_t result;
  if (st->synced && raw >= st->last_raw && now - st->sync_time < (1ull << 40)) {
    result = raw + st->offset;
  } else {
    /* Never before the previous packet's end on the wire. */
    st->sync_time = now;
    st->offset = now - raw;
    uint64_t earliest = st->last_result + 8ull * st->last_length + 320;
    if (now < earliest) {
      st->offset = earliest - raw;
      result = earliest;
    } else {
      result = now;
    }
    st->synced = 1;
  }
  st->last_result = result;
  st->last_raw = raw;
  st->last_length = length;
  *packed = ((result % kNsPerSec) & 0x3FFFFFFFull) << 32 | (uint32_t)(result / kNsPerSec);
  return result;
}
