/* One binding per process of a library loaded at run time, shared by the
 * detection library's binding and libzmq's. C only (stdatomic). */
#ifndef KJ_BIND_H
#define KJ_BIND_H

#include <pthread.h>
#include <stdatomic.h>

typedef struct KjBindOnce {
  atomic_int state; /* 0 not tried, 1 bound, -1 unusable */
  pthread_mutex_t lock;
} KjBindOnce;

#define KJ_BIND_ONCE_INIT {0, PTHREAD_MUTEX_INITIALIZER}

/* Runs bind(arg) the first time (1 or -1), under the lock; later calls
 * return what it gave. */
int kj_bind_once(KjBindOnce *b, int (*bind)(const char *arg), const char *arg);
/* The state without binding; inline, since the thin calls ask it each
 * time. */
static inline int kj_bind_state(KjBindOnce *b) {
  /* Pairs with the release store in kj_bind_once: a caller that sees 1
   * sees the function table the binding filled. */
  return atomic_load_explicit(&b->state, memory_order_acquire);
}

#endif
