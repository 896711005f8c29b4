/* Life of a stand-in socket: open, bind, ring mapping, poll, send, close.
 * This is a platform stand-in for the Zorvik kernel module: it plays the
 * module's part over AF_PACKET where the module is not loaded. */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kmod_user/kmu_internal.h"

static _Atomic uint32_t next_ring_id = 1;

static int tx_flush(kmu_socket *s);

kmu_socket *kmu_open(int protocol) {
  if (protocol != (int)htons(ETH_P_ALL)) {
    errno = EPROTONOSUPPORT;
    return NULL;
  }
  kmu_socket *s = calloc(1, sizeof(*s));
  if (!s) {
    errno = ENOMEM;
    return NULL;
  }
  s->fd = s->event_fd = s->ctl_fd = s->wake_fd = s->epoll_fd = s->mem_fd = s->referee_fd = -1;
  pthread_mutex_init(&s->ctl_lock, NULL);
  s->bucket_len = 1536;
  s->slot_header_len = ZORVIK_SLOT_HEADER_LONG;
  atomic_store(&s->channel_mask, UINT64_MAX);
  atomic_store(&s->channels, 1);
  atomic_store(&s->kernel_channels_since_ns, UINT64_MAX);
  atomic_store(&s->filtering_policy, 1);
  s->ring_id = atomic_fetch_add(&next_ring_id, 1);

  s->fd = epoll_create1(EPOLL_CLOEXEC);
  s->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  s->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  s->ctl_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  s->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (s->fd < 0 || s->event_fd < 0 || s->wake_fd < 0 || s->ctl_fd < 0 || s->epoll_fd < 0)
    goto fail;
  struct epoll_event ev = {.events = EPOLLIN, .data.u32 = UINT32_MAX};
  if (epoll_ctl(s->epoll_fd, EPOLL_CTL_ADD, s->wake_fd, &ev) != 0 ||
      epoll_ctl(s->fd, EPOLL_CTL_ADD, s->event_fd, &ev) != 0)
    goto fail;
  return s;

fail:;
  int saved = errno;
  kmu_close(s);
  errno = saved;
  return NULL;
}

int kmu_fd(const kmu_socket *s) { return s->fd; }

void kmu_close(kmu_socket *s) {
  kmu_feeder_stop(s);
  if (s->tx.count)
    (void)tx_flush(s);
  free(s->tx.frames);
  int count = atomic_load(&s->iface_count);
  for (int i = 0; i < count; i++)
    kmu_iface_close(&s->ifaces[i]);
  kmu_ring_destroy(s);
  kmu_bpf_free(atomic_load(&s->bpf));
  kmu_rules_free(atomic_load(&s->rules));
  kmu_referee_release(s);
  kmu_vq_release(s);
  int fds[] = {s->fd, s->event_fd, s->ctl_fd, s->wake_fd, s->epoll_fd};
  for (size_t i = 0; i < sizeof(fds) / sizeof(fds[0]); i++)
    if (fds[i] >= 0)
      close(fds[i]);
  pthread_mutex_destroy(&s->ctl_lock);
  free(s);
}

static int find_iface(const kmu_socket *s, int ifindex) {
  int count = atomic_load(&s->iface_count);
  for (int i = 0; i < count; i++)
    if (s->ifaces[i].ifindex == ifindex)
      return i;
  return -1;
}

uint32_t kmu_channels_with(const kmu_socket *s, uint32_t rx_queues) {
  uint32_t channels = atomic_load_explicit(&s->channels, memory_order_relaxed);
  if (atomic_load_explicit(&s->iface_count, memory_order_relaxed) == 0 || rx_queues > channels)
    return rx_queues;
  return channels;
}

