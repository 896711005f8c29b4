// Peer policy by MAC address (routing mode), over a uthash table; also the
// MAC text conversions used across the daemon.
#pragma once

#include <cstddef>
#include <cstdint>

#include <uthash.h>

struct MacEntry {
  uint8_t key[6];
  int16_t policy;  // 1 DROP, 0 PASS
  UT_hash_handle hh;
};

class MACSet {
 public:
  static constexpr int16_t kPass = 0;
  static constexpr int16_t kDrop = 1;

  // Return a negative value to stop the walk.
  using WalkCallback = int (*)(const MacEntry *entry, void *context);

  MACSet() = default;
  ~MACSet();
  MACSet(const MACSet &) = delete;
  MACSet &operator=(const MACSet &) = delete;

  // 0; an existing entry takes the new policy; -1 when a new entry cannot be
  // allocated.
  int set(const uint8_t mac[6], int16_t policy);
  // 0 removed, -1 absent.
  int remove(const uint8_t mac[6]);
  // The policy, or -1 when absent. No allocation: safe on the packet path.
  int lookup(const uint8_t mac[6]) const;
  // Entries visited, or the first negative value a callback returned.
  int walk(WalkCallback callback, void *context) const;
  // Logs every MAC at level 4.
  void dump() const;

  uint32_t size() const { return count; }

 private:
  MacEntry *find(const uint8_t mac[6]) const;

  MacEntry *head = nullptr;
  uint32_t count = 0;
};

// Size of the buffer formatMac writes: "AA:BB:CC:DD:EE:FF" and the terminator.
constexpr size_t kMacTextSize = 18;

// 1 when the text reads as six "%02X" groups separated by ':'; otherwise 0
// and out zeroed.
int parseMac(const char *text, uint8_t out[6]);
// Upper-case "AA:BB:CC:DD:EE:FF" into buffer (kMacTextSize bytes); returns buffer.
char *formatMac(const uint8_t mac[6], char *buffer);
