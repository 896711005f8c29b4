/* The kernel-module seam: picks the real module or the user-space stand-in
 * when a family-27 socket opens, and routes each later call by descriptor. */
#include "core/zorvik_kmod.h"

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/zorvik_kmod_abi.h"
#include "kmod_user/kmod_user.h"
#include "kmod_user/kmu_vq.h"

/* Descriptor -> stand-in socket, in pages of 1024 entries created on demand.
 * Lookups take no lock; pages are only added, never freed. */
#define FD_PAGE_BITS 10
#define FD_PAGE_SIZE (1 << FD_PAGE_BITS)
#define FD_PAGES 1024

typedef struct {
  _Atomic(kmu_socket *) slot[FD_PAGE_SIZE];
} fd_page;

static _Atomic(fd_page *) fd_pages[FD_PAGES];
/* Held by remember while it creates a page or fills a slot; owned and forget work without it. */
static pthread_mutex_t fd_pages_lock = PTHREAD_MUTEX_INITIALIZER;

/* Splits fd into page and slot: 5000 is page 4 (5000 >> 10), slot 904 (5000 & 1023). A negative or
   too large number gives NULL, which sends the callers to libc with the descriptor unchanged. */
static kmu_socket *owned(int fd) {
  if (fd < 0 || fd >= FD_PAGES * FD_PAGE_SIZE)
    return NULL;
  fd_page *page = atomic_load_explicit(&fd_pages[fd >> FD_PAGE_BITS], memory_order_acquire);
  if (!page)
    return NULL;
  return atomic_load_explicit(&page->slot[fd & (FD_PAGE_SIZE - 1)], memory_order_acquire);
}

static int remember(int fd, kmu_socket *s) {
  if (fd < 0 || fd >= FD_PAGES * FD_PAGE_SIZE) {
    errno = EMFILE;
    return -1;
  }
  /* Without the lock two threads could each create the same page, and the later store would lose
     the entry made in the first. */
  pthread_mutex_lock(&fd_pages_lock);
  /* Relaxed is enough, because pages are stored only under this lock. */
  fd_page *page = atomic_load_explicit(&fd_pages[fd >> FD_PAGE_BITS], memory_order_relaxed);
  if (!page) {
    page = calloc(1, sizeof(*page));
    if (!page) {
      pthread_mutex_unlock(&fd_pages_lock);
      errno = ENOMEM;
      return -1;
    }
    /* Pairs with the acquire load in owned(). */
    atomic_store_explicit(&fd_pages[fd >> FD_PAGE_BITS], page, memory_order_release);
  }
  /* Release makes the socket's setup visible to a thread that finds the pointer in owned without
     the lock. */
  atomic_store_explicit(&page->slot[fd & (FD_PAGE_SIZE - 1)], s, memory_order_release);
  pthread_mutex_unlock(&fd_pages_lock);
  return 0;
}

/* Has no range check of its own: the caller must have found fd through owned first. */
static void forget(int fd) {
  fd_page *page = atomic_load_explicit(&fd_pages[fd >> FD_PAGE_BITS], memory_order_acquire);
  if (page)
    atomic_store_explicit(&page->slot[fd & (FD_PAGE_SIZE - 1)], NULL, memory_order_release);
}

static int user_space_forced(void) {
  const char *mode = getenv("ZORVIK_KMOD");
  return mode && (strcmp(mode, "user") == 0 || strcmp(mode, "user-thread") == 0);
}

static int feeder_forced(void) {
  const char *mode = getenv("ZORVIK_KMOD");
  return mode && strcmp(mode, "user-thread") == 0;
}

int zorvik_kmod_socket(int domain, int type, int protocol) {
  if (domain != ZORVIK_KMOD_FAMILY)
    return socket(domain, type, protocol);
  if (!user_space_forced()) {
    int fd = socket(domain, type, protocol);
    if (fd >= 0)
      return fd;
  }
  kmu_socket *s = kmu_open(protocol);
  if (!s)
    return -1;
  int fd = kmu_fd(s);
  if (remember(fd, s) != 0) {
    /* Closing may change errno, and the caller needs the reason remember gave: EMFILE or ENOMEM. */
    int saved = errno;
    kmu_close(s);
    errno = saved;
    return -1;
  }
  return fd;
}

int zorvik_kmod_setsockopt(int fd, int level, int optname, const void *optval, socklen_t optlen) {
  kmu_socket *s = owned(fd);
  if (!s)
    return setsockopt(fd, level, optname, optval, optlen);
  return kmu_setsockopt(s, level, optname, optval, optlen);
}

int zorvik_kmod_getsockopt(int fd, int level, int optname, void *optval, socklen_t *optlen) {
  kmu_socket *s = owned(fd);
  if (!s)
    return getsockopt(fd, level, optname, optval, optlen);
  return kmu_getsockopt(s, level, optname, optval, optlen);
}

int zorvik_kmod_bind(int fd, const struct sockaddr *addr, socklen_t addrlen) {
  kmu_socket *s = owned(fd);
  if (!s)
    return bind(fd, addr, addrlen);
  return kmu_bind(s, addr, addrlen);
}

