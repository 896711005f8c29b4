/* Workers: threads that move buffers between queues. The balancer sends
 * each packet to one output chosen by a distribution function, the fan-out
 * to the queues of a multi-queue chosen by a mask, the merge to one output
 * in timestamp order. A worker is the only consumer of its inputs and the
 * only producer of its outputs; it receives into buffers of its own (taken
 * from a pool at creation, given back at kill) and never allocates or
 * copies while it runs. */
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vq/vq_internal.h"

enum { WORKER_BALANCER = 0, WORKER_FANOUT = 1, WORKER_MERGE = 2 };

#define BURST_SIZE 8u
/* Outputs are flushed by idle rounds and by this many packets' bookkeeping. */
#define FLUSH_COUNTDOWN 256u
#define MERGE_RING_SIZE 2048u
#define MERGE_RUN 8u
#define MERGE_IDLE_NS 140000ll
#define MAX_CORES 1024

typedef struct MergeRing {
  VQBufferHandle *slot; /* MERGE_RING_SIZE buffers, the held packets from read on */
  bool *decoded;        /* the trailer of the packet in a slot has been read */
  uint32_t write, read, held;
} MergeRing;

struct VQWorker {
  VQQueue **inputs;
  VQQueue **outputs; /* balancer: a copy it owns; fan-out: the multi-queue's */
  VQQueue *output;   /* merge */
  uint32_t input_count;
  uint32_t output_count;
  VQMultiQueue *multi;
  VQBufferHandle *spares;
  uint32_t spare_count;
  VQFilterFunc filter;
  void *filter_data;
  VQDistributionFunc distribution;
  VQMaskFunc mask;
  VQWideMaskFunc wide_mask;
  VQPacketFunc per_packet;
  void *data;
  VQIdleFunc idle;
  bool active_wait;
  bool burst;
  bool trailer_merge;
  /* Set by zorvik_vq_kill_worker, read after every input visit. It only asks
   * the thread to end; what the thread hands back is read after the join,
   * so relaxed loads and stores are enough. */
  atomic_int stop;
  uint32_t type;
  pthread_t thread;
  VQBufferPool *pool;
  uint32_t *counters;     /* balancer: rounds of 256 packets since an output's last packet */
  MergeRing *rings;       /* merge: one per input, over the spare array */
  uint8_t *saved_trailer; /* merge over trailer devices: each input's mode */
};

static bool stopped(VQWorker *w) { return atomic_load_explicit(&w->stop, memory_order_relaxed) != 0; }

static int receive(VQQueue *in, VQBufferHandle *h, uint32_t n) {
  return n == 1 ? zorvik_vq_recv_pkt(in, h, 0) : zorvik_vq_recv_burst(in, h, n, 0);
}

static void sync_all(VQQueue **queues, uint32_t n, int side) {
  for (uint32_t i = 0; i < n; i++)
    zorvik_vq_sync_queue(queues[i], side);
}

/* A round found every input empty: flush the outputs, tell the caller,
 * rest a little. */
static void idle_round(VQWorker *w) {
  sync_all(w->outputs, w->output_count, ZORVIK_VQ_SIDE_SEND);
  if (w->counters)
    memset(w->counters, 0, w->output_count * sizeof(*w->counters));
  if (w->idle)
    w->idle();
  if (!w->active_wait)
    usleep(1);
}

/* The output of a packet: -1 when the filter rejects it or the
 * distribution gives no valid output. */
static int output_of(VQWorker *w, VQQueue *in, VQBufferHandle h) {
  if (w->filter && w->filter(h, in, w->filter_data) != 1)
    return -1;
  int idx = w->distribution(h, in, w->data);
  return idx >= 0 && (uint32_t)idx < w->output_count ? idx : -1;
}

/* After a packet went to output idx: that output counts as fresh; every 256
 * packets each other output ages by one and is flushed once it is older
 * than the number of outputs. */
