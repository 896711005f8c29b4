/*
 * Pins down what the static helpers of Utils return, by running them over tables of inputs and
 * comparing exact results. Text, address and name helpers are checked as plain value functions,
 * while directories, child processes and network interfaces are tried against the real system. The
 * script tests write small shell scripts with makeScript and judge the wait status that runScript
 * hands back. Some tests replace process-wide state, such as the file mode mask, the global trace
 * or the interface resolver, and put it back before they end.
 */
#include "Utils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "IpAddress.h"
#include "IpPrefix.h"
#include "MacAddress.h"
#include "Process.h"
#include "TempDir.h"
#include "Trace.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// ---------------------------------------------------------------- paths and files

TEST(UtilsPaths, AbsolutePath) {
  // A relative path loses a leading "./" and has a pair of dots turned into two underscores, so no
  // step to a parent is left in the result. In "a/.../b" the first two dots are replaced and the
  // third stays, giving "a/__./b".
  struct Case {
    const char *base, *path, *expected;
  } cases[] = {
      {"/opt/x", "a/../b", "/opt/x/a/__/b"},
      {"/opt/x", "./web", "/opt/x/web"},
      {"/opt/x", "../web", "/opt/x/__/web"},
      {"/opt/x", "web", "/opt/x/web"},
      {"/opt/x", "a/.../b", "/opt/x/a/__./b"},
      {"/opt/x", "/srv/web/../y", "/srv/web/../y"},  // absolute: untouched
      {"/opt/x", "", "/opt/x/"},
  };
  for (const Case &c : cases) EXPECT_EQ(Utils::absolutePath(c.base, c.path), c.expected) << c.path;
  std::string longPath(5000, 'a');
  // A path that is too long gives an empty string and not a cut one, so callers have to treat
  // empty as failure.
  EXPECT_EQ(Utils::absolutePath("/opt/x", longPath.c_str()), "");
}

TEST(UtilsPaths, StripTrailingSlash) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"/srv/web/", "/srv/web"}, {"/", "/"}, {"a\\", "a"}, {"a//", "a/"}, {"ab", "ab"}, {"", ""}};
  for (const Case &c : cases) {
    std::string path = c.in;
    Utils::stripTrailingSlash(path);
    EXPECT_EQ(path, c.out) << c.in;
  }
}

