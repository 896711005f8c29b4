/* The wire of the stand-in vendor libraries, over AF_PACKET. */
#include "fake_wire.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Binds a raw packet socket to one interface and, when a callback is given, runs a thread that
   polls the socket and drains it into the one buffer held in the wire. The frame passed to the
   callback lives in that buffer and is overwritten by the next, so a callback that keeps it must
   copy it. Sends use the same socket from the caller's thread. Close joins the thread before it
   frees the wire, so it must not be called from the callback. */
enum { kPollMs = 20, kFrameMax = 65536, kReceiveBuffer = 16 << 20 };

struct FakeWire {
  int fd;
  int ifindex;
  FakeWireDeliver deliver;
  void *context;
  pthread_t thread;
  int has_thread;
  atomic_int stop; /* set by close; read by the thread, relaxed: it only ends a loop */
  uint8_t frame[kFrameMax];
};

static void *receive_loop(void *arg) {
  FakeWire *w = arg;
  while (!atomic_load_explicit(&w->stop, memory_order_relaxed)) {
    struct pollfd p = {.fd = w->fd, .events = POLLIN};
    /* The timeout bounds how long an idle thread takes to notice stop: about 20 ms. */
    if (poll(&p, 1, kPollMs) <= 0)
      continue;
    for (;;) { /* everything that waits, before the next poll */
      struct sockaddr_ll from;
      socklen_t fromlen = sizeof(from);
      /* MSG_TRUNC returns the frame's full length even when the buffer is smaller: 70000 bytes on
         the wire give len 65536 and wire_len 70000. MSG_DONTWAIT ends the drain once the queue is
         empty. */
      ssize_t n = recvfrom(w->fd, w->frame, sizeof(w->frame), MSG_TRUNC | MSG_DONTWAIT, (struct sockaddr *)&from,
                           &fromlen);
      if (n <= 0)
        break;
      if (from.sll_pkttype == PACKET_OUTGOING)
        continue;
      uint32_t wire_len = (uint32_t)n;
      uint32_t len = wire_len < sizeof(w->frame) ? wire_len : (uint32_t)sizeof(w->frame);
      w->deliver(w->context, w->frame, len, wire_len);
    }
  }
  return NULL;
}

FakeWire *fake_wire_open(const char *ifname, FakeWireDeliver deliver, void *context) {
  int ifindex = (int)if_nametoindex(ifname);
  if (ifindex == 0)
    return NULL;
  FakeWire *w = calloc(1, sizeof(*w));
  if (w == NULL)
    return NULL;
  w->fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  struct sockaddr_ll addr;
  memset(&addr, 0, sizeof(addr));
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = ifindex;
  if (w->fd < 0 || bind(w->fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
    if (w->fd >= 0)
      close(w->fd);
    free(w);
    return NULL;
  }
  /* Room for a burst while the thread is not running; the forced size
   * needs privileges the plain one does not. */
  int bytes = kReceiveBuffer;
  if (setsockopt(w->fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
    (void)setsockopt(w->fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  w->ifindex = ifindex;
  w->deliver = deliver;
  w->context = context;
  if (deliver != NULL) {
    if (pthread_create(&w->thread, NULL, receive_loop, w) != 0) {
      close(w->fd);
      free(w);
      return NULL;
    }
    w->has_thread = 1;
  }
  return w;
}

int fake_wire_send(FakeWire *w, const uint8_t *frame, uint32_t len) {
  struct sockaddr_ll to;
  memset(&to, 0, sizeof(to));
  to.sll_family = AF_PACKET;
  to.sll_ifindex = w->ifindex;
  to.sll_halen = ETH_ALEN;
  if (len >= ETH_ALEN)
    memcpy(to.sll_addr, frame, ETH_ALEN);
  /* Only a full queue is retried, 100 times with 1 ms between, so a stuck peer costs about a tenth
     of a second before -1. */
  for (int tries = 0; tries < 100; tries++) {
    ssize_t n = sendto(w->fd, frame, len, 0, (struct sockaddr *)&to, sizeof(to));
    if (n == (ssize_t)len)
      return 0;
    if (n >= 0 || (errno != ENOBUFS && errno != EAGAIN))
      return -1;
    usleep(1000); /* the veth backlog is full: let the peer catch up */
  }
  return -1;
}

void fake_wire_close(FakeWire *w) {
  if (w == NULL)
    return;
  atomic_store_explicit(&w->stop, 1, memory_order_relaxed);
  /* The loop uses the socket and the buffer, so it has to end before either goes away. */
  if (w->has_thread)
    pthread_join(w->thread, NULL);
  close(w->fd);
  free(w);
}
