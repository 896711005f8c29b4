// HTTP request field rules of one profile: a request in which any rule's
// header carries its value (letter case ignored) is reported.
#pragma once

#include <cstddef>
#include <cstdint>

class HTTPMatch {
 public:
  struct Rule {
    char *header;
    char *value;
  };

  // The header block of a plain-text request that starts at payload + offset:
  // the request text and the end of its header block (behind the last header
  // line's "\r\n", or the end of the payload when there is no blank line).
  // False when the payload is no GET, POST or HEAD request.
  static bool findRequest(const uint8_t *payload, size_t length, size_t offset,
                          const char **request, const char **end);

  HTTPMatch() = default;
  ~HTTPMatch() { clear(); }
  HTTPMatch(const HTTPMatch &) = delete;
  HTTPMatch &operator=(const HTTPMatch &) = delete;

  // 0; -1 when the header copy or the array cannot be allocated, -2 when the
  // value copy cannot.
  int32_t addRule(const char *header, const char *value);
  bool matchAny(const uint8_t *payload, size_t length, size_t offset) const;
  void clear();
  int32_t copyFrom(const HTTPMatch &other);

  uint32_t size() const { return count; }
  const Rule &at(uint32_t index) const { return rules[index]; }

 private:
  Rule *rules = nullptr;
  uint32_t count = 0;
};
