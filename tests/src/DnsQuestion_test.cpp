/*
 * Checks that a DNS query type number turns into its mnemonic, or into decimal text in the
 * caller's buffer when it has none.
 */
#include "DnsQuestion.h"

#include <gtest/gtest.h>

#include <string>

TEST(DnsQueryTypeName, KnownNamesAndNumbers) {
  char buffer[16] = "unused";
  const struct {
    uint16_t type;
    const char *name;
  } known[] = {{1, "A"},      {2, "NS"},     {5, "CNAME"}, {6, "SOA"},   {10, "NULL"},
               {12, "PTR"},   {15, "MX"},    {16, "TXT"},  {28, "AAAA"}, {38, "A6"},
               {99, "SPF"},   {252, "AXFR"}, {253, "MAILB"}, {254, "MAILA"}, {255, "ANY"}};
  for (const auto &k : known) EXPECT_STREQ(dnsQueryTypeName(k.type, buffer, sizeof buffer), k.name);
  EXPECT_STREQ(buffer, "unused");
  EXPECT_STREQ(dnsQueryTypeName(65, buffer, sizeof buffer), "65");
  EXPECT_STREQ(dnsQueryTypeName(65535, buffer, sizeof buffer), "65535");
  char tiny[3];
  // Three bytes hold two digits and the terminator, so 12345 is cut to "12".
  EXPECT_STREQ(dnsQueryTypeName(12345, tiny, sizeof tiny), "12");
}