/* Binding adds an interface; a socket may be bound to several. */
int kmu_bind(kmu_socket *s, const struct sockaddr *addr, socklen_t addrlen) {
  struct zorvik_kmod_bind_addr a;
  if (!addr || addrlen < sizeof(a)) {
    errno = EINVAL;
    return -1;
  }
  memcpy(&a, addr, sizeof(a));
  if (a.family != ZORVIK_KMOD_FAMILY || a.kind != ZORVIK_KMOD_BIND_KIND) {
    errno = EINVAL;
    return -1;
  }
  pthread_mutex_lock(&s->ctl_lock);
  int rc = 0;
  int count = atomic_load(&s->iface_count);
  if (find_iface(s, a.ifindex) >= 0)
    goto out;
  if (count == KMU_MAX_IFACES) {
    errno = ENOSPC;
    rc = -1;
    goto out;
  }
  kmu_iface *ifc = &s->ifaces[count];
  if (kmu_iface_open(s, ifc, a.ifindex) != 0) {
    rc = -1;
    goto out;
  }
  struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)count};
  if ((atomic_load(&s->stack_injection) && kmu_stack_attach(ifc) != 0) ||
      epoll_ctl(s->epoll_fd, EPOLL_CTL_ADD, ifc->fd, &ev) != 0 ||
      (s->direct && epoll_ctl(s->fd, EPOLL_CTL_ADD, ifc->fd, &ev) != 0)) {
    int saved = errno;
    kmu_iface_close(ifc);
    errno = saved;
    rc = -1;
    goto out;
  }
  atomic_store_explicit(&s->channels, kmu_channels_with(s, ifc->rx_queues), memory_order_relaxed);
  /* Pairs with the feeder's acquire load: the interface is complete. */
  atomic_store_explicit(&s->iface_count, count + 1, memory_order_release);
  /* The other interfaces' filters spread over the channel count as it is
   * now, and the kernel checks channels only if every filter does. */
  rc = kmu_iface_refresh_filters(s, count + 1);
out:
  pthread_mutex_unlock(&s->ctl_lock);
  return rc;
}

/* The first mapping creates the ring with the capture length and slot header
 * length set so far; every mapping is a view of the same memory. */
