// Random prefixes of the prefix-set benchmarks, and the process's resident
// memory.
//
// IPv4 prefix lengths follow a routing-table-like mix (most /24, many hosts,
// some /8../31); IPv6 prefixes lie in 2000::/16 and are /32../64 with some
// /128 hosts.
#pragma once

#include <endian.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

namespace prefixmix {

inline unsigned ipv4Length(std::mt19937_64 &rng) {
  unsigned r = static_cast<unsigned>(rng() % 100);
  if (r < 50) return 24;
  if (r < 70) return 32;
  return 8 + static_cast<unsigned>(rng() % 24);  // 8..31
}

inline unsigned ipv6Length(std::mt19937_64 &rng) {
  unsigned r = static_cast<unsigned>(rng() % 100);
  if (r < 40) return 48;
  if (r < 60) return 64;
  if (r < 70) return 128;
  return 32 + static_cast<unsigned>(rng() % 32);  // 32..63
}

// A random address inside 2000::/16, network order.
inline std::array<uint8_t, 16> ipv6Address(std::mt19937_64 &rng) {
  uint64_t hi = htobe64((0x2000ull << 48) | (rng() >> 16));
  uint64_t lo = htobe64(rng());
  std::array<uint8_t, 16> a;
  memcpy(a.data(), &hi, 8);
  memcpy(a.data() + 8, &lo, 8);
  return a;
}

// Resident bytes of the process: the heap and mapped memory alike, plus the
// hugetlbfs pages, which the resident count leaves out.
inline size_t residentBytes() {
  long pages = 0, resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  size_t bytes = static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  f = fopen("/proc/self/status", "r");
  if (f) {
    char line[128];
    unsigned long kb = 0;
    while (fgets(line, sizeof(line), f))
      if (sscanf(line, "HugetlbPages: %lu kB", &kb) == 1) bytes += kb * 1024;
    fclose(f);
  }
  return bytes;
}

}  // namespace prefixmix
