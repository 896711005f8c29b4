// The REST server over real HTTP(S), with the daemon's users and sessions in a
// real redis-server.
#include "RESTServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>

#include "HttpClient.h"
#include "Redis.h"
#include "RedisServer.h"
#include "RestTestServer.h"
#include "TempDir.h"
#include "Trace.h"
#include "Utils.h"

using namespace testsupport;

namespace {

// The agent decides the shape of a refusal: the tests below get a 401 with a JSON body under the
// curl agent and a 302 to the login page under the browser one, so a test picks its agent by the
// answer it wants to read.
constexpr const char *kBrowser = "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0";
constexpr const char *kCurl = "curl/8.5.0";

// Gives the digest as lowercase hex, 32 characters for MD5's 16 bytes. LegacyMd5PasswordIsRehashed
// stores this text as a user's password value, so the letter case is part of the format.
std::string md5Hex(const std::string &text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; i++) {
    // The high half of the byte goes first: 0x4f becomes '4' and then 'f'.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// One raw request over a plain socket, exactly as written; the reply's text.
std::string rawRequest(uint16_t port, const std::string &text, int timeoutSeconds = 5) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // A failed connect or a short send skips the reading and gives an empty reply, so a caller can't
  // tell those from a server that said nothing. MSG_NOSIGNAL matters because the peer may already
  // have closed: without it the send could end the whole test program with SIGPIPE.
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0 &&
      send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    // The limit holds for one recv, not for the whole reply. The loop ends at 0, when the server
    // closes, or at -1, on an error or a timeout, and what came before that is still returned.
    struct timeval timeout = {timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

// Gives each test its own redis-server, engine and document folder, with the user "admin" already
// stored. The HTTP server is left out of SetUp, so a test can add users, set a trace or make a
// certificate first and then call start(); url(), get() and login() dereference rest and must come
// after it.
class RESTServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis = std::make_unique<Redis>(redisServer.host(), redisServer.port(), 0);
    engine = std::make_unique<TestEngine>(redis.get());
    mkdir(docs.file("css").c_str(), 0755);
    // A directory whose name looks like a page, for the StaticFiles check that a folder is
    // answered with 404 and its contents are not shown.
    mkdir(docs.file("folder.html").c_str(), 0755);
    writeFile(docs.file("index.html"), "<html>index</html>");
    writeFile(docs.file("login.html"), "<html>login</html>");
    writeFile(docs.file("monitor.html"), "<html>monitor</html>");
    writeFile(docs.file("css/site.css"), "body { color: red; }");
    writeFile(docs.file("app.js"), "var x = 1;");
    writeFile(docs.file("folder.html/inside.txt"), "not listed");
    addUser("admin", "s3cret");
  }

  // The engine is handed over only after the server is already listening, as a separate step. With
  // registerEngine false that step is left out and the server stays in its start-up state, which
  // StartingUpReply depends on.
  void start(bool registerEngine = true, const std::string &certificate = "") {
    rest = std::make_unique<RestTestServer>(docs.path(), certificate);
    if (registerEngine) rest->server().setEngine(engine.get());
  }

  // Stores the hash through the redis-server's own command channel, so it works before start() and
  // while the server runs. The ASSERTs return from this helper only: after a failure the test is
  // marked as failed but goes on with its next line.
  void addUser(const std::string &user, const std::string &password) {
    char hash[Utils::kPasswordHashSize];
    ASSERT_TRUE(Utils::hashPassword(password.c_str(), hash, sizeof(hash)));
    ASSERT_EQ(redisServer.command({"SET", "tarvex.user." + user + ".password", hash}), "OK");
  }

  std::string url(const std::string &path) const { return rest->httpUrl(path); }

  // Redirects are not followed, so a 302 and its Location come back to the test as they are.
  // pathAsIs keeps the client from folding "/x/../y" into "/y" before sending.
  HttpReply get(const std::string &path, const std::vector<std::string> &headers = {},
                const std::string &agent = kCurl, bool pathAsIs = false) {
    HttpRequest request;
    request.url = url(path);
    request.headers = headers;
    request.userAgent = agent;
    request.pathAsIs = pathAsIs;
    return httpRequest(request);
  }

  // The form goes out as written, so the caller must percent-encode special characters in it. A
  // right and a wrong password both lead to a 302; callers tell them apart by the Location. https
  // needs a server started with a certificate.
  HttpReply login(const std::string &form, const std::string &cookies = "", bool https = false) {
    HttpRequest request;
    request.method = "POST";
    request.url = https ? rest->httpsUrl("/authorize") : url("/authorize");
    request.body = form;
    request.withBody = true;
    request.userAgent = kBrowser;
    request.cookies = cookies;
    request.headers = {"Content-Type: application/x-www-form-urlencoded"};
    return httpRequest(request);
  }

  // Members are destroyed in reverse order, which the order here relies on: rest goes first and
  // stops serving, then the document folder, then the engine, then the Redis connection the engine
  // points to, and the redis-server last. Moving rest up would leave a running server with a dead
  // engine.
  RedisServer redisServer;
  std::unique_ptr<Redis> redis;
  std::unique_ptr<TestEngine> engine;
  TempDir docs{"tarvex-docs"};
  std::unique_ptr<RestTestServer> rest;
};

}  // namespace

