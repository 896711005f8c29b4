/* ZMQ publisher of the flow exporter. libzmq is loaded at run time; its
 * nine functions are bound once per process. */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flowtable/kj_bind.h"
#include "flowtable/kj_zmq.h"

/* Values of libzmq's interface. */
#define ZMQ_PUB 1
/* Marks a frame as followed by another of the same message; kj_zmq_send sets it on the header. */
#define ZMQ_SNDMORE 2
#define ZMQ_SNDBUF 11
/* Limits how long unsent messages may hold up the destruction of the context. */
#define ZMQ_LINGER 17
#define ZMQ_CURVE_PUBLICKEY 48
#define ZMQ_CURVE_SECRETKEY 49
#define ZMQ_CURVE_SERVERKEY 50

/* These signatures must match libzmq's own: functions are looked up by name, so the compiler
   cannot check them against the library. */
typedef void *(*zmq_ctx_new_fn)(void);
typedef void *(*zmq_socket_fn)(void *context, int type);
typedef int (*zmq_curve_keypair_fn)(char *public_key, char *secret_key);
typedef int (*zmq_setsockopt_fn)(void *socket, int option, const void *value, size_t length);
typedef int (*zmq_connect_fn)(void *socket, const char *endpoint);
typedef int (*zmq_bind_fn)(void *socket, const char *endpoint);
typedef int (*zmq_send_fn)(void *socket, const void *buffer, size_t length, int flags);
typedef int (*zmq_close_fn)(void *socket);
typedef int (*zmq_ctx_destroy_fn)(void *context);

static const char *const symbol_names[] = {
    "zmq_ctx_new", "zmq_socket", "zmq_curve_keypair", "zmq_setsockopt", "zmq_connect",
    "zmq_bind",    "zmq_send",   "zmq_close",         "zmq_ctx_destroy",
};
#define SYMBOL_COUNT (sizeof(symbol_names) / sizeof(symbol_names[0]))

/* Typed view, in the order of symbol_names. */
static struct {
  zmq_ctx_new_fn ctx_new;
  zmq_socket_fn socket;
  zmq_curve_keypair_fn curve_keypair;
  zmq_setsockopt_fn setsockopt;
  zmq_connect_fn connect;
  zmq_bind_fn bind;
  zmq_send_fn send;
  zmq_close_fn close;
  zmq_ctx_destroy_fn ctx_destroy;
} zq;

/* Checks the count only, 9 pointers on each side. A changed order would pass and mix up the
   functions. */
_Static_assert(sizeof(zq) == SYMBOL_COUNT * sizeof(void *), "one typed entry per symbol");

/* Tried from left to right until one loads; the NULL ends the search. */
static const char *const default_names[] = {"libzmq.so", "libzmq.so.5", "libzmq.so.4", NULL};
static const char *const *library_names = default_names;

static KjBindOnce binding = KJ_BIND_ONCE_INIT;

/* The argument exists only to fit kj_bind_once; the candidates come from library_names. */
static int bind_symbols(const char *unused) {
  (void)unused;
  void *lib = NULL;
  for (const char *const *name = library_names; lib == NULL && *name != NULL; name++)
    lib = dlopen(*name, RTLD_LAZY);
  if (lib == NULL) {
    printf("*** libzmq not found, please install it ***\n");
    return -1;
  }
  /* Collected locally first, so a missing function leaves zq without a partial set. */
  void *typed[SYMBOL_COUNT];
  for (size_t i = 0; i < SYMBOL_COUNT; i++) {
    typed[i] = dlsym(lib, symbol_names[i]);
    if (typed[i] == NULL) {
      printf("*** %s not found ***\n", symbol_names[i]);
      return -1;
    }
  }
  memcpy(&zq, typed, sizeof(zq));
  return 1;
}

/* Gives 1 when all nine functions are ready, as kj_zmq_open expects. */
int kj_zmq_bind_library(void) { return kj_bind_once(&binding, bind_symbols, NULL); }

/* The array is kept by pointer, not copied: it must end in NULL and outlive its use. Passing NULL
   restores the defaults. Sockets must be closed beforehand and no other call may be running, since
   those calls read zq without this lock. */
void kj_zmq_set_library_names(const char *const *names) {
  pthread_mutex_lock(&binding.lock);
  library_names = names != NULL ? names : default_names;
  /* Cleared before the state is reset, so a failed rebinding leaves no pointers of the earlier
     library behind. */
  memset(&zq, 0, sizeof(zq));
  /* Pairs with the acquire load of kj_bind_state: the next caller binds
   * afresh. */
  atomic_store_explicit(&binding.state, 0, memory_order_release);
  pthread_mutex_unlock(&binding.lock);
}

