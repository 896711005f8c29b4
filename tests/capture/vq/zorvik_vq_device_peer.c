/* Another program on a VQ device: opens "vq:DEVICE" for receiving and for
 * sending through the public header and the shared library, as an outside
 * program would, and sends every packet it receives back out.
 *
 *   zorvik_vq_device_peer MOUNT DEVICE COUNT
 *       receives COUNT packets (waiting at most 20 s), sends each back, the
 *       last with a flush, and prints "received=R sent=S bytes=B" */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zorvik_vq.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s MOUNT DEVICE COUNT\n", argv[0]);
    return 2;
  }
  uint32_t count = (uint32_t)strtoul(argv[3], NULL, 10);
  char name[64];
  snprintf(name, sizeof(name), "vq:%s", argv[2]);
  alarm(20);
  VQCluster *c = zorvik_vq_create_cluster(61, 1536, 0, 2048, -1, argv[1], 0);
  if (!c) {
    fprintf(stderr, "cluster: %s\n", strerror(errno));
    return 1;
  }
  int rc = 1;
  VQQueue *rx = zorvik_vq_open_device(c, name, ZORVIK_VQ_DEVICE_RECV, ZORVIK_VQ_OPEN_NO_OPTION140);
  VQQueue *tx = rx ? zorvik_vq_open_device(c, name, ZORVIK_VQ_DEVICE_SEND, ZORVIK_VQ_OPEN_NO_OPTION140) : NULL;
  VQBufferHandle h = tx ? zorvik_vq_get_packet_handle(c) : NULL;
  if (!h) {
    fprintf(stderr, "open %s: %s\n", name, strerror(errno));
  } else {
    uint32_t received = 0, sent = 0;
    uint64_t bytes = 0;
    while (received < count && zorvik_vq_recv_pkt(rx, &h, 1) == 1) {
      received++;
      bytes += h->length;
      /* A full ring empties as the device sends: try again a while. */
      for (int tries = 0; tries < 100000; tries++) {
        if (zorvik_vq_send_pkt(tx, &h, received == count) > 0) {
          sent++;
          break;
        }
        usleep(10);
      }
    }
    /* The device sends what is queued before the buffers go. */
    usleep(50000);
    printf("received=%u sent=%u bytes=%llu\n", received, sent, (unsigned long long)bytes);
    rc = received == count && sent == count ? 0 : 1;
    zorvik_vq_release_packet_handle(c, h);
  }
  if (tx)
    zorvik_vq_close_queue(tx);
  if (rx)
    zorvik_vq_close_queue(rx);
  zorvik_vq_destroy_cluster(c);
  return rc;
}
