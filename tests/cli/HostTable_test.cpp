// The host list: "-c" texts, defaults, the 32-host limit and the URLs.
#include <gtest/gtest.h>

#include "HostTable.h"

// Checks how a host text becomes a table entry and how that entry becomes a base URL. Each
// accepted or refused text gets a new table, so the result of one case cannot affect the next. The
// last test fills a table to its limit, then switches its entries to HTTPS and checks the default
// host.
TEST(HostTable, ParsesHostTexts) {
  struct Case {
    const char *text;
    const char *host;
    uint32_t port;  // both HTTP and HTTPS
    const char *httpUrl;
  } cases[] = {
      {"10.0.0.1:9000", "10.0.0.1", 9000, "http://10.0.0.1:9000"},
      {"mitigator-2", "mitigator-2", 0, "http://mitigator-2:8880"},
      {"[2001:db8::1]:9000", "2001:db8::1", 9000, "http://[2001:db8::1]:9000"},
      {"[::1]", "::1", 0, "http://[::1]:8880"},
      {"[fe80::1%eth0]:81", "fe80::1%eth0", 81, "http://[fe80::1%25eth0]:81"},
  };
  for (const Case &c : cases) {
    HostTable table;
    ASSERT_EQ(table.add(c.text), HostTable::AddResult::Added) << c.text;
    const HostEntry &entry = table.at(0);
    EXPECT_EQ(entry.host, c.host) << c.text;
    // A port of 0 in the case table stands for a text without a port, which gives 8880 for HTTP
    // and 4443 for HTTPS. A given port replaces both.
    EXPECT_EQ(entry.httpPort, c.port ? c.port : 8880u) << c.text;
    EXPECT_EQ(entry.httpsPort, c.port ? c.port : 4443u) << c.text;
    // IPv6 hosts are stored without brackets and get them back here, and the '%' before a zone
    // name becomes "%25".
    EXPECT_EQ(entry.baseUrl(false), c.httpUrl) << c.text;
    EXPECT_FALSE(entry.useHttps);
  }
}

TEST(HostTable, RefusesBadHostTexts) {
  for (const char *text : {"", ":80", "host:", "host:0", "host:65536", "host:80x", "a@b:80", "a/b",
                           "[::1", "[::1]80", "[zz::1]", "user:pw@host:80", "host:80/path", "a b",
                           "fe80::1", "ab:80:90", "host:80:90", "::1"}) {
    HostTable table;
    EXPECT_EQ(table.add(text), HostTable::AddResult::Invalid) << text;
    EXPECT_EQ(table.count(), 0u);
  }
}

TEST(HostTable, KeepsAtMost32HostsAndSetsHttps) {
  HostTable table;
  for (int i = 0; i < 32; i++)
    ASSERT_EQ(table.add("10.0.0." + std::to_string(i + 1)), HostTable::AddResult::Added);
  // The 33rd host is refused and the count stays at 32, so the earlier entries remain as they
  // were.
  EXPECT_EQ(table.add("10.0.1.1"), HostTable::AddResult::Full);
  EXPECT_EQ(table.count(), 32u);
  EXPECT_EQ(table.at(31).host, "10.0.0.32");

  table.setAllHttps();
  for (size_t i = 0; i < table.count(); i++) EXPECT_TRUE(table.at(i).useHttps);
  EXPECT_EQ(table.at(0).baseUrl(true), "https://10.0.0.1:4443");

  HostTable empty;
  empty.addDefault();
  EXPECT_EQ(empty.at(0).baseUrl(false), "http://localhost:8880");
}
