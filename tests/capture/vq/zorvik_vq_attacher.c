/* The attaching process of the tests that look inside the library: it
 * reports the registry of attached clusters and the mappings of the
 * cluster's segment, and runs as a virtual-machine guest on injected paths.
 *
 *   zorvik_vq_attacher twice MOUNT CLUSTER QUEUE
 *       attaches the queue (receive side) and the pool of the queue's id and
 *       prints "use=U maps=M stats=S"; after a line on standard input puts
 *       the pool ("use=U maps=M"), then the queue ("found=F maps=M"); after
 *       another line takes the receive side again, prints "holding" and
 *       waits to be killed
 *   zorvik_vq_attacher guest DIR CLUSTER QUEUE COUNT
 *       a guest whose ports are DIR/ports and whose memory devices are
 *       DIR/uio%u (found by scanning): attaches the queue (receive side) and
 *       its pool, prints "ready status=R,S device=D", receives COUNT numbered
 *       packets, prints "first=F count=C out_of_order=O" and exits without
 *       detaching (its port closes with it) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vq/vq_internal.h"
#include "vq_numbered.h"

/* Mappings of the cluster's segment file in this process. */
static int segment_maps(uint32_t cluster_id) {
  char name[64], line[1024];
  snprintf(name, sizeof(name), "/zorvik_vq_%u\n", cluster_id);
  FILE *f = fopen("/proc/self/maps", "r");
  int n = 0;
  while (f && fgets(line, sizeof(line), f))
    n += strstr(line, name) != NULL;
  if (f)
    fclose(f);
  return n;
}

static int twice(uint32_t cluster_id, uint32_t queue_id) {
  VQQueue *q = zorvik_vq_attach_remote_queue(cluster_id, queue_id, ZORVIK_VQ_SIDE_RECV);
  VQBufferPool *p = q ? zorvik_vq_attach_remote_pool(cluster_id, queue_id) : NULL;
  if (!p) {
    perror("attach");
    return 1;
  }
  VQRemoteCluster *rc = zorvik_vq_remote_cluster_find(cluster_id);
  VQStats st;
  zorvik_vq_stats(q, &st);
  printf("use=%u maps=%d stats=%llu\n", rc ? rc->use_count : 0, segment_maps(cluster_id),
         (unsigned long long)(st.received + st.sent + st.dropped));
  fflush(stdout);
  char line[16];
  if (!fgets(line, sizeof(line), stdin))
    return 1;
  zorvik_vq_detach_remote_pool(p);
  rc = zorvik_vq_remote_cluster_find(cluster_id);
  printf("use=%u maps=%d\n", rc ? rc->use_count : 0, segment_maps(cluster_id));
  zorvik_vq_detach_remote_queue(q);
  printf("found=%d maps=%d\n", zorvik_vq_remote_cluster_find(cluster_id) != NULL, segment_maps(cluster_id));
  fflush(stdout);
  if (!fgets(line, sizeof(line), stdin))
    return 1;
  if (!zorvik_vq_attach_remote_queue(cluster_id, queue_id, ZORVIK_VQ_SIDE_RECV)) {
    perror("attach again");
    return 1;
  }
  printf("holding\n");
  fflush(stdout);
  for (;;)
    pause();
}

static int guest(const char *dir, uint32_t cluster_id, uint32_t queue_id, uint32_t count) {
  char ports[512], pattern[512];
  snprintf(ports, sizeof(ports), "%s/ports", dir);
  snprintf(pattern, sizeof(pattern), "%s/uio%%u", dir);
  zorvik_vq_set_vm_guest_device(NULL);
  if (zorvik_vq_guest_set_paths(ports, pattern, 0) != 0)
    return 1;
  VQQueue *q = zorvik_vq_attach_remote_queue(cluster_id, queue_id, ZORVIK_VQ_SIDE_RECV);
  VQBufferPool *pool = q ? zorvik_vq_attach_remote_pool(cluster_id, queue_id) : NULL;
  VQBufferHandle h = pool ? zorvik_vq_pool_get_buffer(pool) : NULL;
  if (!h) {
    perror("guest attach");
    return 1;
  }
  char *device = zorvik_vq_vm_guest_device();
  const char *slash = device ? strrchr(device, '/') : NULL;
  printf("ready status=%d,%d device=%s\n", zorvik_vq_queue_status(q, ZORVIK_VQ_SIDE_RECV),
         zorvik_vq_queue_status(q, ZORVIK_VQ_SIDE_SEND), slash ? slash + 1 : "none");
  free(device);
  fflush(stdout);
  uint32_t first, out_of_order;
  if (receive_numbered(q, &h, count, &first, &out_of_order) != 0)
    return 1;
  printf("first=%u count=%u out_of_order=%u\n", first, count, out_of_order);
  fflush(stdout);
  _exit(0);
}

int main(int argc, char **argv) {
  if (argc == 5 && strcmp(argv[1], "twice") == 0) {
    zorvik_vq_set_hugepage_mountpoint(argv[2]);
    return twice((uint32_t)strtoul(argv[3], NULL, 10), (uint32_t)strtoul(argv[4], NULL, 10));
  }
  if (argc == 6 && strcmp(argv[1], "guest") == 0)
    return guest(argv[2], (uint32_t)strtoul(argv[3], NULL, 10), (uint32_t)strtoul(argv[4], NULL, 10),
                 (uint32_t)strtoul(argv[5], NULL, 10));
  fprintf(stderr, "usage: %s twice MOUNT CLUSTER QUEUE | guest DIR CLUSTER QUEUE COUNT\n", argv[0]);
  return 2;
}