/* CURVE client keys: a fresh pair of ours and the server's public key. */
static int set_curve_keys(void *socket, const char *server_key) {
  /* The extra byte holds the terminating NUL, as libzmq writes the keys as Z85 text. */
  char public_key[KJ_ZMQ_KEY_LENGTH + 1], secret_key[KJ_ZMQ_KEY_LENGTH + 1];
  if (zq.curve_keypair(public_key, secret_key) != 0) {
    fprintf(stderr, "Error generating ZMQ client key pair\n");
    return -3;
  }
  /* The length is checked here for a clear message; the NUL is then included in the option's size,
     n + 1, as libzmq expects for a key in text form. */
  size_t n = strlen(server_key);
  if (n != KJ_ZMQ_KEY_LENGTH) {
    fprintf(stderr, "Bad ZMQ server public key size (%lu != 40) '%s'\n", (unsigned long)n,
            server_key);
    return -3;
  }
  if (zq.setsockopt(socket, ZMQ_CURVE_SERVERKEY, server_key, n + 1) != 0) {
    fprintf(stderr, "Error setting ZMQ_CURVE_SERVERKEY = %s (%d)\n", server_key, errno);
    return -3;
  }
  if (zq.setsockopt(socket, ZMQ_CURVE_PUBLICKEY, public_key, sizeof(public_key)) != 0) {
    fprintf(stderr, "Error setting ZMQ_CURVE_PUBLICKEY = %s (%d)\n", public_key, errno);
    return -3;
  }
  int rc = zq.setsockopt(socket, ZMQ_CURVE_SECRETKEY, secret_key, sizeof(secret_key));
  memset(secret_key, 0, sizeof(secret_key));
  if (rc != 0) {
    fprintf(stderr, "Error setting ZMQ_CURVE_SECRETKEY (%d)\n", errno);
    return -3;
  }
  return 0;
}

/* Connects or binds each comma-separated endpoint; the number that worked. */
static unsigned attach_endpoints(const KjZmqEndpoint *r, void *socket) {
  /* strtok_r writes into the string it splits, so it works on a copy and r->endpoints stays whole
     for messages and a later open. */
  char *list = strdup(r->endpoints);
  if (list == NULL)
    return 0;
  unsigned attached = 0;
  char *saved = NULL;
  /* Empty items are skipped: "a,,b" gives two endpoints. A failing one is reported and the loop
     goes on, so if only b works the result is 1. */
  for (char *e = strtok_r(list, ",", &saved); e != NULL; e = strtok_r(NULL, ",", &saved)) {
    if (r->connect_mode) {
      if (zq.connect(socket, e) == 0)
        attached++;
      else
        fprintf(stderr, "Unable to export flows towards ZMQ endpoint %s: %s\n", e,
                strerror(errno));
    } else {
      if (zq.bind(socket, e) == 0)
        attached++;
      else
        fprintf(stderr, "Unable to bind ZMQ endpoint %s: %s\n", e, strerror(errno));
    }
  }
  free(list);
  return attached;
}

/* Returns 0 on success, -1 for the library, lock or context, -2 for the socket or its linger, -3
   for the keys and -4 when no endpoint attached. An endpoint that is already open must be closed
   first, since its context and socket would be overwritten. */
int kj_zmq_open(KjZmqEndpoint *r) {
  if (kj_zmq_bind_library() != 1) {
    fprintf(stderr, "*** zmq not found or missing symbols ***\n");
    return -1;
  }
  /* No endpoints is not an error: the socket stays as it was, and with a NULL socket kj_zmq_send
     simply returns 0. */
  if (r->endpoints == NULL || r->endpoints[0] == '\0')
    return 0;
  /* The lock survives kj_zmq_close, so a reopen must not initialize it again. lock_ready has to be
     0 before the first open. */
  if (!r->lock_ready) {
    if (pthread_rwlock_init(&r->send_lock, NULL) != 0)
      return -1;
    r->lock_ready = 1;
  }
  void *context = zq.ctx_new();
  if (context == NULL) {
    fprintf(stderr, "Unable to initialize ZMQ %s (context)\n", r->endpoints);
    return -1;
  }
  int rc = 0;
  void *socket = zq.socket(context, ZMQ_PUB);
  if (socket == NULL) {
    fprintf(stderr, "Unable to initialize ZMQ %s (publisher)\n", r->endpoints);
    zq.ctx_destroy(context);
    return -2;
  }
  int linger = KJ_ZMQ_LINGER_MS;
  if (zq.setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger)) != 0) {
    fprintf(stderr, "ZMQ set linger failed\n");
    rc = -2;
    goto fail;
  }
  /* Keys and buffer size are set before attaching because libzmq applies them only to later
     connects and binds. */
  if (r->server_key != NULL && (rc = set_curve_keys(socket, r->server_key)) != 0)
    goto fail;
  if (r->connect_mode) {
    int size = KJ_ZMQ_SEND_BUFFER;
    /* A refused buffer size is only reported; the socket still works with the default. */
    if (zq.setsockopt(socket, ZMQ_SNDBUF, &size, sizeof(size)) != 0)
      fprintf(stderr, "ZMQ set sending buffer failed\n");
  }
  if (attach_endpoints(r, socket) == 0) {
    fprintf(stderr, "No usable ZMQ endpoint in %s\n", r->endpoints);
    rc = -4;
    goto fail;
  }
  /* Stored only once everything succeeded, so a failed open never leaves a destroyed socket in r. */
  r->context = context;
  r->socket = socket;
  return 0;
