/*
 * Wraps one pthread mutex and mirrors its state in a relaxed flag, held, which is set once the
 * mutex is obtained and cleared on release. Failures of lock and unlock are traced as warnings and
 * not passed to the caller.
 */
#include "Mutex.h"

#include <cerrno>
#include <cstring>

#include "Trace.h"

namespace {

// Failures are reported from this module's own location, not the caller's.
constexpr const char *kSource = "Mutex";
constexpr int kLockLine = 27;
constexpr int kUnlockLine = 59;

}  // namespace

Mutex::Mutex() { pthread_mutex_init(&mutex, nullptr); }

Mutex::~Mutex() { pthread_mutex_destroy(&mutex); }

void Mutex::lock(const char *, int) {
  errno = 0;
  int rc = pthread_mutex_lock(&mutex);
  if (rc != 0) {
    int err = errno;
    Trace::global().log(Trace::kWarning, kSource, kLockLine,
                        "pthread_mutex_lock() returned %d [%s][errno=%d]", rc, strerror(rc), err);
    return;
  }
  held.store(true, std::memory_order_relaxed);
}

bool Mutex::trylock(const char *, int) {
  errno = 0;
  if (pthread_mutex_trylock(&mutex) != 0) return false;
  held.store(true, std::memory_order_relaxed);
  return true;
}

void Mutex::unlock(const char *, int) {
  errno = 0;
  // Cleared while the mutex is still owned: after the release, this store could overwrite the true
  // of the next owner.
  held.store(false, std::memory_order_relaxed);
  int rc = pthread_mutex_unlock(&mutex);
  if (rc != 0) {
    int err = errno;
    Trace::global().log(Trace::kWarning, kSource, kUnlockLine,
                        "pthread_mutex_unlock() returned %d [%s][errno=%d]", rc, strerror(rc), err);
  }
}
