// DnsQuestion: the first question of a DNS query, and the query type names.
#pragma once

#include <cstddef>
#include <cstdint>

struct DnsQuestion {
  uint16_t queryType;  // host order
  int32_t nameLength;  // characters in name
  char name[256];      // lower-case, labels joined by ".", NUL-terminated
};

// Name of a DNS query type ("A", "AAAA", ...); any other value is printed
// with "%u" into buffer, which is then returned.
const char *dnsQueryTypeName(uint16_t type, char *buffer, size_t size);
