/*
 * Checks whether a list of patterns matches a frame, where each pattern is tied to one place or
 * may slide, counted from the frame start or the payload start. The first tests use fixed
 * examples, including captured HTTP requests. The PatternScan tests run once for each scan width
 * and load their lists through fill(), and prepare() selects the width for each matcher they
 * build. plainMatch() is the slow reference: it is itself checked against hand-written answers in
 * the edge cases, and then supplies the expected answers for random lists and frames.
 */
#include "PatternMatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "HttpCapture.h"

using testsupport::captureHttpRequest;
using testsupport::kTcpPayloadOffset;
using testsupport::tcpFrame;

namespace {

// Builds a fresh matcher holding one pattern. The length comes from strlen(), so the pattern text
// cannot contain a zero byte. EXPECT is used because the fatal ASSERT form cannot appear in a
// function that returns a value.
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
  // The offset counts from the frame or from the payload depending on the mode, so the same text
  // at byte 54 of the frame is at offset 0 of the payload. For the sliding modes it is the first
  // place tried, not the only one.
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
  // Byte 23 is the protocol field, 9 bytes into the IPv4 header at 14.
  icmp[23] = 1;
  icmp.insert(icmp.end(), {8, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g'});
  // A payload offset of 0 means that there is no payload, not that it starts at byte 0. The text
  // is in the frame, as the last check shows, so only this rule stops the match.
  EXPECT_FALSE(matchOne(icmp, 0, "ping", 0, PatternMatch::kAnyFromPayload));
  EXPECT_FALSE(matchOne(icmp, 0, "\x45", 0, PatternMatch::kFixedFromPayload));
  EXPECT_TRUE(matchOne(icmp, 0, "ping", 0, PatternMatch::kAnyFromFrame));
}

TEST(PatternMatch, FixedOffsetNeedsTheWholePatternCaptured) {
  std::vector<uint8_t> frame(64, 0);
  // The pattern fills bytes 60 to 63, the last four of the frame.
  memcpy(frame.data() + 60, "\xde\xad\xbe\xef", 4);
  PatternMatch patterns;
  ASSERT_EQ(patterns.addPattern(frame.data() + 60, 60, 4, PatternMatch::kFixedFromFrame), 0);
  EXPECT_TRUE(patterns.match(frame.data(), 64, 0));
  // With 63 bytes captured, three of the four pattern bytes are left. The fourth is still in the
  // buffer, so the matcher has to go by the length it is given.
  EXPECT_FALSE(patterns.match(frame.data(), 63, 0));
  // A payload offset that pushes the start past the frame matches nothing.
  PatternMatch late;
  // The two offsets add up to 125000, more than a uint16_t can hold, so the start has to be
  // computed in a wider type.
  ASSERT_EQ(late.addPattern(frame.data() + 60, 65000, 4, PatternMatch::kAnyFromPayload), 0);
  EXPECT_FALSE(late.match(frame.data(), 64, 60000));
  // An empty list matches nothing.
  EXPECT_FALSE(PatternMatch().match(frame.data(), 64, 0));
}

TEST(PatternMatch, FirstMatchingPatternInOrderAndCopy) {
  std::vector<uint8_t> frame = tcpFrame(captureHttpRequest("GET", "/a", {}));
  PatternMatch source;
  const uint8_t none[] = "zzz";
  // Two patterns that miss come first, so the match below depends on the search going on to the
  // third.
  for (int i = 0; i < 2; i++) ASSERT_EQ(source.addPattern(none, 0, 3, PatternMatch::kAnyFromFrame), 0);
  ASSERT_EQ(source.addPattern(reinterpret_cast<const uint8_t *>("GET"), 0, 3, PatternMatch::kFixedFromPayload), 0);
  EXPECT_TRUE(source.match(frame.data(), frame.size(), kTcpPayloadOffset));

  PatternMatch copy;
  // The target starts with more patterns than the source, five against three, so the size check
  // shows that copyFrom() replaces the old list and does not append or leave a remainder.
  for (int i = 0; i < 5; i++) ASSERT_EQ(copy.addPattern(none, 0, 3, PatternMatch::kFixedFromFrame), 0);
  EXPECT_EQ(copy.copyFrom(source), 0);
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.at(2).mode, PatternMatch::kFixedFromPayload);
  EXPECT_EQ(memcmp(copy.at(2).data, "GET", 3), 0);
  // With separate storage, clearing or destroying one matcher cannot affect the bytes of the
  // other.
  EXPECT_NE(copy.at(2).data, source.at(2).data);  // a copy, not shared
  EXPECT_TRUE(copy.match(frame.data(), frame.size(), kTcpPayloadOffset));
  copy.clear();
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_FALSE(copy.match(frame.data(), frame.size(), kTcpPayloadOffset));
}

TEST(PatternMatch, SlidingPatternAfterFalseStarts) {
  std::vector<uint8_t> frame = tcpFrame("aaaaab-aab");
  const uint16_t p = kTcpPayloadOffset;
  // The match starts at payload byte 2, inside a run that already failed at bytes 0 and 1. A
  // search that skipped the whole partial match would miss it.
  EXPECT_TRUE(matchOne(frame, p, "aaab", 0, PatternMatch::kAnyFromPayload));
  // The text occurs at payload bytes 3 and 7, and an offset of 6 leaves only the second.
  EXPECT_TRUE(matchOne(frame, p, "aab", 6, PatternMatch::kAnyFromPayload));   // only the last one
  // From byte 8 only two payload bytes remain, too few for three.
  EXPECT_FALSE(matchOne(frame, p, "aab", 8, PatternMatch::kAnyFromPayload));  // starts too late
  // The run has five of the six letters needed.
  EXPECT_FALSE(matchOne(frame, p, "aaaaaa", 0, PatternMatch::kAnyFromPayload));
  EXPECT_TRUE(matchOne(frame, p, "b-a", 0, PatternMatch::kAnyFromFrame));
}

namespace {

// A pattern that owns its bytes, so the reference and the matcher can be given the same list, and
// zero bytes are possible, unlike in matchOne().
struct Listed {
  std::vector<uint8_t> bytes;
  uint16_t offset;
  int32_t mode;
};

// The matcher's algorithm written out plainly: each pattern in turn, each
// position in turn.
bool plainMatch(const std::vector<Listed> &list, const uint8_t *frame, size_t n, uint16_t p) {
  // The result is true as soon as one pattern matches, so the order of the list affects the work
  // done but not the answer.
  for (const Listed &pattern : list) {
    bool fromPayload = pattern.mode == PatternMatch::kFixedFromPayload ||
                       pattern.mode == PatternMatch::kAnyFromPayload;
    // Skips only this pattern. Later ones that count from the frame can still match a packet
    // without payload.
    if (fromPayload && p == 0) continue;
    // Added as size_t, so two large 16-bit offsets do not wrap to a small start.
    size_t start = pattern.offset + (fromPayload ? p : 0u);
    bool sliding = pattern.mode == PatternMatch::kAnyFromFrame || pattern.mode == PatternMatch::kAnyFromPayload;
    size_t length = pattern.bytes.size();
    // Written as a sum because n - length would wrap for a pattern longer than the frame. If the
    // start is already too late, the loop does not run at all.
    for (size_t at = start; at + length <= n; at++) {
      if (std::equal(pattern.bytes.begin(), pattern.bytes.end(), frame + at)) return true;
      // A fixed pattern gets a single try, at its start.
      if (!sliding) break;
    }
  }
  return false;
}

// A failed ASSERT returns from this helper only. The calling test goes on with a partial list,
// though it is already marked as failed.
void fill(PatternMatch &patterns, const std::vector<Listed> &list) {
  for (const Listed &pattern : list)
    ASSERT_EQ(patterns.addPattern(pattern.bytes.data(), pattern.offset,
                                  static_cast<uint16_t>(pattern.bytes.size()), pattern.mode),
              0);
}

std::vector<uint8_t> bytesOf(const char *text) { return std::vector<uint8_t>(text, text + strlen(text)); }

// Both scans: the 16-place one, and the 32-place one where the CPU has AVX2.
class PatternScan : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    PatternMatch probe;
    // useWideScan() returns the setting that took effect, so a different answer means that the
    // requested scan is not available. Skipping in SetUp() keeps the test body from running and
    // reporting a pass for the other scan.
    if (probe.useWideScan(GetParam()) != GetParam()) GTEST_SKIP() << "this CPU has no AVX2";
  }
  // To be called on every matcher a test builds, copies included, because the probe in SetUp() is
  // thrown away.
  void prepare(PatternMatch &patterns) const { patterns.useWideScan(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Both, PatternScan, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "Wide" : "Narrow";
                         });

}  // namespace

