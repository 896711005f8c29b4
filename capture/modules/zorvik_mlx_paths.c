/* The "mlx" module's packet paths: completion entries read straight from
 * the completion queue's memory, buffers handed back in place by the
 * doorbell records on the following call, sends copied into registered
 * buffers and posted sixteen at a time. No lock, no allocation and no
 * library call per received packet. */
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "modules/zorvik_mlx.h"
#include "modules/zorvik_vendor_lib.h"

enum {
  kClockRefresh = 4096, /* packets between reads of the clock information */
  kReapChunk = 16,
};

static inline uint32_t rd_be32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return be32toh(v);
}

static inline uint64_t rd_be64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return be64toh(v);
}

static inline ZorvikMlxQueue *queue_of(ZorvikHandle *h, ZorvikMlxDevice **d) {
  ZorvikMlxPrivate *p = h->module_private;
  *d = p->device;
  return p->q;
}

/* Hands the buffers of consumed entries back: the completion record first,
 * then the receive record. Each release store pairs with the adapter's
 * acquire load of that record, so the entry and buffer are ours no more
 * once it sees the new index. */
static inline void ring_doorbells(ZorvikMlxQueue *q) {
  if (!q->doorbell_pending)
    return;
  __atomic_store_n(q->cq_doorbell, htobe32(q->consumer & ZORVIK_MLX_CQ_INDEX_MASK), __ATOMIC_RELEASE);
  __atomic_store_n(q->wq_doorbell, htobe32(q->producer & ZORVIK_MLX_WQ_INDEX_MASK), __ATOMIC_RELEASE);
  q->doorbell_pending = 0;
}

enum { kNotReady = 0, kPacket = 1, kSkip = 2 };

/* The entry at the consumer index: not ready, a packet, or one to consume
 * without a packet (error entries, byte counts below the check sequence). */
static inline int classify(const ZorvikMlxQueue *q, const uint8_t *cqe) {
  uint8_t op_own = __atomic_load_n(cqe + ZORVIK_MLX_CQE_OP_OWN, __ATOMIC_RELAXED);
  if ((op_own & 1) != ((q->consumer >> q->cq_log) & 1) || (op_own >> 4) == ZORVIK_MLX_OPCODE_INVALID)
    return kNotReady;
  /* Pairs with the adapter's release store of op_own: the rest of the entry
   * and the packet it describes are read after the ownership test. */
  atomic_thread_fence(memory_order_acquire);
  uint8_t opcode = op_own >> 4;
  if (opcode == ZORVIK_MLX_OPCODE_REQ_ERR || opcode == ZORVIK_MLX_OPCODE_RESP_ERR ||
      rd_be32(cqe + ZORVIK_MLX_CQE_BYTES) < 4)
    return kSkip;
  return kPacket;
}

static inline const uint8_t *current_entry(const ZorvikMlxQueue *q) {
  uint32_t slot = q->consumer & q->cq_mask;
  return q->cqes + (size_t)slot * ZORVIK_MLX_CQE_SIZE;
}

/* The next packet entry, after consuming and handing back the entries that
 * carry none; NULL when none is ready. */
static inline const uint8_t *next_packet(ZorvikMlxQueue *q) {
  for (;;) {
    const uint8_t *cqe = current_entry(q);
    int state = classify(q, cqe);
    if (state == kPacket)
      return cqe;
    if (state == kNotReady)
      return NULL;
    q->consumer++;
    q->producer++;
    q->doorbell_pending = 1;
    ring_doorbells(q);
  }
}

static inline uint64_t hardware_ns(ZorvikMlxDevice *d, ZorvikMlxQueue *q, uint64_t raw) {
  if (q->clock_age++ >= kClockRefresh) {
    q->clock_age = 0;
    q->clock_ok = zorvik_mlx_clock_info(d->context, &q->clock) == 0;
  }
  return q->clock_ok ? zorvik_mlx_ts_to_ns(&q->clock, raw) : raw;
}