static void account_sent(VQWorker *w, uint32_t idx, uint32_t *countdown) {
  w->counters[idx] = 0;
  if (--*countdown != 0)
    return;
  *countdown = FLUSH_COUNTDOWN;
  for (uint32_t o = 0; o < w->output_count; o++) {
    if (o == idx || ++w->counters[o] <= w->output_count)
      continue;
    zorvik_vq_sync_queue(w->outputs[o], ZORVIK_VQ_SIDE_SEND);
    w->counters[o] = 0;
  }
}

static void balance_one(VQWorker *w, VQQueue *in, uint32_t *countdown) {
  int idx = output_of(w, in, w->spares[0]);
  if (idx >= 0 && zorvik_vq_send_pkt(w->outputs[idx], &w->spares[0], 0) >= 0)
    account_sent(w, (uint32_t)idx, countdown);
}

/* A burst: every packet's output first (their data asked for before the
 * distribution reads it), then one burst send per output with that
 * output's packets in their order. A send refuses what the output's buffers
 * cannot hold, as a single send would; the burst stops at a full ring,
 * dropping the rest of that output's packets. */
static void balance_burst(VQWorker *w, VQQueue *in, uint32_t got, uint32_t *countdown) {
  VQBufferHandle staged[BURST_SIZE];
  uint8_t slot_of[BURST_SIZE];
  uint8_t per_output[BURST_SIZE];
  int idx[BURST_SIZE];
  for (uint32_t k = 0; k < got; k++)
    vq_prefetch(zorvik_vq_buffer_data(w->spares[k], in));
  uint32_t outputs = 0;
  for (uint32_t k = 0; k < got; k++) {
    idx[k] = output_of(w, in, w->spares[k]);
    if (idx[k] >= 0 && w->spares[k]->length > w->outputs[idx[k]]->buffer_length)
      idx[k] = -1;
    if (idx[k] < 0)
      continue;
    /* Outputs in the order of their first packet. */
    uint32_t o = 0;
    while (o < outputs && idx[per_output[o]] != idx[k])
      o++;
    if (o == outputs)
      per_output[outputs++] = (uint8_t)k;
  }
  for (uint32_t o = 0; o < outputs; o++) {
    int out = idx[per_output[o]];
    uint32_t n = 0;
    for (uint32_t k = per_output[o]; k < got; k++)
      if (idx[k] == out) {
        slot_of[n] = (uint8_t)k;
        staged[n++] = w->spares[k];
      }
    int sent = zorvik_vq_send_burst(w->outputs[out], staged, n, 0);
    for (uint32_t j = 0; j < n; j++)
      w->spares[slot_of[j]] = staged[j];
    for (int j = 0; j < sent; j++)
      account_sent(w, (uint32_t)out, countdown);
  }
}

static void fan_out_one(VQWorker *w, VQQueue *in) {
  VQBufferHandle *h = &w->spares[0];
  if (w->filter && w->filter(*h, in, w->filter_data) != 1)
    return;
  if (w->wide_mask) {
    VQWideMask m = w->wide_mask(*h, in, w->data);
    if (m.low | m.high)
      zorvik_vq_send_pkt_multi_wide(w->multi, h, m.low, m.high, 0);
  } else {
    uint64_t m = w->mask ? w->mask(*h, in, w->data) : ~0ull;
    if (m)
      zorvik_vq_send_pkt_multi(w->multi, h, m, 0);
  }
}

/* A burst: every packet's mask first (0 for one the filter rejects), then
 * the masked sends of the whole burst, one burst send per queue. */
static void fan_out_burst(VQWorker *w, VQQueue *in, uint32_t got) {
  uint64_t masks[BURST_SIZE][2];
  for (uint32_t k = 0; k < got; k++)
    vq_prefetch(zorvik_vq_buffer_data(w->spares[k], in));
  for (uint32_t k = 0; k < got; k++) {
    VQBufferHandle h = w->spares[k];
    masks[k][0] = masks[k][1] = 0;
    if (w->filter && w->filter(h, in, w->filter_data) != 1)
      continue;
    if (w->wide_mask) {
      VQWideMask m = w->wide_mask(h, in, w->data);
      masks[k][0] = m.low;
      masks[k][1] = m.high;
    } else {
      masks[k][0] = w->mask ? w->mask(h, in, w->data) : ~0ull;
    }
  }
  zorvik_vq_send_multi_burst(w->multi, w->spares, (const uint64_t(*)[2])masks, got);
}

