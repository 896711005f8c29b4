/* A C program over the capture library's public API: opens a device, sets a
 * filter, receives packets, sends one frame and closes. One line per step
 * on standard output.
 *
 * usage: zorvik_cprog device filter count timeout_ms */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zorvik.h"

static long now_ms(void) {
  struct timespec ts;
  timespec_get(&ts, TIME_UTC);
  return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s device filter count timeout_ms\n", argv[0]);
    return 2;
  }
  ZorvikHandle *h = zorvik_open(argv[1], 1536, 0);
  if (h == NULL) {
    printf("open failed: %s\n", strerror(errno));
    return 1;
  }
  int rc = zorvik_set_bpf_filter(h, argv[2]);
  printf("filter %d\n", rc);
  if (rc != 0 || zorvik_enable(h) != 0) {
    zorvik_close(h);
    return 1;
  }
  fflush(stdout);

  int want = atoi(argv[3]), got = 0;
  long deadline = now_ms() + atol(argv[4]);
  uint8_t buf[2048];
  ZorvikPacketHeader hdr;
  uint8_t frame[60];
  memset(frame, 0, sizeof(frame));
  while (got < want && now_ms() < deadline) {
    uint8_t *p = buf;
    rc = zorvik_recv(h, &p, sizeof(buf), &hdr, 0);
    if (rc < 0)
      break;
    if (rc == 0) {
      zorvik_poll(h, 50);
      continue;
    }
    unsigned port = hdr.caplen >= 38 ? (unsigned)(p[36] << 8 | p[37]) : 0;
    printf("packet %u %u %u\n", (unsigned)hdr.caplen, (unsigned)hdr.len, port);
    if (got++ == 0 && hdr.caplen >= 12)
      memcpy(frame, p + 6, 6); /* answer the first sender */
  }

  zorvik_get_device_mac(h, frame + 6);
  frame[12] = 0x88;
  frame[13] = 0xB5;
  memcpy(frame + 14, "zorvik-c", 8);
  int sent = zorvik_send(h, frame, sizeof(frame), 1);
  printf("sent %d\n", sent);
  ZorvikStats st;
  if (zorvik_stats(h, &st) == 0)
    printf("stats %llu %llu\n", (unsigned long long)st.recv, (unsigned long long)st.drop);
  zorvik_close(h);
  return got == want && sent == (int)sizeof(frame) ? 0 : 1;
}