TEST(UtilsPaths, MkdirsCreatesParentsWithMode0755) {
  TempDir dir;
  // With the mask at zero the directories show exactly the mode that mkdirs asks for. The mask
  // belongs to the whole process, so it is restored before anything else is created.
  mode_t old = umask(0);
  std::string deep = dir.file("a/b/c/");
  EXPECT_TRUE(Utils::mkdirs(deep.c_str()));
  umask(old);
  for (const char *sub : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(stat(dir.file(sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << sub;
  }
  EXPECT_TRUE(Utils::mkdirs(dir.file("a/b").c_str()));  // exists already
  writeFile(dir.file("file"), "x");
  EXPECT_FALSE(Utils::mkdirs(dir.file("file/sub").c_str()));
}

TEST(UtilsPaths, WritableDirAndFileExists) {
  TempDir dir;
  // isWritableDir reports a failure through the global trace, so this trace catches the text. It
  // is a local object: the global pointer must be cleared before the test ends, and the checks
  // until then use EXPECT, which does not return early.
  Trace trace(dir.file("log").c_str());
  Trace::setGlobal(&trace);
  EXPECT_TRUE(Utils::isWritableDir(dir.path().c_str()));
  EXPECT_FALSE(Utils::fileExists(dir.file(".test").c_str()));
  std::string missing = dir.file("missing");
  EXPECT_FALSE(Utils::isWritableDir(missing.c_str()));
  Trace::setGlobal(nullptr);
  EXPECT_NE(readFile(dir.file("log")).find("ERROR: Unable to write on " + missing), std::string::npos);
  EXPECT_TRUE(Utils::fileExists(dir.path().c_str()));
  EXPECT_FALSE(Utils::fileExists(missing.c_str()));
}

// ---------------------------------------------------------------- text

TEST(UtilsText, TrimAndSanitize) {
  struct Case {
    const char *in, *trimmed, *sanitized;
  } cases[] = {
      {"  a b \t\n", "a b", "a_b"},
      {"   ", "", ""},
      {"", "", ""},
      {"x\"y'z.w", "x\"y'z.w", "x_y_z_w"},
  };
  for (const Case &c : cases) {
    char a[64], b[64];
    snprintf(a, sizeof(a), "%s", c.in);
    snprintf(b, sizeof(b), "%s", c.in);
    EXPECT_STREQ(Utils::trim(a), c.trimmed) << c.in;
    EXPECT_STREQ(Utils::sanitizeName(b), c.sanitized) << c.in;
  }
}

TEST(UtilsText, LowerAndPathToKey) {
  char text[] = "MiXeD 1";
  Utils::toLower(text);
  EXPECT_STREQ(text, "mixed 1");
  char path[] = "/tcp/syn/check";
  EXPECT_STREQ(Utils::pathToKey(path), "TCP.SYN.CHECK");
  char noSlash[] = "dns/rate";
  EXPECT_STREQ(Utils::pathToKey(noSlash), "DNS.RATE");
}

TEST(UtilsText, IsInteger) {
  // The check is about form alone. Leading zeros pass and so does a lone "-", while an empty
  // string does not, so a true result is no proof that there is a digit to convert.
  for (const char *yes : {"-12", "7", "0", "-", "0012"}) EXPECT_TRUE(Utils::isInteger(yes)) << yes;
  for (const char *no : {"", "1-2", "+3", "1.5", " 1", "a"}) EXPECT_FALSE(Utils::isInteger(no)) << no;
}

TEST(UtilsText, BoundedSearch) {
  const char *text = "www.Example.COM/path";
  // "Example" starts at offset 4 and has 7 characters, so it ends at 11. A limit of 11 finds it
  // and a limit of 10 does not, although its start lies within the limit.
  EXPECT_EQ(Utils::strnstr(text, "Example", 20), text + 4);
  EXPECT_EQ(Utils::strnstr(text, "example", 20), nullptr);
  EXPECT_EQ(Utils::strnstr(text, "Example", 10), nullptr);  // must end within n
  EXPECT_EQ(Utils::strnstr(text, "Example", 11), text + 4);
  EXPECT_EQ(Utils::strnstr(text, "", 0), text);
  EXPECT_EQ(Utils::strncasestr(text, "example.com", 20), text + 4);
  EXPECT_EQ(Utils::strncasestr(text, "EXAMPLE.com", 20), text + 4);
  const char withNul[] = "ab\0cd";
  EXPECT_EQ(Utils::strnstr(withNul, "cd", sizeof(withNul)), nullptr);  // stops at NUL
}

TEST(UtilsText, RegexAndHex) {
  EXPECT_TRUE(Utils::matchRegex("GET /index.html", "index\\.html"));
  EXPECT_TRUE(Utils::matchRegex("abc", "^a.c$"));
  EXPECT_FALSE(Utils::matchRegex("abc", "^b"));
  EXPECT_FALSE(Utils::matchRegex("abc", "a\\{1"));  // does not compile
  uint8_t out[4] = {};
  // The result is the number of bytes stored, not of digits read. Colons and blanks may separate
  // the pairs, and the last argument is the capacity: six pairs offered to four bytes give 4.
  EXPECT_EQ(Utils::parseHexString("0a:1B", out, 4), 2u);
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[1], 0x1b);
  EXPECT_EQ(Utils::parseHexString("01 02 03 04 05 06", out, 4), 4u);
  EXPECT_EQ(out[3], 0x04);
  EXPECT_EQ(Utils::parseHexString("zz", out, 4), 0u);
  EXPECT_TRUE(Utils::isStandardInterface("eth0"));
  EXPECT_FALSE(Utils::isStandardInterface("vq:eth0"));
}

// ---------------------------------------------------------------- addresses

TEST(UtilsAddresses, FormatIPv4) {
  struct Case {
    uint32_t address;
    const char *text;
  } cases[] = {{0x0a000001, "10.0.0.1"}, {0xffffffff, "255.255.255.255"}, {0, "0.0.0.0"}, {0xc0a80164, "192.168.1.100"}};
  for (const Case &c : cases) {
    char buffer[Utils::kIPv4BufferSize];
    EXPECT_STREQ(Utils::formatIPv4(c.address, buffer, sizeof(buffer)), c.text);
  }
  // The longest address takes 15 characters and a terminator, yet a buffer of 16 bytes gives an
  // empty string. Callers have to size the buffer with kIPv4BufferSize and not by the text.
  char small[16];
  EXPECT_STREQ(Utils::formatIPv4(0xffffffff, small, sizeof(small)), "");
}

TEST(UtilsAddresses, Printers) {
  IpAddress v4 = {4, {}};
  inet_pton(AF_INET, "198.18.0.7", v4.address);
  IpAddress v6 = {6, {}};
  inet_pton(AF_INET6, "2001:db8::1", v6.address);
  char buffer[64];
  EXPECT_STREQ(v4.print(buffer, sizeof(buffer)), "198.18.0.7");
  EXPECT_STREQ(v6.print(buffer, sizeof(buffer)), "2001:db8::1");
  EXPECT_STREQ(Utils::formatIPv6(v6.address, buffer, sizeof(buffer)), "2001:db8::1");

  IpPrefix p4 = {24, 4, {}};
  inet_pton(AF_INET, "198.18.0.0", p4.address);
  IpPrefix p6 = {128, 6, {}};
  memset(p6.address, 0xff, 16);
  char text[IpPrefix::kTextSize];
  EXPECT_STREQ(p4.print(text), "198.18.0.0/24");
  EXPECT_STREQ(p6.print(text), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128");

  MacAddress mac = {{0x00, 0x1b, 0x21, 0xab, 0xcd, 0xef}};
  char macText[MacAddress::kTextSize];
  EXPECT_STREQ(mac.print(macText), "00:1B:21:AB:CD:EF");
}

// ---------------------------------------------------------------- name tables

TEST(UtilsNames, MirrorAndDirection) {
  // Words match in all lower or all upper case; a mixed form such as "Forwarded" gives 0. The
  // words "all" and "any" give 0 too, so the result cannot tell an unknown word from the
  // unrestricted choice.
  struct Case {
    const char *text;
    int value;
  } mirrors[] = {{"forwarded", 1}, {"FORWARDED", 1}, {"discarded", 2}, {"DISCARDED", 2},
                 {"injected", 3},  {"INJECTED", 3},  {"Forwarded", 0}, {"all", 0}},
    directions[] = {{"wan", 1}, {"WAN", 1}, {"lan", 2}, {"LAN", 2}, {"Wan", 0}, {"any", 0}};
  for (const Case &c : mirrors) EXPECT_EQ(Utils::parseMirrorType(c.text), c.value) << c.text;
  for (const Case &c : directions) EXPECT_EQ(Utils::parseDirection(c.text), c.value) << c.text;
  const char *lower[] = {"all", "forwarded", "discarded", "injected", "all"};
  const char *upper[] = {"ALL", "FORWARDED", "DISCARDED", "INJECTED", "ALL"};
  // The loop goes one past the last value: 4 falls back to "all", just as 0 does. The directions
  // do the same with 3.
  for (int t = 0; t <= 4; t++) {
    EXPECT_STREQ(Utils::mirrorTypeName(t), lower[t]);
    EXPECT_STREQ(Utils::mirrorTypeNameUpper(t), upper[t]);
  }
  const char *dl[] = {"any", "wan", "lan", "any"}, *du[] = {"ANY", "WAN", "LAN", "ANY"};
  for (int d = 0; d <= 3; d++) {
    EXPECT_STREQ(Utils::directionName(d), dl[d]);
    EXPECT_STREQ(Utils::directionNameUpper(d), du[d]);
  }
}

TEST(UtilsNames, TargetTypes) {
  const char *names[] = {"WEB", "DNS", "GAME", "ISP", "HSP"};
  for (int t = 0; t < 5; t++) {
    EXPECT_STREQ(Utils::targetTypeName(t), names[t]);
    EXPECT_EQ(Utils::parseTargetType(names[t]), t);
  }
  EXPECT_STREQ(Utils::targetTypeName(5), "UNKNOWN");
  EXPECT_STREQ(Utils::targetTypeName(-1), "UNKNOWN");
  // Unlike the mirror and direction words, target types match regardless of case. The whole word
  // counts, so "DNSX" is unknown, and an unknown word gives 0, which is also the value of WEB.
  EXPECT_EQ(Utils::parseTargetType("dns"), 1);
  EXPECT_EQ(Utils::parseTargetType("Game"), 2);
  EXPECT_EQ(Utils::parseTargetType("DNSX"), 0);
  EXPECT_EQ(Utils::parseTargetType(""), 0);
}

TEST(UtilsNames, UiRequests) {
  EXPECT_STREQ(Utils::uiRequestName(0), "UI_REQ_NONE");
  EXPECT_STREQ(Utils::uiRequestName(9), "UI_REQ_ATTACKERS_SWAP");
  EXPECT_STREQ(Utils::uiRequestName(15), "UI_REQ_ATTACKER_SEARCH_DYNAMIC");
  EXPECT_STREQ(Utils::uiRequestName(19), "UI_REQ_GLOBAL_ATTACKER_PURGE_ALL");
  EXPECT_STREQ(Utils::uiRequestName(25), "UI_REQ_HANG_TEST");
  EXPECT_STREQ(Utils::uiRequestName(26), "Unknown");
  EXPECT_STREQ(Utils::uiRequestName(-1), "Unknown");
}

// ---------------------------------------------------------------- packets

TEST(UtilsPackets, InternetChecksum) {
  // The example of RFC 1071: the sum is ddf2, the checksum 220d in network order.
  const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The four words add up to 2ddf0, and folding the carry 2 back in gives ddf2. Copying the result
  // as it stands puts its bytes in network order, which is why the test compares bytes and not the
  // number.
  uint16_t sum = Utils::inetChecksum(data, sizeof(data));
  uint8_t stored[2];
  memcpy(stored, &sum, 2);
  EXPECT_EQ(stored[0], 0x22);
  EXPECT_EQ(stored[1], 0x0d);
  // A packet carrying its own checksum sums to zero.
  uint8_t packet[10] = {0x45, 0x00, 0x12, 0x34, 0, 0, 0xab, 0xcd, 0xef, 0x01};
  // The checksum field at offset 4 has to be zero while the sum is taken, or its old content would
  // count.
  uint16_t c = Utils::inetChecksum(packet, sizeof(packet));
  memcpy(packet + 4, &c, 2);
  EXPECT_EQ(Utils::inetChecksum(packet, sizeof(packet)), 0);
  // An odd last byte counts as a word padded with zero.
  const uint8_t odd[] = {0x12, 0x34, 0x56};
  const uint8_t padded[] = {0x12, 0x34, 0x56, 0x00};
  EXPECT_EQ(Utils::inetChecksum(odd, 3), Utils::inetChecksum(padded, 4));
}

TEST(UtilsPackets, VlanAndPopcount) {
  uint8_t frame[18] = {};
  // The value is stored big-endian at offsets 14 and 15. All 16 bits are written, so the upper
  // four, a in this case, come from the argument and are not kept from the frame.
  Utils::rewriteVlanId(frame, 0xa123);
  EXPECT_EQ(frame[14], 0xa1);
  EXPECT_EQ(frame[15], 0x23);
  EXPECT_EQ(frame[13], 0);
  EXPECT_EQ(frame[16], 0);

  // Bits are counted in whole words of 8 bytes. Byte 127 is the last of the first 128, so that
  // range holds 8 + 1 = 9 bits, and byte 1023 adds the tenth. A length of 7 holds no whole word
  // and counts nothing, although byte 0 has all its bits set.
  alignas(8) uint8_t bitmap[1024] = {};
  EXPECT_EQ(Utils::popcountWords(bitmap, sizeof(bitmap)), 0u);
  bitmap[0] = 0xff;
  bitmap[127] = 0x01;
  bitmap[1023] = 0x80;
  EXPECT_EQ(Utils::popcountWords(bitmap, 128), 9u);
  EXPECT_EQ(Utils::popcountWords(bitmap, 1024), 10u);
  EXPECT_EQ(Utils::popcountWords(bitmap, 7), 0u);
}

TEST(UtilsProcess, Memory) {
  uint32_t vsz = 0, rss = 0;
  EXPECT_EQ(Utils::getProcessMemory(&vsz, &rss), 0);
  EXPECT_GT(vsz, 0u);
  EXPECT_GT(rss, 0u);
  EXPECT_LE(rss, vsz);
}

// ---------------------------------------------------------------- passwords

TEST(UtilsPasswords, SaltedDigest) {
  // Room for 64 hex digits and a terminator. Salt "ab" with password "c" gives the same digest as
  // "abc" without salt, which shows that the salt goes first with nothing in between.
  char out[65];
  Utils::saltedSha256Hex(nullptr, 0, "abc", out);
  EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Utils::saltedSha256Hex(reinterpret_cast<const uint8_t *>("ab"), 2, "c", out);
  EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The input is cut at 512 bytes in all.
  std::string salt(600, 's');
  char cut[65];
  Utils::saltedSha256Hex(reinterpret_cast<const uint8_t *>(salt.data()), 512, "", cut);
  // The salt alone fills the 512 bytes, so the password takes no part and the digest equals that
  // of the first 512 salt bytes.
  Utils::saltedSha256Hex(reinterpret_cast<const uint8_t *>(salt.data()), 600, "password", out);
  EXPECT_STREQ(out, cut);
}

TEST(UtilsPasswords, HashAndCheck) {
  char stored[Utils::kPasswordHashSize], other[Utils::kPasswordHashSize];
  ASSERT_TRUE(Utils::hashPassword("s3cret pass", stored, sizeof(stored)));
  ASSERT_TRUE(Utils::hashPassword("s3cret pass", other, sizeof(other)));
  // The stored form is a tag of 7 characters, 32 digits of salt, a colon and 64 digits of digest:
  // 7 + 32 + 1 + 64 = 104, plus a terminator in the buffer.
  EXPECT_TRUE(std::regex_match(stored, std::regex("sha256:[0-9a-f]{32}:[0-9a-f]{64}"))) << stored;
  EXPECT_EQ(strlen(stored), 104u);
  EXPECT_STRNE(stored, other);  // a fresh salt each time

  // Starts as true, so the check below proves that checkPassword clears the flag for the salted
  // form.
  bool legacy = true;
  EXPECT_TRUE(Utils::checkPassword("s3cret pass", stored, &legacy));
  EXPECT_FALSE(legacy);
  EXPECT_TRUE(Utils::checkPassword("s3cret pass", other, &legacy));
  EXPECT_FALSE(Utils::checkPassword("s3cret pasS", stored, &legacy));
  EXPECT_FALSE(Utils::checkPassword("", stored, &legacy));

  std::string changed = stored;
  changed[103] = changed[103] == '0' ? '1' : '0';
  EXPECT_FALSE(Utils::checkPassword("s3cret pass", changed.c_str(), &legacy));
  std::string shortened(stored, 103);
  EXPECT_FALSE(Utils::checkPassword("s3cret pass", shortened.c_str(), &legacy));
  std::string moved = stored;
  moved.erase(10, 1);  // the ':' is no longer at position 39
  EXPECT_FALSE(Utils::checkPassword("s3cret pass", moved.c_str(), &legacy));
  EXPECT_FALSE(legacy);

  EXPECT_FALSE(Utils::checkPassword(nullptr, stored, &legacy));
  EXPECT_FALSE(Utils::checkPassword("x", nullptr, &legacy));
  char tooSmall[50];
  EXPECT_FALSE(Utils::hashPassword("x", tooSmall, sizeof(tooSmall)));
}

TEST(UtilsPasswords, LegacyMd5) {
  // A stored value of 32 hex digits without a tag is taken as a plain MD5 digest. The flag tells
  // the format and not the outcome: it is set even when the password is wrong, so the return value
  // alone decides.
  bool legacy = false;
  EXPECT_TRUE(Utils::checkPassword("secret", "5eb65d433a752f20d1da4eb86c784c8a", &legacy));
  EXPECT_TRUE(legacy);
  legacy = false;
  EXPECT_FALSE(Utils::checkPassword("Secret", "5eb65d433a752f20d1da4eb86c784c8a", &legacy));
  EXPECT_TRUE(legacy);
  EXPECT_FALSE(Utils::checkPassword("secret", "5e9902a7e619761b439ab0aa8576861", &legacy));
  EXPECT_FALSE(Utils::checkPassword("secret", "", &legacy));
}

// ---------------------------------------------------------------- scripts

namespace {

std::string makeScript(const TempDir &dir, const std::string &name, const std::string &body,
                       mode_t mode = 0755) {
  std::string path = dir.file(name);
  writeFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), mode);
  return path;
}

}  // namespace

TEST(UtilsScripts, InputAndStatus) {
  TempDir dir;
  std::string out = dir.file("out");
  std::string script = makeScript(dir, "copy", "cat > '" + out + "'\nexit 3\n");
  const char text[] = "{\"event\":1}";
  int status = Utils::runScript(script.c_str(), text, strlen(text));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // The input has no newline at its end, so the one in the file was added by runScript.
  EXPECT_EQ(readFile(out), "{\"event\":1}\n");
}

TEST(UtilsScripts, OnlyExecutableRegularFiles) {
  TempDir dir;
  // A result of -1 means that nothing was started. The three refusals have different causes: no
  // execute bit, a directory, and a path that does not exist.
  std::string plain = makeScript(dir, "plain", "exit 0\n", 0644);
  EXPECT_EQ(Utils::runScript(plain.c_str(), "x", 1), -1);
  EXPECT_EQ(Utils::runScript(dir.path().c_str(), "x", 1), -1);
  EXPECT_EQ(Utils::runScript(dir.file("missing").c_str(), "x", 1), -1);
  // The name reaches no shell.
  std::string odd = makeScript(dir, "a;touch hacked", "exit 0\n");
  EXPECT_EQ(Utils::runScript(odd.c_str(), "x", 1), 0);
  EXPECT_FALSE(Utils::fileExists(dir.file("hacked").c_str()));
}

TEST(UtilsScripts, ScriptThatDoesNotReadIsNoError) {
  TempDir dir;
  std::string script = makeScript(dir, "deaf", "exit 0\n");
  std::string big(4 << 20, 'x');  // far more than a pipe holds
  // The script ends while most of the input is still unwritten, so the writer meets a closed pipe.
  // That must stop the writing and nothing more: the status is still the script's own.
  int status = Utils::runScript(script.c_str(), big.data(), big.size());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A SIGPIPE raised while the signal was blocked would stay pending and strike once it is
  // unblocked, so none may be left.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// Bounded runs. A script that overruns goes with every process of its group,
// whether it is stuck before reading its input or after; one that ends in time
// is left alone; the hurry flag cuts even an unbounded wait short.
TEST(UtilsScripts, BoundedRunsKillTheWholeGroup) {
  // A timeout of 0 sets no limit. An input of 10 bytes fits into the pipe at once, while 4 << 20
  // bytes keep the writer busy until the script reads them or dies.
  struct Case {
    const char *name;
    const char *body;  // PIDS stands for the file the script's processes add their ids to
    size_t input;
    uint32_t timeoutMs;
    int hurryAfterMs;  // -1: never
    bool killed;
    int exitCode;  // when not killed
  };
  // In the first and last case the shell notes its own id and that of a background sleep, so two
  // members of the group can be checked. In the second, exec turns the shell into sleep under the
  // same id. The third has to finish by itself with code 2.
  const Case cases[] = {
      {"sleeps with a child", "echo $$ >> PIDS\nsleep 60 &\necho $! >> PIDS\nwait\n", 10, 300, -1, true, 0},
      {"never reads a large input", "echo $$ >> PIDS\nexec sleep 60\n", 4 << 20, 300, -1, true, 0},
      {"reads all and ends in time", "cat > /dev/null\nexit 2\n", 4 << 20, 5000, -1, false, 2},
      {"hurried with no timeout", "echo $$ >> PIDS\nsleep 60 &\necho $! >> PIDS\nwait\n", 10, 0, 200, true, 0},
  };
  constexpr uint32_t kGraceMs = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string pids = dir.file("pids");
    std::string body = c.body;
    // The file name is in lower case on purpose: an inserted text containing PIDS would be found
    // again and the loop would not end.
    for (size_t at; (at = body.find("PIDS")) != std::string::npos;) body.replace(at, 4, "'" + pids + "'");
    std::string script = makeScript(dir, "script", body);
    std::string input(c.input, 'x');

    std::atomic<bool> hurry{false};
    Utils::ScriptLimits limits;
    limits.timeoutMs = c.timeoutMs;
    limits.graceMs = kGraceMs;
    limits.hurry = &hurry;
    std::thread hurrier([&] {
      if (c.hurryAfterMs < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.hurryAfterMs));
      hurry.store(true);
    });
    // Starts as the opposite of the expected value, so a result that was not written fails the
    // test.
    bool killed = !c.killed;
    auto begin = std::chrono::steady_clock::now();
    int status = Utils::runScript(script.c_str(), input.data(), input.size(), limits, &killed);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    // Joined before the ASSERT lines below, because a failing one returns from the test and
    // destroying a thread that is still joinable ends the process.
    hurrier.join();

    EXPECT_EQ(killed, c.killed);
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
      // A hurried run gets the grace time on top: 200 + 100 = 300 ms in the last case. For a
      // timeout the lower limit is the timeout itself. One second of slack allows for a busy
      // machine and stays far below the 60 seconds of the sleeps.
      uint32_t bound = c.hurryAfterMs >= 0 ? static_cast<uint32_t>(c.hurryAfterMs) + kGraceMs : c.timeoutMs;
      EXPECT_GE(elapsed.count(), bound);
      EXPECT_LT(elapsed.count(), bound + 1000);
      std::vector<int> started = testsupport::pidsIn(pids);
      // With no id noted the loop below would pass without checking anything.
      EXPECT_FALSE(started.empty());
      for (int pid : started) EXPECT_TRUE(testsupport::processEnded(pid)) << "pid " << pid << " still runs";
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    }
  }
}

