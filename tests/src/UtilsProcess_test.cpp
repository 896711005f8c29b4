// The process helpers, each run in a forked child.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ForkedChild.h"
#include "TempDir.h"
#include "TestSupport.h"
#include "Trace.h"
#include "Utils.h"

using testsupport::readFile;
using testsupport::runForked;
using testsupport::shell;
using testsupport::TempDir;

namespace {

// An empty string stands for success, so a child can join its checks with + and hand back one text
// that names what failed.
std::string check(bool ok, const std::string &what) { return ok ? "" : what + "; "; }

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// A temporary folder that a dropped user can reach.
struct SharedDir : TempDir {
  // Others need the execute bit on the folder to reach the log by its path once root is given up.
  SharedDir() : TempDir("tarvex-priv") { chmod(path().c_str(), 0755); }
};

// Runs the body in a child whose logger writes to the log file.
std::string runLogged(const std::string &log, const std::function<std::string()> &body) {
  return runForked([&]() -> std::string {
    Trace trace(log.c_str());
    Trace::setGlobal(&trace);
    std::string r = body();
    Trace::setGlobal(nullptr);
    return r;
  });
}

bool inGroups(gid_t gid) {
  // A size of 0 asks for the number of groups alone. The vector keeps at least one element so that
  // the second call has a valid buffer; if that call fails, n is -1 and the loop does not run.
  int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? n : 1);
  n = getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < n; i++)
    if (groups[i] == gid) return true;
  return false;
}

}  // namespace

TEST(UtilsDaemonize, DetachesAndPointsStandardDescriptorsAtDevNull) {
  TempDir dir;
  std::string report = dir.file("report"), log = dir.file("log");
  // Buffered output would otherwise be copied by fork and could be printed twice.
  fflush(stdout);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Trace trace(log.c_str());
    Trace::setGlobal(&trace);
    // Starting from an empty mask, the 022 found later can come from daemonize() alone.
    umask(0);
    Utils::daemonize();  // the child exits here; its own child goes on
    std::string r;
    struct stat null, st;
    // The device number identifies /dev/null, whatever path a descriptor was opened through.
    stat("/dev/null", &null);
    for (int fd = 0; fd <= 2; fd++)
      r += check(fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev,
                 "fd " + std::to_string(fd) + " is not /dev/null");
    // The system hands out the lowest free descriptor, so a number above 2 shows that 0, 1 and 2
    // are all taken.
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    r += check(sock > 2, "a new socket took a standard descriptor");
    r += check(getsid(0) == getpid(), "not a session leader");
    r += check(getppid() != getpid(), "no parent");
    char cwd[64] = "";
    r += check(getcwd(cwd, sizeof(cwd)) && strcmp(cwd, "/") == 0, "cwd is not /");
    // The mask can be read only by setting it; umask returns the previous value.
    mode_t mask = umask(0);
    r += check(mask == 022, "umask is not 022");
    struct sigaction sa;
    sigaction(SIGHUP, nullptr, &sa);
    r += check(sa.sa_handler == SIG_IGN, "SIGHUP not ignored");
    printf("nobody reads this\n");
    fflush(stdout);
    // The report is written under another name and then renamed. The rename is atomic, so the
    // polling parent never sees a half-written file; an empty report means success, which could
    // not be told from an unfinished one otherwise.
    int fd = open((report + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (write(fd, r.data(), r.size()) < 0) _exit(1);
    close(fd);
    rename((report + ".tmp").c_str(), report.c_str());
    Trace::setGlobal(nullptr);
    // Leaves without running destructors, so the copy of dir in this process does not act on the
    // folder, and without returning into the test runner.
    _exit(0);
  }
  int status = 0;
  // This reaps the first child, which ends inside daemonize(). The daemon is not a child of the
  // test and cannot be waited for, hence the polling for its report, with up to 500 sleeps of 10
  // ms.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int i = 0; i < 500 && access(report.c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(access(report.c_str(), F_OK), 0) << "the daemon never reported";
  EXPECT_EQ(readFile(report), "");
  EXPECT_TRUE(contains(readFile(log), "Parent process is exiting (this is normal)")) << readFile(log);
}

// Root only; a log file that the dropped user can still write.
class Privileges : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root";
  }
  SharedDir dir;
  // Declared after dir, because its initial value is built from it.
  std::string log = dir.file("log");
};

