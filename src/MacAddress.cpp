/*
 * Writes the six bytes as upper-case hex pairs joined by colons.
 */
#include "MacAddress.h"

#include <cstdio>

char *MacAddress::print(char *buffer, size_t size) const {
  snprintf(buffer, size, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3],
           bytes[4], bytes[5]);
  return buffer;
}
