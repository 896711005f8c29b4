// Routing-mode neighbour and route records, filled by the netlink client and
// the REST handler and copied into a bridge's ARP and route sets.
#pragma once

#include <cstdint>

struct ArpEntry {
  int32_t side;            // 0 WAN, 1 LAN
  int32_t interfaceIndex;
  int32_t ipVersion;       // 4 or 6
  uint8_t address[16];     // IPv4 in the first four bytes
  uint8_t mac[6];
};

struct RouteEntry {
  int32_t gatewayVersion;  // 4 or 6
  uint8_t gateway[16];
  int32_t prefixLength;
  int32_t prefixVersion;   // 4 or 6
  uint8_t prefix[16];      // destination
};

static_assert(sizeof(ArpEntry) == 36, "36-byte ARP entry");
static_assert(sizeof(RouteEntry) == 44, "44-byte route entry");
