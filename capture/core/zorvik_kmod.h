/* The seam between the capture library and the Zorvik kernel module.
 *
 * Every use of a family-27 socket goes through these calls. socket() opens
 * the real module's socket when the kernel has it; otherwise, or when the
 * environment sets ZORVIK_KMOD=user (or user-thread: the stand-in's feeder
 * thread for every socket), it opens a socket of the user-space stand-in
 * (capture/kmod_user). The other calls serve the stand-in's
 * descriptors and pass every other descriptor straight to libc. */
#ifndef ZORVIK_KMOD_H
#define ZORVIK_KMOD_H

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#include "kmod_user/kmod_user.h"

int zorvik_kmod_socket(int domain, int type, int protocol);
int zorvik_kmod_setsockopt(int fd, int level, int optname, const void *optval, socklen_t optlen);
int zorvik_kmod_getsockopt(int fd, int level, int optname, void *optval, socklen_t *optlen);
int zorvik_kmod_bind(int fd, const struct sockaddr *addr, socklen_t addrlen);
void *zorvik_kmod_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int zorvik_kmod_poll(struct pollfd *fds, nfds_t nfds, int timeout);
ssize_t zorvik_kmod_sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *dest,
                           socklen_t destlen);
/* sendto without flags; the stand-in may queue the frame until a send with
 * flush (kmu_send). */
ssize_t zorvik_kmod_send(int fd, const void *buf, size_t len, const struct sockaddr *dest, socklen_t destlen,
                         int flush);
/* Sends what the stand-in queued (kmu_flush); the kernel module sent each
 * frame at its sendto, so there it does nothing. */
int zorvik_kmod_flush(int fd);
int zorvik_kmod_close(int fd);

/* Receive through the stand-in without its ring. Before the ring is mapped,
 * the library's receive call may claim the socket: the stand-in then hands
 * frames to zorvik_kmod_recv in the reader's own call instead of filling the
 * ring from a thread of its own. The claim returns the reader to pass to the
 * calls below, or NULL (the real module, or ZORVIK_KMOD=user-thread): read
 * the ring. zorvik_kmod_recv: 1 with the next frame handed out as a ring slot
 * is (see kmu_recv); 0 when none waits. zorvik_kmod_pending: 1 when a frame
 * waits. */
struct kmu_socket;
struct kmu_socket *zorvik_kmod_claim_reader(int fd);
/* Called once per frame: straight into the stand-in. */
static inline int zorvik_kmod_recv(struct kmu_socket *reader, uint8_t **buffer, uint32_t buffer_len,
                                   uint32_t caplen, void *hdr) {
  return kmu_recv(reader, buffer, buffer_len, caplen, hdr);
}
int zorvik_kmod_pending(struct kmu_socket *reader);

/* 1 when the descriptor belongs to the user-space stand-in. */
int zorvik_kmod_is_user(int fd);
/* munmap of a mapping made through zorvik_kmod_mmap on fd. */
int zorvik_kmod_munmap(int fd, void *addr, size_t length);
/* 1 when ifname is a VQ device: the module's info file exists for it (or
 * the stand-in has such a device). */
int zorvik_kmod_vq_device_exists(const char *ifname);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_KMOD_H */
