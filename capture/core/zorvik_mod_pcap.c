/* The "pcap" module: packets from a pcap capture file, or from a live
 * interface through libpcap when the name is not a readable file. */
#include <errno.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include "core/zorvik_module.h"

/* The handle's module_private. */
typedef struct {
  pcap_t *pcap;
  uint8_t is_file;
  int selectable_fd;
} zorvik_pcap_record;

#define ZORVIK_PCAP_LIVE_TIMEOUT_MS 1000
#define ZORVIK_PCAP_RECV_WAIT_MS 1000
#define ZORVIK_PCAP_FILTER_NETMASK 0xFFFFFF00u

/* Waits up to ms milliseconds for input on the descriptor: 1 readable, 0
 * time-out, -1 error. */
static int wait_readable(int fd, uint32_t ms) {
  struct pollfd p = {.fd = fd, .events = POLLIN};
  int timeout = ms > (uint32_t)INT32_MAX ? INT32_MAX : (int)ms;
  int rc = poll(&p, 1, timeout);
  return rc > 0 ? 1 : rc;
}

static int pcap_mod_wait(ZorvikHandle *h, uint32_t ms) {
  zorvik_pcap_record *r = h->module_private;
  if (!r || !r->pcap)
    return -1;
  if (r->is_file)
    return 1;
  int rc = wait_readable(r->selectable_fd, ms);
  if (rc < 0)
    return zorvik_flag_get(&h->break_recv) ? 0 : -1;
  return rc;
}

/* Copy receive: at most the buffer's length and the handle's capture length
 * are written, and the header's caplen says how many. Without a packet the
 * result is libpcap's status, as for the zero-copy receive: 0 none yet, -1
 * error, -2 end of the file, so that a receive loop over a file ends. */
static int recv_copy(ZorvikHandle *h, zorvik_pcap_record *r, uint8_t *buffer, uint32_t buffer_len,
                     ZorvikPacketHeader *hdr) {
  struct pcap_pkthdr *ph;
  const u_char *data;
  int rc = pcap_next_ex(r->pcap, &ph, &data);
  if (rc != 1)
    return rc;
  uint32_t n = ph->caplen;
  if (n > buffer_len)
    n = buffer_len;
  if (n > h->caplen)
    n = h->caplen;
  memcpy(buffer, data, n);
  hdr->ts_sec = ph->ts.tv_sec;
  hdr->ts_usec = ph->ts.tv_usec;
  hdr->caplen = n;
  hdr->len = ph->len;
  return 1;
}

/* Zero-copy receive: the buffer pointer becomes libpcap's packet data, valid
 * until the next receive. */
static int recv_zero_copy(ZorvikHandle *h, zorvik_pcap_record *r, uint8_t **buffer, ZorvikPacketHeader *hdr) {
  struct pcap_pkthdr *ph;
  const u_char *data;
  int rc = pcap_next_ex(r->pcap, &ph, &data);
  if (rc != 1)
    return rc;
  *buffer = (uint8_t *)data;
  hdr->ts_sec = ph->ts.tv_sec;
  hdr->ts_usec = ph->ts.tv_usec;
  hdr->caplen = ph->caplen < h->caplen ? ph->caplen : h->caplen;
  hdr->len = ph->len;
  return 1;
}

static int recv_unlocked(ZorvikHandle *h, zorvik_pcap_record *r, uint8_t **buffer, uint32_t buffer_len,
                         ZorvikPacketHeader *hdr, uint8_t wait) {
  if (zorvik_flag_get(&h->break_recv)) {
    errno = EINTR;
    return 0;
  }
  if (!r->is_file && wait) {
    int rc = wait_readable(r->selectable_fd, ZORVIK_PCAP_RECV_WAIT_MS);
    if (zorvik_flag_get(&h->break_recv)) {
      errno = EINTR;
      return 0;
    }
    if (rc <= 0)
      return rc;
  }
  memset(hdr, 0, sizeof(*hdr));
  if (buffer_len)
    return recv_copy(h, r, *buffer, buffer_len, hdr);
  return recv_zero_copy(h, r, buffer, hdr);
}