// Before the engine registers, API requests and protected pages get the
// start-up reply; public files are served.
TEST_F(RESTServerTest, StartingUpReply) {
  start(false);
  // Valid credentials go with each request, so the 500 can only come from the missing engine and
  // not from a refused login.
  for (auto [path, agent] : {std::pair<const char *, const char *>{"/targets", kCurl},
                             {"/index.html", kBrowser},
                             {"/", kBrowser},
                             {"/authorize", kBrowser}}) {
    HttpReply reply = get(path, {basicAuthHeader("admin", "s3cret")}, agent);
    EXPECT_EQ(reply.status, 500) << path;
    EXPECT_EQ(jsonMember(reply.body, "data.description"), "System is starting up") << path;
    EXPECT_EQ(jsonMember(reply.body, "description"), "Unable to handle request");
    EXPECT_EQ(jsonMember(reply.body, "hostname"), "");
    EXPECT_EQ(jsonMember(reply.body, "status"), "500");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(get("/css/site.css").status, 200);
  EXPECT_EQ(get("/login.html", {}, kBrowser).body, "<html>login</html>");
  EXPECT_TRUE(engine->calls().empty());
}

TEST_F(RESTServerTest, BasicAuthentication) {
  start();
  HttpReply good = get("/targets?action=add&target_id=web1", {basicAuthHeader("admin", "s3cret")});
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(jsonMember(good.body, "data.user"), "admin");
  EXPECT_EQ(jsonMember(good.body, "envelope_ver"), "1.0");
  // An ASSERT, because the next line indexes the vector and must not run when it is empty.
  ASSERT_EQ(engine->calls().size(), 1u);
  TestEngine::Call call = engine->calls()[0];
  // The request reaches the engine split at the '?': the path without its query, and the query
  // without the '?' and still undecoded.
  EXPECT_EQ(call.uri, "/targets");
  EXPECT_EQ(call.query, "action=add&target_id=web1");
  EXPECT_EQ(call.clientIp, "127.0.0.1");
  EXPECT_FALSE(call.hasBody);

  // One refused request. An empty header stands for sending no Authorization line at all, which
  // the loop turns into an empty header list.
  struct Case {
    std::string header;
    const char *agent;
  } refused[] = {
      {basicAuthHeader("admin", "wrong"), kCurl},
      {basicAuthHeader("nobody", "s3cret"), kCurl},
      {"Authorization: Basic YWRta W46czNjcmV0", kCurl},  // outside the alphabet
      {"Authorization: Basic ", kCurl},
      {basicAuthHeader("", ""), kCurl},
      {"", kCurl},
  };
  for (const Case &c : refused) {
    HttpReply reply = get("/targets", c.header.empty() ? std::vector<std::string>{} : std::vector{c.header},
                          c.agent);
    EXPECT_EQ(reply.status, 401) << c.header;
    EXPECT_EQ(jsonMember(reply.body, "status"), "401");
    EXPECT_EQ(jsonMember(reply.body, "description"), "/targets");
    EXPECT_EQ(jsonMember(reply.body, "data.description"), "Unauthorized");
  }

  // Every client but curl, one without a User-Agent too, goes to the login
  // page with no body.
  for (const char *agent : {kBrowser, ""}) {
    HttpReply redirected = get("/targets", {basicAuthHeader("admin", "wrong")}, agent);
    EXPECT_EQ(redirected.status, 302) << agent;
    EXPECT_EQ(redirected.header("Location"), "/login.html");
    // The path asked for is kept in the redirect cookie, so that a later login can go back to it,
    // while max-age=0 on the session cookie makes the browser drop the one it holds.
    EXPECT_EQ(redirected.cookie("redirect"), "/targets");
    EXPECT_NE(redirected.setCookieLine("session").find("max-age=0"), std::string::npos);
    EXPECT_EQ(redirected.body, "") << agent;
  }
  // Still the one call from the accepted request at the top: none of the refused or redirected
  // ones got as far as the engine.
  EXPECT_EQ(engine->calls().size(), 1u);

  // The name ends at the first ':', the password is all the rest.
  addUser("colon", "pa:ss:");
  // "colon:pa:ss:" splits into "colon" and "pa:ss:". Splitting at the last ':' instead would give
  // the name "colon:pa:ss" and an empty password. In the last line "s3cret:more" is compared as a
  // whole, so a right beginning is not enough.
  EXPECT_EQ(get("/x", {basicAuthHeader("colon", "pa:ss:")}).status, 200);
  EXPECT_EQ(get("/x", {basicAuthHeader("colon", "pa")}).status, 401);
  EXPECT_EQ(get("/x", {basicAuthHeader("admin", "s3cret:more")}).status, 401);
}

// A name over 32 characters is refused as it stands, not cut to a user that
// exists.
TEST_F(RESTServerTest, OverlongUserNameRefused) {
  // 32 characters is the longest name accepted. With one more 'u', a name cut to 32 would be
  // exactly this stored user and the password would match, so only a real length check gives the
  // 401 below.
  std::string name(32, 'u');
  addUser(name, "pw");
  start();
  EXPECT_EQ(get("/x", {basicAuthHeader(name, "pw")}).status, 200);
  EXPECT_EQ(get("/x", {basicAuthHeader(name + "u", "pw")}).status, 401);
  EXPECT_EQ(login("user=" + name + "u&password=pw").header("Location"), "/login.html");
  // The status alone proves nothing here, as a failed login is a 302 as well; the Location on the
  // next line shows that this one succeeded.
  EXPECT_EQ(login("user=" + name + "&password=pw").status, 302);
  EXPECT_NE(login("user=" + name + "&password=pw").header("Location"), "/login.html");
}

TEST_F(RESTServerTest, LoginSessionCookieAndRenewal) {
  TempDir logDir;
  // The trace is global and local to this test at once, so it has to be unhooked again before the
  // function returns; the end of the test does that after stopping the server.
  Trace trace(logDir.file("tarvex.log").c_str(), nullptr);
  trace.setTraceLevel(6);
  Trace::setGlobal(&trace);
  start();

  HttpReply reply = login("user=admin&password=s3cret&redirect=/targets.html");
  ASSERT_EQ(reply.status, 302);
  EXPECT_EQ(reply.header("Location"), "/targets.html");
  std::string session = reply.cookie("session");
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{32}"))) << session;
  EXPECT_EQ(reply.cookie("user"), "admin");
  for (const char *name : {"session", "user"}) {
    std::string line = reply.setCookieLine(name);
    EXPECT_NE(line.find("path=/"), std::string::npos) << line;
    EXPECT_NE(line.find("max-age=3600"), std::string::npos) << line;
    EXPECT_NE(line.find("HttpOnly"), std::string::npos) << line;
    EXPECT_NE(line.find("SameSite=Strict"), std::string::npos) << line;
    EXPECT_EQ(line.find("Secure"), std::string::npos) << line;  // plain HTTP
  }

  std::string key = "sessions." + session;
  EXPECT_EQ(redisServer.get(key), "admin");
  // The key's lifetime counts down from 3600 from the moment of the login, so the lower bound
  // leaves ten seconds for a slow machine.
  EXPECT_GT(redisServer.ttl(key), 3590);
  EXPECT_LE(redisServer.ttl(key), 3600);

  // The cookie is accepted and the session's lifetime renewed.
  ASSERT_EQ(redisServer.command({"EXPIRE", key, "100"}), "1");
  HttpRequest request;
  request.url = url("/stats");
  request.cookies = "session=" + session + "; user=admin";
  request.userAgent = kBrowser;
  HttpReply withCookie = httpRequest(request);
  EXPECT_EQ(withCookie.status, 200);
  EXPECT_EQ(jsonMember(withCookie.body, "data.user"), "admin");
  EXPECT_GT(redisServer.ttl(key), 3590);

  // The same session for another user is refused and not renewed.
  addUser("other", "pw");
  // The same trick the other way round: the lifetime is cut again, and it must still be at most
  // 100 after the refused request. The session belongs to "admin", and "other" is a real user, so
  // it is the mismatch between the two cookies that is refused.
  ASSERT_EQ(redisServer.command({"EXPIRE", key, "100"}), "1");
  request.cookies = "session=" + session + "; user=other";
  // With the browser agent this refusal would be a 302 to the login page; the curl agent gives a
  // plain 401 to check.
  request.userAgent = kCurl;
  EXPECT_EQ(httpRequest(request).status, 401);
  EXPECT_LE(redisServer.ttl(key), 100);

  // A session that is gone fails.
  redisServer.command({"DEL", key});
  request.cookies = "session=" + session + "; user=admin";
  EXPECT_EQ(httpRequest(request).status, 401);

  // Wrong password: back to the login page, no session.
  HttpReply bad = login("user=admin&password=nope&redirect=/x.html");
  EXPECT_EQ(bad.status, 302);
  EXPECT_EQ(bad.header("Location"), "/login.html");
  EXPECT_EQ(bad.cookie("session"), "");
  // The target from the failed form is saved in a cookie, so a second try that leaves it out can
  // still end up there.
  EXPECT_EQ(bad.cookie("redirect"), "/x.html");

  // The server must be gone before the global trace is cleared, or a worker could still be logging
  // through an object about to be destroyed. The log is read after both steps, when nothing more
  // is written to it.
  rest.reset();
  Trace::setGlobal(nullptr);
  std::string log = readFile(logDir.file("tarvex.log"));
  EXPECT_NE(log.find("Set session sessions." + session.substr(0, 6) + "..."), std::string::npos) << log;
  EXPECT_EQ(log.find(session), std::string::npos) << "a whole session id reached the log";
}

// After a login the browser goes only to a page of this server.
TEST_F(RESTServerTest, LoginRedirectStaysLocal) {
  start();
  // The form's redirect is tried first and the cookie when that is empty; with neither usable the
  // login ends at /monitor.html. The form value is decoded once, so "%2Fstats%3Fa%3D1" becomes
  // "/stats?a=1". The cookie value is decoded twice: "/stats%253Fa%253D1" becomes "/stats%3Fa%3D1"
  // and then "/stats?a=1".
  struct Case {
    std::string redirect, cookie, expected;
  } cases[] = {
      {"/targets.html", "", "/targets.html"},
      {"%2Fstats%3Fa%3D1", "", "/stats?a=1"},
      {"//evil.example/", "", "/monitor.html"},
      {"/%5Cevil.example/", "", "/monitor.html"},
      {"http://evil.example/", "", "/monitor.html"},
      {"evil.html", "", "/monitor.html"},
      {"/a%0D%0ASet-Cookie:%20x=1", "", "/monitor.html"},
      {"", "", "/monitor.html"},
      {"", "redirect=/from-cookie.html", "/from-cookie.html"},
      {"", "redirect=/stats%253Fa%253D1", "/stats?a=1"},
      {"", "redirect=%252F%252Fevil.example", "/monitor.html"},
      {"", "redirect=//evil.example", "/monitor.html"},
      {"/a%20b.html", "", "/a%20b.html"},
  };
  for (const Case &c : cases) {
    HttpReply reply = login("user=admin&password=s3cret&redirect=" + c.redirect, c.cookie);
    EXPECT_EQ(reply.status, 302) << c.redirect;
    EXPECT_EQ(reply.header("Location"), c.expected) << c.redirect << " / " << c.cookie;
    // One line for the session and one for the user. The case with an encoded line break would
    // show up here as a third if its text were copied into the headers.
    EXPECT_EQ(reply.headerValues("Set-Cookie").size(), 2u);
  }
}

// Cookie values are encoded, and read back decoded.
TEST_F(RESTServerTest, CookieValuesEncoded) {
  // The name holds ';' and '=', the two characters that separate cookies and their values.
  // Unencoded, "ops;team=x" would be read back as a user "ops" and another cookie "team".
  addUser("ops;team=x", "pw");
  start();
  HttpReply reply = login("user=ops%3Bteam%3Dx&password=pw");
  ASSERT_EQ(reply.status, 302);
  ASSERT_EQ(reply.header("Location"), "/monitor.html");
  // The value is encoded twice: ';' becomes "%3B" and then "%253B", and '=' becomes "%3D" and then
  // "%253D". The server undoes both steps when the cookie comes back, as the "data.user" check
  // below shows.
  EXPECT_EQ(reply.cookie("user"), "ops%253Bteam%253Dx");

  HttpRequest request;
  request.url = url("/status");
  request.userAgent = kCurl;
  request.cookies = "session=" + reply.cookie("session") + "; user=" + reply.cookie("user");
  HttpReply status = httpRequest(request);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(jsonMember(status.body, "data.user"), "ops;team=x");

  // The path decodes to a line break followed by what looks like a header. It is still answered
  // with the usual redirect to the login, but the text must not become a header of the reply or a
  // saved target.
  HttpReply refused = get("/a%0d%0aX-Evil:%201", {}, kBrowser);
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.header("X-Evil"), "");
  EXPECT_EQ(refused.cookie("redirect"), "");  // not a target to go back to

  // A page asked for before the login is where the login goes back to.
  HttpReply first = get("/we%20b;x.html", {}, kBrowser);
  // The path is first decoded to "/we b;x.html", and then encoded twice for the cookie: the blank
  // ends as "%2520" and the ';' as "%253B". In the Location after the login the blank is encoded
  // once and the ';' stays as it is.
  EXPECT_EQ(first.cookie("redirect"), "/we%2520b%253Bx.html");
  HttpReply back = login("user=admin&password=s3cret", "redirect=" + first.cookie("redirect"));
  EXPECT_EQ(back.header("Location"), "/we%20b;x.html");
}