void *zorvik_kmod_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  kmu_socket *s = owned(fd);
  if (!s)
    return mmap(addr, length, prot, flags, fd, offset);
  return kmu_mmap(s, addr, length, prot, flags, offset);
}

/* A stand-in descriptor is an event descriptor that the stand-in signals when
 * packets arrive; a packet already waiting makes the poll return at once. */
int zorvik_kmod_poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  /* The library's own wait on a socket read directly: on its packet sockets. */
  kmu_socket *one = nfds == 1 && (fds[0].events & (POLLIN | POLLRDNORM)) ? owned(fds[0].fd) : NULL;
  int waited = 0;
  if (one && kmu_direct_poll(one, timeout, &waited)) {
    int saved = errno;
    /* kmu_poll_done stands first in the condition so that it runs even when the wait failed. */
    fds[0].revents = kmu_poll_done(one, 0) && waited >= 0 ? (short)(fds[0].events & (POLLIN | POLLRDNORM)) : 0;
    errno = saved;
    return waited < 0 ? waited : fds[0].revents != 0;
  }
  int ready = 0;
  for (nfds_t i = 0; i < nfds; i++) {
    /* The loop goes on after a ready socket, so that all of them are prepared before the wait. */
    kmu_socket *s = owned(fds[i].fd);
    if (s && (fds[i].events & (POLLIN | POLLRDNORM)) && kmu_poll_prepare(s))
      ready = 1;
  }
  /* With a packet already waiting, a 500 ms timeout becomes 0, yet the other descriptors still get
     their events. */
  int n = poll(fds, nfds, ready ? 0 : timeout);
  int saved = errno;
  /* Report the stand-in sockets that hold packets even if their event
   * descriptor was not written. */
  int count = 0;
  for (nfds_t i = 0; i < nfds; i++) {
    kmu_socket *s = owned(fds[i].fd);
    /* A failed poll gives no usable revents, so 0 is passed instead. The n >= 0 test comes last so
       that kmu_poll_done still runs after a failure. */
    if (s && (fds[i].events & (POLLIN | POLLRDNORM)) && kmu_poll_done(s, n > 0 ? fds[i].revents : 0) && n >= 0)
      fds[i].revents |= (short)(fds[i].events & (POLLIN | POLLRDNORM));
    /* Counted afresh, since poll's own count misses sockets marked readable just above. */
    if (n >= 0 && fds[i].revents)
      count++;
  }
  errno = saved;
  return n < 0 ? n : count;
}

ssize_t zorvik_kmod_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *dest,
                           socklen_t destlen) {
  kmu_socket *s = owned(fd);
  if (!s)
    return sendto(fd, buf, len, flags, dest, destlen);
  return kmu_sendto(s, buf, len, flags, dest, destlen);
}

ssize_t zorvik_kmod_send(int fd, const void *buf, size_t len, const struct sockaddr *dest, socklen_t destlen,
                         int flush) {
  kmu_socket *s = owned(fd);
  if (!s)
    return sendto(fd, buf, len, 0, dest, destlen);
  return kmu_send(s, buf, len, dest, destlen, flush);
}

int zorvik_kmod_flush(int fd) {
  kmu_socket *s = owned(fd);
  return s ? kmu_flush(s) : 0;
}

int zorvik_kmod_close(int fd) {
  kmu_socket *s = owned(fd);
  if (!s)
    return close(fd);
  /* The entry goes before the socket. If the number were released first, another thread could open
     a socket under it and this call would erase the new entry. */
  forget(fd);
  kmu_close(s);
  return 0;
}

int zorvik_kmod_is_user(int fd) { return owned(fd) != NULL; }

/* The lookup is by fd, so call this before zorvik_kmod_close; afterwards the entry is gone and
   plain munmap is used. */
int zorvik_kmod_munmap(int fd, void *addr, size_t length) {
  kmu_socket *s = owned(fd);
  if (!s)
    return munmap(addr, length);
  return kmu_vq_munmap(s, addr, length);
}

/* The module's info file of a VQ device, or the stand-in's device. */
int zorvik_kmod_vq_device_exists(const char *ifname) {
  char path[64];
  int n = snprintf(path, sizeof(path), "/proc/net/zorvik/dev/%s/info", ifname);
  /* A name over 37 characters does not fit in path; the file test is then skipped rather than made
     on a cut-off name. */
  if (n > 0 && (size_t)n < sizeof(path) && access(path, F_OK) == 0)
    return 1;
  return kmu_vq_exists(ifname);
}

struct kmu_socket *zorvik_kmod_claim_reader(int fd) {
  kmu_socket *s = owned(fd);
  /* The forced feeder is tested before the claim, so a socket that must use its ring is never
     claimed. */
  if (!s || feeder_forced() || kmu_claim_reader(s) != 1)
    return NULL;
  return s;
}

int zorvik_kmod_pending(struct kmu_socket *reader) { return kmu_pending(reader); }
