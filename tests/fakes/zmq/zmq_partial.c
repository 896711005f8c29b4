/* zmq_ctx_new and zmq_socket alone: binding stops at zmq_curve_keypair. */
#include <stddef.h>

void *zmq_ctx_new(void) { return NULL; }
void *zmq_socket(void *context, int type) {
  (void)context;
  (void)type;
  return NULL;
}