static int pcap_mod_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t buffer_len, ZorvikPacketHeader *hdr,
                         uint8_t wait) {
  zorvik_pcap_record *r = h->module_private;
  if (!r)
    return -1;
  if (!r->pcap)
    return -2;
  if (h->reentrant)
    pthread_rwlock_wrlock(&h->rx_lock);
  int rc = recv_unlocked(h, r, buffer, buffer_len, hdr, wait);
  if (h->reentrant)
    pthread_rwlock_unlock(&h->rx_lock);
  return rc;
}

static void pcap_mod_close(ZorvikHandle *h) {
  zorvik_pcap_record *r = h->module_private;
  if (!r)
    return;
  if (r->pcap)
    pcap_close(r->pcap);
  free(r);
  h->module_private = NULL;
}

static int pcap_mod_enable(ZorvikHandle *h) {
  (void)h;
  return 0;
}

static int pcap_mod_set_socket_mode(ZorvikHandle *h, int32_t mode) {
  (void)h;
  return mode == 2 ? 0 : -1;
}

static int pcap_mod_set_poll_watermark(ZorvikHandle *h, uint16_t packets) {
  (void)h;
  (void)packets;
  return 0;
}

/* Compiles before installing: an expression libpcap refuses leaves the
 * filter installed before on the libpcap handle. */
static int pcap_mod_set_bpf_filter(ZorvikHandle *h, const char *expression) {
  zorvik_pcap_record *r = h->module_private;
  if (!r || !r->pcap || !expression)
    return -1;
  struct bpf_program prog;
  if (pcap_compile(r->pcap, &prog, expression, 1, ZORVIK_PCAP_FILTER_NETMASK) != 0)
    return -1;
  int rc = pcap_setfilter(r->pcap, &prog);
  pcap_freecode(&prog);
  return rc == 0 ? 0 : -1;
}

/* A live interface: libpcap's own open with immediate delivery, so that a
 * frame is there for the next receive rather than at the end of a block. */
static pcap_t *open_live(const char *name, uint32_t caplen, char *errbuf) {
  pcap_t *p = pcap_create(name, errbuf);
  if (!p)
    return NULL;
  if (pcap_set_snaplen(p, (int)caplen) != 0 || pcap_set_promisc(p, 1) != 0 ||
      pcap_set_timeout(p, ZORVIK_PCAP_LIVE_TIMEOUT_MS) != 0 || pcap_set_immediate_mode(p, 1) != 0 ||
      pcap_activate(p) < 0 || pcap_setnonblock(p, 1, errbuf) != 0) {
    pcap_close(p);
    return NULL;
  }
  return p;
}

int zorvik_pcap_open(ZorvikHandle *h) {
  h->ops.close = pcap_mod_close;
  h->ops.recv = pcap_mod_recv;
  h->ops.poll = pcap_mod_wait;
  h->ops.enable_ring = pcap_mod_enable;
  h->ops.set_socket_mode = pcap_mod_set_socket_mode;
  h->ops.set_poll_watermark = pcap_mod_set_poll_watermark;
  h->ops.set_bpf_filter = pcap_mod_set_bpf_filter;
  zorvik_pcap_record *r = calloc(1, sizeof(*r));
  if (!r) {
    errno = ENOMEM;
    return -1;
  }
  r->selectable_fd = -1;
  h->module_private = r;
  if (h->caplen > ZORVIK_MAX_CAPTURE_LEN)
    h->caplen = ZORVIK_MAX_CAPTURE_LEN;
  h->poll_duration_ms = 500;

  char errbuf[PCAP_ERRBUF_SIZE];
  r->pcap = pcap_open_offline(h->device_name, errbuf);
  if (r->pcap) {
    r->is_file = 1;
  } else {
    r->pcap = open_live(h->device_name, h->caplen, errbuf);
    if (!r->pcap) {
      /* Neither a readable capture file nor an interface libpcap can open. */
      errno = ENODEV;
      free(r);
      h->module_private = NULL;
      return -1;
    }
  }
  r->selectable_fd = pcap_get_selectable_fd(r->pcap);
  return 0;
}
