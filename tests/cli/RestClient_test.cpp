// The transport against real HTTP and HTTPS servers on loopback.
#include <gtest/gtest.h>

#include "MemoryStream.h"
#include "QueryString.h"
#include "RecordingHttpServer.h"
#include "Ports.h"
#include "RestClient.h"
#include "TempDir.h"

using testsupport::decodeBasicAuthorization;
using testsupport::MemoryStream;
using testsupport::RecordingHttpServer;
using testsupport::TempDir;
using testsupport::TestCertificate;
using testsupport::freeLoopbackPort;

namespace {

// The data object is what gets printed, one "key: value" line for a field. The function field is
// left out, so this reply prints as "return: success\nuptime: 5\n".
const std::string kSuccess = RecordingHttpServer::envelope(
    200, "OK", "box-a", R"({"function":"/status","return":"success","uptime":5})");

// The client works on this struct's own host table, so a test can read afterwards what a call
// learned: the name and the switch to HTTPS. Members are destroyed in reverse order, so rest goes
// before the stream and the table it was given.
struct Client {
  HostTable hosts;
  MemoryStream out;
  RestSettings settings;
  std::unique_ptr<RestClient> rest;

  explicit Client(const std::vector<std::string> &hostTexts, RestSettings given = {}) : settings(given) {
    for (const std::string &text : hostTexts) hosts.add(text);
    if (settings.credentials.user.empty()) settings.credentials = Credentials::parse("quill:bremo");
    rest = std::make_unique<RestClient>(hosts, settings, out.get());
  }
};

std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

TEST(RestClient, SendsCredentialsAsBasicAuthentication) {
  RecordingHttpServer server;
  server.setReply(200, kSuccess);
  // Characters that would break a URL's user information.
  RestSettings settings;
  settings.credentials = Credentials::parse("op@x y/%:p:a@ss/w%rd #?&");
  Client client({at(server.port())}, settings);

  EXPECT_EQ(client.rest->call("status", nullptr, true), 0);
  EXPECT_EQ(client.out.text(), "return: success\nuptime: 5\n");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/status");
  // A Basic user name ends at the first colon, so the second one belongs to the password.
  // Comparing the whole text shows that it survives too.
  EXPECT_EQ(decodeBasicAuthorization(requests[0].authorization), "op@x y/%:p:a@ss/w%rd #?&");
  EXPECT_EQ(client.hosts.at(0).learnedName, "box-a");
  EXPECT_FALSE(client.hosts.at(0).useHttps);
}

TEST(RestClient, EscapedQueryValuesArriveWhole) {
  RecordingHttpServer server;
  server.setReply(200, kSuccess);
  Client client({at(server.port())});
  std::string value = "my box & more=1?#/%+";
  EXPECT_EQ(client.rest->call(QueryString("desc").add("action", "update").add("value", value).str(),
                              nullptr, false),
            0);
  // With the last argument false, a successful reply prints nothing.
  EXPECT_EQ(client.out.text(), "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Unescaped, & would start a second parameter and # would end the query. A space becomes %20 and
  // a real + becomes %2B, so the two can't be confused.
  EXPECT_EQ(requests[0].target, "/desc?action=update&value=my%20box%20%26%20more%3D1%3F%23%2F%25%2B");
}

TEST(RestClient, PostsBodies) {
  RecordingHttpServer server;
  server.setReply(200, kSuccess);
  Client client({at(server.port())});
  std::string body = "[\"10.0.0.1\",\"192.168.0.0/24\"]";
  // A body that isn't null makes the call a POST; the status call with nullptr goes out as a GET.
  EXPECT_EQ(client.rest->call("attackers/global?action=add-fast&list=l&profile=black", body.c_str(), false), 0);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(client.out.text(), "");
}

TEST(RestClient, ChecksReplies) {
  RecordingHttpServer server;
  Client client({at(server.port())});
  // The envelope's own status counts, not just the HTTP one: 404 inside an HTTP 200 fails with the
  // same text as a real 404. After that "return" decides: "error" fails without output, while
  // "not-running" is a success. A reply without an envelope status reads as 0, hence "Error 0: "
  // with an empty message.
  struct Case {
    int httpStatus;
    std::string body;
    int result;
    std::string printed;
  } cases[] = {
      {200, RecordingHttpServer::envelope(404, "Not Found", "box-a", R"({"description":"/nope"})"), -1,
       "Error 404: Not Found\n"},
      {404, RecordingHttpServer::envelope(404, "Not Found", "box-a", R"({"description":"/nope"})"), -1,
       "Error 404: Not Found\n"},
      {200, RecordingHttpServer::envelope(200, "OK", "box-a", R"({"function":"/x","return":"error"})"), -1, ""},
      {200, RecordingHttpServer::envelope(200, "OK", "box-a", R"({"function":"/x","return":"not-running"})"), 0,
       "return: not-running\n"},
      {302, "", -1, "ERROR: authentication failure\n"},
      {200, "oops", -1, "ERROR: failure parsing 'oops'\n"},
      {200, R"({"data":{}})", -1, "Error 0: \n"},
  };
  for (const Case &c : cases) {
    server.setReply(c.httpStatus, c.body);
    // Stream, table and client are new for each case, because a call writes the learned name and
    // the HTTPS choice into the table and output would pile up in the stream.
    MemoryStream out;
    HostTable hosts;
    hosts.add(at(server.port()));
    RestClient rest(hosts, {Credentials::parse("a:b"), "", false}, out.get());
    EXPECT_EQ(rest.call("x", nullptr, true), c.result) << c.body;
    EXPECT_EQ(out.text(), c.printed) << c.body;
  }
}

TEST(RestClient, EveryHostIsTriedWithItsHeader) {
  RecordingHttpServer server;
  server.setReply(200, RecordingHttpServer::envelope(200, "OK", "box-b", R"({"return":"success"})"));
  int down = freeLoopbackPort();
  Client client({at(down), at(server.port())});

  // One failed host makes the whole call return -1, although the second host is still asked and
  // answers.
  EXPECT_EQ(client.rest->call("status", nullptr, true), -1);
  std::string first = client.out.text();
  // The silent HTTP try, then the HTTPS retry's error.
  EXPECT_EQ(first.rfind("#0\nERROR: REST request failure (", 0), 0u) << first;
  // Four lines: "#0", the error, "#1" and "return: success". A message for the failed HTTP try
  // would make it five.
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 4) << first;
  EXPECT_NE(first.find(")\n#1\nreturn: success\n"), std::string::npos) << first;
  // A failed retry doesn't switch the host to HTTPS, so the next call starts with HTTP again.
  EXPECT_FALSE(client.hosts.at(0).useHttps);

  // The answering host is now shown by its name.
  EXPECT_EQ(client.rest->call("status", nullptr, true), -1);
  std::string second = client.out.text().substr(first.size());
  EXPECT_EQ(second.rfind("#0\nERROR: REST request failure (", 0), 0u) << second;
  EXPECT_NE(second.find(")\nbox-b\nreturn: success\n"), std::string::npos) << second;
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(RestClient, RetriesOverHttpsAndStaysThere) {
  TempDir dir;
  TestCertificate certificate = TestCertificate::create(dir.path());
  RecordingHttpServer https(certificate);
  https.setReply(200, kSuccess);

  RestSettings settings;
  settings.caFile = certificate.certFile;
  // One port for both, as "-c host:port" gives: plain HTTP to a TLS port fails.
  Client client({at(https.port())}, settings);
  EXPECT_EQ(client.rest->call("status", nullptr, true), 0);
  EXPECT_EQ(client.out.text(), "return: success\nuptime: 5\n");
  EXPECT_TRUE(client.hosts.at(0).useHttps);
  // The plain HTTP try isn't counted, because without a TLS handshake no request gets through.
  ASSERT_EQ(https.requests().size(), 1u);
  EXPECT_EQ(decodeBasicAuthorization(https.requests()[0].authorization), "quill:bremo");

  // Later commands never try HTTP again, even where HTTP would answer.
  RecordingHttpServer http;
  http.setReply(200, kSuccess);
  // Only the HTTP port moves; HTTPS still leads to the first server. A stray HTTP try would now
  // succeed and show up in http.requests().
  client.hosts.at(0).httpPort = static_cast<uint32_t>(http.port());
  EXPECT_EQ(client.rest->call("stats", nullptr, false), 0);
  EXPECT_EQ(http.requests().size(), 0u);
  ASSERT_EQ(https.requests().size(), 2u);
  EXPECT_EQ(https.requests()[1].target, "/stats");
}

TEST(RestClient, HttpsVerifiesTheCertificate) {
  TempDir dir;
  TestCertificate certificate = TestCertificate::create(dir.path());
  RecordingHttpServer https(certificate);
  https.setReply(200, kSuccess);

  // Without the CA file the self-signed certificate is refused.
  Client client({at(https.port())});
  EXPECT_EQ(client.rest->call("status", nullptr, true), -1);
  std::string out = client.out.text();
  EXPECT_EQ(out.rfind("ERROR: REST request failure (", 0), 0u) << out;
  EXPECT_NE(out.find("certificate"), std::string::npos) << out;
  EXPECT_FALSE(client.hosts.at(0).useHttps);
  // The handshake ends before any request is sent, so the server never sees the credentials.
  EXPECT_EQ(https.requests().size(), 0u);

  // A certificate that names another host is refused, even when trusted.
  TempDir otherDir;
  TestCertificate elsewhere = TestCertificate::create(otherDir.path(), "DNS:elsewhere.test");
  RecordingHttpServer named(elsewhere);
  named.setReply(200, kSuccess);
  RestSettings trusting;
  trusting.caFile = elsewhere.certFile;
  Client other({at(named.port())}, trusting);
  other.hosts.setAllHttps();
  EXPECT_EQ(other.rest->call("status", nullptr, true), -1);
  EXPECT_EQ(other.out.text().rfind("ERROR: REST request failure (", 0), 0u) << other.out.text();
  EXPECT_NE(other.out.text().find("subject name"), std::string::npos) << other.out.text();
  EXPECT_EQ(named.requests().size(), 0u);
}

TEST(RestClient, RefusesPathsItCannotSendWhole) {
  RecordingHttpServer server;
  server.setReply(200, kSuccess);
  Client client({at(server.port())});
  // A raw space would end the target in the HTTP request line, so the path is refused rather than
  // cut. Callers escape values with QueryString.
  EXPECT_EQ(client.rest->call("desc?action=update&value=my box", nullptr, true), -1);
  std::string longPath = "desc?value=" + std::string(1100, 'a');
  EXPECT_EQ(client.rest->call(longPath, nullptr, true), -1);
  EXPECT_EQ(client.out.text().rfind("ERROR: request too long", 0), 0u) << client.out.text();
  // The longest URL that fits is sent.
  std::string base = "http://" + at(server.port()) + "/";
  // 11 is the length of "desc?value=", so base and path together come to exactly kMaxUrl. The base
  // is measured because the number of digits in the port can vary.
  std::string fits = "desc?value=" + std::string(RestClient::kMaxUrl - base.size() - 11, 'b');
  EXPECT_EQ(client.rest->call(fits, nullptr, false), 0);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/" + fits);
}

TEST(RestClient, DebugMasksPasswords) {
  RecordingHttpServer server;
  std::string reply = RecordingHttpServer::envelope(200, "OK", "box-a", R"({"return":"success"})");
  server.setReply(200, reply);
  RestSettings settings;
  settings.debug = true;
  settings.credentials = Credentials::parse("quill:topsecret");
  Client client({at(server.port())}, settings);
  std::string path = QueryString("users").add("action", "add").add("username", "bob")
                         .add("group", "admin").add("password", "hunter2").str();
  EXPECT_EQ(client.rest->call(path, nullptr, true), 0);
  // The whole output is compared, so neither "hunter2" nor the login's "topsecret" can appear
  // anywhere. The mask has five stars for a password of seven characters, so it doesn't show the
  // length.
  EXPECT_EQ(client.out.text(), "GET /users?action=add&username=bob&group=admin&password=*****\n" + reply +
                                   "\nreturn: success\n");
  ASSERT_EQ(server.requests().size(), 1u);
  // Only the printed copy is masked; the request still carries the password.
  EXPECT_EQ(server.requests()[0].target, "/" + path);
}