fail:
  /* The socket goes first: ctx_destroy waits until the context's sockets are closed. */
  zq.close(socket);
  zq.ctx_destroy(context);
  return rc;
}

/* An unknown type gives an empty topic, and the message is still sent with sixteen zero bytes in
   that place. */
static const char *topic_of(uint32_t type) {
  switch (type) {
  case KJ_ZMQ_TYPE_FLOW: return "flow";
  case KJ_ZMQ_TYPE_EVENT: return "event";
  case KJ_ZMQ_TYPE_COUNTER: return "counter";
  case KJ_ZMQ_TYPE_INDEX: return "index";
  default: return "";
  }
}

/* Frame 1: topic, format, 0, payload length (host order), counter before
 * this message (big-endian). */
static void build_header(uint8_t h[KJ_ZMQ_HEADER_SIZE], const char *topic, uint32_t format,
                         uint16_t length, uint32_t counter) {
  /* Zeroing first pads the topic, so "flow" is followed by twelve zero bytes, and also supplies
     the 0 at byte 17. */
  memset(h, 0, KJ_ZMQ_HEADER_SIZE);
  /* The topic must fit in the 16 bytes before the format; the longest from topic_of has 7. */
  memcpy(h, topic, strlen(topic));
  h[16] = (uint8_t)format;
  memcpy(h + 18, &length, sizeof(length));
  /* Written byte by byte to be independent of the host: counter 258 becomes 0, 0, 1, 2. The length
     above keeps host order, so 300 is 2C 01 on a little-endian machine. */
  h[20] = (uint8_t)(counter >> 24);
  h[21] = (uint8_t)(counter >> 16);
  h[22] = (uint8_t)(counter >> 8);
  h[23] = (uint8_t)counter;
}

/* The error line shows a JSON payload within its length and never TLV
 * bytes as text. */
static void print_send_error(const char *topic, const char *payload, uint32_t length,
                             uint32_t format) {
  if (format == KJ_ZMQ_FORMAT_JSON)
    fprintf(stderr, "[ZMQ] Send error [%s] %.*s\n", topic, (int)length, payload);
  else
    fprintf(stderr, "[ZMQ] Send error [%s] (TLV)\n", topic);
}

/* Returns 1 when libzmq accepted both frames, which does not mean a subscriber received them, and
   0 otherwise. */
int kj_zmq_send(KjZmqEndpoint *r, const char *payload, uint32_t length, uint32_t type,
                uint32_t format) {
  if (r->socket == NULL)
    return 0;
  const char *topic = topic_of(type);
  /* The header has only 16 bits for the length; a payload of 65536 bytes would be announced as 0. */
  if (length > KJ_ZMQ_MAX_PAYLOAD) {
    fprintf(stderr, "[ZMQ] Payload of %u bytes refused [%s]: above %u\n", length, topic,
            KJ_ZMQ_MAX_PAYLOAD);
    return 0;
  }
  uint8_t header[KJ_ZMQ_HEADER_SIZE];
  /* Held over both frames and the counter, so messages of different threads cannot interleave or
     share a number. */
  pthread_rwlock_wrlock(&r->send_lock);
  build_header(header, topic, format, (uint16_t)length, r->counter);
  int rc = zq.send(r->socket, header, sizeof(header), ZMQ_SNDMORE);
  if (rc != -1)
    rc = zq.send(r->socket, payload, length, 0);
  /* Saved at once, because unlocking and printing may change errno. */
  int error = errno;
  /* Counts accepted messages only. The first carries 0, and a failed send leaves its number to the
     next message. */
  if (rc != -1)
    r->counter++;
  pthread_rwlock_unlock(&r->send_lock);
  if (rc < 1)
    fprintf(stderr, "rc=%d - errno=%d/%s\n", rc, error, strerror(error));
  if (rc == -1) {
    print_send_error(topic, payload, length, format);
    return 0;
  }
  return 1;
}

void kj_zmq_close(KjZmqEndpoint *r) {
  if (r->socket != NULL)
    zq.close(r->socket);
  /* A signal may interrupt the wait for the socket's linger. */
  while (r->context != NULL && zq.ctx_destroy(r->context) == -1 && errno == EINTR)
    ;
  /* Makes a second close harmless and lets kj_zmq_send return 0. The counter is kept, so numbering
     continues after a reopen. */
  r->socket = r->context = NULL;
}

/* Frees what r owns but not r itself; both strings must come from malloc or be NULL. No send may
   still be running, as its lock is destroyed here. */
void kj_zmq_release(KjZmqEndpoint *r) {
  kj_zmq_close(r);
  if (r->lock_ready)
    pthread_rwlock_destroy(&r->send_lock);
  r->lock_ready = 0;
  free(r->endpoints);
  free(r->server_key);
  /* With the pointers and lock_ready cleared, a repeated release does nothing. */
  r->endpoints = r->server_key = NULL;
}
