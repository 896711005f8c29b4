/* The "timeline" module: packets of recorder timelines through the capture
 * handle. The filter call carries the window and the filter. */
#include <ctype.h>
#include <errno.h>
#include <pcap/pcap.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <linux/if_ether.h>
#include <arpa/inet.h>

#include "core/zorvik_handle.h"
#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
#include "core/zorvik_module.h"
#include "modules/brolla.h"

/* Serves packets recorded on disk through the capture handle's operations. Open leaves the handle
   without packets: the filter call must come first, since it parses the time window, builds the
   filter tree and BPF program and opens a timeline set over the comma-separated roots in the
   device name. Receive then walks that set record by record and returns -1 when no set exists or
   it yields nothing more. TimelineState holds the current tree, program and set, which are
   replaced together. The kernel socket serves only the option calls; packets never pass through
   it. */
#define TIME_TEXT_LEN 64
#define DEVICE_TEXT_LEN 4096

/* set is built from tree and bpf, so the three live and die together, see release_filter. */
typedef struct {
  TeskarTree *tree;
  struct bpf_program *bpf;
  uint64_t window_start, window_end; /* seconds */
  BrollaTimelineSet *set;
  /* Counts over the life of the handle: a new filter does not reset it. */
  uint64_t packets;
} TimelineState;

/* strncasecmp stops at the terminating null, so a word longer than the rest of text is no match
   and nothing past the end is read. */
static const char *find_nocase(const char *text, const char *word) {
  size_t n = strlen(word);
  for (const char *p = text; *p; p++)
    if (strncasecmp(p, word, n) == 0)
      return p;
  return NULL;
}

/* Copies [from, to) as a time: quotes become blanks. 0, or -1 when too long. */
static int take_time(const char *from, const char *to, char out[TIME_TEXT_LEN]) {
  /* At most 63 characters fit beside the terminating null. */
  size_t n = (size_t)(to - from);
  if (n >= TIME_TEXT_LEN)
    return -1;
  for (size_t i = 0; i < n; i++)
    out[i] = from[i] == '"' ? ' ' : from[i];
  out[n] = '\0';
  return 0;
}

/* Reads the text as local time, with blanks allowed around it, so a quoted time works once
   take_time has blanked its quotes. Anything else after the seconds is refused, as are times
   before 1970. */
static int parse_time(const char *text, uint64_t *seconds) {
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  while (*text == ' ')
    text++;
  const char *end = strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
  if (!end)
    return -1;
  while (*end == ' ')
    end++;
  if (*end)
    return -1;
  /* -1 lets mktime find out whether daylight saving applied on that date; the 0 left by memset
     would claim it did not. */
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == (time_t)-1 || t < 0)
    return -1;
  *seconds = (uint64_t)t;
  return 0;
}

/* Splits the filter text: the times and where the filter begins. */
static int parse_window(const char *text, uint64_t *start, uint64_t *end, const char **filter) {
  /* Example: "start 2024-01-01 00:00:00 and end 2024-01-01 01:00:00 and tcp" gives the two times
     and leaves filter at "tcp". Without the last part filter points at the terminating null, an
     empty filter. */
  if (strncasecmp(text, "start ", 6) != 0)
    return -1;
  const char *from = text + 6;
  const char *cut = find_nocase(from, " and ");
  const char *end_kw = NULL;
  if (cut) {
    end_kw = cut + 4; /* " end " follows the " and " */
    if (strncasecmp(end_kw, " end ", 5) != 0)
      return -1;
  } else {
    /* Reached only when the text holds no " and " at all, so this form carries no filter. */
    cut = find_nocase(from, " end ");
    if (!cut)
      return -1;
    end_kw = cut;
  }
  char start_text[TIME_TEXT_LEN], end_text[TIME_TEXT_LEN];
  if (take_time(from, cut, start_text) != 0)
    return -1;
  /* Skips the five characters of " end ", leading blank included; both branches above leave end_kw
     on that blank. */
  const char *end_from = end_kw + 5;
  const char *and2 = find_nocase(end_from, " and ");
  const char *end_to = and2 ? and2 : end_from + strlen(end_from);
  if (take_time(end_from, end_to, end_text) != 0)
    return -1;
  if (parse_time(start_text, start) != 0 || parse_time(end_text, end) != 0)
    return -1;
  *filter = and2 ? and2 + 5 : end_to;
  return 0;
}