/* A fan-out's masked send leaves no buffer when none was free at that
 * moment; such a slot is filled again from the pool or from the buffers the
 * multi-queue got back. False while a slot stays empty. */
static bool spares_ready(VQWorker *w) {
  for (uint32_t k = 0; k < w->spare_count; k++) {
    if (w->spares[k])
      continue;
    w->spares[k] = zorvik_vq_pool_get_buffer(w->pool);
    if (!w->spares[k])
      w->spares[k] = zorvik_vq_stack_get(w->multi->spare, w->multi->metadata_base, w->multi->slot_size);
    if (!w->spares[k])
      return false;
  }
  return true;
}

/* The balancer and the fan-out, single packets or bursts of 8: inputs in
 * turn, each visit one receive without waiting. */
static void *distribute_loop(void *arg) {
  VQWorker *w = arg;
  uint32_t n = w->burst ? BURST_SIZE : 1;
  uint32_t empty = 0, countdown = FLUSH_COUNTDOWN;
  for (uint32_t i = 0; !stopped(w); i = i + 1 == w->input_count ? 0 : i + 1) {
    VQQueue *in = w->inputs[i];
    int got = w->type == WORKER_FANOUT && !spares_ready(w) ? 0 : receive(in, w->spares, n);
    if (got > 0) {
      empty = 0;
      if (w->type == WORKER_BALANCER && n == 1)
        balance_one(w, in, &countdown);
      else if (w->type == WORKER_BALANCER)
        balance_burst(w, in, (uint32_t)got, &countdown);
      else if (n == 1)
        fan_out_one(w, in);
      else
        fan_out_burst(w, in, (uint32_t)got);
      continue;
    }
    if (++empty < w->input_count)
      continue;
    empty = 0;
    countdown = FLUSH_COUNTDOWN;
    idle_round(w);
  }
  sync_all(w->outputs, w->output_count, ZORVIK_VQ_SIDE_SEND);
  sync_all(w->inputs, w->input_count, ZORVIK_VQ_SIDE_RECV);
  return NULL;
}

/* ---- Merge ---- */

static int64_t realtime_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

/* The head packet's time; over trailer devices read from its trailer the
 * first time, with the input's index put in the hash. */
static VQBufferHandle head_of(VQWorker *w, uint32_t i) {
  MergeRing *r = &w->rings[i];
  VQBufferHandle h = r->slot[r->read];
  if (w->trailer_merge && !r->decoded[r->read]) {
    uint32_t caplen, sec, nsec;
    const uint8_t *data = vq_packet_span(w->inputs[i], h, &caplen);
    uint32_t cut = zorvik_parse_ts_trailer19(data, caplen, &sec, &nsec);
    h->ts_sec = sec;
    h->ts_nsec = nsec;
    h->hash = i;
    if (cut && zorvik_vq_device_strips_trailer(w->inputs[i]))
      h->length = (uint16_t)(h->length - cut);
    r->decoded[r->read] = true;
  }
  return h;
}

static bool earlier(VQBufferHandle a, VQBufferHandle b) {
  return a->ts_sec != b->ts_sec ? a->ts_sec < b->ts_sec : a->ts_nsec < b->ts_nsec;
}

/* Sends the oldest head packet (equal times: the lowest input); false when
 * every ring is empty. A refused send drops the packet; its buffer stays in
 * the ring as a free one. */
static bool emit_oldest(VQWorker *w) {
  int best = -1;
  VQBufferHandle best_h = NULL;
  for (uint32_t i = 0; i < w->input_count; i++) {
    if (w->rings[i].held == 0)
      continue;
    VQBufferHandle h = head_of(w, i);
    if (best < 0 || earlier(h, best_h)) {
      best = (int)i;
      best_h = h;
    }
  }
  if (best < 0)
    return false;
  MergeRing *r = &w->rings[best];
  if (w->per_packet)
    w->per_packet(r->slot[r->read], w->inputs[best], w->data);
  (void)zorvik_vq_send_pkt(w->output, &r->slot[r->read], 0);
  r->read = (r->read + 1) & (MERGE_RING_SIZE - 1);
  r->held--;
  return true;
}

