/* The other process of the zero-copy tests: attaches to a queue of a cluster
 * that the test created, as an outside program would (public header, shared
 * library). Prints "ready" once attached.
 *
 *   zorvik_vq_peer MOUNT consume CLUSTER QUEUE COUNT
 *       receives COUNT packets, each carrying a 32-bit number, and prints
 *       "first=F count=C out_of_order=O"
 *   zorvik_vq_peer MOUNT produce CLUSTER QUEUE COUNT
 *       takes buffers from the pool of the queue's id and sends COUNT
 *       packets numbered from 0, then prints "sent=N"
 *   zorvik_vq_peer MOUNT dump CLUSTER QUEUE COUNT
 *       receives COUNT packets of any content and prints each as a line of
 *       hex (at most its first 64 bytes)
 *   zorvik_vq_peer MOUNT hold CLUSTER QUEUE SIDE
 *       holds side SIDE (0 receive, 1 send) until killed */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vq_numbered.h"
#include "zorvik_vq.h"

/* A buffer of the pool with the queue's id, to exchange; says "ready". */
static VQBufferHandle first_buffer(VQQueue *q, uint32_t cluster_id, VQBufferPool **pool) {
  *pool = zorvik_vq_attach_remote_pool(cluster_id, zorvik_vq_get_queue_id(q));
  VQBufferHandle h = *pool ? zorvik_vq_pool_get_buffer(*pool) : NULL;
  if (!h) {
    fprintf(stderr, "no buffer of the pool\n");
    return NULL;
  }
  printf("ready\n");
  fflush(stdout);
  return h;
}

static int consume(VQQueue *q, uint32_t cluster_id, uint32_t count) {
  VQBufferPool *pool;
  VQBufferHandle h = first_buffer(q, cluster_id, &pool);
  if (!h)
    return 1;
  uint32_t first, out_of_order;
  if (receive_numbered(q, &h, count, &first, &out_of_order) != 0)
    return 1;
  zorvik_vq_pool_put_buffer(pool, h);
  zorvik_vq_detach_remote_pool(pool);
  printf("first=%u count=%u out_of_order=%u\n", first, count, out_of_order);
  return 0;
}

static int dump(VQQueue *q, uint32_t cluster_id, uint32_t count) {
  VQBufferPool *pool;
  VQBufferHandle h = first_buffer(q, cluster_id, &pool);
  if (!h)
    return 1;
  for (uint32_t got = 0; got < count; got++) {
    if (zorvik_vq_recv_pkt(q, &h, 1) != 1) {
      fprintf(stderr, "receive failed\n");
      return 1;
    }
    const uint8_t *data = zorvik_vq_buffer_data(h, q);
    for (uint32_t i = 0; i < h->length && i < 64; i++)
      printf("%02x", data[i]);
    printf("\n");
    fflush(stdout);
  }
  zorvik_vq_pool_put_buffer(pool, h);
  zorvik_vq_detach_remote_pool(pool);
  return 0;
}

static int produce(VQQueue *q, uint32_t cluster_id, uint32_t count) {
  VQBufferPool *pool;
  VQBufferHandle h = first_buffer(q, cluster_id, &pool);
  if (!h)
    return 1;
  uint32_t sent = 0;
  while (sent < count) {
    uint8_t *data = zorvik_vq_buffer_data(h, q);
    memset(data, 0xA5, 64);
    memcpy(data, &sent, sizeof(sent));
    h->length = 64;
    if (zorvik_vq_send_pkt(q, &h, 0) > 0)
      sent++;
    else
      usleep(1);
  }
  zorvik_vq_sync_queue(q, ZORVIK_VQ_SIDE_SEND);
  zorvik_vq_pool_put_buffer(pool, h);
  zorvik_vq_detach_remote_pool(pool);
  printf("sent=%u\n", sent);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s MOUNT consume|produce|dump|hold CLUSTER QUEUE COUNT|SIDE\n", argv[0]);
    return 2;
  }
  zorvik_vq_set_hugepage_mountpoint(argv[1]);
  const char *mode = argv[2];
  uint32_t cluster_id = (uint32_t)strtoul(argv[3], NULL, 10);
  uint32_t queue_id = (uint32_t)strtoul(argv[4], NULL, 10);
  uint32_t arg = (uint32_t)strtoul(argv[5], NULL, 10);
  int side = strcmp(mode, "produce") == 0 ? ZORVIK_VQ_SIDE_SEND
             : strcmp(mode, "hold") == 0  ? (int)arg
                                          : ZORVIK_VQ_SIDE_RECV;
  VQQueue *q = zorvik_vq_attach_remote_queue(cluster_id, queue_id, side);
  if (!q) {
    perror("attach");
    return 1;
  }
  int rc = 0;
  if (strcmp(mode, "consume") == 0) {
    rc = consume(q, cluster_id, arg);
  } else if (strcmp(mode, "produce") == 0) {
    rc = produce(q, cluster_id, arg);
  } else if (strcmp(mode, "dump") == 0) {
    rc = dump(q, cluster_id, arg);
  } else {
    printf("ready\n");
    fflush(stdout);
    for (;;)
      pause();
  }
  zorvik_vq_detach_remote_queue(q);
  return rc;
}
