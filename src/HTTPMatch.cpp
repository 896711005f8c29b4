/*
 * Tests whether a packet's payload starts an HTTP request that has a given text in a given header.
 * findRequest bounds the request to its header block, and matchAny tries the rules inside those
 * bounds until one fits. The rules live in a growing array that owns copies of both strings, which
 * clear frees.
 */
#include "HTTPMatch.h"

#include <cstdlib>
#include <cstring>

#include "Trace.h"
#include "Utils.h"

bool HTTPMatch::findRequest(const uint8_t *payload, size_t length, size_t offset,
                            const char **request, const char **end) {
  if (offset >= length) return false;
  size_t n = length - offset;
  // Four bytes are the least accepted, so the three-byte comparison below stays in bounds.
  if (n <= 3) return false;
  const char *r = reinterpret_cast<const char *>(payload + offset);
  bool isRequest = memcmp(r, "GET", 3) == 0 || (n >= 4 && memcmp(r, "POST", 4) == 0) ||
                   (n >= 4 && memcmp(r, "HEAD", 4) == 0);
  if (!isRequest) return false;

  // The last header line keeps its "\r\n" inside the block, so that its value
  // is found like every other.
  const char *blank = n > 4 ? Utils::strnstr(r + 4, "\r\n\r\n", n - 4) : nullptr;
  *request = r;
  *end = blank ? blank + 2 : r + n;
  return true;
}

int32_t HTTPMatch::addRule(const char *header, const char *value) {
  char *headerCopy = strdup(header);
  if (!headerCopy) {
    TRACE(Trace::kError, "Memory allocation failure (%d)", 1);
    return -1;
  }
  char *valueCopy = strdup(value);
  if (!valueCopy) {
    TRACE(Trace::kError, "Memory allocation failure (%d)", 2);
    free(headerCopy);
    return -2;
  }
  Rule *grown = static_cast<Rule *>(realloc(rules, (count + 1) * sizeof(Rule)));
  if (!grown) {
    TRACE(Trace::kError, "Memory allocation failure (realloc)");
    free(headerCopy);
    free(valueCopy);
    // A failed realloc leaves the old array valid, so clear can still free it; the object ends up
    // with no rules at all.
    clear();
    return -1;
  }
  rules = grown;
  rules[count++] = Rule{headerCopy, valueCopy};
  return 0;
}

bool HTTPMatch::matchAny(const uint8_t *payload, size_t length, size_t offset) const {
  if (count == 0) return false;
  const char *request, *end;
  if (!findRequest(payload, length, offset, &request, &end)) return false;

  for (uint32_t i = 0; i < count; i++) {
    const Rule &rule = rules[i];
    // Only the first place where the header text occurs is examined for each rule.
    const char *header = Utils::strnstr(request, rule.header, end - request);
    if (!header) continue;
    const char *from = header + strlen(rule.header);
    const char *lineEnd = Utils::strnstr(from, "\r\n", end - from);
    const char *to = lineEnd ? lineEnd : end;
    // The value may stand anywhere up to the line's end: header "User-Agent:" with value "curl"
    // fits "User-Agent: curl/8".
    if (Utils::strncasestr(from, rule.value, to - from)) return true;
  }
  return false;
}

void HTTPMatch::clear() {
  for (uint32_t i = 0; i < count; i++) {
    free(rules[i].header);
    free(rules[i].value);
  }
  free(rules);
  rules = nullptr;
  count = 0;
}

int32_t HTTPMatch::copyFrom(const HTTPMatch &other) {
  // Copying onto itself must stop here, since clear would free the source rules.
  if (&other == this) return 0;
  clear();
  int32_t result = 0;
  for (uint32_t i = 0; i < other.count; i++) result = addRule(other.rules[i].header, other.rules[i].value);
  return result;
}