TEST(UtilsScripts, InheritedDescriptorsAreClosed) {
  TempDir dir;
  // A child would inherit this descriptor across exec, so the script looks for its number under
  // /proc/$$/fd and exits with 1 if it is still open. It has to be 3 or higher, as 0 to 2 are the
  // standard streams.
  int fd = open(dir.path().c_str(), O_RDONLY);  // no close-on-exec
  ASSERT_GE(fd, 3);
  std::string script = makeScript(dir, "fds", "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && exit 1\nexit 0\n");
  int status = Utils::runScript(script.c_str(), "", 0);
  close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------- interface names

namespace {

class MapResolver : public InterfaceResolver {
 public:
  void systemName(const char *device, char *buffer, size_t size) override {
    snprintf(buffer, size, "%s", strcmp(device, "fake:uplink") == 0 ? "lo" : "nothing0");
  }
};

}  // namespace

TEST(UtilsInterfaces, DefaultResolverStripsPrefixAndChannel) {
  // Text up to the first colon and from the "@" on is cut off. A second colon belongs to the name,
  // so "mlx:a:b" keeps "a:b".
  struct Case {
    const char *device, *name;
  } cases[] = {{"vq:eth1@2", "eth1"}, {"eth0", "eth0"}, {"zc:eth0", "eth0"}, {"eth3@1", "eth3"},
               {"mlx:a:b", "a:b"}};
  for (const Case &c : cases) {
    char buffer[32];
    EXPECT_STREQ(Utils::getSystemInterfaceName(c.device, buffer, sizeof(buffer)), c.name) << c.device;
  }
  EXPECT_EQ(Utils::getInterfaceIndex("vq:lo@3"), 1u);
  EXPECT_EQ(Utils::getInterfaceIndex("no-such-if"), 0u);
}

TEST(UtilsInterfaces, ReplacedResolver) {
  MapResolver map;
  Utils::setInterfaceResolver(&map);
  char buffer[32];
  EXPECT_STREQ(Utils::getSystemInterfaceName("fake:uplink", buffer, sizeof(buffer)), "lo");
  EXPECT_EQ(Utils::getInterfaceIndex("fake:uplink"), 1u);
  // The default stripping is gone now: "vq:lo" reaches the resolver whole and becomes "nothing0",
  // for which there is no index.
  EXPECT_EQ(Utils::getInterfaceIndex("vq:lo"), 0u);
  // Filled with ones, so the zeros checked below must come from the call.
  uint8_t mac[6] = {1, 1, 1, 1, 1, 1};
  EXPECT_NE(Utils::getDeviceMAC("fake:uplink", mac), nullptr);
  EXPECT_EQ(mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5], 0);  // loopback has no address
  // Null brings the default resolver back. This has to happen before map goes out of scope.
  Utils::setInterfaceResolver(nullptr);
  EXPECT_STREQ(Utils::getSystemInterfaceName("vq:eth1@2", buffer, sizeof(buffer)), "eth1");
}