static void merge_idle(VQWorker *w, int64_t *idle_since) {
  int64_t now = realtime_ns();
  if (*idle_since == 0)
    *idle_since = now;
  else if (now - *idle_since > MERGE_IDLE_NS)
    while (emit_oldest(w))
      ;
  zorvik_vq_sync_queue(w->output, ZORVIK_VQ_SIDE_SEND);
  if (w->idle)
    w->idle();
  if (!w->active_wait)
    usleep(1);
}

/* Trailer devices leave their trailers to the merge while it runs. */
static void take_trailers(VQWorker *w, bool take) {
  if (!w->trailer_merge)
    return;
  for (uint32_t i = 0; i < w->input_count; i++) {
    uint8_t *mode = zorvik_vq_device_trailer_mode(w->inputs[i]);
    if (take) {
      w->saved_trailer[i] = *mode;
      *mode = 0;
    } else {
      *mode = w->saved_trailer[i];
    }
  }
}

static void *merge_loop(void *arg) {
  VQWorker *w = arg;
  take_trailers(w, true);
  int64_t idle_since = 0;
  uint32_t run = 0, empty = 0, i = 0;
  while (!stopped(w)) {
    MergeRing *r = &w->rings[i];
    if (r->held == MERGE_RING_SIZE) {
      emit_oldest(w);
      continue;
    }
    if (zorvik_vq_recv_pkt(w->inputs[i], &r->slot[r->write], 0) == 1) {
      r->decoded[r->write] = false;
      r->write = (r->write + 1) & (MERGE_RING_SIZE - 1);
      r->held++;
      idle_since = 0;
      empty = 0;
      if (++run < MERGE_RUN)
        continue;
    } else if (++empty >= w->input_count) {
      empty = 0;
      merge_idle(w, &idle_since);
    }
    run = 0;
    i = i + 1 == w->input_count ? 0 : i + 1;
  }
  zorvik_vq_sync_queue(w->output, ZORVIK_VQ_SIDE_SEND);
  sync_all(w->inputs, w->input_count, ZORVIK_VQ_SIDE_RECV);
  take_trailers(w, false);
  return NULL;
}

/* ---- Creation and kill ---- */

static void worker_free(VQWorker *w) {
  if (w->type == WORKER_BALANCER)
    free(w->outputs);
  free(w->inputs);
  free(w->spares);
  free(w->counters);
  if (w->rings)
    free(w->rings[0].decoded);
  free(w->rings);
  free(w->saved_trailer);
  free(w);
}

static void give_back_spares(VQWorker *w) {
  for (uint32_t k = 0; k < w->spare_count; k++)
    if (w->spares[k])
      zorvik_vq_pool_put_buffer(w->pool, w->spares[k]);
}

/* The record, a copy of the inputs and the spare buffers from the pool. */
static VQWorker *worker_new(VQQueue **inputs, uint32_t input_count, VQBufferPool *pool, uint32_t type,
                            uint32_t spare_count) {
  if (!inputs || input_count == 0 || !pool) {
    errno = EINVAL;
    return NULL;
  }
  VQWorker *w = calloc(1, sizeof(*w));
  if (!w) {
    errno = ENOMEM;
    return NULL;
  }
  w->type = type;
  w->pool = pool;
  w->input_count = input_count;
  w->inputs = malloc(input_count * sizeof(*w->inputs));
  w->spares = calloc(spare_count, sizeof(*w->spares));
  if (!w->inputs || !w->spares) {
    worker_free(w);
    errno = ENOMEM;
    return NULL;
  }
  memcpy(w->inputs, inputs, input_count * sizeof(*w->inputs));
  for (; w->spare_count < spare_count; w->spare_count++) {
    w->spares[w->spare_count] = zorvik_vq_pool_get_buffer(pool);
    if (!w->spares[w->spare_count]) {
      give_back_spares(w);
      worker_free(w);
      errno = ENOBUFS;
      return NULL;
    }
  }
  return w;
}