int zorvik_mlx_recv_direct(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr,
                           uint8_t wait) {
  ZorvikMlxDevice *d;
  ZorvikMlxQueue *q = queue_of(h, &d);
  if (q->cqes == NULL)
    return 0;
  ring_doorbells(q);
  const uint8_t *cqe;
  for (;;) {
    if (zorvik_flag_get(&h->break_recv))
      return 0;
    cqe = next_packet(q);
    if (cqe != NULL)
      break;
    if (!wait)
      return 0;
    usleep(1);
  }
  q->consumer++;
  uint32_t bytes = rd_be32(cqe + ZORVIK_MLX_CQE_BYTES);
  if (bytes > q->buffer_size)
    bytes = q->buffer_size;
  uint32_t len = bytes - 4;
  const struct mlx5_wqe_data_seg *seg = &q->ring[q->producer & q->ring_mask];
  uint8_t *packet = (uint8_t *)(uintptr_t)rd_be64((const uint8_t *)&seg->addr);

  uint64_t ns = 0;
  if (h->open_flags & ZORVIK_OPEN_HW_TIMESTAMP)
    ns = hardware_ns(d, q, rd_be64(cqe + ZORVIK_MLX_CQE_TIME));
  hdr->timestamp_ns = ns;
  hdr->ts_sec = (int64_t)(ns / 1000000000ull);
  hdr->ts_usec = (int64_t)(ns / 1000 % 1000000);
  if (ns == 0 && (buffer_len != 0 || (h->open_flags & ZORVIK_OPEN_SW_TIMESTAMP))) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    hdr->ts_sec = now.tv_sec;
    hdr->ts_usec = now.tv_nsec / 1000;
  }
  hdr->len = len;
  hdr->caplen = len < h->caplen ? len : h->caplen;
  hdr->rx_direction = 1;
  hdr->hash = rd_be32(cqe + ZORVIK_MLX_CQE_HASH);
  zorvik_vendor_hand_out(buffer, buffer_len, packet, hdr->caplen, hdr);
  if (buffer_len != 0) {
    if (!(h->open_flags & ZORVIK_OPEN_NO_PARSE)) {
      memset((uint8_t *)hdr + ZORVIK_PARSED_BLOCK_OFFSET, 0, sizeof(*hdr) - ZORVIK_PARSED_BLOCK_OFFSET);
      zorvik_parse_packet(*buffer, hdr, 4, 0, 0);
    }
  }
  q->packets++;
  q->bytes += bytes;
  q->producer++;
  q->doorbell_pending = 1;
  return 1;
}

/* Takes transmit completions, at most the completion batch of them; each
 * moves the bound to the slot it reports. */
static void reap(ZorvikMlxDevice *d, ZorvikMlxQueue *q) {
  struct ibv_wc wc[kReapChunk];
  int left = d->completion_batch;
  while (left > 0) {
    int n = zorvik_mlx_poll_cq(q->tx_cq, left < kReapChunk ? left : kReapChunk, wc);
    if (n <= 0)
      return;
    for (int i = 0; i < n; i++)
      if (wc[i].wr_id >= ZORVIK_MLX_TX_ID_BASE)
        q->tx_bound = (uint32_t)(wc[i].wr_id - ZORVIK_MLX_TX_ID_BASE);
    left -= n;
    if (n < kReapChunk)
      return;
  }
}

static uint64_t monotonic_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

int zorvik_mlx_poll_direct(ZorvikHandle *h, uint32_t ms) {
  ZorvikMlxDevice *d;
  ZorvikMlxQueue *q = queue_of(h, &d);
  if (h->socket_mode != ZORVIK_SOCKET_RECV_ONLY && q->tx_cq != NULL)
    reap(d, q);
  if (h->socket_mode == ZORVIK_SOCKET_SEND_ONLY || q->cqes == NULL)
    return 0;
  ring_doorbells(q);
  if (next_packet(q) != NULL)
    return 1;
  if (ms == 0)
    return 0;
  /* The wait is measured on the clock: a sleep of one microsecond takes far
   * longer than that. */
  uint64_t deadline = monotonic_ns() + (uint64_t)ms * 1000000ull;
  while (!zorvik_flag_get(&h->break_recv)) {
    usleep(1);
    if (next_packet(q) != NULL)
      return 1;
    if (monotonic_ns() >= deadline)
      break;
  }
  return 0;
}

static void post_chain(ZorvikMlxQueue *q) {
  if (q->chain_first == NULL)
    return;
  if (zorvik_mlx_post_send(q->tx_qp, q->chain_first) != 0)
    fprintf(stderr, "Failure posting send request\n");
  q->chain_first = q->chain_last = NULL;
}

int zorvik_mlx_send(ZorvikHandle *h, const uint8_t *frame, uint32_t len, uint8_t flush) {
  ZorvikMlxDevice *d;
  ZorvikMlxQueue *q = queue_of(h, &d);
  if (q->tx_qp == NULL || len > q->buffer_size)
    return -1;
  if (q->tx_pos == q->tx_bound) {
    reap(d, q);
    if (q->tx_pos == q->tx_bound)
      return -1;
  }
  uint32_t s = q->tx_pos;
  memcpy(q->tx_base + (size_t)s * q->buffer_size, frame, len);
  q->tx_sges[s].length = len;
  struct ibv_send_wr *wr = &q->tx_wrs[s];
  wr->next = NULL;
  if (q->chain_last != NULL)
    q->chain_last->next = wr;
  else
    q->chain_first = wr;
  q->chain_last = wr;
  q->tx_pos = s + 1;
  int wrapped = q->tx_pos == d->tx_queue_size;
  if (wrapped)
    q->tx_pos = 0;
  if (wrapped || q->tx_pos % ZORVIK_MLX_SEND_BATCH == 0 || flush)
    post_chain(q);
  return 0;
}

int zorvik_mlx_flush_tx(ZorvikHandle *h) {
  ZorvikMlxDevice *d;
  ZorvikMlxQueue *q = queue_of(h, &d);
  if (q->tx_qp == NULL)
    return -1;
  post_chain(q);
  return 0;
}
