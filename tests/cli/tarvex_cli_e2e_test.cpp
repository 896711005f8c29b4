// tarvex-cli on a real terminal (tmux): the prompt, Ctrl-C and the history
// file. The program runs in a mount namespace of its own with a private
// folder mounted over the user's home, so the real home is never touched.
#include <gtest/gtest.h>

#include <chrono>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "RecordingHttpServer.h"
#include "TempDir.h"
#include "TestSupport.h"

using testsupport::readFile;
using testsupport::RecordingHttpServer;
using testsupport::shell;
using testsupport::TempDir;

namespace {

class Terminal {
 public:
  explicit Terminal(const std::string &command)
      : socket("tarvex-cli-test-" + std::to_string(getpid())), session("cli") {
    started = shell(tmux() + " new-session -d -s " + session + " -x 120 -y 30 " + quote(command));
  }
  ~Terminal() { shell(tmux() + " kill-server 2>/dev/null"); }

  bool ok() const { return started; }
  // Types the text as it is, then presses the named keys (tmux key names).
  void type(const std::string &text, const std::string &keys = "") {
    if (!text.empty()) shell(tmux() + " send-keys -l -t " + session + " " + quote(text));
    if (!keys.empty()) shell(tmux() + " send-keys -t " + session + " " + keys);
  }
  std::string screen() {
    TempDir dir;
    shell(tmux() + " capture-pane -p -t " + session + " >" + dir.file("screen"));
    return readFile(dir.file("screen"));
  }
  bool running() { return shell(tmux() + " has-session -t " + session + " 2>/dev/null"); }

  // Waits up to 5 s for the screen to hold the text (capture-pane drops the
  // blanks at the ends of lines).
  bool waitFor(const std::string &text) {
    for (int i = 0; i < 500; i++) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool waitForEnd() {
    for (int i = 0; i < 500 && running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !running();
  }

 private:
  std::string tmux() const { return "tmux -L " + socket; }
  static std::string quote(const std::string &text) { return "'" + text + "'"; }
  std::string socket, session;
  bool started = false;
};

}  // namespace

TEST(TarvexCliTerminal, PromptCtrlCAndHistory) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to mount a private home folder";
  struct passwd *user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  std::string realHome = user->pw_dir;

  RecordingHttpServer server;
  server.setReply(200, RecordingHttpServer::envelope(200, "OK", "box-a", R"({"return":"success"})"));
  TempDir home;
  std::string program = std::string(TARVEX_BINARY_DIR) + "/cli/tarvex-cli";
  std::string command = "unshare -m sh -c \"mount --bind " + home.path() + " " + realHome + " && LC_ALL=C.UTF-8 exec " +
                        program + " -a a:b -c 127.0.0.1:" + std::to_string(server.port()) + "\"";
  Terminal terminal(command);
  ASSERT_TRUE(terminal.ok());
  ASSERT_TRUE(terminal.waitFor("127.0.0.1>")) << terminal.screen();

  terminal.type("status", "Enter");
  ASSERT_TRUE(terminal.waitFor("return: success\nbox-a>")) << terminal.screen();

  // Ctrl-C drops the half-typed line and shows the prompt again.
  terminal.type("half-typed");
  ASSERT_TRUE(terminal.waitFor("box-a> half-typed")) << terminal.screen();
  terminal.type("", "C-c");
  ASSERT_TRUE(terminal.waitFor("box-a> half-typed\nbox-a>")) << terminal.screen();
  ASSERT_TRUE(terminal.running());
  terminal.type("stats", "Enter");
  ASSERT_TRUE(terminal.waitFor("box-a> stats\nreturn: success\nbox-a>")) << terminal.screen();

  // Tab completes the whole line.
  terminal.type("hostn", "Tab");
  ASSERT_TRUE(terminal.waitFor("box-a> hostname")) << terminal.screen();
  terminal.type("", "C-c");

  terminal.type("useradd bob admin hunter2", "Enter");
  ASSERT_TRUE(terminal.waitFor("box-a> useradd bob admin hunter2\nreturn: success")) << terminal.screen();
  // Characters beyond ASCII are edited and sent whole.
  terminal.type("desc café", "Enter");
  ASSERT_TRUE(terminal.waitFor("box-a> desc café\nreturn: success")) << terminal.screen();
  terminal.type("quit", "Enter");
  ASSERT_TRUE(terminal.waitForEnd());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/status");
  EXPECT_EQ(requests[1].target, "/stats");
  EXPECT_EQ(requests[2].target, "/users?action=add&username=bob&group=admin");
  EXPECT_EQ(requests[3].target, "/desc?action=update&value=caf%C3%A9");

  std::string historyFile = home.file(".tarvex-cli-history");
  EXPECT_EQ(readFile(historyFile), "status\nstats\ndesc café\n");
  struct stat st;
  ASSERT_EQ(stat(historyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
