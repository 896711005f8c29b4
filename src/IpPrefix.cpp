#include "IpPrefix.h"

#include <arpa/inet.h>
#include <cstdio>

char *IpPrefix::print(char *buffer, size_t size) const {
  if (size == 0) return buffer;
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(version == 4 ? AF_INET : AF_INET6, address, text, sizeof(text))) {
    buffer[0] = '\0';
    return buffer;
  }
  snprintf(buffer, size, "%s/%d", text, prefixLength);
  return buffer;
}
