/*
 * Reports exhausted memory with write and _Exit, which need no further allocation.
 */
#include "OutOfMemory.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

void failNoMemory() {
  static const char message[] = "Memory allocation error\n";
  ssize_t ignored = write(STDERR_FILENO, message, sizeof(message) - 1);
  (void)ignored;
  std::_Exit(1);
}
