#include "PatternMatch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "HttpCapture.h"

using testsupport::captureHttpRequest;
using testsupport::kTcpPayloadOffset;
using testsupport::tcpFrame;

namespace {

bool matchOne(const std::vector<uint8_t> &frame, uint16_t payloadOffset, const char *bytes,
              uint16_t offset, int32_t mode) {
  PatternMatch patterns;
  EXPECT_EQ(patterns.addPattern(reinterpret_cast<const uint8_t *>(bytes), offset,
                                static_cast<uint16_t>(strlen(bytes)), mode),
            0);
  return patterns.match(frame.data(), frame.size(), payloadOffset);
}

}  // namespace

TEST(PatternMatch, FourModesOnARealRequest) {
  std::string request = captureHttpRequest("POST", "/upload", {{"Host", "files.test"}}, "token=abc");
  std::vector<uint8_t> frame = tcpFrame(request);
  const uint16_t p = kTcpPayloadOffset;
  struct Case {
    const char *bytes;
    uint16_t offset;
    int32_t mode;
    bool expected;
  } cases[] = {
      {"POST /upload", 54, PatternMatch::kFixedFromFrame, true},
      {"POST /upload", 55, PatternMatch::kFixedFromFrame, false},
      {"\x40\x06", 22, PatternMatch::kFixedFromFrame, true},  // IPv4 TTL 64 and protocol TCP
      {"Host: files.test", 0, PatternMatch::kAnyFromFrame, true},
      {"Host: other.test", 0, PatternMatch::kAnyFromFrame, false},
      {"POST", 55, PatternMatch::kAnyFromFrame, false},  // the only POST starts before 55
      {"POST", 0, PatternMatch::kFixedFromPayload, true},
      {"/upload", 5, PatternMatch::kFixedFromPayload, true},
      {"/upload", 4, PatternMatch::kFixedFromPayload, false},
      {"token=abc", 0, PatternMatch::kAnyFromPayload, true},  // the very end of the payload
      {"token=abd", 0, PatternMatch::kAnyFromPayload, false},
      {"POST", 1, PatternMatch::kAnyFromPayload, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(matchOne(frame, p, c.bytes, c.offset, c.mode), c.expected)
        << c.bytes << " at " << c.offset << " mode " << c.mode;
}

TEST(PatternMatch, PayloadModesNeedAPayload) {
  // An ICMP echo request: no TCP or UDP payload, so the payload offset is 0.
  std::vector<uint8_t> icmp = tcpFrame("");
  icmp[23] = 1;
  icmp.insert(icmp.end(), {8, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g'});
  EXPECT_FALSE(matchOne(icmp, 0, "ping", 0, PatternMatch::kAnyFromPayload));
  EXPECT_FALSE(matchOne(icmp, 0, "\x45", 0, PatternMatch::kFixedFromPayload));
  EXPECT_TRUE(matchOne(icmp, 0, "ping", 0, PatternMatch::kAnyFromFrame));
}

TEST(PatternMatch, FixedOffsetNeedsTheWholePatternCaptured) {
  std::vector<uint8_t> frame(64, 0);
  memcpy(frame.data() + 60, "\xde\xad\xbe\xef", 4);
  PatternMatch patterns;
  ASSERT_EQ(patterns.addPattern(frame.data() + 60, 60, 4, PatternMatch::kFixedFromFrame), 0);
  EXPECT_TRUE(patterns.match(frame.data(), 64, 0));
  EXPECT_FALSE(patterns.match(frame.data(), 63, 0));
  // A payload offset that pushes the start past the frame matches nothing.
  PatternMatch late;
  ASSERT_EQ(late.addPattern(frame.data() + 60, 65000, 4, PatternMatch::kAnyFromPayload), 0);
  EXPECT_FALSE(late.match(frame.data(), 64, 60000));
  EXPECT_FALSE(PatternMatch().match(frame.data(), 64, 0));
}

TEST(PatternMatch, FirstMatchingPatternInOrderAndCopy) {
  std::vector<uint8_t> frame = tcpFrame(captureHttpRequest("GET", "/a", {}));
  PatternMatch source;
  const uint8_t none[] = "zzz";
  for (int i = 0; i < 2; i++) ASSERT_EQ(source.addPattern(none, 0, 3, PatternMatch::kAnyFromFrame), 0);
  ASSERT_EQ(source.addPattern(reinterpret_cast<const uint8_t *>("GET"), 0, 3, PatternMatch::kFixedFromPayload), 0);
  EXPECT_TRUE(source.match(frame.data(), frame.size(), kTcpPayloadOffset));

  PatternMatch copy;
  for (int i = 0; i < 5; i++) ASSERT_EQ(copy.addPattern(none, 0, 3, PatternMatch::kFixedFromFrame), 0);
  EXPECT_EQ(copy.copyFrom(source), 0);
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.at(2).mode, PatternMatch::kFixedFromPayload);
  EXPECT_EQ(memcmp(copy.at(2).data, "GET", 3), 0);
  EXPECT_NE(copy.at(2).data, source.at(2).data);  // a copy, not shared
  EXPECT_TRUE(copy.match(frame.data(), frame.size(), kTcpPayloadOffset));
  copy.clear();
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_FALSE(copy.match(frame.data(), frame.size(), kTcpPayloadOffset));
}

TEST(PatternMatch, SlidingPatternAfterFalseStarts) {
  std::vector<uint8_t> frame = tcpFrame("aaaaab-aab");
  const uint16_t p = kTcpPayloadOffset;
  EXPECT_TRUE(matchOne(frame, p, "aaab", 0, PatternMatch::kAnyFromPayload));
  EXPECT_TRUE(matchOne(frame, p, "aab", 6, PatternMatch::kAnyFromPayload));   // only the last one
  EXPECT_FALSE(matchOne(frame, p, "aab", 8, PatternMatch::kAnyFromPayload));  // starts too late
  EXPECT_FALSE(matchOne(frame, p, "aaaaaa", 0, PatternMatch::kAnyFromPayload));
  EXPECT_TRUE(matchOne(frame, p, "b-a", 0, PatternMatch::kAnyFromFrame));
}