TEST_F(Privileges, DropToNobody) {
  std::string result = runLogged(log, [&]() -> std::string {
    struct passwd *pw = getpwnam("nobody");
    if (!pw) return "no user nobody";
    // Copied out at once: getpwnam returns static storage that a later lookup, such as one during
    // the drop, may overwrite.
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    // The child ends up with group 0 as its one supplementary group, so the later check cannot
    // pass just because the group was never there.
    setgroups(0, nullptr);
    gid_t extra = 0;  // root's group: must be gone afterwards
    setgroups(1, &extra);
    umask(0);
    bool ok = Utils::dropPrivileges("nobody");
    std::string r = check(ok, "dropPrivileges failed");
    r += check(getuid() == uid && geteuid() == uid, "user id not changed");
    r += check(getgid() == gid && getegid() == gid, "group id not changed");
    r += check(!inGroups(0), "still in group 0");
    // Trying to return to root also covers the saved user id, which getuid and geteuid do not
    // show.
    r += check(setuid(0) != 0, "root could be regained");
    r += check(umask(0) == 022, "umask is not 022");
    // The log file was handed over and is still written.
    struct stat st;
    r += check(stat(log.c_str(), &st) == 0 && st.st_uid == uid, "log file not owned by the user");
    TRACE(Trace::kNormal, "after the drop");
    return r;
  });
  EXPECT_EQ(result, "");
  std::string text = readFile(log);
  EXPECT_TRUE(contains(text, "User changed to nobody")) << text;
  EXPECT_TRUE(contains(text, "after the drop")) << text;
}

// A user of our own with a supplementary group, removed afterwards.
class TestUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root";
    // The process id keeps parallel runs apart, and the remainder keeps the names short: 1234567
    // gives tvxu34567.
    std::string tag = std::to_string(getpid() % 100000);
    user = "tvxu" + tag;
    group = "tvxg" + tag;
    ASSERT_TRUE(shell("groupadd " + group));
    // Set as soon as the group exists. If useradd then fails, SetUp returns early, but googletest
    // still calls TearDown, which has to remove the group.
    created = true;
    // Without a home folder and without a group named after the user; the new group is added as a
    // supplementary one.
    ASSERT_TRUE(shell("useradd -M -N -s /usr/sbin/nologin -G " + group + " " + user));
  }
  void TearDown() override {
    if (!created) return;
    shell("userdel " + user + " 2>/dev/null");
    shell("groupdel " + group + " 2>/dev/null");
  }
  std::string user, group;
  bool created = false;
};

TEST_F(TestUser, DropSetsSupplementaryGroups) {
  std::string result = runForked([&]() -> std::string {
    struct passwd *pw = getpwnam(user.c_str());
    struct group *gr = getgrnam(group.c_str());
    if (!pw || !gr) return "test user missing";
    uid_t uid = pw->pw_uid;
    // The ids are saved before the drop because the lookup results live in static storage.
    gid_t extra = gr->gr_gid, primary = pw->pw_gid;
    if (!Utils::dropPrivileges(user.c_str())) return "dropPrivileges failed";
    std::string r = check(getuid() == uid && geteuid() == uid, "user id not changed");
    r += check(getgid() == primary, "group id not changed");
    // Setting the user and primary group alone would not be enough: the memberships of the new
    // user have to be loaded and those of root cleared.
    r += check(inGroups(extra), "supplementary group missing");
    r += check(!inGroups(0), "still in group 0");
    return r;
  });
  EXPECT_EQ(result, "");
}

TEST_F(Privileges, MissingUserFallsBackToNobody) {
  std::string result = runForked([]() -> std::string {
    struct passwd *pw = getpwnam("nobody");
    if (!pw) return "no user nobody";
    uid_t uid = pw->pw_uid;
    // No second name is given here, so the default fallback applies.
    if (!Utils::dropPrivileges("tvx-no-such-user")) return "dropPrivileges failed";
    return check(geteuid() == uid, "not nobody");
  });
  EXPECT_EQ(result, "");
}

TEST_F(Privileges, NoUserAtAllIsAnError) {
  std::string result = runLogged(log, [&]() -> std::string {
    // With the fallback missing too, the call has to report failure and leave the process as root,
    // so the caller can decide to stop.
    bool ok = Utils::dropPrivileges("tvx-no-such-user", "tvx-no-such-either");
    return check(!ok, "reported success") + check(getuid() == 0 && geteuid() == 0, "ids changed");
  });
  EXPECT_EQ(result, "");
  EXPECT_TRUE(contains(readFile(log), "ERROR: Unable to locate user tvx-no-such-user")) << readFile(log);
}

