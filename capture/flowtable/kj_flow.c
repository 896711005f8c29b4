/* KJ flow records: times, slice copies, the last DPI chance, release,
 * accessors and text. */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flowtable/kj_internal.h"

/* Keeps KJ flow records and the chained lists that hold them. Flows are reference-counted: a slice
   copy holds a reference on its source and borrows its DPI state, so releasing a slice drops that
   reference, while a flow without a source frees the state itself. Finishing DPI settles the
   protocol, copies the library's findings into the flow's own extras and runs the L7 callback. The
   remaining functions read a record out as fields or as text. */
void kj_list_push_front(KjFlowList *l, KjFlow *f) {
  f->next = l->head;
  l->head = f;
  if (l->tail == NULL)
    l->tail = f;
}

/* Moves the whole chain without walking it and leaves the from list empty. An empty from list must
   return early, or the target's tail would become null while its head still has flows. */
void kj_list_append(KjFlowList *to, KjFlowList *from) {
  if (from->head == NULL)
    return;
  if (to->tail != NULL)
    to->tail->next = from->head;
  else
    to->head = from->head;
  to->tail = from->tail;
  from->head = from->tail = NULL;
}

static void free_extras(KjFlow *f) {
  free(f->host_name);
  free(f->url_path);
  free(f->tls_record);
  /* Nulled because kj_flow_keep_dpi_extras refills only some of them: what a protocol does not set
     must read as absent. */
  f->host_name = f->url_path = NULL;
  f->tls_record = NULL;
}

/* Copy of a flow for its slice: the same DPI state and user data, its own
 * extras, and a reference on the flow it was taken from. */
KjFlow *kj_flow_slice_copy(const KjFlow *f) {
  KjFlow *c = malloc(sizeof(*c));
  if (c == NULL)
    return NULL;
  memcpy(c, f, sizeof(*c));
  /* The three pointers taken over by memcpy are replaced before the check, so free_extras after a
     failure frees only the copy's own memory. */
  c->host_name = f->host_name != NULL ? strdup(f->host_name) : NULL;
  c->url_path = f->url_path != NULL ? strdup(f->url_path) : NULL;
  c->tls_record = f->tls_record != NULL ? malloc(KJ_TLS_RECORD_SIZE) : NULL;
  if ((f->host_name != NULL && c->host_name == NULL) ||
      (f->url_path != NULL && c->url_path == NULL) ||
      (f->tls_record != NULL && c->tls_record == NULL)) {
    free_extras(c);
    free(c);
    return NULL;
  }
  if (c->tls_record != NULL)
    memcpy(c->tls_record, f->tls_record, KJ_TLS_RECORD_SIZE);
  c->next = NULL;
  /* Linked to itself, since the copied links would still point at the original's neighbours. */
  c->lru.next = c->lru.prev = &c->lru;
  /* This memory came from malloc, not from a pool; null makes the release call free. */
  c->pool = NULL;
  c->refcount = 1;
  c->fragment = NULL;
  c->end_reason = KJ_END_SLICE;
  c->source = (KjFlow *)f;
  /* Done last, when nothing can fail any more, so the error path has no reference to give back. It
     keeps the source, and with it the borrowed DPI state, alive until the slice is released. */
  c->source->refcount++;
  return c;
}

static int has_protocol(const KjFlow *f, uint16_t id) {
  return f->master_protocol == id || f->app_protocol == id;
}

/* A text of the library cut at the first tab or line end. */
static char *dup_cut(const char *text, size_t size) {
  size_t n = strnlen(text, size);
  n = strcspn(text, "\t\n\r") < n ? strcspn(text, "\t\n\r") : n;
  char *s = malloc(n + 1);
  if (s != NULL) {
    memcpy(s, text, n);
    s[n] = '\0';
  }
  return s;
}

