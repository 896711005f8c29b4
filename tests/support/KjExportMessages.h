// Messages of the KJ flow exporter as a subscriber sees them: the 24-byte
// first frame, the records of a JSON or TLV payload as flat key=value
// pairs (block members as "block.key"), and the one-line text form the
// subscriber program prints and the tests read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using KjRecord = std::vector<std::pair<std::string, std::string>>;

struct KjFrameHeader {
  std::string topic;
  uint8_t format = 0;
  uint16_t length = 0;
  uint32_t counter = 0;
};

// False unless the frame is 24 bytes with a NUL-terminated topic.
bool decodeKjHeader(const uint8_t *frame, size_t size, KjFrameHeader *out);
// Records of a payload; false (and a reason) when it is malformed.
bool decodeKjJson(const char *text, size_t size, std::vector<KjRecord> *out, std::string *error);
bool decodeKjTlv(const uint8_t *bytes, size_t size, std::vector<KjRecord> *out,
                 std::string *error);

// "MSG topic=flow format=2 length=N counter=C records=K {k=v k=v} {...}"
std::string kjMessageLine(const KjFrameHeader &h, const std::vector<KjRecord> &records);

struct KjMessage {
  std::string topic;
  int format = 0;
  uint32_t length = 0;
  uint32_t counter = 0;
  std::vector<std::map<std::string, std::string>> records;
};
bool parseKjMessageLine(const std::string &line, KjMessage *out);

}  // namespace testsupport
