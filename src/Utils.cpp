#include "Utils.h"

#include <sched.h>

#include "Trace.h"

namespace Utils {

int bindThreadToCore(pthread_t thread, unsigned core) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (core < CPU_SETSIZE) CPU_SET(core, &cpus);
  int rc = pthread_setaffinity_np(thread, sizeof(cpus), &cpus);
  if (rc != 0) {
    TRACE(Trace::kError, "Error while binding to core %u: errno=%i\n", core, rc);
    return -1;
  }
  return 0;
}

void bindToCore(unsigned core) { bindThreadToCore(pthread_self(), core); }

}  // namespace Utils