/* Keeps what the library found out about the flow once DPI is done. */
void kj_flow_keep_dpi_extras(KjFlow *f) {
  const XandriFlow *s = f->dpi;
  if (s == NULL)
    return;
  free_extras(f);
  if (has_protocol(f, KJ_PROTO_HTTP)) {
    f->host_name = dup_cut(s->host_name, sizeof(s->host_name));
    size_t n = strnlen(s->url, sizeof(s->url));
    const char *slash = n > 7 ? memchr(s->url + 7, '/', n - 7) : NULL;
    if (slash != NULL)
      f->url_path = strndup(slash + 1, (size_t)(s->url + n - slash - 1));
    f->http_code = s->http_response_code;
  } else if (has_protocol(f, KJ_PROTO_TLS)) {
    /* A block that starts with three zero bytes is taken as not filled, and no record is kept. */
    if (s->tls_block[0] | s->tls_block[1] | s->tls_block[2]) {
      f->tls_record = malloc(KJ_TLS_RECORD_SIZE);
      if (f->tls_record != NULL) {
        memcpy(f->tls_record, s->tls_block, XANDRI_TLS_BLOCK_SIZE);
        /* The value follows the block directly, so KJ_TLS_RECORD_SIZE must cover both. */
        memcpy(f->tls_record + XANDRI_TLS_BLOCK_SIZE, &s->tls_value, sizeof(s->tls_value));
      }
    }
  } else if (has_protocol(f, KJ_PROTO_DNS)) {
    f->host_name = dup_cut(s->host_name, sizeof(s->host_name));
    /* Reply code in the upper 16 bits, query type in the lower: 3 and 28 give 0x0003001C. */
    f->dns_value = (uint32_t)s->dns_reply_code << 16 | s->dns_query_type;
  }
}

/* The last DPI chance of a flow that ends or is sliced: guess it when it has
 * no protocol yet, and close detection when it has one. */
void kj_flow_finish_dpi(KjTable *t, KjFlow *f) {
  if (t->dpi_module == NULL || f->dpi_done)
    return;
  if (f->master_protocol == 0 && f->app_protocol == 0 && !(t->flags & KJ_FLAG_NO_GUESSING) &&
      f->key.ip_version == 4) {
    KjDpiResult r = kj_xandri_guess_undetected_protocol_v4(
        t->dpi_module, f->dpi, f->key.l4_proto, f->key.src.v4, f->key.src_port, f->key.dst.v4,
        f->key.dst_port);
    if (r.master_protocol != 0 || r.app_protocol != 0) {
      f->master_protocol = r.master_protocol;
      f->app_protocol = r.app_protocol;
      f->category = r.category;
      f->flags |= KJ_FLOW_GUESSED;
    }
  }
  /* Still unknown: dpi_done stays 0, so a later call can try again, and no extras are kept and no
     callback runs. */
  if (f->master_protocol == 0 && f->app_protocol == 0)
    return;
  f->dpi_done = 1;
  /* A lone app protocol also becomes the master, so the callback does not see a master of 0. */
  if (f->master_protocol == 0)
    f->master_protocol = f->app_protocol;
  kj_flow_keep_dpi_extras(f);
  KjCallback *cb = &t->callbacks[KJ_CB_L7];
  if (cb->fn != NULL)
    ((KjPacketCallback)cb->fn)(NULL, NULL, f, cb->user);
}

void zorvik_kj_flow_release(KjFlow *f) {
  if (f == NULL || --f->refcount > 0)
    return;
  kj_frag_detach(f);
  free_extras(f);
  /* A slice must not free the DPI state, which its source still uses. Dropping the reference may
     in turn release the source, when the slice was its last holder. */
  if (f->source != NULL)
    zorvik_kj_flow_release(f->source);
  else
    kj_xandri_free_flow(f->dpi);
  if (f->pool != NULL)
    kj_pool_put(f->pool, f);
  else
    free(f);
}

KjFlow *zorvik_kj_flow_next(const KjFlow *f) { return f != NULL ? f->next : NULL; }

void zorvik_kj_flow_list_release(KjFlow *first) {
  while (first != NULL) {
    /* Read before the release, which may free the flow or return it to its pool. */
    KjFlow *next = first->next;
    zorvik_kj_flow_release(first);
    first = next;
  }
}

const KjFlowKey *zorvik_kj_flow_key(const KjFlow *f) { return &f->key; }

const KjDirection *zorvik_kj_flow_direction(const KjFlow *f, unsigned direction) {
  return direction < 2 ? kj_flow_dir((KjFlow *)f, direction) : NULL;
}

