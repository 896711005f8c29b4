/* A libzmq stand-in for failure paths. Built partial, it has zmq_ctx_new
 * and zmq_socket alone, so binding stops at zmq_curve_keypair. Built whole,
 * every call works except a send without the more-frames flag, which fails
 * with EAGAIN as a full queue would. */
#include <errno.h>
#include <stddef.h>
#include <string.h>

static int context_word, socket_word;

void *zmq_ctx_new(void) { return &context_word; }
void *zmq_socket(void *context, int type) {
  (void)context;
  (void)type;
  return &socket_word;
}

#ifndef ZMQ_STANDIN_PARTIAL
int zmq_curve_keypair(char *public_key, char *secret_key) {
  memset(public_key, 'P', 40);
  memset(secret_key, 'S', 40);
  public_key[40] = secret_key[40] = '\0';
  return 0;
}
int zmq_setsockopt(void *socket, int option, const void *value, size_t length) {
  (void)socket, (void)option, (void)value, (void)length;
  return 0;
}
int zmq_connect(void *socket, const char *endpoint) {
  (void)socket, (void)endpoint;
  return 0;
}
int zmq_bind(void *socket, const char *endpoint) {
  (void)socket, (void)endpoint;
  return 0;
}
int zmq_send(void *socket, const void *buffer, size_t length, int flags) {
  (void)socket, (void)buffer;
  if (flags & 2)
    return (int)length;
  errno = EAGAIN;
  return -1;
}
int zmq_close(void *socket) {
  (void)socket;
  return 0;
}
int zmq_ctx_destroy(void *context) {
  (void)context;
  return 0;
}
#endif
