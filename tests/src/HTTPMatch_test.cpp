#include "HTTPMatch.h"

#include <gtest/gtest.h>

#include "HttpCapture.h"

using testsupport::captureHttpRequest;
using testsupport::kTcpPayloadOffset;
using testsupport::tcpFrame;

namespace {

bool matchPayload(const HTTPMatch &rules, const std::string &payload) {
  std::vector<uint8_t> frame = tcpFrame(payload);
  return rules.matchAny(frame.data(), frame.size(), kTcpPayloadOffset);
}

}  // namespace

TEST(HTTPMatch, HeaderRulesOnRealRequests) {
  HTTPMatch rules;
  ASSERT_EQ(rules.addRule("User-Agent: ", "curl"), 0);
  ASSERT_EQ(rules.addRule("X-Forwarded-For: ", "10.66."), 0);

  struct Case {
    const char *method;
    const char *header;
    const char *value;
    bool expected;
  } cases[] = {
      {"GET", "User-Agent", "CURL/8.0", true},  // the value ignores case
      {"POST", "User-Agent", "Mozilla/5.0 (curl-compatible)", true},
      {"HEAD", "User-Agent", "Wget/1.21", false},
      {"GET", "user-agent", "curl/8.0", false},  // the header text is exact
      {"POST", "X-Forwarded-For", "192.0.2.1, 10.66.1.2", true},
      {"GET", "X-Forwarded-For", "10.67.0.1", false},
      {"PUT", "User-Agent", "curl/8.0", false},  // not a request the rules judge
  };
  for (const Case &c : cases) {
    std::string request = captureHttpRequest(c.method, "/login", {{c.header, c.value}}, "user=a");
    ASSERT_NE(request.find(std::string(c.header) + ": " + c.value + "\r\n"), std::string::npos) << request;
    EXPECT_EQ(matchPayload(rules, request), c.expected) << c.method << " " << c.header << ": " << c.value;
  }
}

TEST(HTTPMatch, ValueRegionAndHeaderBlock) {
  HTTPMatch rules;
  ASSERT_EQ(rules.addRule("Cookie: ", "session=bad"), 0);
  // The value must lie on the header's own line.
  EXPECT_FALSE(matchPayload(rules, "GET / HTTP/1.1\r\nCookie: a=1\r\nX: session=bad\r\n\r\n"));
  EXPECT_TRUE(matchPayload(rules, "GET / HTTP/1.1\r\nCookie: a=1; SESSION=BAD\r\n\r\n"));
  // Only the header block is searched, not the body.
  EXPECT_FALSE(matchPayload(rules, "POST / HTTP/1.1\r\nA: b\r\n\r\nCookie: session=bad\r\n"));
  // Without a blank line the block runs to the end of the payload, and so does
  // a value line that never ends.
  EXPECT_TRUE(matchPayload(rules, "GET / HTTP/1.1\r\nCookie: session=bad"));
  // The request line is searched too.
  HTTPMatch path;
  ASSERT_EQ(path.addRule("GET /admin", ""), 0);
  EXPECT_TRUE(matchPayload(path, captureHttpRequest("GET", "/admin/panel", {})));
  EXPECT_FALSE(matchPayload(path, captureHttpRequest("GET", "/shop", {})));
  // Too short, or no request at all.
  EXPECT_FALSE(matchPayload(rules, "GET"));
  EXPECT_FALSE(matchPayload(rules, ""));
  HTTPMatch empty;
  EXPECT_FALSE(matchPayload(empty, captureHttpRequest("GET", "/", {})));
}

TEST(HTTPMatch, CopyAndClear) {
  HTTPMatch source, copy;
  ASSERT_EQ(copy.addRule("Old: ", "x"), 0);
  ASSERT_EQ(source.addRule("A: ", "1"), 0);
  ASSERT_EQ(source.addRule("B: ", "2"), 0);
  EXPECT_EQ(copy.copyFrom(source), 0);
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_STREQ(copy.at(0).header, "A: ");
  EXPECT_STREQ(copy.at(1).value, "2");
  source.clear();
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(copy.copyFrom(source), 0);
  EXPECT_EQ(copy.size(), 0u);
}
