/* The public queue functions: thin wrappers over the operation table of the
 * queue's kind. An empty slot gives the "not supported" result of each. */
#include <errno.h>
#include <stdlib.h>

#include "vq/vq_internal.h"

/* Forwards each queue call to the function that the queue's kind put in its operation table, so
   callers need not know the kind. Around that sit a few steps common to all kinds: the length
   check of single sends, the break flag for a waiting receive, and the choice between detaching
   and closing. Link speed, channel count and application texts bypass the table and go to the
   capture handle of a device queue. */
int zorvik_vq_queue_is_empty(VQQueue *q) { return q->ops->rx_is_empty ? q->ops->rx_is_empty(q) : -1; }

int zorvik_vq_recv_pkt(VQQueue *q, VQBufferHandle *h, int wait) {
  return q->ops->recv_pkt ? q->ops->recv_pkt(q, h, wait) : -1;
}

int zorvik_vq_recv_burst(VQQueue *q, VQBufferHandle *h, uint32_t count, int wait) {
  return q->ops->recv_burst ? q->ops->recv_burst(q, h, count, wait) : -1;
}

int zorvik_vq_queue_is_full(VQQueue *q) { return q->ops->tx_is_full ? q->ops->tx_is_full(q) : -1; }

int zorvik_vq_send_pkt(VQQueue *q, VQBufferHandle *h, int flush) {
  /* Refused here, before any driver sees the packet, so this rule is the same for every kind; a
     length equal to buffer_length still passes. */
  if ((*h)->length > q->buffer_length) {
    errno = EMSGSIZE;
    return -1;
  }
  return q->ops->send_pkt ? q->ops->send_pkt(q, h, flush) : -1;
}

int zorvik_vq_send_pkt_ext(VQQueue *q, VQBufferHandle *h, int flush, void *extra) {
  /* The same limit as in zorvik_vq_send_pkt, since this path does not go through it. */
  if ((*h)->length > q->buffer_length) {
    errno = EMSGSIZE;
    return -1;
  }
  return q->ops->send_pkt_ext ? q->ops->send_pkt_ext(q, h, flush, extra) : -1;
}

int zorvik_vq_send_burst(VQQueue *q, VQBufferHandle *h, uint32_t count, int flush) {
  return q->ops->send_burst ? q->ops->send_burst(q, h, count, flush) : -1;
}

void zorvik_vq_sync_queue(VQQueue *q, int side) {
  if (q->ops->sync)
    q->ops->sync(q, side);
}

/* Pairs with the acquire exchange of the waiting receive that consumes it. */
void zorvik_vq_break_recv(VQQueue *q) { __atomic_store_n(&q->break_flag, 1, __ATOMIC_RELEASE); }

int zorvik_vq_stats(VQQueue *q, VQStats *stats) { return q->ops->stats ? q->ops->stats(q, stats) : -1; }

int zorvik_vq_set_bpf_filter(VQQueue *q, const char *expression) {
  return q->ops->set_bpf ? q->ops->set_bpf(q, expression) : -1;
}

int zorvik_vq_remove_bpf_filter(VQQueue *q) { return q->ops->remove_bpf ? q->ops->remove_bpf(q) : -1; }

int zorvik_vq_add_hw_rule(VQQueue *q, ZorvikHwRule *rule) {
  return q->ops->add_hw_rule ? q->ops->add_hw_rule(q, rule) : -1;
}

int zorvik_vq_remove_hw_rule(VQQueue *q, uint16_t rule_id) {
  return q->ops->remove_hw_rule ? q->ops->remove_hw_rule(q, rule_id) : -1;
}

int zorvik_vq_get_device_clock(VQQueue *q, struct timespec *ts) {
  return q->ops->get_device_clock ? q->ops->get_device_clock(q, ts) : -1;
}

int zorvik_vq_set_device_clock(VQQueue *q, const struct timespec *ts) {
  return q->ops->set_device_clock ? q->ops->set_device_clock(q, ts) : -1;
}

int zorvik_vq_adjust_device_clock(VQQueue *q, const struct timespec *offset, int8_t sign) {
  return q->ops->adjust_device_clock ? q->ops->adjust_device_clock(q, offset, sign) : -1;
}

int zorvik_vq_set_reta(VQQueue *q, const uint32_t *table, uint32_t entries) {
  /* A kind without this operation reports success, unlike the other wrappers, which give -1. */
  return q->ops->set_reta ? q->ops->set_reta(q, table, entries) : 0;
}

uint32_t zorvik_vq_get_queue_id(const VQQueue *q) { return q->id; }

void zorvik_vq_queue_buffer_sizes(const VQQueue *q, uint32_t *buffer_length, uint32_t *metadata_length) {
  /* Either output may be NULL when the caller wants just the other size. */
  if (buffer_length)
    *buffer_length = q->buffer_length;
  if (metadata_length)
    *metadata_length = q->slot_size - VQ_SLOT_SIZE_EXTRA;
}

/* Link facts and application texts come from a device queue's capture
 * handle; other kinds have none. */
uint32_t zorvik_vq_get_link_speed(const VQQueue *q) {
  ZorvikHandle *h = zorvik_vq_device_handle(q);
  return h ? zorvik_get_link_speed(h) : 0;
}

uint32_t zorvik_vq_get_rx_channel_count(const VQQueue *q) {
  ZorvikHandle *h = zorvik_vq_device_handle(q);
  /* Only the low byte of the handle's answer is the count passed on; 0 also stands for a queue
     without a device. */
  return h ? zorvik_get_rx_channel_count(h) & 0xFFu : 0;
}

int zorvik_vq_set_device_app_name(VQQueue *q, const char *name) {
  ZorvikHandle *h = zorvik_vq_device_handle(q);
  if (!h) {
    /* Set here because no capture handle exists that could report the error. */
    errno = ENODEV;
    return -1;
  }
  return zorvik_set_application_name(h, name) == 0 ? 0 : -1;
}

int zorvik_vq_set_device_app_stats(VQQueue *q, const char *stats) {
  ZorvikHandle *h = zorvik_vq_device_handle(q);
  if (!h) {
    errno = ENODEV;
    return -1;
  }
  return zorvik_set_application_stats(h, stats) == 0 ? 0 : -1;
}

/* Unlinks a queue from its cluster's list and closes it. */
void zorvik_vq_close_queue(VQQueue *q) {
  if (!q)
    return;
  /* Attached queues leave before the list walk and the close operation: their cluster belongs to
     another process, and detaching also drops the referee's hold and the use of the remote
     cluster. */
  if (q->kind == VQ_KIND_ATTACHED) {
    zorvik_vq_detach_remote_queue(q);
    return;
  }
  if (q->cluster) {
    /* Walking the links rather than the queues lets the head and a middle entry be removed by the
       same store. It runs before the close operation, while q->next can still be read. */
    for (VQQueue **link = &q->cluster->queues; *link; link = &(*link)->next)
      if (*link == q) {
        *link = q->next;
        break;
      }
  }
  if (q->ops->close)
    q->ops->close(q);
}
