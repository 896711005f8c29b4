#include "HostMatch.h"

#include <gtest/gtest.h>

#include "HttpCapture.h"

using testsupport::captureHttpRequest;
using testsupport::kTcpPayloadOffset;
using testsupport::tcpFrame;

namespace {

int32_t matchPayload(const HostMatch &hosts, const std::string &payload) {
  std::vector<uint8_t> frame = tcpFrame(payload);
  return hosts.match(frame.data(), frame.size(), kTcpPayloadOffset);
}

}  // namespace

TEST(HostMatch, HostSuffixesOnRealRequests) {
  HostMatch hosts;
  ASSERT_EQ(hosts.addHost("shop.test"), 0);
  ASSERT_EQ(hosts.addHost("static.example"), 0);

  struct Case {
    const char *method;
    const char *host;
    int32_t expected;
  } cases[] = {
      {"GET", "api.shop.test", 1},
      {"GET", "shop.test", 1},
      {"POST", "cdn.static.example", 1},
      {"HEAD", "shop.invalid", 0},
      {"GET", "shop.test.invalid", 0},
      {"POST", "SHOP.TEST", 0},  // suffixes compare with exact case
      {"GET", "test", 0},        // shorter than every suffix
      {"PUT", "shop.invalid", 1},  // no GET, POST or HEAD: no request to judge
      {"DELETE", "shop.invalid", 1},
  };
  for (const Case &c : cases) {
    std::string request = captureHttpRequest(c.method, "/cart?id=7", {{"Host", c.host}}, "item=1");
    ASSERT_NE(request.find(std::string("Host: ") + c.host + "\r\n"), std::string::npos) << request;
    EXPECT_EQ(matchPayload(hosts, request), c.expected) << c.method << " " << c.host;
  }
}

TEST(HostMatch, EmptyListRefusesEveryRequestWithAHost) {
  HostMatch hosts;
  for (const char *method : {"GET", "POST", "HEAD"})
    EXPECT_EQ(matchPayload(hosts, captureHttpRequest(method, "/", {{"Host", "a.test"}})), 0) << method;
  EXPECT_EQ(matchPayload(hosts, "GET / HTTP/1.0\r\nAccept: */*\r\n\r\n"), 1);  // no Host header
}

TEST(HostMatch, WhatIsNoRequestOrHasNoHostLinePasses) {
  HostMatch hosts;
  ASSERT_EQ(hosts.addHost("shop.test"), 0);
  EXPECT_EQ(matchPayload(hosts, ""), 1);
  EXPECT_EQ(matchPayload(hosts, "GET"), 1);  // 3 bytes
  EXPECT_EQ(matchPayload(hosts, "GET / HTTP/1.0\r\nAccept: */*\r\n\r\n"), 1);
  EXPECT_EQ(matchPayload(hosts, "GET / HTTP/1.1\r\nhost: evil.invalid\r\n\r\n"), 1);  // "Host: " is exact
  EXPECT_EQ(matchPayload(hosts, "GET / HTTP/1.1\r\nHost: evil.invalid"), 1);  // the line never ends
  // A Host line in the body, behind the blank line, is not a header.
  EXPECT_EQ(matchPayload(hosts, "POST / HTTP/1.1\r\nA: b\r\n\r\nHost: evil.invalid\r\n"), 1);
  // Without a blank line the whole payload is the header block.
  EXPECT_EQ(matchPayload(hosts, "GET / HTTP/1.1\r\nHost: evil.invalid\r\n"), 0);
  EXPECT_EQ(matchPayload(hosts, "GET / HTTP/1.1\r\nHost: a.shop.test\r\n"), 1);
  // The offset is beyond the captured bytes.
  std::vector<uint8_t> frame = tcpFrame("");
  EXPECT_EQ(hosts.match(frame.data(), frame.size(), frame.size() + 10), 1);
}

TEST(HostMatch, CopyAndClear) {
  HostMatch source, copy;
  ASSERT_EQ(copy.addHost("old.test"), 0);
  ASSERT_EQ(source.addHost("a.test"), 0);
  ASSERT_EQ(source.addHost("b.test"), 0);
  EXPECT_EQ(copy.copyFrom(source), 0);
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_STREQ(copy.at(0), "a.test");
  EXPECT_STREQ(copy.at(1), "b.test");
  HostMatch empty;
  EXPECT_EQ(copy.copyFrom(empty), 0);
  EXPECT_EQ(copy.size(), 0u);
  source.clear();
  EXPECT_EQ(source.size(), 0u);
}