uint64_t zorvik_kj_flow_id(const KjFlow *f) { return f->flow_id; }
uint8_t zorvik_kj_flow_action(const KjFlow *f) { return f->action; }
uint32_t zorvik_kj_flow_end_reason(const KjFlow *f) { return f->end_reason; }
/* Shows callers only the guessed bit; the other flags stay internal. */
uint32_t zorvik_kj_flow_flags(const KjFlow *f) { return f->flags & KJ_FLOW_GUESSED; }
void *zorvik_kj_flow_dpi_state(const KjFlow *f) { return f->dpi; }
void *zorvik_kj_flow_user_data(const KjFlow *f) { return f->user_data; }
const KjFlow *zorvik_kj_flow_source(const KjFlow *f) { return f->source; }

void zorvik_kj_flow_protocol(const KjFlow *f, uint16_t *master, uint16_t *app,
                             int32_t *category) {
  if (master != NULL)
    *master = f->master_protocol;
  if (app != NULL)
    *app = f->app_protocol;
  if (category != NULL)
    *category = f->category;
}

uint32_t zorvik_kj_flow_duration(const KjFlow *f) {
  return (uint32_t)(kj_flow_last_seen(f) - kj_flow_start(f));
}

/* Callers must use the returned pointer: a known protocol gives a literal and leaves the buffer
   untouched. */
static const char *l4_name(uint8_t proto, char *buffer, size_t size) {
  switch (proto) {
  case 0: return "IP";
  case 1: return "ICMP";
  case 2: return "IGMP";
  case 6: return "TCP";
  case 17: return "UDP";
  case 47: return "GRE";
  case 50: return "ESP";
  case 58: return "IPv6-ICMP";
  case 89: return "OSPF";
  case 103: return "PIM";
  case 112: return "VRRP";
  default: snprintf(buffer, size, "%u", proto); return buffer;
  }
}

static const char *address_text(const ZorvikIpAddress *a, uint8_t ip_version, char *buffer,
                                size_t size) {
  if (ip_version == 6)
    return inet_ntop(AF_INET6, a->v6, buffer, (socklen_t)size);
  uint32_t v = a->v4;
  snprintf(buffer, size, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
  return buffer;
}

char *zorvik_kj_flow_to_text(const KjFlow *f, char *buffer, size_t size, const KjTable *t) {
  /* Source and destination need buffers of their own, as both texts are in use during the one
     snprintf call. */
  char proto[8], src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN], l7[64];
  kj_xandri_protocol_name(t != NULL ? t->dpi_module : NULL,
                          kj_protocol_pair(f->master_protocol, f->app_protocol), l7, sizeof(l7));
  snprintf(buffer, size,
           "[%s] %s:%u <-> %s:%u [%llu/%llu bytes][%llu/%llu pkts][vlan %u][TCP flags: %u/%u]"
           "[duration: %u sec][%s]",
           l4_name(f->key.l4_proto, proto, sizeof(proto)),
           address_text(&f->key.src, f->key.ip_version, src, sizeof(src)), f->key.src_port,
           address_text(&f->key.dst, f->key.ip_version, dst, sizeof(dst)), f->key.dst_port,
           (unsigned long long)f->dir0.bytes, (unsigned long long)f->dir1.bytes,
           (unsigned long long)f->dir0.packets, (unsigned long long)f->dir1.packets,
           f->key.vlan_id, f->dir0.tcp_flags, f->dir1.tcp_flags, zorvik_kj_flow_duration(f),
           l7);
  return buffer;
}

void zorvik_kj_dump_flows(const KjFlow *first, const KjTable *t) {
  unsigned printed = 0, listed = 0;
  char line[512];
  for (const KjFlow *f = first; f != NULL; f = f->next) {
    listed++;
    /* A line that could not be printed is listed but not counted as printed, so the two totals
       show the loss. */
    if (printf("%s\n", zorvik_kj_flow_to_text(f, line, sizeof(line), t)) > 0)
      printed++;
  }
  if (listed != 0)
    printf("%u/%u flows dumped\n", printed, listed);
}

uint32_t zorvik_kj_version(char *buffer) {
  if (buffer != NULL)
    snprintf(buffer, ZORVIK_KJ_VERSION_TEXT_SIZE, "%u.%u.%u.%s", 9u, 5u, 0u, "261013");
  /* The same three numbers as in the text, one byte each: 9, 5 and 0 give 0x090500. Both must be
     changed together. */
  return 0x090500;
}

uint32_t zorvik_kj_api_version(void) { return 107; }
