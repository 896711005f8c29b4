/* A process that opens a queue of the test's cluster as a capture handle and
 * runs what the test asks on its standard input, one command a line:
 *
 *   zorvik_vq_queue_handle_peer MOUNT open NAME
 *       prints "rc=R" from the module's open of NAME and closes what opened
 *   zorvik_vq_queue_handle_peer MOUNT serve NAME
 *       opens "vq:NAME" (prints "ready" or "failed errno=E"), then:
 *         recv          waits for a packet: "len=L caplen=C byte0=B sec=S"
 *         send N B      sends N bytes of value B: "rc=R errno=E"
 *         pollfd        "same=S threads=T" after two get_poll_fd calls, then
 *                       an empty receive arms it: "armed"; once readable:
 *                       "readable at=NS" (monotonic clock)
 *         break         a waiting receive broken 50 ms later from another
 *                       thread: "rc=R errno=E ms=M" (from the break)
 *         close         "threads=T" after zorvik_close
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <dirent.h>

#include "core/zorvik_handle.h"
#include "vq/vq_driver.h"
#include "zorvik.h"
#include "zorvik_vq.h"

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static int thread_count(void) {
  DIR *d = opendir("/proc/self/task");
  int n = 0;
  struct dirent *e;
  while (d && (e = readdir(d)) != NULL)
    n += e->d_name[0] != '.';
  if (d)
    closedir(d);
  return n;
}

static int open_only(const char *name) {
  ZorvikHandle *h = calloc(1, sizeof(*h));
  h->socket_fd = -1;
  h->device_name = strdup(name);
  int rc = zorvik_vq_mod_open(h);
  printf("rc=%d\n", rc);
  if (rc == 0 && h->ops.close)
    h->ops.close(h);
  free(h->device_name);
  free(h);
  return 0;
}

typedef struct Breaker {
  ZorvikHandle *h;
  uint64_t at;
} Breaker;

static void *break_later(void *arg) {
  Breaker *b = arg;
  usleep(50000);
  b->at = now_ns();
  zorvik_break_recv(b->h);
  return NULL;
}

static void serve(ZorvikHandle *h) {
  char line[128];
  static uint8_t frame[4096], got[4096];
  while (fgets(line, sizeof(line), stdin)) {
    ZorvikPacketHeader hdr;
    uint8_t *p = got;
    if (strncmp(line, "recv", 4) == 0) {
      int rc = zorvik_recv(h, &p, sizeof(got), &hdr, 1);
      printf("rc=%d len=%u caplen=%u byte0=%u sec=%lld\n", rc, hdr.len, hdr.caplen, got[0], (long long)hdr.ts_sec);
    } else if (strncmp(line, "send", 4) == 0) {
      unsigned n = 0, v = 0;
      sscanf(line + 4, "%u %u", &n, &v);
      memset(frame, (int)v, sizeof(frame));
      errno = 0;
      int rc = zorvik_send(h, frame, n, 1);
      printf("rc=%d errno=%d\n", rc, errno);
    } else if (strncmp(line, "pollfd", 6) == 0) {
      int a = zorvik_get_poll_fd(h), b = zorvik_get_poll_fd(h);
      printf("same=%d threads=%d\n", a >= 0 && a == b, thread_count());
      while (zorvik_recv(h, &p, sizeof(got), &hdr, 0) > 0)
        ; /* the empty receive drains the descriptor and arms it */
      printf("armed\n");
      fflush(stdout);
      struct pollfd pf = {.fd = a, .events = POLLIN};
      int r = poll(&pf, 1, 5000);
      printf("readable=%d at=%llu\n", r, (unsigned long long)now_ns());
    } else if (strncmp(line, "break", 5) == 0) {
      Breaker b = {h, 0};
      pthread_t t;
      pthread_create(&t, NULL, break_later, &b);
      errno = 0;
      int rc = zorvik_recv(h, &p, sizeof(got), &hdr, 1);
      int err = errno;
      uint64_t end = now_ns();
      pthread_join(t, NULL);
      printf("rc=%d errno=%d ms=%.3f\n", rc, err, (double)(end - b.at) / 1e6);
    } else if (strncmp(line, "close", 5) == 0) {
      zorvik_close(h);
      printf("threads=%d\n", thread_count());
      fflush(stdout);
      return;
    }
    fflush(stdout);
  }
  zorvik_close(h);
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s MOUNT open|serve NAME\n", argv[0]);
    return 2;
  }
  zorvik_vq_set_hugepage_mountpoint(argv[1]);
  if (strcmp(argv[2], "open") == 0)
    return open_only(argv[3]);
  char name[64];
  snprintf(name, sizeof(name), "vq:%s", argv[3]);
  ZorvikHandle *h = zorvik_open(name, 2048, 0);
  if (!h || zorvik_enable(h) != 0) {
    printf("failed errno=%d\n", errno);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  serve(h);
  return 0;
}
