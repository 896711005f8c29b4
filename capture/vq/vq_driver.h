/* VQ devices driven from user space: the device information the kernel
 * module returns, the module record of a handle opened on such a device, and
 * the per-direction driver records through which the queue layer and the
 * "vq" module run a device ring. */
#ifndef ZORVIK_VQ_DRIVER_H
#define ZORVIK_VQ_DRIVER_H

#include <stdint.h>

#include "core/zorvik_handle.h"
#include "vq/vq_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VQ_DEVICE_INFO_SIZE 193u
#define VQ_MODEL_MAX 12u
/* Capture open flag: received lengths keep the frame check sequence. */
#define VQ_OPEN_KEEP_FCS 0x200000u

enum { VQ_DIR_RECV = 0, VQ_DIR_SEND = 1, VQ_DIR_OTHER = 2 };

/* Device information (get option 173) as decoded, with the mappings. */
typedef struct VQDeviceInfo {
  uint8_t raw[VQ_DEVICE_INFO_SIZE];
  uint32_t rx_slots;
  uint32_t rx_max_packet;
  uint32_t rx_region_length;
  uint32_t tx_slots;
  uint32_t tx_max_packet;
  uint32_t tx_region_length;
  uint32_t reg_region_length;
  uint32_t model;
  uint16_t channel;
  uint8_t *rx_ring;
  uint8_t *tx_ring;
  uint8_t *regs;
} VQDeviceInfo;

/* One packet between the queue layer and a driver. */
typedef struct VQDescriptor {
  uint64_t address;
  uint32_t slot;
  uint32_t length;
  uint32_t received_length;
  uint32_t flags;
  uint32_t hash;
} VQDescriptor;

typedef struct VQDriverOps VQDriverOps;
struct VQDriverOps {
  ZorvikHandle *handle;
  int (*ready)(ZorvikHandle *h);
  int (*transfer)(ZorvikHandle *h, VQDescriptor *d, int flush);
  void (*flush)(ZorvikHandle *h);
  void (*init)(ZorvikHandle *h, const uint64_t *phys);
  int (*set_reta)(ZorvikHandle *h, const uint8_t *table);
  uint32_t (*read_drops)(ZorvikHandle *h);
  void (*stats)(ZorvikHandle *h, uint64_t *received, uint64_t *dropped);
  int (*get_device_clock)(ZorvikHandle *h, struct timespec *ts);
  int (*set_device_clock)(ZorvikHandle *h, const struct timespec *ts);
  int (*adjust_device_clock)(ZorvikHandle *h, const struct timespec *offset, int8_t sign);
  int (*transfer_ext)(ZorvikHandle *h, VQDescriptor *d, int flush, void *extra);
  int (*open)(ZorvikHandle *h);
  void (*sync)(ZorvikHandle *h);
  uint32_t direction;
  int32_t ifindex;
  uint32_t *slot_index; /* cluster device queues: the buffer of each ring slot */
};

/* Ring cursors and counters kept by the drivers. */
typedef struct VQRingState {
  uint64_t received;
  uint64_t drops;
  uint64_t drop_baseline;
  uint32_t rx_next;
  uint32_t tx_next;
  uint32_t rx_tail;
  uint32_t tx_head;
  uint16_t rx_pending;
  uint16_t tx_pending;
  uint16_t rx_batch;
  uint16_t tx_batch;
} VQRingState;

/* State of the timestamp reader of models 1 and 5. */
typedef struct VQM1TsState {
  uint64_t sync_time; /* real time of the last synchronisation, ns */
  uint64_t offset;    /* added to the device's stamp */
  uint64_t last_raw;
  uint64_t last_result;
  uint32_t last_length;
  uint8_t synced;
} VQM1TsState;