/* IPv6 address tests: digests keep only the last word, so the packet
 * itself must decide. */
static int tests_ipv6_address(const TeskarNode *n) {
  if (!n)
    return 0;
  if (n->kind == TESKAR_AND || n->kind == TESKAR_OR)
    return tests_ipv6_address(n->left) || tests_ipv6_address(n->right);
  return n->kind == TESKAR_PRIMITIVE && n->protocol == TESKAR_PROTO_IP6 &&
         (n->operation == TESKAR_OP_NONE || n->operation == TESKAR_OP_HOST || n->operation == TESKAR_OP_NET);
}

/* Whether the filter can accept a packet without IP header (ARP's
 * addresses for "host", any for a negated test): such packets leave no
 * trace in the index bitmaps, so these may not rule a file out. */
static int may_accept_non_ip(const TeskarNode *n) {
  if (!n)
    return 0;
  if (n->kind == TESKAR_AND)
    return may_accept_non_ip(n->left) && may_accept_non_ip(n->right);
  if (n->kind == TESKAR_OR)
    return may_accept_non_ip(n->left) || may_accept_non_ip(n->right);
  if (n->negated)
    return 1;
  int address = n->operation == TESKAR_OP_NONE || n->operation == TESKAR_OP_HOST || n->operation == TESKAR_OP_NET;
  return n->protocol == TESKAR_PROTO_LINK || (address && n->protocol == TESKAR_PROTO_NONE);
}

static void free_program(struct bpf_program *bpf) {
  if (bpf)
    pcap_freecode(bpf);
  free(bpf);
}

/* The filter as a BPF program for Ethernet, unoptimised; NULL when it does
 * not compile. */
static struct bpf_program *compile_bpf(const char *filter, uint32_t caplen) {
  struct bpf_program *bpf = calloc(1, sizeof(*bpf));
  pcap_t *dead = bpf ? pcap_open_dead(DLT_EN10MB, (int)caplen) : NULL;
  /* The handle is needed only while compiling; the program stays valid after pcap_close. caplen
     becomes the snapshot length the program is compiled for. */
  int ok = dead && pcap_compile(dead, bpf, filter, 0, 0) == 0;
  if (dead)
    pcap_close(dead);
  if (!ok) {
    free(bpf);
    return NULL;
  }
  return bpf;
}

/* The set goes first because it was built with the tree and the program. The pointers are cleared
   so that a second call finds nothing to free twice. */
static void release_filter(TimelineState *s) {
  brolla_timeline_set_free(s->set);
  s->set = NULL;
  teskar_tree_release(s->tree);
  s->tree = NULL;
  free_program(s->bpf);
  s->bpf = NULL;
}

/* The roots point into buf and are valid only as long as it is. Empty parts are skipped, so
   "/a,,/b" gives two roots; those beyond BROLLA_MAX_ROOTS are dropped. */
static int split_roots(const char *device, char *buf, const char *roots[BROLLA_MAX_ROOTS]) {
  snprintf(buf, DEVICE_TEXT_LEN, "%s", device);
  int count = 0;
  char *save = NULL;
  for (char *tok = strtok_r(buf, ",", &save); tok && count < BROLLA_MAX_ROOTS; tok = strtok_r(NULL, ",", &save))
    if (*tok)
      roots[count++] = tok;
  return count;
}

/* Returns 0 or -2. The new tree, program and set are complete before the old ones are released, so
   a failed call leaves the earlier filter working. */