// Places where a one-pass search could go wrong, each with a single pattern.
TEST_P(PatternScan, EdgesOfTheSearchRange) {
  const size_t n = 100;
  // The 8 spare bytes let a pattern be planted across the captured end: at 98, four bytes reach
  // 102.
  std::vector<uint8_t> base(n + 8, '.');
  struct Case {
    const char *what;
    const char *bytes;
    uint16_t offset;
    int32_t mode;
    // Where the bytes really are, which is independent of where the pattern is allowed to match.
    // captured is the length passed to the matcher and can be shorter than the buffer.
    size_t plantedAt;
    size_t captured;
    uint16_t payloadOffset;
    bool expected;
  } cases[] = {
      {"offset beyond the frame", "abc", 120, PatternMatch::kAnyFromFrame, 10, n, 0, false},
      {"found one byte before its offset", "abc", 41, PatternMatch::kAnyFromFrame, 40, n, 0, false},
      {"found at its offset", "abc", 40, PatternMatch::kAnyFromFrame, 40, n, 0, true},
      {"cut by the captured length", "abcd", 0, PatternMatch::kAnyFromFrame, 98, n, 0, false},
      {"whole at the captured end", "abcd", 0, PatternMatch::kAnyFromFrame, 96, n, 0, true},
      {"fixed, cut by the captured length", "abcd", 98, PatternMatch::kFixedFromFrame, 98, n, 0, false},
      {"past the payload start only from the frame", "abc", 0, PatternMatch::kAnyFromFrame, 59, n, 60, true},
      {"straddling the payload start", "abc", 0, PatternMatch::kAnyFromPayload, 59, n, 60, false},
      {"at the payload start", "abc", 0, PatternMatch::kAnyFromPayload, 60, n, 60, true},
      {"payload offset plus offset beyond the frame", "abc", 50, PatternMatch::kAnyFromPayload, 97, n, 60, false},
      {"payload offset beyond the frame", "abc", 0, PatternMatch::kAnyFromPayload, 10, n, 200, false},
      {"no payload", "abc", 0, PatternMatch::kAnyFromPayload, 70, n, 0, false},
      {"longer than the frame", "abc", 0, PatternMatch::kAnyFromFrame, 0, 2, 0, false},
      {"as long as the frame", "abc", 0, PatternMatch::kAnyFromFrame, 0, 3, 0, true},
      {"a long one ending at the captured end", "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH", 0,
       PatternMatch::kAnyFromFrame, 56, n, 0, true},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> frame = base;
    memcpy(frame.data() + c.plantedAt, c.bytes, strlen(c.bytes));
    // Keeps a planted pattern whole in memory even when the captured length cuts it. For four
    // bytes at 98 the buffer has 102 bytes and the matcher is told 100, so reading too far would
    // produce a false match instead of a crash.
    frame.resize(std::max(c.captured, c.plantedAt + strlen(c.bytes)));
    std::vector<Listed> list = {{bytesOf(c.bytes), c.offset, c.mode}};
    PatternMatch patterns;
    prepare(patterns);
    fill(patterns, list);
    // Holds the reference to the hand-written answer too, since the random test below relies on
    // it.
    EXPECT_EQ(plainMatch(list, frame.data(), c.captured, c.payloadOffset), c.expected) << c.what;
    EXPECT_EQ(patterns.match(frame.data(), c.captured, c.payloadOffset), c.expected) << c.what;
  }
}