typedef struct VQDevice VQDevice;
struct VQDevice {
  VQRingState ring;
  VQDeviceInfo info;
  uint32_t rx_tail_reg; /* register offsets of the two tails */
  uint32_t tx_tail_reg;
  VQDriverOps rx;
  VQDriverOps tx;
  VQBufferAddress *rx_slots;
  VQBufferAddress *tx_slots;
  uint8_t *(*slot_virt)(VQDevice *d, int receive, uint32_t slot);
  uint64_t (*slot_phys)(VQDevice *d, int receive, uint32_t slot);
  void *owner; /* this record, or the device queue that took the rings */
  uint32_t buffer_size;
  VQHugepageSegment *segment;
  struct VQPlainRings *plain; /* a plain handle's DMA chunks and sampling (vq_handle_plain.c) */
  /* Not in the device information. */
  uint32_t rx_offset;  /* bytes the device writes in front of a packet */
  uint32_t channels;   /* receive channels of the device */
  char name[16];
  uint32_t channel;
  size_t mapped_length[3]; /* rx, tx, registers */
  /* Hardware timestamps. */
  uint8_t ts_trailer_mode;         /* the port's probe result at open; 0: no trailer */
  ZorvikHwTsState ts_state;        /* time carried from trailer to trailer */
  uint32_t hw_ts_sec, hw_ts_nsec;  /* model 11: stored by its driver per packet */
  VQM1TsState m1_ts;               /* models 1 and 5: the timestamp reader's state */
  /* Model 11: the cached device time with the counter value of its read,
   * the last packet stamp and the last transmit stamp word. */
  struct {
    uint64_t tsc, time, tx_word;
    uint32_t stamp;
    uint8_t cached;
  } m11_ts;
  uint64_t polls;        /* kernel-module polls of empty receives */
  uint64_t lost_packets; /* packets whose later parts never came */
  uint8_t skip_parts;    /* parts of a lost packet still to pass over */
};

static inline VQDevice *vq_device_of(const ZorvikHandle *h) { return (VQDevice *)h->module_private; }

/* The two register accessors: one 32-bit move each, so that every access
 * is a single load or store of the device. */
static inline uint32_t vq_reg_read(const VQDevice *d, uint32_t offset) {
  const uint8_t *p = d->info.regs + offset;
  uint32_t v;
  __asm__ volatile("movl (%1), %0" : "=r"(v) : "r"(p) : "memory");
  return v;
}

static inline void vq_reg_write(const VQDevice *d, uint32_t offset, uint32_t v) {
  uint8_t *p = d->info.regs + offset;
  __asm__ volatile("movl %0, (%1)" : : "r"(v), "r"(p) : "memory");
}

/* Decodes the 193 bytes of option 173 into info (mappings cleared); -1 when
 * the rings are empty or do not fit their regions. */
int zorvik_vq_device_info_decode(VQDeviceInfo *info, const uint8_t *raw);
/* Fills the operations of a record whose handle and direction are set. */
void zorvik_vq_driver_ops_update(VQDriverOps *ops);
bool zorvik_vq_model_supported(const ZorvikHandle *h);
int zorvik_vq_mod_open_device(ZorvikHandle *h);
int zorvik_vq_mod_open(ZorvikHandle *h);

/* Family of models 2, 3, 4, 7 and 10 (vq_drv_m2.c). */
void vqdrv_m2_fill(VQDriverOps *ops);
int vqdrv_m2_ts_recv_burst(VQQueue *q, VQBufferHandle *hs, uint32_t count, int wait);
int vqdrv_m2_ts_send_burst(VQQueue *q, VQBufferHandle *hs, uint32_t count, int flush);
/* 1 when the model belongs to that family. */
int vqdrv_m2_family(uint32_t model);

/* Timestamp reader of models 1 and 5 (vq_drv_m1_ts.c): nanoseconds since
 * the epoch or 0; *packed gets nanoseconds-in-second in its upper 32 bits
 * and seconds in its lower. */
