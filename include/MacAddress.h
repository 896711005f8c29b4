// A six-byte hardware address.
#pragma once

#include <cstddef>
#include <cstdint>

struct MacAddress {
  static constexpr size_t kTextSize = 18;

  uint8_t bytes[6];

  // "AA:BB:CC:DD:EE:FF" into a buffer of kTextSize bytes.
  char *print(char *buffer, size_t size = kTextSize) const;
};