static int timeline_set_filter(ZorvikHandle *h, const char *text) {
  TimelineState *s = h->module_private;
  if (!s || !text)
    return -2;
  uint64_t start, end;
  const char *filter;
  if (parse_window(text, &start, &end, &filter) != 0)
    return -2;
  TeskarTree *tree = NULL;
  struct bpf_program *bpf = NULL;
  int bpf_every_accepted = 0;
  /* A filter of blanks only counts as none: tree and bpf stay NULL. */
  if (filter[strspn(filter, " \t")] != '\0') {
    tree = teskar_tree_from_text(filter, NULL);
    if (!tree)
      return -2;
    uint32_t cls = 0;
    int check = brolla_tree_index_check(tree, &cls);
    if (check == 0) {
      teskar_tree_release(tree);
      return -2;
    }
    /* Cases where the index cannot settle the match and the packet bytes must. With only the last
       word kept, 2001:db8::1 and fe80::1 look alike, as both end in 00000001. */
    int needs_packet = (check == 1 && (cls & 1)) || tests_ipv6_address(tree->root);
    /* A filter that does not compile is refused only if needs_packet is set; otherwise the tree
       works alone. */
    bpf = compile_bpf(filter, h->caplen);
    /* Exact trees let the bitmaps rule whole files out. */
    tree->index_class = check == 2 && !(bpf && may_accept_non_ip(tree->root)) ? 2 : 1;
    if (needs_packet) {
      if (!bpf) {
        teskar_tree_release(tree);
        return -2;
      }
      bpf_every_accepted = 1;
    }
    teskar_set_mac_matching(tree, 0);
    teskar_set_ipv6_last_word_only(tree, 1);
  }
  char buf[DEVICE_TEXT_LEN];
  const char *roots[BROLLA_MAX_ROOTS];
  int count = split_roots(h->device_name ? h->device_name : "", buf, roots);
  /* The window is parsed in seconds but the set takes nanoseconds: 1700000000 becomes
     1700000000000000000. */
  BrollaTimelineSet *set = brolla_timeline_set_new(roots, count, start * 1000000000ull, end * 1000000000ull,
                                                   tree, bpf, bpf_every_accepted, NULL);
  if (!set) {
    teskar_tree_release(tree);
    free_program(bpf);
    return -2;
  }
  /* A later call replaces the tree, program and set of the earlier one. */
  release_filter(s);
  s->tree = tree;
  s->bpf = bpf;
  s->window_start = start;
  s->window_end = end;
  s->set = set;
  return 0;
}

/* The caller has checked that s->set exists and holds the lock if the handle is reentrant. */
static int timeline_recv_unlocked(TimelineState *s, uint8_t **buffer, uint32_t buffer_len,
                                  ZorvikPacketHeader *hdr) {
  const uint8_t *record, *data;
  uint64_t ts;
  uint32_t caplen = brolla_timeline_set_next(s->set, &record, &data, &ts);
  if (caplen == 0)
    return -1;
  /* Asked for after the step to the next packet, because this dump's state is what decodes the
     record just returned. */
  const BrollaDumpState *dump = brolla_timeline_set_dump(s->set);
  memset(hdr, 0, sizeof(*hdr));
  uint32_t sec = brolla_dump_field(dump, record, 0), frac = brolla_dump_field(dump, record, 4);
  hdr->ts_sec = sec;
  /* Nanosecond dumps: a fraction of 123456789 gives ts_usec 123456 and keeps full precision in
     timestamp_ns. For microsecond dumps timestamp_ns stays 0. */
  if (dump->nsec) {
    hdr->timestamp_ns = (uint64_t)sec * 1000000000ull + frac;
    hdr->ts_usec = frac / 1000;
  } else {
    hdr->ts_usec = frac;
  }
  hdr->caplen = caplen;
  hdr->len = brolla_dump_field(dump, record, 12);
  hdr->rx_direction = 1;
  /* With a buffer the packet is copied and cut to fit: 1500 bytes into 128 give caplen 128, while
     len keeps the recorded length. With buffer_len 0 the caller gets a pointer to the data itself. */
  if (buffer_len > 0) {
    if (hdr->caplen > buffer_len)
      hdr->caplen = buffer_len;
    memcpy(*buffer, data, hdr->caplen);
  } else {
    *buffer = (uint8_t *)data;
  }
  s->packets++;
  return 1;
}

static int timeline_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr,
                         uint8_t wait) {
  (void)wait;
  TimelineState *s = h->module_private;
  if (!s || !s->set)
    return -1;
  /* A write lock, since each receive moves the set's position and the packet count. */
  if (h->reentrant)
    pthread_rwlock_wrlock(&h->rx_lock);
  int rc = timeline_recv_unlocked(s, buffer, buffer_len, hdr);
  if (h->reentrant)
    pthread_rwlock_unlock(&h->rx_lock);
  return rc;
}

