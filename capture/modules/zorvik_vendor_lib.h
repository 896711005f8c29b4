/* The loading rule of the vendor modules: each owns a table of the
 * functions it needs from its vendor library and a load state, and resolves
 * the table once per process, on first use, with lazy binding. A failed
 * load is not retried and the library is never closed. */
#ifndef ZORVIK_VENDOR_LIB_H
#define ZORVIK_VENDOR_LIB_H

#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>

#include "zorvik.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { ZORVIK_VENDOR_PATH_MAX = 4096 };

typedef struct ZorvikVendorLibrary {
  char path[ZORVIK_VENDOR_PATH_MAX];
  ZorvikSymbol *symbols; /* ended by an entry without a name */
  void *view;            /* typed copy of the functions, same order */
  size_t view_size;
  /* 0 not tried, 1 every symbol resolved, -2 library or a symbol missing.
   * Written under lock; its release store pairs with the acquire load of
   * later callers, which then see the filled view. */
  atomic_int state;
  atomic_int loads; /* lookups made, for tests */
  pthread_mutex_t lock;
} ZorvikVendorLibrary;

#define ZORVIK_VENDOR_LIBRARY(default_path, table, typed_view) \
  {default_path, table, &(typed_view), sizeof(typed_view), 0, 0, PTHREAD_MUTEX_INITIALIZER}

/* The load state after loading on first use: 1 usable, -2 not. */
int zorvik_vendor_library_load(ZorvikVendorLibrary *lib);
/* A failed open leaves nothing behind (the core does not close a handle
 * whose module refused to open): the module's record is freed and the
 * socket closed. errno becomes err unless err is 0. Returns -1. */
struct ZorvikHandle;
int zorvik_vendor_open_failed(struct ZorvikHandle *h, int err);
/* Tests only: load from path from now on, as if nothing had been loaded. */
void zorvik_vendor_library_reset(ZorvikVendorLibrary *lib, const char *path);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_VENDOR_LIB_H */