static void bind_to_core(pthread_t thread, int core) {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (core < 0 || online <= 1)
    return;
  int cpu = core % (int)online;
  if (cpu >= MAX_CORES)
    return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(thread, sizeof(set), &set);
}

/* Thread names, as ps and /proc show them. */
static const char *const kThreadName[] = {"vq-balancer", "vq-fanout", "vq-merge"};

static VQWorker *worker_start(VQWorker *w, void *(*body)(void *), int core) {
  if (pthread_create(&w->thread, NULL, body, w) != 0) {
    give_back_spares(w);
    worker_free(w);
    errno = ENOEXEC;
    return NULL;
  }
  (void)pthread_setname_np(w->thread, kThreadName[w->type]);
  bind_to_core(w->thread, core);
  return w;
}

static int default_distribution(VQBufferHandle h, VQQueue *in, void *data) {
  return (int)zorvik_vq_ip_hash(h, in, data);
}

VQWorker *zorvik_vq_run_balancer_filtered(VQQueue **inputs, VQQueue **outputs, uint32_t input_count,
                                          uint32_t output_count, VQBufferPool *pool, int burst, VQIdleFunc idle,
                                          VQFilterFunc filter, void *filter_data, VQDistributionFunc distribution,
                                          void *distribution_data, int active_wait, int core) {
  if (!outputs || output_count == 0) {
    errno = EINVAL;
    return NULL;
  }
  VQWorker *w = worker_new(inputs, input_count, pool, WORKER_BALANCER, burst ? BURST_SIZE : 1);
  if (!w)
    return NULL;
  w->output_count = output_count;
  w->outputs = malloc(output_count * sizeof(*w->outputs));
  w->counters = calloc(output_count, sizeof(*w->counters));
  if (!w->outputs || !w->counters) {
    give_back_spares(w);
    worker_free(w);
    errno = ENOMEM;
    return NULL;
  }
  memcpy(w->outputs, outputs, output_count * sizeof(*w->outputs));
  w->burst = burst != 0;
  w->idle = idle;
  w->filter = filter;
  w->filter_data = filter_data;
  w->distribution = distribution ? distribution : default_distribution;
  w->data = distribution ? distribution_data : &w->output_count;
  w->active_wait = active_wait != 0;
  return worker_start(w, distribute_loop, core);
}

VQWorker *zorvik_vq_run_balancer(VQQueue **inputs, VQQueue **outputs, uint32_t input_count, uint32_t output_count,
                                 VQBufferPool *pool, int burst, VQIdleFunc idle, VQDistributionFunc distribution,
                                 void *distribution_data, int active_wait, int core) {
  return zorvik_vq_run_balancer_filtered(inputs, outputs, input_count, output_count, pool, burst, idle, NULL, NULL,
                                         distribution, distribution_data, active_wait, core);
}

static VQWorker *fanout_new(VQQueue **inputs, VQMultiQueue *mq, uint32_t input_count, VQBufferPool *pool, int burst,
                            VQIdleFunc idle, VQFilterFunc filter, void *filter_data, void *mask_data,
                            int active_wait) {
  if (!mq) {
    errno = EINVAL;
    return NULL;
  }
  VQWorker *w = worker_new(inputs, input_count, pool, WORKER_FANOUT, burst ? BURST_SIZE : 1);
  if (!w)
    return NULL;
  w->multi = mq;
  w->outputs = mq->queues;
  w->output_count = mq->count;
  w->burst = burst != 0;
  w->idle = idle;
  w->filter = filter;
  w->filter_data = filter_data;
  w->data = mask_data;
  w->active_wait = active_wait != 0;
  return w;
}

VQWorker *zorvik_vq_run_fanout_filtered(VQQueue **inputs, VQMultiQueue *mq, uint32_t input_count,
                                        VQBufferPool *pool, int burst, VQIdleFunc idle, VQFilterFunc filter,
                                        void *filter_data, VQMaskFunc mask, void *mask_data, int active_wait,
                                        int core) {
  VQWorker *w = fanout_new(inputs, mq, input_count, pool, burst, idle, filter, filter_data, mask_data, active_wait);
  if (!w)
    return NULL;
  w->mask = mask;
  return worker_start(w, distribute_loop, core);
}

