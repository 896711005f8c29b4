/* The seam between the capture library and the Zorvik kernel module.
 *
 * Every use of a family-27 socket goes through these calls. socket() opens
 * the real module's socket when the kernel has it; otherwise, or when the
 * environment sets ZORVIK_KMOD=user, it opens a socket of the user-space
 * stand-in (capture/kmod_user). The other calls serve the stand-in's
 * descriptors and pass every other descriptor straight to libc. */
#ifndef ZORVIK_KMOD_H
#define ZORVIK_KMOD_H

#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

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
int zorvik_kmod_close(int fd);

/* 1 when the descriptor belongs to the user-space stand-in. */
int zorvik_kmod_is_user(int fd);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_KMOD_H */
