// An IPv4 or IPv6 prefix.
#pragma once

#include <cstddef>
#include <cstdint>

struct IpPrefix {
  static constexpr size_t kTextSize = 46;

  int32_t prefixLength;  // bits
  int32_t version;       // 4 or 6
  uint8_t address[16];

  // "address/length" into a buffer of kTextSize bytes; "" when the address
  // cannot be printed.
  char *print(char *buffer, size_t size = kTextSize) const;
};
