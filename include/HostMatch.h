// Allowed HTTP host-name suffixes of one profile: a request whose Host header
// ends with none of them is reported.
#pragma once

#include <cstddef>
#include <cstdint>

class HostMatch {
 public:
  HostMatch() = default;
  ~HostMatch() { clear(); }
  HostMatch(const HostMatch &) = delete;
  HostMatch &operator=(const HostMatch &) = delete;

  // 0, or -1 when memory runs out (a failed growth leaves the list empty).
  int32_t addHost(const char *suffix);
  // 1 when the request may pass, 0 when its host is not allowed. Anything that
  // is no request, or has no complete Host line, passes.
  int32_t match(const uint8_t *payload, size_t length, size_t offset) const;
  void clear();
  int32_t copyFrom(const HostMatch &other);

  uint32_t size() const { return count; }
  const char *at(uint32_t index) const { return hosts[index]; }

 private:
  char **hosts = nullptr;
  uint32_t count = 0;
};