void *kmu_mmap(kmu_socket *s, void *addr, size_t length, int prot, int flags, off_t offset) {
  if (s->vq_device)
    return kmu_vq_mmap(s, addr, length, prot, flags, offset);
  if (offset != 0 || !(flags & MAP_SHARED) || length == 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  pthread_mutex_lock(&s->ctl_lock);
  void *map = MAP_FAILED;
  if (!s->mem) {
    if (kmu_ring_create(s) != 0)
      goto out;
    if (!s->direct && kmu_feeder_start(s) != 0) {
      int saved = errno;
      kmu_ring_destroy(s);
      errno = saved;
      goto out;
    }
    /* Pairs with the acquire load in kmu_poll_prepare. */
    atomic_store_explicit(&s->ring_ready, 1, memory_order_release);
  }
  if (length > s->total_size) {
    errno = EINVAL;
    goto out;
  }
  map = mmap(addr, length, prot, flags, s->mem_fd, 0);
out:
  pthread_mutex_unlock(&s->ctl_lock);
  return map;
}

static int ring_has_packets(const kmu_socket *s) {
  if (!atomic_load_explicit(&s->ring_ready, memory_order_acquire))
    return 0;
  /* Pairs with the feeder's release store in kmu_ring_publish. */
  uint64_t inserted = __atomic_load_n(kmu_ring_u64(s, ZORVIK_RING_INSERTED_OFF), __ATOMIC_ACQUIRE);
  uint64_t read = __atomic_load_n(kmu_ring_u64(s, ZORVIK_RING_READ_COUNT_OFF), __ATOMIC_RELAXED);
  return inserted != read;
}

/* Direct reading: the reader sleeps on the packet sockets themselves (and
 * the feeder's wake-up, which a shutdown writes). Before it sleeps, it takes
 * the drop counts of the packet sockets. */
static int direct_poll_prepare(kmu_socket *s) {
  if (kmu_reader_pending(s))
    return 1;
  uint64_t drops = kmu_iface_take_drops(s, atomic_load_explicit(&s->iface_count, memory_order_acquire));
  if (drops)
    kmu_ring_count_lost(s, drops);
  return 0;
}

/* Says the reader is about to sleep, then looks at the ring: a packet
 * published after the look finds the flag set and writes the wake-up (see
 * kmu_ring_wake_waiting). */
int kmu_poll_prepare(kmu_socket *s) {
  if (atomic_load_explicit(&s->shut_down, memory_order_acquire))
    return 1;
  if (s->direct)
    return direct_poll_prepare(s);
  atomic_store_explicit(&s->reader_waiting, 1, memory_order_relaxed);
  /* Pairs with the fence in kmu_ring_wake_waiting. */
  atomic_thread_fence(memory_order_seq_cst);
  if (!ring_has_packets(s))
    return 0;
  atomic_store_explicit(&s->reader_waiting, 0, memory_order_relaxed);
  return 1;
}

/* Direct reading: the caller waits on the packet sockets and the event
 * descriptor themselves, not on the epoll set that stands for them, so a
 * wake-up is one poll as for a bare packet socket. */
int kmu_direct_poll(kmu_socket *s, int timeout, int *n) {
  if (!s->direct)
    return 0;
  *n = 0;
  if (kmu_poll_prepare(s))
    return 1;
  struct pollfd p[KMU_MAX_IFACES + 1];
  int count = atomic_load_explicit(&s->iface_count, memory_order_acquire);
  for (int i = 0; i < count; i++)
    p[i] = (struct pollfd){.fd = s->ifaces[i].fd, .events = POLLIN};
  p[count] = (struct pollfd){.fd = s->event_fd, .events = POLLIN};
  *n = poll(p, (nfds_t)count + 1, timeout);
  return 1;
}

int kmu_poll_done(kmu_socket *s, short revents) {
  if (s->direct) /* polled the packet sockets: nothing to take back */
    return atomic_load_explicit(&s->shut_down, memory_order_acquire) || kmu_reader_pending(s);
  /* Relaxed: the reader is awake; a feeder that still sees the flag writes
   * one spare wake-up, read at the next sleep. */
  atomic_store_explicit(&s->reader_waiting, 0, memory_order_relaxed);
  if (revents & (POLLIN | POLLRDNORM)) {
    uint64_t v;
    ssize_t r = read(s->event_fd, &v, sizeof(v));
    (void)r;
  }
  return atomic_load_explicit(&s->shut_down, memory_order_acquire) || ring_has_packets(s);
}

/* Sends every queued frame, one sendmmsg for as many as the socket takes at
 * once. A frame that fails is dropped and the rest still go; the first
 * error is returned. */
static int tx_flush(kmu_socket *s) {
  kmu_tx *tx = &s->tx;
  uint32_t n = tx->count, done = 0;
  int err = 0;
  tx->count = 0;
  int fd = s->ifaces[tx->iface].fd;
  while (done < n) {
    int r = sendmmsg(fd, &tx->msgs[done], n - done, 0);
    if (r > 0) {
      done += (uint32_t)r;
      continue;
    }
    if (r < 0 && errno == EINTR)
      continue;
    if (!err)
      err = r < 0 ? errno : EIO;
    done++;
  }
  if (err) {
    errno = err;
    return -1;
  }
  return 0;
}

static int tx_setup(kmu_tx *tx) {
  tx->frames = malloc((size_t)KMU_TX_BATCH * KMU_TX_SLOT);
  if (!tx->frames)
    return -1;
  for (uint32_t k = 0; k < KMU_TX_BATCH; k++) {
    tx->iov[k].iov_base = tx->frames + (size_t)k * KMU_TX_SLOT;
    tx->msgs[k].msg_hdr = (struct msghdr){.msg_iov = &tx->iov[k], .msg_iovlen = 1};
  }
  return 0;
}

/* The interface a send goes out on: the one the address names when it is
 * bound, else the first bound interface; -1 with errno set otherwise. */
static int send_iface(kmu_socket *s, const struct sockaddr *dest, socklen_t destlen) {
  if (atomic_load_explicit(&s->socket_mode, memory_order_relaxed) == ZORVIK_MODE_RECV_ONLY ||
      atomic_load_explicit(&s->shut_down, memory_order_relaxed)) {
    errno = EPERM;
    return -1;
  }
  int count = atomic_load_explicit(&s->iface_count, memory_order_acquire);
  if (count == 0) {
    errno = ENXIO;
    return -1;
  }
  if (dest && destlen >= sizeof(struct sockaddr_ll) && dest->sa_family == AF_PACKET) {
    int wanted = ((const struct sockaddr_ll *)dest)->sll_ifindex;
    if (wanted) {
      int i = find_iface(s, wanted);
      if (i < 0)
        errno = ENXIO;
      return i;
    }
  }
  return 0;
}

ssize_t kmu_send(kmu_socket *s, const void *buf, size_t len, const struct sockaddr *dest, socklen_t destlen,
                 int flush) {
  int i = send_iface(s, dest, destlen);
  if (i < 0)
    return -1;
  if (atomic_load_explicit(&s->stack_injection, memory_order_relaxed))
    return kmu_stack_send(&s->ifaces[i], buf, len, 0);
  kmu_tx *tx = &s->tx;
  if (!tx->batching) {
    if (!flush)
      tx->unflushed = 1;
    else if (tx->unflushed && tx_setup(tx) == 0)
      tx->batching = 1;
    return send(s->ifaces[i].fd, buf, len, 0);
  }
  int err = 0;
  if (tx->count && (tx->iface != i || len > KMU_TX_SLOT) && tx_flush(s) != 0)
    err = errno;
  if (len > KMU_TX_SLOT) {
    ssize_t r = send(s->ifaces[i].fd, buf, len, 0);
    if (err)
      errno = err;
    return err ? -1 : r;
  }
  memcpy(tx->iov[tx->count].iov_base, buf, len);
  tx->iov[tx->count].iov_len = len;
  tx->count++;
  tx->iface = i;
  if ((flush || tx->count == KMU_TX_BATCH) && tx_flush(s) != 0 && !err)
    err = errno;
  if (err) {
    errno = err;
    return -1;
  }
  return (ssize_t)len;
}

int kmu_flush(kmu_socket *s) {
  kmu_tx *tx = &s->tx;
  if (!tx->batching) {
    /* Nothing waits yet; without the slots the sends stay one by one. */
    if (tx_setup(tx) == 0)
      tx->batching = 1;
    return 0;
  }
  return tx->count ? tx_flush(s) : 0;
}

/* A send with flags goes out at once, after what is queued. */
ssize_t kmu_sendto(kmu_socket *s, const void *buf, size_t len, int flags, const struct sockaddr *dest,
                   socklen_t destlen) {
  if (!flags)
    return kmu_send(s, buf, len, dest, destlen, 1);
  int i = send_iface(s, dest, destlen);
  if (i < 0)
    return -1;
  if (s->tx.count)
    (void)tx_flush(s);
  if (atomic_load_explicit(&s->stack_injection, memory_order_relaxed))
    return kmu_stack_send(&s->ifaces[i], buf, len, flags);
  return send(s->ifaces[i].fd, buf, len, flags);
}

int kmu_setsockopt(kmu_socket *s, int level, int optname, const void *optval, socklen_t optlen) {
  if (level == SOL_SOCKET && optname == SO_DETACH_FILTER)
    optname = ZORVIK_SO_DETACH_FILTER;
  else if (level != ZORVIK_KMOD_LEVEL) {
    errno = ENOPROTOOPT;
    return -1;
  }
  pthread_mutex_lock(&s->ctl_lock);
  int rc = kmu_set_option(s, optname, optval, optlen);
  pthread_mutex_unlock(&s->ctl_lock);
  return rc;
}

int kmu_getsockopt(kmu_socket *s, int level, int optname, void *optval, socklen_t *optlen) {
  if (level != ZORVIK_KMOD_LEVEL) {
    errno = ENOPROTOOPT;
    return -1;
  }
  if (!optlen || (!optval && *optlen)) {
    errno = EFAULT;
    return -1;
  }
  pthread_mutex_lock(&s->ctl_lock);
  int rc = kmu_get_option(s, optname, optval, optlen);
  pthread_mutex_unlock(&s->ctl_lock);
  return rc;
}