// A pattern at the very end of frames of many lengths, so that the end falls
// at every place of a scan step, with short and long patterns (the last with
// its two rarest bytes far apart).
TEST_P(PatternScan, PatternAtTheVeryEndOfEveryLength) {
  std::vector<uint8_t> far(300, 'e');
  // The two unusual bytes are 287 apart, while the other bytes equal the frame's filler, so nearly
  // every place in the frame looks partly right.
  far[3] = 0x80;
  far[290] = 0x81;
  const std::vector<uint8_t> needles[] = {
      bytesOf("q"), bytesOf("qz"), bytesOf("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaz"),
      bytesOf("the quick brown fox jumps over the lazy dog"), far};
  for (const std::vector<uint8_t> &needle : needles) {
    PatternMatch patterns;
    prepare(patterns);
    fill(patterns, {{needle, 0, PatternMatch::kAnyFromFrame}});
    // 71 consecutive lengths, more than two steps of 32 places, so the last match position falls
    // at each place within a step of either scan.
    for (size_t n = needle.size(); n <= needle.size() + 70; n++) {
      // Exactly n bytes, so that a read past the end is a read past the buffer.
      std::vector<uint8_t> frame(n, 'e');
      std::copy(needle.begin(), needle.end(), frame.end() - static_cast<ptrdiff_t>(needle.size()));
      EXPECT_TRUE(patterns.match(frame.data(), n, 0)) << needle.size() << " bytes, frame " << n;
      // Changes only the last byte, for example q to p, and so breaks the single occurrence. In
      // the 300-byte pattern both unusual bytes stay in place, so the rejection has to come from
      // comparing the rest.
      frame.back() ^= 1;
      EXPECT_FALSE(patterns.match(frame.data(), n, 0)) << needle.size() << " bytes, frame " << n;
    }
  }
}

