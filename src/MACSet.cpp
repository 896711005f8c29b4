// A failed allocation inside uthash leaves the table as it was and raises
// the flag `oomed` of the inserting function instead of ending the process.
// Defined before the first include of uthash.h (through MACSet.h).
#define HASH_NONFATAL_OOM 1
#define uthash_nonfatal_oom(obj) (oomed = true)

#include "MACSet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MacAddress.h"
#include "Trace.h"

MACSet::~MACSet() {
  MacEntry *entry, *next;
  // HASH_ITER fetches the following entry beforehand, so the current one can be freed.
  HASH_ITER(hh, head, entry, next) {
    HASH_DEL(head, entry);
    free(entry);
  }
  count = 0;
}

MacEntry *MACSet::find(const uint8_t mac[6]) const {
  MacEntry *entry = nullptr;
  HASH_FIND(hh, head, mac, 6, entry);
  return entry;
}

// Overwrites the policy of a known address or adds a new entry. Returns -1 only when memory runs
// out, with the table unchanged.
int MACSet::set(const uint8_t mac[6], int16_t policy) {
  MacEntry *entry = find(mac);
  if (entry) {
    entry->policy = policy;
    return 0;
  }
  entry = static_cast<MacEntry *>(calloc(1, sizeof(MacEntry)));
  if (!entry) return -1;
  memcpy(entry->key, mac, 6);
  entry->policy = policy;
  // The macro defined at the top sets this local, so it must keep this name and be declared before
  // HASH_ADD.
  bool oomed = false;
  HASH_ADD(hh, head, key, 6, entry);
  if (oomed) {
    free(entry);
    return -1;
  }
  count++;
  return 0;
}

int MACSet::remove(const uint8_t mac[6]) {
  MacEntry *entry = find(mac);
  if (!entry) return -1;
  HASH_DEL(head, entry);
  free(entry);
  count--;
  return 0;
}

// Returns -1 for an unknown address, so a stored policy of -1 looks the same.
int MACSet::lookup(const uint8_t mac[6]) const {
  const MacEntry *entry = find(mac);
  return entry ? entry->policy : -1;
}

// The callback must not remove the entry it is given, because its next link is read afterwards. A
// negative result stops the walk and is returned.
int MACSet::walk(WalkCallback callback, void *context) const {
  int visited = 0;
  for (const MacEntry *entry = head; entry; entry = static_cast<const MacEntry *>(entry->hh.next)) {
    visited++;
    int rc = callback(entry, context);
    if (rc < 0) return rc;
  }
  return visited;
}

void MACSet::dump() const {
  char text[kMacTextSize];
  for (const MacEntry *entry = head; entry; entry = static_cast<const MacEntry *>(entry->hh.next))
    TRACE(Trace::kInfo, "[MACSET] %s", formatMac(entry->key, text));
}

// Returns 1 on success, or 0 with the output zeroed. Text after the sixth pair is ignored.
int parseMac(const char *text, uint8_t out[6]) {
  unsigned int v[6];
  if (text && sscanf(text, "%02X:%02X:%02X:%02X:%02X:%02X", &v[0], &v[1], &v[2], &v[3], &v[4],
                     &v[5]) == 6) {
    for (int i = 0; i < 6; i++) out[i] = static_cast<uint8_t>(v[i]);
    return 1;
  }
  memset(out, 0, 6);
  return 0;
}

// The buffer must hold kMacTextSize bytes.
char *formatMac(const uint8_t mac[6], char *buffer) {
  MacAddress address;
  memcpy(address.bytes, mac, 6);
  return address.print(buffer, kMacTextSize);
}