uint64_t vqdrv_m1_read_hw_timestamp(ZorvikHandle *h, const uint8_t *packet, uint32_t length, uint64_t *packed);
/* The other families, one file each. */
int vqdrv_m0_family(uint32_t model); /* 0, 6 */
void vqdrv_m0_fill(VQDriverOps *ops);
int vqdrv_m1_family(uint32_t model); /* 1, 5 */
void vqdrv_m1_fill(VQDriverOps *ops);
int vqdrv_m9_family(uint32_t model);
void vqdrv_m9_fill(VQDriverOps *ops);
int vqdrv_m8_family(uint32_t model); /* 8, 11, 12 */
void vqdrv_m8_fill(VQDriverOps *ops);

/* Device queues over a VQ driver (vq_devqueue.c). */
int zorvik_vq_devqueue_setup(VQQueue *q, VQCluster *c, ZorvikHandle *h, int type);
/* The time of a received packet of *length bytes at data, by the first rule
 * that applies to the handle; room is the bytes the device wrote from data
 * (trailer forms may read past the length). A trailer is cut from *length
 * when stripping is on. 0 for a packet that only sets the clock (an Arista
 * key-frame, not to be handed on), else 1. */
int zorvik_vq_devqueue_timestamp(ZorvikHandle *h, const uint8_t *data, uint32_t *length, uint32_t room,
                                 uint32_t *sec, uint32_t *nsec);

/* 1 when some timestamp rule may apply to the handle's packets. */
static inline int zorvik_vq_times_packets(const ZorvikHandle *zh) {
  return zh->hw_timestamp | zh->sw_timestamp | zh->trailer19 | vq_device_of(zh)->ts_trailer_mode |
         ((zh->open_flags & (ZORVIK_OPEN_ARISTA_TS | ZORVIK_OPEN_METAWATCH)) != 0);
}

/* The received packet of ring slot s into the caller's buffer: exchange,
 * data offset, length, flags, hash, timestamp. 0 when a filter drops it or
 * it only sets the clock; the caller's handle then holds that buffer. Inline:
 * both receive paths run it once per packet. */
static inline int zorvik_vq_devqueue_take(VQQueue *q, VQDriverOps *drv, VQBufferHandle *h, const VQDescriptor *d) {
  ZorvikHandle *zh = q->driver_handle;
  uint32_t filled = drv->slot_index[d->slot];
  drv->slot_index[d->slot] = *vq_handle_index(*h);
  VQBufferHandle b = vq_handle_at(q->metadata_base, q->slot_size, filled);
  *h = b;
  uint32_t rx_offset = vq_device_of(zh)->rx_offset;
  *vq_handle_data_offset(b) = (uint16_t)(ZORVIK_VQ_HEADROOM + rx_offset);
  /* The device's length, never more than the buffer holds after the bytes
   * it wrote in front. */
  uint32_t room = q->buffer_length > rx_offset ? q->buffer_length - rx_offset : 0;
  uint32_t len = d->received_length < room ? d->received_length : room;
  const uint8_t *data = q->buffers[filled].virt + ZORVIK_VQ_HEADROOM + rx_offset;
  if (zh->bpf_active && bpf_filter(zh->bpf_program.bf_insns, data, len, len) == 0)
    return 0;
  if (!zorvik_vq_times_packets(zh)) {
    b->ts_sec = b->ts_nsec = 0;
  } else {
    /* The device wrote the frame check sequence after the length unless it
     * is kept in it: trailer forms may read those bytes. */
    uint32_t written = zh->open_flags & VQ_OPEN_KEEP_FCS ? len : len + 4;
    if (!zorvik_vq_devqueue_timestamp(zh, data, &len, written < room ? written : room, &b->ts_sec, &b->ts_nsec))
      return 0;
  }
  b->length = (uint16_t)len;
  b->flags = (uint16_t)d->flags;
  b->hash = d->hash;
  return 1;
}

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_VQ_DRIVER_H */