// Random pattern lists against random frames, the matcher against plainMatch.
TEST_P(PatternScan, AgreesWithThePlainAlgorithm) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20240611);
  // Draws from 0 to bound - 1. The bound must be at least 1, because 0 would wrap to the largest
  // size_t, and the callers below arrange for that.
  auto below = [&](size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(rng); };
  // Small alphabets produce many partial and repeated matches, which random bytes hardly ever do.
  // The number of entries has to agree with the below(4) that picks one.
  const std::vector<uint8_t> alphabets[] = {
      {'a'}, {'a', 'b'}, {'a', 'b', 'c', 0x00, 0xff}, {}};  // the last: every byte value
  auto pick = [&](const std::vector<uint8_t> &alphabet) {
    return alphabet.empty() ? static_cast<uint8_t>(below(256)) : alphabet[below(alphabet.size())];
  };

  size_t matched = 0, missed = 0;
  const int kCases = 6000;
  for (int round = 0; round < kCases; round++) {
    const std::vector<uint8_t> &alphabet = alphabets[below(4)];
    // A quarter of the rounds use frames of 0 to 79 bytes, where the ends of the search range
    // matter most. The others go up to 1600.
    size_t n = below(4) == 0 ? below(80) : below(1601);
    std::vector<uint8_t> frame(n);
    for (uint8_t &byte : frame) byte = pick(alphabet);
    // A quarter of the rounds have no payload. Otherwise the offset goes up to 8 bytes past the
    // end of a short frame, to cover payload offsets that point beyond it.
    uint16_t p = below(4) == 0 ? 0 : static_cast<uint16_t>(1 + below(std::min<size_t>(n + 8, 200)));

    std::vector<Listed> list(1 + below(below(3) == 0 ? 24 : 6));
    for (size_t i = 0; i < list.size(); i++) {
      Listed &pattern = list[i];
      // Relies on the four modes having the values 0 to 3.
      pattern.mode = static_cast<int32_t>(below(4));
      pattern.offset = static_cast<uint16_t>(below(8) == 0 ? below(n + 16) : below(std::min<size_t>(n + 1, 64)));
      size_t length = 1 + below(below(6) == 0 ? 4 : 40);
      switch (below(10)) {
        case 0:  // longer than the frame, up to the largest there is
          length = below(8) == 0 ? 65535 : n + 1 + below(40);
          break;
        case 1:  // the frame's own length, or close to it
          // Up to two bytes shorter than the frame but never empty: for n = 1 and a draw of 2 the
          // difference is 0, which is raised to 1.
          length = std::max<size_t>(1, n - std::min(n, below(3)));
          break;
      }
      unsigned source = static_cast<unsigned>(below(4));
      // The length test also keeps the bound in the next line at 1 or more. When it fails, the
      // pattern gets random bytes from the last branch.
      if (source == 0 && n >= length) {  // a piece of the frame, found somewhere
        size_t from = below(n - length + 1);
        pattern.bytes.assign(frame.begin() + static_cast<ptrdiff_t>(from),
                             frame.begin() + static_cast<ptrdiff_t>(from + length));
      } else if (source == 1 && i > 0) {  // a prefix or suffix of an earlier one
        const std::vector<uint8_t> &other = list[below(i)].bytes;
        // Keeps 1 to all bytes of the earlier pattern and ignores the length drawn above. Patterns
        // that share a beginning or an end make it easy to mistake one for another.
        size_t keep = 1 + below(other.size());
        if (below(2))
          pattern.bytes.assign(other.begin(), other.begin() + static_cast<ptrdiff_t>(keep));
        else
          pattern.bytes.assign(other.end() - static_cast<ptrdiff_t>(keep), other.end());
      } else if (source == 2) {  // one byte repeated, perhaps with another at the end
        pattern.bytes.assign(length, pick(alphabet));
        if (below(2)) pattern.bytes.back() = pick(alphabet);
      } else {
        pattern.bytes.resize(length);
        for (uint8_t &byte : pattern.bytes) byte = pick(alphabet);
      }
    }

    // Plant one pattern where a search is most easily wrong: at the very end,
    // at its start, one byte before its start, or across the payload start.
    if (below(2)) {
      const Listed &pattern = list[below(list.size())];
      size_t length = pattern.bytes.size();
      // Uses the numeric order of the modes: the two payload modes have to be the highest values.
      bool fromPayload = pattern.mode >= PatternMatch::kFixedFromPayload;
      size_t start = pattern.offset + (fromPayload ? p : 0u);
      // The std::min calls keep the subtractions from wrapping below 0. With n = 100, a length of
      // 10 and p = 54, the first place is 90 and the last is 49, which covers 49 to 58 and so
      // crosses the payload start.
      size_t places[] = {n - std::min(n, length), start, start - std::min<size_t>(start, 1),
                         p - std::min<size_t>(p, length / 2)};
      size_t at = places[below(4)];
      // A place where the pattern does not fit is dropped and the frame stays as it was.
      if (at + length <= n) std::copy(pattern.bytes.begin(), pattern.bytes.end(), frame.begin() + static_cast<ptrdiff_t>(at));
    }

    // Now and then less is captured than the buffer holds.
    size_t captured = below(4) == 0 ? n - std::min(n, below(6)) : n;
    PatternMatch patterns;
    prepare(patterns);
    fill(patterns, list);
    // Computed after planting and shortening, since both can change the answer. Planting may also
    // overwrite a piece that an earlier pattern was taken from.
    bool expected = plainMatch(list, frame.data(), captured, p);
    ASSERT_EQ(patterns.match(frame.data(), captured, p), expected)
        << "round " << round << ": " << list.size() << " patterns, frame " << captured << ", payload " << p;
    (expected ? matched : missed)++;

    if (round % 8 == 0) {
      PatternMatch copy;
      prepare(copy);
      // An extra pattern that copyFrom() has to remove. If it stayed, it could match a frame that
      // the copied list does not.
      copy.addPattern(reinterpret_cast<const uint8_t *>("zz"), 3, 2, PatternMatch::kAnyFromFrame);
      ASSERT_EQ(copy.copyFrom(patterns), 0);
      ASSERT_EQ(copy.match(frame.data(), captured, p), expected) << "copy, round " << round;
    }
  }
  // The cases must be a fair mix of both answers to mean anything.
  EXPECT_GT(matched, kCases / 5u);
  // More than 1200 of the 6000 rounds must fall on each side. Otherwise a matcher that gave the
  // same answer every time could agree with the reference almost throughout.
  EXPECT_GT(missed, kCases / 5u);
}
