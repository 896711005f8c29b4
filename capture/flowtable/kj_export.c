/* Flow exporter of a KJ table: the queue of ended flows, batches of
 * serialised flow records, statistics events, and the public calls. */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "flowtable/kj_export.h"

/* Takes ended flows from a KJ table, queues them, serialises them in batches and sends the batches
   through a ZMQ endpoint. A flow enters by zorvik_kj_export_flow, waits until a drain moves it
   into the serializer, and goes out with a full batch or with the flush done by housekeeping or
   stop. The exporter holds the flow's reference until the flow is serialised or dropped. Starting
   can be repeated: configure creates the exporter and tries once, and later drains try again while
   it is not running. Statistics events share the endpoint. */
static uint64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static char *dup_or_null(const char *s) { return s != NULL ? strdup(s) : NULL; }

/* The exporter stays attached to the table even when the start fails, so flows queue up and later
   drains retry. Reconfiguring a running exporter first sends what waits to the old endpoint. */
int kj_export_configure(KjTable *t, const char *endpoints, const char *server_key,
                        uint8_t connect, uint8_t option, uint8_t json) {
  KjExporter *e = t->exporter;
  if (e == NULL) {
    e = calloc(1, sizeof(*e));
    if (e == NULL)
      return -1;
    e->table = t;
    t->exporter = e;
  }
  if (e->started)
    kj_export_stop(e);
  /* A serializer left by a failed start may have the other format. */
  if (e->serializer_ready) {
    kj_xandri_term_serializer(e->serializer);
    e->serializer = NULL;
    e->serializer_ready = 0;
  }
  free(e->zmq.endpoints);
  free(e->zmq.server_key);
  e->zmq.endpoints = dup_or_null(endpoints);
  e->zmq.server_key = strdup(server_key != NULL ? server_key : KJ_EXPORT_DEFAULT_SERVER_KEY);
  if ((endpoints != NULL && e->zmq.endpoints == NULL) || e->zmq.server_key == NULL)
    return -1;
  e->zmq.connect_mode = connect != 0;
  e->zmq.option = option;
  e->format = json ? XANDRI_SERIALIZATION_JSON : XANDRI_SERIALIZATION_TLV;
  /* Forgets an earlier failure, so the new settings are tried at once instead of after the retry
     delay. */
  e->failed_start_ms = 0;
  return kj_export_start(e);
}

/* 0 once started; negative (the open's result when it failed) otherwise. A
 * failed start is not tried again within KJ_EXPORT_RETRY_MS. */
int kj_export_start(KjExporter *e) {
  if (e->started)
    return 0;
  uint64_t now = now_ms();
  /* With a failure at 5000 and a delay of 1000, calls before 6000 return at once. They leave
     failed_start_ms alone, so frequent callers do not push the next try back. */
  if (e->failed_start_ms != 0 && now < e->failed_start_ms + KJ_EXPORT_RETRY_MS)
    return -1;
  int rc = -1;
  /* A missing endpoint counts as a failed start, and a drain then leaves the flows in the queue. */
  if (!kj_xandri_available() || e->zmq.endpoints == NULL || e->zmq.endpoints[0] == '\0')
    goto fail;
  if (e->format != XANDRI_SERIALIZATION_JSON)
    e->format = XANDRI_SERIALIZATION_TLV;
  if (!e->serializer_ready) {
    if (kj_xandri_init_serializer(&e->serializer, (int)e->format) != 0)
      goto fail;
    e->serializer_ready = 1;
  }
  rc = kj_zmq_open(&e->zmq);
  if (rc != 0)
    goto fail;
  e->batch_count = 0;
  e->started = 1;
  e->failed_start_ms = 0;
  return 0;
fail:
  e->failed_start_ms = now;
  return rc;
}

/* Takes over the caller's reference in both cases: a full queue releases the flow and counts it as
   dropped. */
void kj_export_enqueue(KjExporter *e, KjFlow *f) {
  if (e->queued >= KJ_EXPORT_MAX_QUEUED) {
    zorvik_kj_flow_release(f);
    e->flows_dropped++;
    return;
  }
  kj_list_push_front(&e->queue, f);
  e->queued++;
}