TEST_F(RESTServerTest, LegacyMd5PasswordIsRehashed) {
  TempDir logDir;
  Trace trace(logDir.file("tarvex.log").c_str(), nullptr);
  trace.setTraceLevel(4);
  Trace::setGlobal(&trace);
  // Written directly instead of through addUser, which would store the current salted form and
  // leave nothing to upgrade.
  ASSERT_EQ(redisServer.command({"SET", "tarvex.user.legacy.password", md5Hex("oldpass")}), "OK");
  start();

  EXPECT_EQ(get("/x", {basicAuthHeader("legacy", "wrong")}).status, 401);
  // A failed login must leave the old hash alone; otherwise a wrong guess would replace the user's
  // password.
  EXPECT_EQ(redisServer.get("tarvex.user.legacy.password"), md5Hex("oldpass"));

  EXPECT_EQ(get("/x", {basicAuthHeader("legacy", "oldpass")}).status, 200);
  std::string stored = redisServer.get("tarvex.user.legacy.password");
  EXPECT_TRUE(std::regex_match(stored, std::regex("sha256:[0-9a-f]{32}:[0-9a-f]{64}"))) << stored;
  // Starts as true so that the EXPECT_FALSE below passes only if checkPassword itself writes
  // false.
  bool legacy = true;
  EXPECT_TRUE(Utils::checkPassword("oldpass", stored.c_str(), &legacy));
  EXPECT_FALSE(legacy);
  // Redis answers -1 for a key that has no expiry. The upgraded password must not get a lifetime,
  // or the user would disappear when it ran out.
  EXPECT_EQ(redisServer.ttl("tarvex.user.legacy.password"), -1);

  // The salted form keeps working, through the form as well.
  EXPECT_EQ(get("/x", {basicAuthHeader("legacy", "oldpass")}).status, 200);
  EXPECT_NE(login("user=legacy&password=oldpass").header("Location"), "/login.html");
  // The stored text is the same after two more logins: the upgrade happens once, on the first
  // success with the old form.
  EXPECT_EQ(redisServer.get("tarvex.user.legacy.password"), stored);

  rest.reset();
  Trace::setGlobal(nullptr);
  EXPECT_NE(readFile(logDir.file("tarvex.log")).find("Password hash for 'legacy' upgraded to salted SHA-256"),
            std::string::npos);
}

