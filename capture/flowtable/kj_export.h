/* Flow exporter of a KJ table: ended flows queued, serialised in batches
 * with the detection library's serializer and published over ZMQ, and
 * periodic statistics. Runs in the thread that feeds the table. */
#ifndef KJ_EXPORT_H
#define KJ_EXPORT_H

#include <stdint.h>

#include "flowtable/kj_internal.h"
#include "flowtable/kj_zmq.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KJ_EXPORT_MAX_QUEUED 500000u
#define KJ_EXPORT_BATCH_FLOWS 16u
#define KJ_EXPORT_DRAIN_BUDGET 100u
#define KJ_EXPORT_STATS_INTERVAL_MS 3000u
/* A failed start is tried again no sooner than this. */
#define KJ_EXPORT_RETRY_MS 1000u

/* Server public key used when the caller gives none. */
#define KJ_EXPORT_DEFAULT_SERVER_KEY "m^qTB@}j)xtPP*yt&3w6ieD&IlBrq(>FHFc^Ocek"

typedef struct KjExporter {
  uint8_t started;
  uint8_t serializer_ready;
  uint32_t format; /* serializer format: 1 TLV, 2 JSON */
  KjFlowList queue; /* newest first, through the flows' chain link */
  uint32_t queued;
  uint64_t last_drain_ms;
  uint32_t drain_budget;
  KjZmqEndpoint zmq;
  XandriSerializer *serializer;
  uint32_t batch_count;
  uint32_t flows_exported;
  uint32_t flows_dropped;
  uint64_t last_stats_ms;
  uint64_t stats_packets, stats_bytes;
  uint64_t failed_start_ms; /* when the last start failed; 0 none since */
  KjTable *table;
} KjExporter;

int kj_export_start(KjExporter *e);
void kj_export_stop(KjExporter *e);
void kj_export_enqueue(KjExporter *e, KjFlow *flow);
/* 1 when flows stay queued because the budget ran out, else 0. */
int kj_export_drain(KjExporter *e, int forced);
void kj_export_flow(KjExporter *e, KjFlow *flow);
void kj_export_flush_batch(KjExporter *e);

/* The table's hooks: housekeeping sends what waits (nonzero when it did
 * work); free stops the exporter and releases it. */
int kj_export_housekeeping(KjTable *t);
void kj_export_free(KjTable *t);

#ifdef __cplusplus
}
#endif

#endif
