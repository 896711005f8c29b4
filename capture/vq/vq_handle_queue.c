/* A queue of a running cluster, possibly of another process, used as an
 * ordinary capture handle: "CLUSTER@QUEUE". The handle attaches the queue's
 * receive side and the pool of the same id, and keeps one pool buffer that it
 * exchanges on every receive and send. */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
#include "core/zorvik_module.h"
#include "vq/vq_handle.h"
#include "vq/vq_internal.h"

typedef struct VQQueueHandle {
  VQQueue *queue;
  VQBufferPool *pool;
  VQBufferHandle buffer; /* exchanged on every receive and send */
  uint32_t buffer_length;
  uint32_t metadata_length;
  VQSampler sampler;
  int event_fd; /* -1 until get_poll_fd */
  pthread_t notifier;
  /* Set by the receiving thread after an empty receive, cleared by the
   * notifier when it signals. armed_next is the ring slot the receiver
   * waits at, written before armed is set. */
  int armed;
  uint32_t armed_next;
} VQQueueHandle;

static inline VQQueueHandle *queue_handle_of(const ZorvikHandle *h) { return (VQQueueHandle *)h->module_private; }

/* 1 when the producer has published past the slot the receiver waits at.
 * Reads only the published write index (acquire: pairs with the producer's
 * release store of published_write). */
static int published_past(const VQQueue *q, uint32_t next) {
  return next != __atomic_load_n(&q->ring->published_write, __ATOMIC_ACQUIRE);
}

static inline int stopping(ZorvikHandle *h) { return zorvik_flag_get(&h->shutting_down); }

