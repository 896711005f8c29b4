/*
 * Holds a list of host suffixes and tests the Host header of an HTTP request against it. The list
 * owns its strings: addHost() duplicates each suffix, and clear() frees them with the array.
 */
#include "HostMatch.h"

#include <cstdlib>
#include <cstring>

#include "HTTPMatch.h"
#include "Trace.h"
#include "Utils.h"

int32_t HostMatch::addHost(const char *suffix) {
  char *copy = strdup(suffix);
  if (!copy) {
    TRACE(Trace::kError, "Memory allocation failure");
    return -1;
  }
  char **grown = static_cast<char **>(realloc(hosts, (count + 1) * sizeof(char *)));
  if (!grown) {
    TRACE(Trace::kError, "Memory allocation failure (realloc)");
    free(copy);
    // A failed realloc leaves the old array valid, so clear() can still free it.
    clear();
    return -1;
  }
  hosts = grown;
  hosts[count++] = copy;
  return 0;
}

// Returns 0 only when a complete Host line was found and no suffix fits it; a payload without one
// returns 1, like a match.
int32_t HostMatch::match(const uint8_t *payload, size_t length, size_t offset) const {
  const char *request, *end;
  if (!HTTPMatch::findRequest(payload, length, offset, &request, &end)) return 1;

  static const char kHost[] = "Host: ";
  const char *host = Utils::strnstr(request, kHost, end - request);
  if (!host) return 1;
  host += sizeof(kHost) - 1;
  const char *hostEnd = Utils::strnstr(host, "\r\n", end - host);
  if (!hostEnd) return 1;

  size_t hostLength = hostEnd - host;
  for (uint32_t i = 0; i < count; i++) {
    size_t suffixLength = strlen(hosts[i]);
    // The length test keeps the comparison from starting before the host text.
    if (hostLength >= suffixLength &&
        memcmp(hostEnd - suffixLength, hosts[i], suffixLength) == 0)
      return 1;
  }
  return 0;
}

void HostMatch::clear() {
  for (uint32_t i = 0; i < count; i++) free(hosts[i]);
  free(hosts);
  hosts = nullptr;
  count = 0;
}

int32_t HostMatch::copyFrom(const HostMatch &other) {
  if (&other == this) return 0;
  clear();
  int32_t result = 0;
  for (uint32_t i = 0; i < other.count; i++) result = addHost(other.hosts[i]);
  return result;
}