TEST_F(Privileges, FailedCallIsAnError) {
  std::string result = runLogged(log, [&]() -> std::string {
    // Root without the right to change ids: setgid/setuid fail.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface spreads the capabilities over two 32-bit sets. CAP_SETGID and
    // CAP_SETUID are bits 6 and 7, both in the first.
    struct __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &header, caps) != 0) return "capget failed";
    // Clearing the effective bits is enough to make the calls fail with EPERM. The user id stays
    // 0, so the attempt is still made as the superuser.
    caps[0].effective &= ~((1u << CAP_SETUID) | (1u << CAP_SETGID));
    if (syscall(SYS_capset, &header, caps) != 0) return "capset failed";
    bool ok = Utils::dropPrivileges("nobody");
    return check(!ok, "reported success") + check(getuid() == 0 && geteuid() == 0, "ids changed");
  });
  EXPECT_EQ(result, "");
  EXPECT_TRUE(contains(readFile(log), "ERROR: Unable to drop privileges [Operation not permitted]"))
      << readFile(log);
}

TEST_F(Privileges, NotSuperuserChangesNothing) {
  std::string result = runLogged(log, [&]() -> std::string {
    struct passwd *pw = getpwnam("nobody");
    if (!pw) return "no user nobody";
    // The log must change hands while the child is still root, or the message checked below could
    // not be written as nobody.
    if (chown(log.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "cannot hand over the log";
    // The group goes first: once the user id is given up, the right to change the group is gone.
    if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) return "cannot become nobody";
    // Being unprivileged already counts as success, and the named user is not switched to.
    bool ok = Utils::dropPrivileges("root");
    return check(ok, "reported failure") + check(getuid() == pw->pw_uid, "ids changed");
  });
  EXPECT_EQ(result, "");
  EXPECT_TRUE(contains(readFile(log), "Privileges are not dropped as we're not superuser")) << readFile(log);
}

TEST(UtilsPidFile, WritesThePidWithMode0644) {
  TempDir dir;
  std::string pidPath = dir.file("tarvex.pid"), log = dir.file("log");
  // The old text is longer than a usual process id, so a missing truncation would leave a tail
  // behind.
  testsupport::writeFile(pidPath, "99999999\nold content\n");
  // The mode passed to open applies to new files alone, so an existing file with 0777 shows
  // whether the mode is set explicitly.
  chmod(pidPath.c_str(), 0777);
  std::string result = runLogged(log, [&]() -> std::string {
    // Raised from the default of 2 so that less important messages reach the log as well.
    Trace::global().setTraceLevel(4);
    umask(0);
    bool ok = Utils::writePidFile(pidPath.c_str());
    struct stat st;
    stat(pidPath.c_str(), &st);
    return check(ok, "writePidFile failed") +
           check(readFile(pidPath) == std::to_string(getpid()) + "\n", "wrong content") +
           check((st.st_mode & 07777) == 0644, "mode is not 0644");
  });
  EXPECT_EQ(result, "");
  EXPECT_TRUE(contains(readFile(log), "PID stored in file " + pidPath)) << readFile(log);
}

TEST(UtilsPidFile, DoesNotFollowLinks) {
  TempDir dir;
  std::string target = dir.file("victim"), link = dir.file("tarvex.pid"), log = dir.file("log");
  testsupport::writeFile(target, "keep me\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string result = runLogged(log, [&]() -> std::string {
    bool ok = Utils::writePidFile(link.c_str());
    // A folder that does not exist has to be reported as a failure too, not created.
    bool missingDir = Utils::writePidFile(dir.file("none/x.pid").c_str());
    return check(!ok, "followed the link") + check(!missingDir, "wrote into a missing folder");
  });
  EXPECT_EQ(result, "");
  // Checked apart from the return value, since a call could fail after it had already emptied the
  // target.
  EXPECT_EQ(readFile(target), "keep me\n");
  EXPECT_TRUE(contains(readFile(log), "ERROR: Unable to store PID in file " + link)) << readFile(log);
}

// Runs in a child so that the test runner itself is not left pinned to one core.
TEST(UtilsThreads, BindToCore) {
  std::string result = runForked([]() -> std::string {
    std::string r = check(Utils::bindThreadToCore(pthread_self(), 0) == 0, "bind to core 0 failed");
    cpu_set_t set;
    // The mask is read back from the system, so the check does not rest on the return value alone.
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    r += check(CPU_COUNT(&set) == 1 && CPU_ISSET(0, &set), "affinity is not core 0");
    r += check(Utils::bindThreadToCore(pthread_self(), 5000) == -1, "core 5000 accepted");
    return r;
  });
  EXPECT_EQ(result, "");
}