static KjFlow *dequeue(KjExporter *e) {
  KjFlow *f = e->queue.head;
  if (f == NULL)
    return NULL;
  e->queue.head = f->next;
  /* kj_list_push_front sets the tail only when it is null, so a stale one would keep pointing at a
     flow that has left. */
  if (e->queue.head == NULL)
    e->queue.tail = NULL;
  f->next = NULL;
  e->queued--;
  return f;
}

int kj_export_drain(KjExporter *e, int forced) {
  if (e->queued == 0)
    return 0;
  /* Returning 0 here does not mean that the queue is empty, only that nothing can be sent now. */
  if (!e->started && kj_export_start(e) != 0)
    return 0;
  uint64_t now = now_ms();
  /* The budget is refilled only once the clock has passed the last unforced drain, so several
     calls within one millisecond share the same 100 flows. */
  if (e->last_drain_ms < now)
    e->drain_budget = KJ_EXPORT_DRAIN_BUDGET;
  KjFlow *f;
  if (forced) {
    while ((f = dequeue(e)) != NULL)
      kj_export_flow(e, f);
    return 0;
  }
  /* The budget is tested first: the other way round, a flow would be taken off the queue and lost
     when no budget is left. */
  while (e->drain_budget > 0 && (f = dequeue(e)) != NULL) {
    e->drain_budget--;
    e->last_drain_ms = now;
    kj_export_flow(e, f);
  }
  return e->queued != 0;
}

/* Text forms written by hand: the flow record is built for every ended
 * flow, and printf's parsing would cost more than the rest of it. */
static char *put_decimal(char *out, uint32_t v) {
  /* Ten digits hold the largest 32-bit value, 4294967295. They come out lowest first and are
     copied in reverse; the loop body runs once for 0, giving "0". */
  char digits[10];
  int n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0)
    *out++ = digits[--n];
  return out;
}

/* Fills 18 bytes: six pairs of digits, five colons and the terminator, which stands at out[17]
   where a sixth colon would be. */
static void mac_text(const uint8_t mac[6], char out[18]) {
  static const char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < 6; i++) {
    out[3 * i] = hex[mac[i] >> 4];
    out[3 * i + 1] = hex[mac[i] & 15];
    out[3 * i + 2] = i < 5 ? ':' : '\0';
  }
}

static void address_text(const ZorvikIpAddress *a, int v6, char *out, size_t size) {
  if (v6) {
    inet_ntop(AF_INET6, a->v6, out, (socklen_t)size);
    return;
  }
  uint32_t v = a->v4;
  char *p = out;
  /* The IPv4 address is a number whose highest byte comes first: 0x0A000001 gives 10.0.0.1. The
     last round writes the terminator instead of a dot. */
  for (int shift = 24; shift >= 0; shift -= 8) {
    p = put_decimal(p, (v >> shift) & 255);
    *p++ = shift != 0 ? '.' : '\0';
  }
}

/* "master.app" */
static void protocol_text(uint16_t master, uint16_t app, char *out) {
  char *p = put_decimal(out, master);
  *p++ = '.';
  p = put_decimal(p, app);
  *p = '\0';
}