// The checks run on the path as sent: clients normalise "/x/../y", so these go
// out as they are (libcurl's --path-as-is, and a raw socket).
TEST_F(RESTServerTest, DangerousUrisRefused) {
  start();
  std::string auth = basicAuthHeader("admin", "s3cret");
  for (const char *path : {"/a//b", "/x/../y", "/x/%2e%2e/y", "/a&&b", "/q%3F%3F", "//targets", "/x/..",
                           "/css/../index.html"}) {
    HttpReply reply = get(path, {auth}, kCurl, true);
    EXPECT_EQ(reply.status, 400) << path;
    EXPECT_EQ(jsonMember(reply.body, "data.description"),
              "The URL specified contains invalid/dangerous characters")
        << path;
  }
  EXPECT_TRUE(engine->calls().empty());

  // Connection: close makes the server end the connection after its reply. Otherwise rawRequest
  // would wait for its five-second timeout before returning. The first 12 characters compared
  // below are exactly "HTTP/1.1 400".
  std::string raw = rawRequest(rest->httpPort(), "GET /x/../y HTTP/1.1\r\nHost: x\r\n" + auth +
                                                     "\r\nUser-Agent: curl\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.compare(0, 12, "HTTP/1.1 400"), 0) << raw;
  // No credentials, and a suffix that is served to anyone: the path is refused with 400 before the
  // file is looked for, which would have given 404.
  raw = rawRequest(rest->httpPort(), "GET /a//b.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.compare(0, 12, "HTTP/1.1 400"), 0) << raw;

  // "&&" and ".." in the query are the handler's business.
  EXPECT_EQ(get("/targets?desc=a..b&&c", {auth}).status, 200);
}

TEST_F(RESTServerTest, StaticFiles) {
  start();
  HttpReply css = get("/css/site.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body { color: red; }");
  EXPECT_EQ(css.header("Content-Type"), "text/css");
  EXPECT_EQ(get("/app.js").header("Content-Type"), "application/javascript");
  EXPECT_EQ(get("/missing.css").status, 404);

  // Pages other than the login page need a login.
  EXPECT_EQ(get("/index.html").status, 401);
  EXPECT_EQ(get("/index.html", {}, kBrowser).header("Location"), "/login.html");
  HttpReply page = get("/monitor.html", {basicAuthHeader("admin", "s3cret")});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>monitor</html>");
  EXPECT_EQ(page.header("Content-Type"), "text/html");

  // "/" is the index page for a browser and an API call for anything else.
  EXPECT_EQ(get("/", {basicAuthHeader("admin", "s3cret")}, kBrowser).body, "<html>index</html>");
  HttpReply root = get("/", {basicAuthHeader("admin", "s3cret")});
  // The curl request for "/" is answered by the engine with JSON. It is the single call counted at
  // the end of the test; the other requests here are settled by the server itself.
  EXPECT_EQ(jsonMember(root.body, "data.function"), "/");

  // A folder without an index page is never listed.
  HttpReply folder = get("/folder.html", {basicAuthHeader("admin", "s3cret")});
  EXPECT_EQ(folder.status, 404);
  EXPECT_EQ(folder.body.find("inside.txt"), std::string::npos);
  EXPECT_EQ(engine->calls().size(), 1u);
}

TEST_F(RESTServerTest, BodiesAndUnknownPaths) {
  start();
  std::string auth = basicAuthHeader("admin", "s3cret");
  HttpRequest request;
  request.method = "POST";
  request.url = url("/attackers/bulk");
  request.headers = {auth, "Content-Type: text/plain"};
  request.userAgent = kCurl;
  request.body = std::string(10000, 'b');
  request.withBody = true;
  HttpReply reply = httpRequest(request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(jsonMember(reply.body, "data.body_length"), "10000");
  ASSERT_EQ(engine->calls().size(), 1u);
  EXPECT_EQ(engine->calls()[0].body, request.body);

  // Over the limit: refused before the handler.
  request.body = std::string(RESTServer::kMaxBodySize + 1, 'b');
  HttpReply tooBig = httpRequest(request);
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(jsonMember(tooBig.body, "status"), "413");
  EXPECT_EQ(engine->calls().size(), 1u);

  request.body = std::string(RESTServer::kMaxBodySize, 'b');
  EXPECT_EQ(jsonMember(httpRequest(request).body, "data.body_length"), std::to_string(RESTServer::kMaxBodySize));

  HttpReply unknown = get("/unknown%3Cscript%3E", {auth});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(jsonMember(unknown.body, "description"), "Not Found");
  // The path is decoded for the message and then escaped for HTML: "%3C" becomes '<' and then
  // "&lt;". A reply shown in a page can't bring its own tags this way.
  EXPECT_EQ(jsonMember(unknown.body, "data.description"), "/unknown&lt;script&gt;");
}

// The workers answer many callers at once.
TEST_F(RESTServerTest, ConcurrentCallers) {
  start();
  std::string auth = basicAuthHeader("admin", "s3cret");
  std::vector<std::thread> callers;
  // Atomic because the twelve threads all count into it. The threads hold references to locals of
  // this test, so the joins must come before the total is read and before the function ends. 12
  // callers with 10 requests each make 120.
  std::atomic<int> ok{0};
  for (int t = 0; t < 12; t++)
    callers.emplace_back([&] {
      for (int i = 0; i < 10; i++)
        if (get("/status", {auth}).status == 200) ok++;
    });
  for (std::thread &caller : callers) caller.join();
  EXPECT_EQ(ok.load(), 120);
}

TEST_F(RESTServerTest, HttpsWithCertificateAndBadHandshakes) {
  TempDir certDir;
  // The file lies in certDir, which is declared in the test and so stays in place for as long as
  // the requests below run.
  std::string certificate = makeCertificate(certDir.path());
  ASSERT_FALSE(certificate.empty()) << "openssl req failed";
  start(true, certificate);
  EXPECT_TRUE(rest->server().isHttpsEnabled());

  HttpRequest request;
  request.url = rest->httpsUrl("/status");
  request.headers = {basicAuthHeader("admin", "s3cret")};
  request.userAgent = kCurl;
  HttpReply reply = httpRequest(request);
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(jsonMember(reply.body, "data.user"), "admin");

  HttpReply loggedIn = login("user=admin&password=s3cret", "", true);
  ASSERT_EQ(loggedIn.status, 302) << loggedIn.error;
  // The counterpart of the check in LoginSessionCookieAndRenewal: the Secure mark is set for a
  // login over HTTPS and left out over plain HTTP, where the browser would not send such a cookie
  // back.
  EXPECT_NE(loggedIn.setCookieLine("session").find("; Secure"), std::string::npos);
  EXPECT_NE(loggedIn.setCookieLine("user").find("; Secure"), std::string::npos);

  // Plain text, garbage, a half handshake and a hang-up on the TLS port.
  for (const std::string &junk : {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
                                  std::string("\x16\x03\x01\x00\x05hello", 10), std::string(3000, '\xff'),
                                  std::string()}) {
    // The replies are ignored; what counts is that HTTPS and HTTP both still answer afterwards.
    // The one-second timeout keeps a silent connection from holding up the test.
    rawRequest(rest->httpsPort(), junk, 1);
  }
  EXPECT_EQ(httpRequest(request).status, 200);
  EXPECT_EQ(get("/status", {basicAuthHeader("admin", "s3cret")}).status, 200);
}

TEST(RESTServerStart, Failures) {
  TempDir docs;
  // HTTPS alone without a certificate cannot start.
  try {
    // The constructor reports failure by throwing a plain C string, not a std::exception, so the
    // handlers have to catch const char *.
    RESTServer server("127.0.0.1", 0, freeLoopbackPort(), false, true, docs.path().c_str(),
                      docs.file("missing.pem").c_str());
    FAIL() << "started without a certificate";
  } catch (const char *text) {
    EXPECT_STREQ(text, "Unable to start HTTP server: HTTP is disabled and the SSL certificate is missing");
  }
  try {
    // Both flags are true here, but both ports are 0, and that alone turns a listener off. The
    // message is the same as with HTTP disabled by its flag.
    RESTServer server("127.0.0.1", 0, 0, true, true, docs.path().c_str());
    FAIL() << "started with both off";
  } catch (const char *text) {
    EXPECT_STREQ(text, "Unable to start HTTP server: HTTP is disabled and the SSL certificate is missing");
  }

  // A missing certificate costs only HTTPS.
  RestTestServer plain(docs.path(), docs.file("missing.pem"));
  EXPECT_FALSE(plain.server().isHttpsEnabled());

  // A port that is taken.
  try {
    // HTTP is wanted and its port is valid, so the failure comes from the bind, and the message
    // has no reason attached. plain must still be running at this point to hold the port.
    RESTServer second("127.0.0.1", plain.httpPort(), 0, true, false, docs.path().c_str());
    FAIL() << "bound a port in use";
  } catch (const char *text) {
    EXPECT_STREQ(text, "Unable to start HTTP server");
  }
  // The port is saved before the server stops, to ask the same address again. Status 0 means that
  // no HTTP reply came at all.
  uint16_t port = plain.httpPort();
  plain.stop();
  EXPECT_EQ(httpGet("http://127.0.0.1:" + std::to_string(port) + "/x.css").status, 0);
}

// Redis gone under a running server: the next login check ends the process
// with status 255 after the two lines, as every Redis loss does.
TEST(RESTServerRedisLoss, EndsTheProcessWith255) {
  // The loss of Redis ends the whole process, so the server runs in a forked child and the test
  // program watches from outside. The redis-server belongs to the parent, which can then stop it
  // under the running child.
  RedisServer redisServer;
  TempDir dir;
  std::string logPath = dir.file("tarvex.log");
  uint16_t port = 0;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Flushed before the fork, because the child gets a copy of any buffered output and could print
  // it a second time when it exits.
  fflush(stdout);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    Trace trace(logPath.c_str(), nullptr);
    Trace::setGlobal(&trace);
    Redis redis(redisServer.host(), redisServer.port(), 0);
    TestEngine engine(&redis);
    RestTestServer rest(dir.path());
    rest.server().setEngine(&engine);
    uint16_t bound = rest.httpPort();
    // The port is sent only once the engine is registered, so the parent's read doubles as the
    // signal that the child is ready. _exit keeps the child from running the destructors and the
    // rest of the test program that it inherited.
    if (write(ready[1], &bound, sizeof(bound)) != sizeof(bound)) _exit(3);
    // Keeps the process alive while the server's own threads work. If the loss of Redis did not
    // end it, it would leave with 0 after a minute and fail the check for 255 instead of hanging
    // the test.
    sleep(60);
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read return
  // 0 and the ASSERT fail; with it open the read would block forever.
  close(ready[1]);
  ASSERT_EQ(read(ready[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  close(ready[0]);

  redisServer.stop();
  // The request carries credentials because checking them is what makes the server turn to Redis
  // and notice the loss.
  HttpReply reply = httpGet("http://127.0.0.1:" + std::to_string(port) + "/status",
                            {basicAuthHeader("admin", "pw")});
  EXPECT_EQ(reply.status, 0);  // no answer: the process is gone
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells an orderly exit from death by a signal; WEXITSTATUS has a meaning only in the first
  // case.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  std::string log = readFile(logPath);
  size_t first = log.find("tarvex requires redis server to be up and running");
  size_t second = log.find("Please start it and try again or specify a different redis server");
  EXPECT_NE(log.find("Redis has disconnected: reconnecting..."), std::string::npos) << log;
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
}
