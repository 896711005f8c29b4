/*
 * Checks the parts of the REST server that work without a socket, an engine or Redis: base64
 * decoding, query lookup, the URI check, the JSON envelope around replies and the shortened
 * session id for logs. The tests call plain or static functions directly, mostly with tables of
 * input and expected result. The hostname is the one piece of state shared between calls, so the
 * envelope test sets it and clears it again.
 */
#include "RESTServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <json-c/json.h>
#include <string>
#include <vector>

TEST(Base64Decode, Table) {
  struct Case {
    const char *text;
    int rc;
    const char *decoded;
  } cases[] = {
      {"YWUkaM59x0YpbvG0", 0, "admin:secret"},
      {"YWMowB75t1LmswN5PA==", 0, "admin:secret1"},
      {"YWUmjH00v8TaqnI1QCO=", 0, "admin:secret12"},
      {"YQ=garbage after the padding", 0, "a"},  // everything from '=' on is ignored
      {"YWJj+/+/", 0, "abc\xfb\xff\xbf"},
      {"Y", 0, ""},  // 6 bits: no complete byte
      {"", -1, ""},
      {"=", -1, ""},
      {"YWJj ZA", -1, ""},  // a blank is not of the alphabet
      {"YWJj\nZA", -1, ""},
      {"YWJj-_", -1, ""},  // URL-safe characters are refused
  };
  for (const Case &c : cases) {
    char out[64];
    // Filled with 'x' so that a missing terminator shows. Even the refused inputs must leave an
    // empty string behind.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(base64Decode(c.text, out, sizeof(out)), c.rc) << c.text;
    EXPECT_STREQ(out, c.decoded) << c.text;
  }
}

// The decoder is told the size of its output and never writes past it.
TEST(Base64Decode, OutputSizeIsKept) {
  const char *text = "YWUkaM59x0YpbvG0";  // 12 bytes
  char out[32];
  size_t length = 99;
  // Twelve decoded bytes and the terminator fit exactly into 13. With 12, below, the call fails as
  // a whole: length goes to 0, and nothing but the first byte is touched.
  EXPECT_EQ(base64Decode(text, out, 13, &length), 0);
  EXPECT_EQ(length, 12u);
  EXPECT_STREQ(out, "admin:secret");

  memset(out, 'x', sizeof(out));
  EXPECT_EQ(base64Decode(text, out, 12, &length), -1);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(out[0], '\0');
  for (size_t i = 1; i < sizeof(out); i++) ASSERT_EQ(out[i], 'x') << i;
  EXPECT_EQ(base64Decode(text, nullptr, 0), -1);

  // 4000 characters of 6 bits make 3000 bytes, so 3001 is the smallest buffer that works.
  std::string big(4000, 'Q');
  std::vector<char> buffer(3001);
  EXPECT_EQ(base64Decode(big.c_str(), buffer.data(), buffer.size(), &length), 0);
  EXPECT_EQ(length, 3000u);
  EXPECT_EQ(base64Decode(big.c_str(), buffer.data(), 3000), -1);
}

TEST(RESTServerQueryVar, Lookup) {
  char out[16];
  // ACTION2 is found below as "action2", so names are compared without regard to case.
  const char *query = "action=add&target_id=web%201&subnet=10.0.0.0%2F8&desc=a+b&empty=&ACTION2=x";
  EXPECT_STREQ(RESTServer::getQueryVar(query, "action", out, sizeof(out)), "add");
  EXPECT_STREQ(RESTServer::getQueryVar(query, "target_id", out, sizeof(out)), "web 1");
  EXPECT_STREQ(RESTServer::getQueryVar(query, "subnet", out, sizeof(out)), "10.0.0.0/8");
  EXPECT_STREQ(RESTServer::getQueryVar(query, "desc", out, sizeof(out)), "a b");
  EXPECT_STREQ(RESTServer::getQueryVar(query, "empty", out, sizeof(out)), "");
  EXPECT_STREQ(RESTServer::getQueryVar(query, "missing", out, sizeof(out)), "");
  EXPECT_STREQ(RESTServer::getQueryVar(query, "tion", out, sizeof(out)), "");  // no partial names
  EXPECT_STREQ(RESTServer::getQueryVar(query, "action2", out, sizeof(out)), "x");
  EXPECT_STREQ(RESTServer::getQueryVar(nullptr, "action", out, sizeof(out)), "");

  char small[4];
  // The value is cut to the buffer, three characters and the terminator, where base64Decode would
  // fail instead.
  EXPECT_STREQ(RESTServer::getQueryVar(query, "subnet", small, sizeof(small)), "10.");

  std::string whole;
  EXPECT_TRUE(RESTServer::getQueryVar("v=%zz%4", "v", whole));
  EXPECT_EQ(whole, "%zz%4");  // a broken escape stays as it is
  EXPECT_FALSE(RESTServer::getQueryVar("v=1", "w", whole));
}

TEST(RESTServerUri, DangerousPatterns) {
  for (const char *uri : {"/a//b", "//", "/x/../y", "/..", "/a&&b", "/a??b", "/a...b"})
    EXPECT_TRUE(RESTServer::isDangerousUri(uri)) << uri;
  for (const char *uri : {"/", "/targets", "/a/b.c/d", "/a&b?c", "/rrd/web1/traffic"})
    EXPECT_FALSE(RESTServer::isDangerousUri(uri)) << uri;
}

TEST(RESTServerEnvelope, MembersInOrder) {
  RESTServer::setHostname("scrubber-1");
  json_object *envelope = RESTServer::makeReplyEnvelope(404, "Not found");
  std::vector<std::string> names;
  json_object_object_foreach(envelope, key, value) {
    (void)value;
    names.push_back(key);
  }
  // json-c walks an object in the order its members were added, so this fixes the order in which
  // clients see them.
  EXPECT_EQ(names, (std::vector<std::string>{"envelope_ver", "hostname", "epoch", "status", "description"}));
  json_object *member = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(envelope, "envelope_ver", &member));
  EXPECT_STREQ(json_object_get_string(member), "1.0");
  ASSERT_TRUE(json_object_object_get_ex(envelope, "hostname", &member));
  EXPECT_STREQ(json_object_get_string(member), "scrubber-1");
  ASSERT_TRUE(json_object_object_get_ex(envelope, "epoch", &member));
  // Two seconds of room, as the clock may tick between building the envelope and this line.
  EXPECT_NEAR(json_object_get_int64(member), static_cast<int64_t>(time(nullptr)), 2);
  ASSERT_TRUE(json_object_object_get_ex(envelope, "status", &member));
  EXPECT_EQ(json_object_get_int(member), 404);
  // Frees the envelope, which the caller owns, with the members borrowed from it above.
  json_object_put(envelope);
  RESTServer::setHostname("");
}

TEST(RESTRequestInterface, SessionTagShowsAPrefixOnly) {
  std::string id = "0123456789abcdef0123456789abcdef";
  std::string tag = RESTRequestInterface::sessionTag(id.c_str());
  EXPECT_EQ(tag, "012345...");
  EXPECT_EQ(RESTRequestInterface::sessionTag(nullptr), "");
}