/* The flow record's elements, in their order. */
static void serialize_flow(XandriSerializer *s, const KjFlow *f) {
  /* One buffer for the texts below, sized for the longest, an IPv6 address; a MAC needs 18 bytes
     and a protocol pair at most 12. */
  char text[INET6_ADDRSTRLEN];
  int v6 = f->key.ip_version == 6;
  kj_xandri_serialize_uint32_uint32(s, 58, f->key.vlan_id);
  mac_text(f->key.src_mac, text);
  kj_xandri_serialize_uint32_string(s, 56, text);
  mac_text(f->key.dst_mac, text);
  kj_xandri_serialize_uint32_string(s, 80, text);
  kj_xandri_serialize_uint32_uint32(s, 60, f->key.ip_version);
  address_text(&f->key.src, v6, text, sizeof(text));
  /* The element number tells the address families apart: the source goes under 27 for IPv6 and 8
     for IPv4, the destination under 28 or 12. */
  kj_xandri_serialize_uint32_string(s, v6 ? 27 : 8, text);
  address_text(&f->key.dst, v6, text, sizeof(text));
  kj_xandri_serialize_uint32_string(s, v6 ? 28 : 12, text);
  kj_xandri_serialize_uint32_uint64(s, 2, f->dir0.packets);
  kj_xandri_serialize_uint32_uint64(s, 1, f->dir0.bytes);
  kj_xandri_serialize_uint32_uint64(s, 24, f->dir1.packets);
  kj_xandri_serialize_uint32_uint64(s, 23, f->dir1.bytes);
  kj_xandri_serialize_uint32_uint32(s, 22, (uint32_t)f->dir0.first_sec);
  kj_xandri_serialize_uint32_uint32(s, 21, (uint32_t)kj_flow_last_seen(f));
  kj_xandri_serialize_uint32_uint32(s, 7, f->key.src_port);
  kj_xandri_serialize_uint32_uint32(s, 11, f->key.dst_port);
  kj_xandri_serialize_uint32_uint32(s, 6, f->dir0.tcp_flags);
  kj_xandri_serialize_uint32_uint32(s, 4, f->key.l4_proto);
  kj_xandri_serialize_uint32_uint32(s, 5, 0);
  kj_xandri_serialize_uint32_uint32(s, 10, f->dir0.interface);
  kj_xandri_serialize_uint32_uint32(s, 14, f->dir1.interface);
  kj_xandri_serialize_uint32_uint32(s, 300, f->dir0.value);
  protocol_text(f->master_protocol, f->app_protocol, text);
  kj_xandri_serialize_string_string(s, "47219.118", text);
}

/* Adds one flow to the batch and releases it; a full batch goes out. */
void kj_export_flow(KjExporter *e, KjFlow *f) {
  if (!e->started && kj_export_start(e) != 0) {
    zorvik_kj_flow_release(f);
    e->flows_dropped++;
    return;
  }
  /* The separator goes before each record but the first, so 16 flows carry 15 of them and the
     batch does not end with one. */
  if (e->batch_count > 0)
    kj_xandri_serialize_end_of_record(e->serializer);
  serialize_flow(e->serializer, f);
  zorvik_kj_flow_release(f);
  e->batch_count++;
  if (e->batch_count >= KJ_EXPORT_BATCH_FLOWS)
    kj_export_flush_batch(e);
}

/* A batch gets one try: sent or not, it is counted and cleared, and its flows are already
   released. */
void kj_export_flush_batch(KjExporter *e) {
  if (e->batch_count == 0)
    return;
  uint32_t length = 0;
  char *buffer = kj_xandri_serializer_get_buffer(e->serializer, &length);
  int json = e->format == XANDRI_SERIALIZATION_JSON;
  if (kj_debug_on()) {
    if (json)
      printf("[KJ][EXPORT][%u] %.*s\n", length, (int)length, buffer != NULL ? buffer : "");
    else
      printf("[KJ][EXPORT][%u] (TLV)\n", length);
  }
  int sent = buffer != NULL && kj_zmq_send(&e->zmq, buffer, length, KJ_ZMQ_TYPE_FLOW,
                                           json ? KJ_ZMQ_FORMAT_JSON : KJ_ZMQ_FORMAT_TLV);
  if (sent)
    e->flows_exported += e->batch_count;
  else
    e->flows_dropped += e->batch_count;
  /* Comes after the send, which reads the buffer this serializer handed out. */
  kj_xandri_reset_serializer(e->serializer);
  e->batch_count = 0;
}

void kj_export_stop(KjExporter *e) {
  if (!e->started)
    return;
  /* The order matters: drain and flush need the open endpoint and the serializer. The started flag
     stays 1 until the end, or the drained flows would make kj_export_flow start the exporter
     again. */
  kj_export_drain(e, 1);
  kj_export_flush_batch(e);
  kj_zmq_close(&e->zmq);
  kj_xandri_term_serializer(e->serializer);
  e->serializer = NULL;
  e->serializer_ready = 0;
  e->started = 0;
}

