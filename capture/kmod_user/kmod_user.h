/* User-space stand-in of the Zorvik kernel module (a platform stand-in for
 * machines without the module): what the seam calls for the descriptors it
 * owns. Every call sets errno and returns -1 (or MAP_FAILED) on failure, as
 * the system calls it replaces.
 *
 * A socket is an event descriptor (what the caller polls), a ring in shared
 * memory laid out as the module lays it out, one AF_PACKET socket with a
 * TPACKET_V3 ring per bound interface, and a feeder thread that moves frames
 * from those rings into the ring (kmu_feeder.c); or, when the library's
 * receive call reads the socket, that call takes the frames from the packet
 * rings itself (kmu_reader.c) and the ring holds only the counts. Sends go out on the
 * AF_PACKET socket of the interface, in batches where the sender flushes,
 * marked so that receive-only sockets can skip them. A send-only socket
 * captures nothing. Options: kmu_options.c, one handler per option. */
#ifndef ZORVIK_KMOD_USER_H
#define ZORVIK_KMOD_USER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

typedef struct kmu_socket kmu_socket;

kmu_socket *kmu_open(int protocol);
/* The descriptor handed to the caller: readable while the ring holds packets
 * (with direct reading: while a packet socket does) or after a shutdown. */
int kmu_fd(const kmu_socket *s);
int kmu_setsockopt(kmu_socket *s, int level, int optname, const void *optval, socklen_t optlen);
int kmu_getsockopt(kmu_socket *s, int level, int optname, void *optval, socklen_t *optlen);
int kmu_bind(kmu_socket *s, const struct sockaddr *addr, socklen_t addrlen);
void *kmu_mmap(kmu_socket *s, void *addr, size_t length, int prot, int flags, off_t offset);
/* Called before the caller sleeps in poll: 1 when a packet (or a shutdown)
 * is already there; otherwise arms the wake-up and returns 0. Every call is
 * followed by kmu_poll_done with what poll reported for the descriptor (0 if
 * it did not poll); that disarms the wake-up and returns 1 when a packet (or
 * a shutdown) is there. */
int kmu_poll_prepare(kmu_socket *s);
int kmu_poll_done(kmu_socket *s, short revents);
/* With direct reading, kmu_poll_prepare and the wait in one: polls the
 * socket's packet sockets for up to timeout ms unless a frame is there, sets
 * *n as poll would, and returns 1 (follow with kmu_poll_done(s, 0)); 0 when
 * the socket is not read directly: poll kmu_fd. */
int kmu_direct_poll(kmu_socket *s, int timeout, int *n);
/* Direct reading. Before the ring is mapped, kmu_claim_reader makes the
 * socket hand its frames to kmu_recv instead of filling the ring: 1 when it
 * does (0: read the ring). kmu_recv hands out the next frame the socket keeps
 * as the library's receive hands out a slot: 1 with hdr (a
 * ZorvikPacketHeader) filled as the slot header would be, and *buffer set to
 * the frame (buffer_len 0, good until the next call) or the frame copied
 * into it, at most caplen and buffer_len bytes; the ring's read count goes
 * up by one. 0 when none waits. kmu_pending: 1 when a frame waits. */
int kmu_claim_reader(kmu_socket *s);
int kmu_recv(kmu_socket *s, uint8_t **buffer, uint32_t buffer_len, uint32_t caplen, void *hdr);
int kmu_pending(kmu_socket *s);
ssize_t kmu_sendto(kmu_socket *s, const void *buf, size_t len, int flags, const struct sockaddr *dest,
                   socklen_t destlen);
/* A send that may wait for a batch: without flush the frame can be queued
 * (its length is returned), with flush it goes out with every queued frame
 * in one system call, and an error of any of them is returned then. A
 * socket queues only once its sender has ended a run of unflushed sends
 * with a flush or called kmu_flush, so a sender that never flushes sends
 * each frame at once. */
ssize_t kmu_send(kmu_socket *s, const void *buf, size_t len, const struct sockaddr *dest, socklen_t destlen,
                 int flush);
/* The end of a batch of sends: every queued frame goes out in one system
 * call. A sender that flushes this way has said where its batches end, so
 * from then on its sends without the flush flag are queued. 0, or -1 with
 * errno when a queued frame was refused. */
int kmu_flush(kmu_socket *s);
void kmu_close(kmu_socket *s);

#endif /* ZORVIK_KMOD_USER_H */
