// An IPv4 or IPv6 address (IPv4 in the first four bytes, network order).
#pragma once

#include <cstddef>
#include <cstdint>

struct IpAddress {
  int32_t version;  // 4 or 6
  uint8_t address[16];

  // Writes the text form into the buffer and returns where it starts (IPv4
  // text may begin inside the buffer).
  const char *print(char *buffer, size_t size) const;
};