/* Clearing module_private makes a later receive return -1 and later statistics read 0. */
static void timeline_close(ZorvikHandle *h) {
  TimelineState *s = h->module_private;
  if (s) {
    release_filter(s);
    free(s);
    h->module_private = NULL;
  }
  if (h->socket_fd > 0)
    zorvik_kmod_close(h->socket_fd);
  h->socket_fd = -1;
}

static int timeline_stats(ZorvikHandle *h, ZorvikStats *stats) {
  TimelineState *s = h->module_private;
  memset(stats, 0, sizeof(*stats));
  stats->recv = s ? s->packets : 0;
  stats->drop = 0;
  return 0;
}

static int accept_u16(ZorvikHandle *h, uint16_t v) {
  (void)h;
  (void)v;
  return 0;
}

static int accept_u32(ZorvikHandle *h, uint32_t v) {
  (void)h;
  (void)v;
  return 0;
}

static int set_option(ZorvikHandle *h, int option, const void *value, socklen_t len) {
  return zorvik_kmod_setsockopt(h->socket_fd, ZORVIK_KMOD_LEVEL, option, value, len);
}

/* Unlike the socket mode below, a direction cannot be set without the socket. */
static int timeline_set_direction(ZorvikHandle *h, int32_t direction) {
  if (h->socket_fd < 0)
    return -1;
  return set_option(h, ZORVIK_SO_DIRECTION, &direction, sizeof(direction));
}

/* Mode 1 is refused even without a socket; other modes then succeed with no effect. */
static int timeline_set_socket_mode(ZorvikHandle *h, int32_t mode) {
  if (mode == 1)
    return -1;
  if (h->socket_fd < 0)
    return 0;
  return set_option(h, ZORVIK_SO_SOCKET_MODE, &mode, sizeof(mode));
}

static int timeline_poll(ZorvikHandle *h, uint32_t ms) {
  (void)h;
  (void)ms;
  return 1;
}

static int timeline_ifindex(ZorvikHandle *h, int32_t *ifindex) {
  (void)h;
  *ifindex = 0;
  return 0;
}

/* Only the first call reaches the socket; later ones return 0 at once. */
static int timeline_enable_ring(ZorvikHandle *h) {
  if (h->enabled)
    return 0;
  h->enabled = 1;
  if (h->socket_fd < 0)
    return 0;
  uint8_t zero = 0;
  return set_option(h, ZORVIK_SO_ENABLE_RING, &zero, sizeof(zero));
}

static uint32_t timeline_link_speed(ZorvikHandle *h) {
  (void)h;
  return 0;
}

int zorvik_timeline_open(ZorvikHandle *h) {
  h->ops.close = timeline_close;
  h->ops.stats = timeline_stats;
  h->ops.recv = timeline_recv;
  h->ops.set_poll_watermark = accept_u16;
  h->ops.set_poll_duration = accept_u32;
  h->ops.set_application_name = zorvik_mod_set_application_name;
  h->ops.set_application_stats = zorvik_mod_set_application_stats;
  h->ops.get_stats_file_name = zorvik_mod_get_stats_file_name;
  h->ops.set_direction = timeline_set_direction;
  h->ops.set_socket_mode = timeline_set_socket_mode;
  h->ops.poll = timeline_poll;
  h->ops.get_device_ifindex = timeline_ifindex;
  h->ops.enable_ring = timeline_enable_ring;
  h->ops.set_bpf_filter = timeline_set_filter;
  h->ops.get_link_speed = timeline_link_speed;
  /* The result is not checked here: a negative descriptor is kept, and the option calls test for
     it. */
  h->socket_fd = zorvik_kmod_socket(ZORVIK_KMOD_FAMILY, SOCK_RAW, htons(ETH_P_ALL));
  /* Zero-filled, so set is NULL and receive returns -1 until a filter call succeeds. */
  TimelineState *s = calloc(1, sizeof(*s));
  if (!s) {
    errno = ENOMEM;
    return -1;
  }
  h->module_private = s;
  return 0;
}
