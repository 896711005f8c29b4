/* One binding per process of a library loaded at run time. */
#include <stdio.h>

#include "flowtable/kj_bind.h"

int kj_bind_once(KjBindOnce *b, int (*bind)(const char *arg), const char *arg) {
  int state = kj_bind_state(b);
  if (state != 0)
    return state;
  pthread_mutex_lock(&b->lock);
  state = atomic_load_explicit(&b->state, memory_order_relaxed);
  if (state == 0) {
    state = bind(arg);
    fflush(stdout);
    /* Pairs with the acquire load in kj_bind_state: a caller that sees the
     * state sees the function table the binding filled. */
    atomic_store_explicit(&b->state, state, memory_order_release);
  }
  pthread_mutex_unlock(&b->lock);
  return state;
}