VQWorker *zorvik_vq_run_fanout(VQQueue **inputs, VQMultiQueue *mq, uint32_t input_count, VQBufferPool *pool,
                               int burst, VQIdleFunc idle, VQMaskFunc mask, void *mask_data, int active_wait,
                               int core) {
  return zorvik_vq_run_fanout_filtered(inputs, mq, input_count, pool, burst, idle, NULL, NULL, mask, mask_data,
                                       active_wait, core);
}

static VQWideMask all_128(VQBufferHandle h, VQQueue *in, void *data) {
  (void)h;
  (void)in;
  (void)data;
  VQWideMask m = {~0ull, ~0ull};
  return m;
}

VQWorker *zorvik_vq_run_fanout_wide(VQQueue **inputs, VQMultiQueue *mq, uint32_t input_count, VQBufferPool *pool,
                                    int burst, VQIdleFunc idle, VQFilterFunc filter, void *filter_data,
                                    VQWideMaskFunc mask, void *mask_data, int active_wait, int core) {
  VQWorker *w = fanout_new(inputs, mq, input_count, pool, burst, idle, filter, filter_data, mask_data, active_wait);
  if (!w)
    return NULL;
  w->wide_mask = mask ? mask : all_128;
  return worker_start(w, distribute_loop, core);
}

/* 1 when every input is a device queue decoding 19-byte trailers, 0 when
 * none is, -1 when they disagree. */
static int trailer_inputs(VQQueue **inputs, uint32_t n) {
  uint32_t with = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t *mode = zorvik_vq_device_trailer_mode(inputs[i]);
    with += mode && *mode;
  }
  return with == 0 ? 0 : with == n ? 1 : -1;
}

static bool merge_rings(VQWorker *w) {
  w->rings = calloc(w->input_count, sizeof(*w->rings));
  bool *decoded = calloc((size_t)w->input_count * MERGE_RING_SIZE, sizeof(bool));
  if (!w->rings || !decoded) {
    free(decoded);
    return false;
  }
  for (uint32_t i = 0; i < w->input_count; i++) {
    w->rings[i].slot = w->spares + (size_t)i * MERGE_RING_SIZE;
    w->rings[i].decoded = decoded + (size_t)i * MERGE_RING_SIZE;
  }
  if (w->trailer_merge) {
    w->saved_trailer = calloc(w->input_count, 1);
    return w->saved_trailer != NULL;
  }
  return true;
}

/* Only a disagreement between the inputs sets errno. */
VQWorker *zorvik_vq_run_merge(VQQueue **inputs, VQQueue *output, uint32_t input_count, VQBufferPool *pool,
                              VQIdleFunc idle, VQPacketFunc per_packet, void *data, int active_wait, int core) {
  int saved = errno;
  if (!inputs || !output || input_count == 0 || !pool) {
    errno = EINVAL;
    return NULL;
  }
  int trailers = trailer_inputs(inputs, input_count);
  if (trailers < 0) {
    errno = EINVAL;
    return NULL;
  }
  VQWorker *w = worker_new(inputs, input_count, pool, WORKER_MERGE, input_count * MERGE_RING_SIZE);
  if (!w) {
    errno = saved;
    return NULL;
  }
  w->output = output;
  w->trailer_merge = trailers == 1;
  w->idle = idle;
  w->per_packet = per_packet;
  w->data = data;
  w->active_wait = active_wait != 0;
  if (!merge_rings(w)) {
    give_back_spares(w);
    worker_free(w);
    errno = saved;
    return NULL;
  }
  w = worker_start(w, merge_loop, core);
  if (!w)
    errno = saved;
  return w;
}

void zorvik_vq_kill_worker(VQWorker *w) {
  if (!w)
    return;
  atomic_store_explicit(&w->stop, 1, memory_order_relaxed);
  for (uint32_t i = 0; i < w->input_count; i++)
    zorvik_vq_break_recv(w->inputs[i]);
  pthread_join(w->thread, NULL);
  give_back_spares(w);
  worker_free(w);
}