static void *notifier_main(void *arg) {
  ZorvikHandle *h = arg;
  VQQueueHandle *qh = queue_handle_of(h);
  const uint64_t one = 1;
  while (!stopping(h)) {
    /* Pairs with the release store of arm(): armed_next is the receiver's. */
    if (__atomic_load_n(&qh->armed, __ATOMIC_ACQUIRE) &&
        published_past(qh->queue, __atomic_load_n(&qh->armed_next, __ATOMIC_RELAXED))) {
      /* Disarms only the arming it saw, never a newer one. */
      int expected = 1;
      if (__atomic_compare_exchange_n(&qh->armed, &expected, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        ssize_t w = write(qh->event_fd, &one, sizeof(one));
        (void)w;
      }
    }
    usleep(1);
  }
  return NULL;
}

/* Called by the receiving thread only, so its cursor is read as its own. */
static void arm(VQQueueHandle *qh) {
  const VQSpscRing *r = qh->queue->ring;
  __atomic_store_n(&qh->armed_next, (r->read_index + 1) & r->mask, __ATOMIC_RELAXED);
  __atomic_store_n(&qh->armed, 1, __ATOMIC_RELEASE);
}

/* Empties the event descriptor and arms the notifier again. */
static void drain_and_arm(VQQueueHandle *qh) {
  struct pollfd p = {.fd = qh->event_fd, .events = POLLIN};
  if (poll(&p, 1, 0) > 0) {
    uint64_t v;
    ssize_t r = read(qh->event_fd, &v, sizeof(v));
    (void)r;
  }
  arm(qh);
}

static int broken(ZorvikHandle *h) {
  if (!zorvik_flag_get(&h->break_recv))
    return 0;
  errno = EINTR;
  return 1;
}

static int queue_recv_locked(ZorvikHandle *h, uint8_t **buffer, uint32_t n, ZorvikPacketHeader *hdr, uint8_t wait) {
  VQQueueHandle *qh = queue_handle_of(h);
  for (;;) {
    if (broken(h))
      return 0;
    if (zorvik_vq_recv_pkt(qh->queue, &qh->buffer, 0) != 1) {
      if (!wait) {
        if (qh->event_fd >= 0)
          drain_and_arm(qh);
        (void)broken(h);
        return 0;
      }
      usleep(1);
      continue;
    }
    if (!vq_sample_take(&qh->sampler, h->sampling_rate))
      continue;
    VQBufferHandle b = qh->buffer;
    uint32_t len;
    const uint8_t *data = vq_packet_span(qh->queue, b, &len);
    uint32_t sec = 0, nsec = 0;
    if (b->ts_nsec != 0) {
      sec = b->ts_sec;
      nsec = b->ts_nsec;
    } else if (n > 0 || h->sw_timestamp) {
      vq_clock_now(&sec, &nsec);
    }
    uint32_t caplen = len;
    if (n > 0) {
      caplen = len < n ? len : n;
      memcpy(*buffer, data, caplen);
    } else {
      *buffer = (uint8_t *)data;
    }
    vq_fill_header(hdr, caplen, b->length, b->hash, sec, nsec);
    if (n > 0 && !h->no_parse)
      (void)zorvik_parse_packet(*buffer, hdr, 4, 0, 0);
    return 1;
  }
}

static int queue_recv(ZorvikHandle *h, uint8_t **buffer, uint32_t n, ZorvikPacketHeader *hdr, uint8_t wait) {
  return vq_recv_serialised(queue_recv_locked, h, buffer, n, hdr, wait);
}

static int queue_send(ZorvikHandle *h, const uint8_t *frame, uint32_t len, uint8_t flush) {
  VQQueueHandle *qh = queue_handle_of(h);
  if (len > qh->buffer_length) {
    errno = EMSGSIZE;
    return -1;
  }
  /* The buffer a queue gives back (or a received one) may carry any data
   * offset: the copy starts at the headroom, where the whole buffer follows. */
  *vq_handle_data_offset(qh->buffer) = ZORVIK_VQ_HEADROOM;
  memcpy(zorvik_vq_buffer_data(qh->buffer, qh->queue), frame, len);
  qh->buffer->length = (uint16_t)len;
  return zorvik_vq_send_pkt(qh->queue, &qh->buffer, flush);
}

static int queue_stats(ZorvikHandle *h, ZorvikStats *stats) {
  VQStats s;
  memset(stats, 0, sizeof(*stats));
  if (zorvik_vq_stats(queue_handle_of(h)->queue, &s) != 0)
    return -1;
  stats->recv = s.received;
  stats->drop = s.dropped;
  return 0;
}

static int queue_packet_available(ZorvikHandle *h) { return !zorvik_vq_queue_is_empty(queue_handle_of(h)->queue); }

static int queue_poll(ZorvikHandle *h, uint32_t ms) {
  VQQueue *q = queue_handle_of(h)->queue;
  zorvik_vq_sync_queue(q, ZORVIK_VQ_SIDE_RECV);
  int32_t timeout = (int32_t)ms;
  if (timeout == 0)
    return !zorvik_vq_queue_is_empty(q);
  for (uint64_t i = 0; timeout < 0 || i < (uint64_t)timeout * 1000u; i++) {
    if (!zorvik_vq_queue_is_empty(q))
      return 1;
    if (zorvik_flag_get(&h->break_recv))
      return 0;
    usleep(1);
  }
  return 0;
}

static int queue_get_poll_fd(ZorvikHandle *h) {
  VQQueueHandle *qh = queue_handle_of(h);
  if (qh->event_fd >= 0)
    return qh->event_fd;
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return -1;
  qh->event_fd = fd;
  arm(qh);
  if (pthread_create(&qh->notifier, NULL, notifier_main, h) != 0) {
    close(fd);
    qh->event_fd = -1;
    return -1;
  }
  return fd;
}

static void queue_sync_indexes(ZorvikHandle *h) { zorvik_vq_sync_queue(queue_handle_of(h)->queue, ZORVIK_VQ_SIDE_RECV); }

static int queue_flush_tx(ZorvikHandle *h) {
  zorvik_vq_sync_queue(queue_handle_of(h)->queue, ZORVIK_VQ_SIDE_SEND);
  return 0;
}

static int queue_get_send_buffer(ZorvikHandle *h, void **buffer, uint32_t *len) {
  VQQueueHandle *qh = queue_handle_of(h);
  *buffer = (uint8_t *)qh->buffer + ZORVIK_VQ_APP_METADATA_OFFSET;
  *len = qh->metadata_length;
  return 0;
}

static int queue_set_bpf(ZorvikHandle *h, const char *expression) {
  return zorvik_vq_set_bpf_filter(queue_handle_of(h)->queue, expression);
}

static int queue_set_direction(ZorvikHandle *h, int32_t direction) {
  (void)h;
  return direction == ZORVIK_DIRECTION_RECV_ONLY ? 0 : -1;
}

static int queue_set_socket_mode(ZorvikHandle *h, int32_t mode) {
  if (mode == ZORVIK_SOCKET_SEND_ONLY)
    h->ops.recv = NULL;
  else if (mode == ZORVIK_SOCKET_RECV_ONLY)
    h->ops.send = NULL;
  else
    return -1;
  return 0;
}

static int queue_ring_noop(ZorvikHandle *h) {
  (void)h;
  return 0;
}

static uint32_t queue_link_speed(ZorvikHandle *h) {
  (void)h;
  return 0;
}

/* Undoes the open in reverse: notifier, buffer, pool, queue, socket. */
static void queue_close(ZorvikHandle *h) {
  VQQueueHandle *qh = queue_handle_of(h);
  if (qh) {
    if (qh->event_fd >= 0) {
      /* The thread ends on the shutdown flag that zorvik_close sets first. */
      zorvik_flag_set(&h->shutting_down, 1);
      pthread_join(qh->notifier, NULL);
      close(qh->event_fd);
    }
    if (qh->buffer)
      zorvik_vq_pool_put_buffer(qh->pool, qh->buffer);
    if (qh->pool)
      zorvik_vq_detach_remote_pool(qh->pool);
    if (qh->queue)
      zorvik_vq_detach_remote_queue(qh->queue);
    free(qh);
  }
  h->module_private = NULL;
  if (h->socket_fd >= 0)
    zorvik_kmod_close(h->socket_fd);
  h->socket_fd = -1;
}

static void fill_queue_ops(ZorvikHandle *h) {
  memset(&h->ops, 0, sizeof(h->ops));
  ZorvikOps *o = &h->ops;
  o->recv = queue_recv;
  o->send = queue_send;
  o->stats = queue_stats;
  o->packet_available = queue_packet_available;
  o->poll = queue_poll;
  o->get_poll_fd = queue_get_poll_fd;
  o->sync_indexes = queue_sync_indexes;
  o->flush_tx = queue_flush_tx;
  o->get_send_buffer = queue_get_send_buffer;
  o->set_bpf_filter = queue_set_bpf;
  o->set_direction = queue_set_direction;
  o->set_socket_mode = queue_set_socket_mode;
  o->enable_ring = queue_ring_noop;
  o->disable_ring = queue_ring_noop;
  o->get_link_speed = queue_link_speed;
  o->set_application_name = zorvik_mod_set_application_name;
  o->set_application_stats = zorvik_mod_set_application_stats;
  o->get_stats_file_name = zorvik_mod_get_stats_file_name;
  o->close = queue_close;
}

/* "CLUSTER[@QUEUE]", both decimal; -1 without a cluster id. */
static int split_queue_name(const char *name, uint32_t *cluster_id, uint32_t *queue_id) {
  char *end;
  if (name[0] < '0' || name[0] > '9')
    return -1;
  *cluster_id = (uint32_t)strtoul(name, &end, 10);
  *queue_id = *end == '@' ? (uint32_t)strtoul(end + 1, NULL, 10) : 0;
  return 0;
}

int zorvik_vq_mod_open_remote_queue(ZorvikHandle *h) {
  fill_queue_ops(h);
  h->socket_fd = zorvik_kmod_socket(ZORVIK_KMOD_FAMILY, SOCK_RAW, htons(ETH_P_ALL));
  if (h->socket_fd < 0)
    return -1;
  uint32_t cluster_id, queue_id;
  if (split_queue_name(h->device_name, &cluster_id, &queue_id) != 0) {
    queue_close(h);
    errno = EINVAL;
    return -2;
  }
  VQQueueHandle *qh = calloc(1, sizeof(*qh));
  if (!qh) {
    queue_close(h);
    errno = ENOMEM;
    return -1;
  }
  qh->event_fd = -1;
  h->module_private = qh;
  qh->queue = zorvik_vq_attach_remote_queue(cluster_id, queue_id, ZORVIK_VQ_SIDE_RECV);
  if (qh->queue)
    qh->pool = zorvik_vq_attach_remote_pool(cluster_id, queue_id);
  if (qh->pool)
    qh->buffer = zorvik_vq_pool_get_buffer(qh->pool);
  if (!qh->buffer) {
    /* No such queue, no pool of its id, or no buffer: nothing to open. */
    queue_close(h);
    errno = ENODEV;
    return -1;
  }
  zorvik_vq_queue_buffer_sizes(qh->queue, &qh->buffer_length, &qh->metadata_length);
  /* Frames are bounded by the queue's buffers, which the send checks. */
  h->mtu = UINT16_MAX;
  errno = 0;
  return 0;
}