int kj_export_housekeeping(KjTable *t) {
  KjExporter *e = t->exporter;
  if (e == NULL || (e->queued == 0 && e->batch_count == 0))
    return 0;
  kj_export_drain(e, 1);
  /* An ended flow never waits for a full batch beyond this. */
  kj_export_flush_batch(e);
  return 1;
}

void kj_export_free(KjTable *t) {
  KjExporter *e = t->exporter;
  if (e == NULL)
    return;
  kj_export_stop(e);
  /* Flows still queued never started out: they count as dropped. */
  KjFlow *f;
  while ((f = dequeue(e)) != NULL) {
    zorvik_kj_flow_release(f);
    e->flows_dropped++;
  }
  /* Left by a start whose open failed. kj_export_stop clears the flag when it ends the serializer
     itself, so it is not ended twice. */
  if (e->serializer_ready)
    kj_xandri_term_serializer(e->serializer);
  kj_zmq_release(&e->zmq);
  free(e);
  t->exporter = NULL;
}

void zorvik_kj_export_flow(KjFlow *f, void *table) {
  KjTable *t = table;
  if (t == NULL || t->exporter == NULL) {
    zorvik_kj_flow_release(f);
    return;
  }
  KjExporter *e = t->exporter;
  kj_export_enqueue(e, f);
  /* From 16 queued flows on, each call tries to drain, forced, so the budget does not apply. While
     starts fail, the retry delay keeps these calls cheap. */
  if (e->queued >= KJ_EXPORT_BATCH_FLOWS)
    kj_export_drain(e, 1);
}

void zorvik_kj_get_export_stats(KjTable *t, KjExportStats *out) {
  memset(out, 0, sizeof(*out));
  if (t->exporter == NULL)
    return;
  out->batch_count = t->exporter->batch_count;
  out->flows_exported = t->exporter->flows_exported;
  out->flows_dropped = t->exporter->flows_dropped;
}

/* The probe's address as inet_addr reads it, plus each byte of the digest
 * of what names the source, shifted by 1 to 15 in turn. */
static uint32_t unique_source_id(const KjTable *t, const char *ifname, uint16_t speed,
                                 const char *ifaddr, const char *probe) {
  uint32_t id = (uint32_t)inet_addr(probe);
  char text[512];
  int n = snprintf(text, sizeof(text), "%s-%u-%s-%s-%u-%u", ifname, speed, ifaddr, probe,
                   t->lifetime_timeout, t->idle_timeout);
  if (n < 0)
    return id;
  /* snprintf returns the length it wanted to write: 600 is brought down to the 511 characters
     actually stored. */
  size_t length = (size_t)n < sizeof(text) ? (size_t)n : sizeof(text) - 1;
  uint8_t digest[32];
  if (kj_xandri_sha256((const uint8_t *)text, length, digest) != 0)
    return id;
  /* Shifts run from 1 to 15 and begin again at i = 15. A byte shifted by at most 15 fits in 32
     bits, and the sum may wrap. */
  for (unsigned i = 0; i < 32; i++)
    id += (uint32_t)digest[i] << (i % 15 + 1);
  return id;
}

