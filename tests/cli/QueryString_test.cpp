// Query values are escaped, and passwords are masked for printing.
#include <gtest/gtest.h>

#include "QueryString.h"

// Checks that query values are percent-encoded as they are added, and that a finished query can be
// masked before it is shown. Masking works on the already escaped text.
TEST(QueryString, EscapesEveryValue) {
  EXPECT_EQ(QueryString::escape("my box"), "my%20box");
  EXPECT_EQ(QueryString::escape("a&b=c?d#e/f%g+h"), "a%26b%3Dc%3Fd%23e%2Ff%25g%2Bh");
  EXPECT_EQ(QueryString::escape("Az09-._~"), "Az09-._~");
  // Escaping goes byte by byte, so the two UTF-8 bytes of one letter become two escapes.
  EXPECT_EQ(QueryString::escape("\xc3\xa9\n"), "%C3%A9%0A");
  EXPECT_EQ(QueryString("users")
                .add("action", "add")
                .add("username", "bob")
                .add("password", "p&ss w=rd")
                .str(),
            "users?action=add&username=bob&password=p%26ss%20w%3Drd");
  // The path already has a '?', so the added pair is joined with '&'.
  EXPECT_EQ(QueryString("hostname?action=update").add("value", "x y").str(),
            "hostname?action=update&value=x%20y");
}

TEST(QueryString, MasksPasswords) {
  EXPECT_EQ(QueryString::maskSecrets("users?action=add&username=bob&password=secret&group=admin"),
            "users?action=add&username=bob&password=*****&group=admin");
  EXPECT_EQ(QueryString::maskSecrets("users?password=a%20b"), "users?password=*****");
  EXPECT_EQ(QueryString::maskSecrets("status"), "status");
  EXPECT_EQ(QueryString::maskSecrets("users?action=list&"), "users?action=list&");
  // The name must match in full; ending in "password" is not enough.
  EXPECT_EQ(QueryString::maskSecrets("users?old_password=1"), "users?old_password=1");
}
