/* An outside program that reads a queue of a running cluster through the
 * public capture library, as a traffic analyser on a mirror would:
 *
 *   zorvik_mirror_reader MOUNT CLUSTER@QUEUE QUIET_MS
 *
 * opens "vq:CLUSTER@QUEUE" (the cluster's hugepage files under MOUNT),
 * prints "ready", then one line of hex per frame received, whole, and ends
 * once no frame came for QUIET_MS milliseconds. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "zorvik.h"
#include "zorvik_vq.h"

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s MOUNT CLUSTER@QUEUE QUIET_MS\n", argv[0]);
    return 2;
  }
  zorvik_vq_set_hugepage_mountpoint(argv[1]);
  char name[96];
  snprintf(name, sizeof(name), "vq:%s", argv[2]);
  long quiet = strtol(argv[3], NULL, 10);
  ZorvikHandle *h = zorvik_open(name, 2048, 0);
  if (!h || zorvik_enable(h) != 0) {
    printf("failed errno=%d\n", errno);
    if (h)
      zorvik_close(h);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  long long last = now_ms();
  while (now_ms() - last < quiet) {
    uint8_t *frame = NULL;
    ZorvikPacketHeader header;
    if (zorvik_recv(h, &frame, 0, &header, 0) <= 0) {
      usleep(1000);
      continue;
    }
    for (uint32_t i = 0; i < header.caplen; i++)
      printf("%02x", frame[i]);
    printf("\n");
    fflush(stdout);
    last = now_ms();
  }
  zorvik_close(h);
  return 0;
}