static void serialize_stats(XandriSerializer *s, const KjExporter *e, const char *ifname,
                            uint16_t speed, const char *ifaddr, const char *probe,
                            uint64_t packets, uint64_t bytes, uint64_t now, uint32_t bps,
                            uint32_t pps) {
  const KjTable *t = e->table;
  char text[ZORVIK_KJ_VERSION_TEXT_SIZE];
  kj_xandri_serialize_start_of_block(s, "iface");
  kj_xandri_serialize_string_string(s, "name", ifname);
  kj_xandri_serialize_string_uint32(s, "speed", speed);
  kj_xandri_serialize_string_string(s, "ip", ifaddr);
  kj_xandri_serialize_end_of_block(s);
  kj_xandri_serialize_start_of_block(s, "probe");
  zorvik_kj_version(text);
  kj_xandri_serialize_string_string(s, "version", text);
  kj_xandri_serialize_string_string(s, "osname", "Linux");
  kj_xandri_serialize_string_string(s, "ip", probe);
  kj_xandri_serialize_string_uint32(s, "unique_source_id",
                                    unique_source_id(t, ifname, speed, ifaddr, probe));
  kj_xandri_serialize_end_of_block(s);
  /* Seconds and milliseconds: 61005 gives "61.005", which without the zero padding would read
     61.5. */
  snprintf(text, sizeof(text), "%lu.%03lu", (unsigned long)(now / 1000),
           (unsigned long)(now % 1000));
  kj_xandri_serialize_string_string(s, "time", text);
  kj_xandri_serialize_string_uint64(s, "bytes", bytes);
  kj_xandri_serialize_string_uint64(s, "packets", packets);
  kj_xandri_serialize_start_of_block(s, "avg");
  kj_xandri_serialize_string_uint32(s, "bps", bps);
  kj_xandri_serialize_string_uint32(s, "pps", pps);
  kj_xandri_serialize_end_of_block(s);
  kj_xandri_serialize_start_of_block(s, "drops");
  kj_xandri_serialize_string_uint32(s, "export_queue_too_long", 0);
  kj_xandri_serialize_string_uint32(s, "too_many_flows", 0);
  kj_xandri_serialize_end_of_block(s);
  kj_xandri_serialize_start_of_block(s, "timeout");
  kj_xandri_serialize_string_uint32(s, "lifetime", t->lifetime_timeout);
  kj_xandri_serialize_string_uint32(s, "idle", t->idle_timeout);
  kj_xandri_serialize_end_of_block(s);
  kj_xandri_serialize_start_of_block(s, "zmq");
  kj_xandri_serialize_string_uint32(s, "num_flow_exports", e->flows_exported);
  kj_xandri_serialize_string_uint32(s, "num_flow_drops", e->flows_dropped);
  kj_xandri_serialize_string_uint32(s, "num_exporters", 1);
  kj_xandri_serialize_end_of_block(s);
}

/* At most once every KJ_EXPORT_STATS_INTERVAL_MS, and only while the
 * exporter runs. A serializer of its own leaves the flow batch alone. */
void zorvik_kj_export_stats(KjTable *t, const char *ifname, uint16_t speed, const char *ifaddr,
                            const char *probe, uint64_t packets, uint64_t bytes) {
  KjExporter *e = t->exporter;
  if (e == NULL || !e->started)
    return;
  uint64_t now = now_ms();
  /* The first call passes, as last_stats_ms is still 0, and reports rates of 0. */
  if (e->last_stats_ms != 0 && now < e->last_stats_ms + KJ_EXPORT_STATS_INTERVAL_MS)
    return;
  uint32_t pps = 0, bps = 0;
  if (e->last_stats_ms != 0 && now > e->last_stats_ms) {
    uint64_t elapsed = now - e->last_stats_ms;
    /* The arguments are running totals and must not go down between calls. 6000 more packets and
       1500000 more bytes in 3000 ms give a pps of 2000 and a bps of 4000000. */
    pps = (uint32_t)((packets - e->stats_packets) * 1000u / elapsed);
    bps = (uint32_t)((bytes - e->stats_bytes) * 8u * 1000u / elapsed);
  }
  /* Nulls get defaults because these texts go through string formatting and inet_addr. */
  if (ifname == NULL)
    ifname = "";
  if (ifaddr == NULL)
    ifaddr = "0.0.0.0";
  if (probe == NULL)
    probe = "127.0.0.1";
  XandriSerializer *s = NULL;
  if (kj_xandri_init_serializer(&s, XANDRI_SERIALIZATION_JSON) != 0)
    return;
  serialize_stats(s, e, ifname, speed, ifaddr, probe, packets, bytes, now, bps, pps);
  uint32_t length = 0;
  char *buffer = kj_xandri_serializer_get_buffer(s, &length);
  if (buffer != NULL)
    kj_zmq_send(&e->zmq, buffer, length, KJ_ZMQ_TYPE_EVENT, KJ_ZMQ_FORMAT_JSON);
  kj_xandri_term_serializer(s);
  /* Moved forward even when the send failed: the next rates cover only what comes after this
     report. */
  e->last_stats_ms = now;
  e->stats_packets = packets;
  e->stats_bytes = bytes;
}
