/* ZMQ publisher of the flow exporter: libzmq bound at run time, one
 * publisher socket per endpoint record, two-frame messages. */
#ifndef KJ_ZMQ_H
#define KJ_ZMQ_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message types and their topics. */
#define KJ_ZMQ_TYPE_FLOW 0u
#define KJ_ZMQ_TYPE_EVENT 1u
#define KJ_ZMQ_TYPE_COUNTER 2u
#define KJ_ZMQ_TYPE_INDEX 3u

/* Payload formats of the first frame. */
#define KJ_ZMQ_FORMAT_JSON 2u
#define KJ_ZMQ_FORMAT_TLV 3u

#define KJ_ZMQ_TOPIC_SIZE 16u
#define KJ_ZMQ_HEADER_SIZE 24u
#define KJ_ZMQ_MAX_PAYLOAD 65535u
#define KJ_ZMQ_KEY_LENGTH 40u

/* The socket waits this long for unsent messages when it is closed, so a
 * stalled subscriber cannot hold the context's release. */
#define KJ_ZMQ_LINGER_MS 1000
#define KJ_ZMQ_SEND_BUFFER 8388608

typedef struct KjZmqEndpoint {
  uint8_t connect_mode; /* 1 connect to the endpoints, 0 bind them */
  uint8_t option;       /* second configuration byte, kept as given */
  uint32_t counter;     /* messages sent; written under send_lock */
  pthread_rwlock_t send_lock;
  uint8_t lock_ready;
  char *endpoints;  /* owned: comma-separated */
  void *context;
  void *socket;
  char *server_key; /* owned: Z85 text, or NULL for no encryption */
} KjZmqEndpoint;

/* Binds libzmq once per process: 1 usable, -1 not. */
int kj_zmq_bind_library(void);
/* For tests: the library names tried in order (NULL-terminated; NULL puts
 * the defaults back), and a fresh binding on the next call. */
void kj_zmq_set_library_names(const char *const *names);

/* 0 once the socket is connected or bound to at least one endpoint (also
 * when no endpoints are set); negative otherwise, with nothing left open. */
int kj_zmq_open(KjZmqEndpoint *r);
/* 1 when the message went out, 0 when not. */
int kj_zmq_send(KjZmqEndpoint *r, const char *payload, uint32_t length, uint32_t type,
                uint32_t format);
void kj_zmq_close(KjZmqEndpoint *r);
/* Closes and frees what the record owns. */
void kj_zmq_release(KjZmqEndpoint *r);

#ifdef __cplusplus
}
#endif

#endif
