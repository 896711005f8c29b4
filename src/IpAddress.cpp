/*
 * Writes an address as text; IPv4 is converted to host order first, while other versions format as
 * IPv6.
 */
#include "IpAddress.h"

#include <arpa/inet.h>
#include <cstring>

#include "Utils.h"

const char *IpAddress::print(char *buffer, size_t size) const {
  if (version == 4) {
    uint32_t networkOrder;
    memcpy(&networkOrder, address, sizeof(networkOrder));
    return Utils::formatIPv4(ntohl(networkOrder), buffer, size);
  }
  return Utils::formatIPv6(address, buffer, size);
}
