/* A wire for the stand-in vendor libraries: one end of a veth pair (or any
 * interface of the calling thread's namespace) through an AF_PACKET socket.
 * Frames arriving on the interface go to a callback on a thread of the
 * wire's own; frames sent go out on the interface. */
#ifndef FAKE_WIRE_H
#define FAKE_WIRE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FakeWire FakeWire;

/* Called on the wire's thread for each frame received (not for frames the
 * interface sent); len bytes are at frame, wire_len were on the wire. */
typedef void (*FakeWireDeliver)(void *context, const uint8_t *frame, uint32_t len, uint32_t wire_len);

/* NULL when the interface cannot be opened. deliver NULL: send only. */
FakeWire *fake_wire_open(const char *ifname, FakeWireDeliver deliver, void *context);
/* 0 when the whole frame went out. */
int fake_wire_send(FakeWire *wire, const uint8_t *frame, uint32_t len);
/* Stops the thread and closes the socket. */
void fake_wire_close(FakeWire *wire);

#ifdef __cplusplus
}
#endif

#endif /* FAKE_WIRE_H */
