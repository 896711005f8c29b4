// The program's start, -C and the interactive loop, driven through a scripted
// line editor.
#include <gtest/gtest.h>

#include <deque>
#include <sys/stat.h>
#include <sys/wait.h>

#include "CliApp.h"
#include "Commands.h"
#include "MemoryStream.h"
#include "RecordingHttpServer.h"
#include "Ports.h"
#include "TempDir.h"

using testsupport::decodeBasicAuthorization;
using testsupport::MemoryStream;
using testsupport::readFile;
using testsupport::RecordingHttpServer;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Plays a script of read results and records what the loop asked for.
class ScriptedEditor : public LineEditor {
 public:
  // One scripted read: what the editor reports and the text it hands over with it.
  struct Step {
    ReadResult result;
    std::string line;
  };
  explicit ScriptedEditor(std::deque<Step> script) : script(std::move(script)) {}

  // The prompt is recorded before the script is looked at, so the read that finds the script empty
  // counts as well. An exhausted script reports the end of input, which ends the loop even in a
  // test that never types quit.
  ReadResult readLine(const std::string &prompt, std::string &line) override {
    prompts.push_back(prompt);
    if (script.empty()) return ReadResult::EndOfInput;
    Step step = script.front();
    script.pop_front();
    line = step.line;
    return step.result;
  }
  // Receives both the lines loaded from the history file and those kept while the loop runs, in
  // that order.
  void addHistory(const std::string &line) override { history.push_back(line); }
  // Kept so that a test can call the completer itself after the loop has returned.
  void setCompleter(Completer given) override { completer = std::move(given); }

  std::deque<Step> script;
  std::vector<std::string> prompts;
  std::vector<std::string> history;
  Completer completer;
};

ScriptedEditor::Step line(const std::string &text) { return {LineEditor::ReadResult::Line, text}; }
const ScriptedEditor::Step kCtrlC{LineEditor::ReadResult::Interrupted, ""};

// Builds a CliApp in a temporary home with captured output and parses the given arguments. The
// home and the streams are declared before the app, so they are destroyed after it.
struct App {
  TempDir home;
  MemoryStream out, err;
  std::unique_ptr<CliApp> app;
  // What parseCommandLine returned: CliApp::kContinue when there is work to do, otherwise the exit
  // status.
  int parsed = 0;

  explicit App(std::vector<std::string> args, const char *authVariable = nullptr,
               const char *caFileVariable = nullptr) {
    CliEnvironment env;
    env.homeDir = home.path();
    env.authValue = authVariable;
    env.caFileValue = caFileVariable;
    env.out = out.get();
    env.err = err.get();
    app = std::make_unique<CliApp>(env);
    // The program name takes index 0 and must go in before the pointers below are taken, as an
    // insertion moves the strings.
    args.insert(args.begin(), "tarvex-cli");
    std::vector<char *> argv;
    // The parser gets the strings' own writable characters, so whatever it overwrites shows up in
    // them.
    for (std::string &arg : args) argv.push_back(arg.data());
    // As in main, the array ends with a null pointer that the count passed below leaves out.
    argv.push_back(nullptr);
    parsed = app->parseCommandLine(static_cast<int>(args.size()), argv.data());
    // Moving the vector hands over its buffer and leaves the strings where they are, so pointers
    // into argv stay valid.
    storage = std::move(args);
  }
  std::vector<std::string> storage;  // argv as the parser left it
};

std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }

// With "success" the body becomes {"function":"/x","return":"success"}. The result is pasted in
// unescaped, so it must hold no quote or backslash.
std::string reply(const std::string &hostname, const std::string &result) {
  return RecordingHttpServer::envelope(200, "OK", hostname, R"({"function":"/x","return":")" + result + "\"}");
}

}  // namespace

TEST(CliApp, HelpVersionAndBadOptions) {
  App help({"-h"});
  EXPECT_EQ(help.parsed, 0);
  EXPECT_EQ(help.out.text(), CliApp::usageText());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(CliApp::usageText().rfind("tarvex-cli [-v|--version] [-d|--debug] [-h|--help] [-s|--secure]\n", 0), 0u);

  App version({"--version"});
  EXPECT_EQ(version.parsed, 0);
  EXPECT_EQ(version.out.text(), "tarvex-cli v.1.11.261013\n");

  // An unknown long option, an unknown short one, an option without its value and a stray word all
  // end with status 1 and the usage on the error stream.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"-x"}, {"-c"}, {"-c", "h:1", "stray"}}) {
    App bad(args);
    EXPECT_EQ(bad.parsed, 1) << args[0];
    EXPECT_EQ(bad.out.text(), "") << args[0];
    EXPECT_NE(bad.err.text().find(CliApp::usageText()), std::string::npos) << args[0];
  }
  // A port above 65535 gets a message of its own; the exact comparison shows that no usage text
  // follows it.
  App badHost({"-c", "host:99999"});
  EXPECT_EQ(badHost.parsed, 1);
  EXPECT_EQ(badHost.err.text(), "Invalid host: host:99999\n");
}

TEST(CliApp, HostsAndPrompt) {
  // Without -c the table still gets one entry, the local host on port 8880.
  App none({});
  ASSERT_EQ(none.parsed, CliApp::kContinue);
  ASSERT_EQ(none.app->hosts().count(), 1u);
  EXPECT_EQ(none.app->hosts().at(0).baseUrl(false), "http://localhost:8880");
  EXPECT_EQ(none.app->prompt(), "localhost> ");

  std::vector<std::string> args = {"-s"};
  // One host more than the table holds: the 33rd is dropped without failing the parse, and index
  // 31 is 10.0.0.32.
  for (int i = 0; i < 33; i++) {
    args.push_back("-c");
    args.push_back("10.0.0." + std::to_string(i + 1) + ":9000");
  }
  App many(args);
  ASSERT_EQ(many.parsed, CliApp::kContinue);
  ASSERT_EQ(many.app->hosts().count(), 32u);
  EXPECT_EQ(many.app->hosts().at(31).host, "10.0.0.32");
  EXPECT_TRUE(many.app->hosts().at(31).useHttps);
  // A port given with the host sets both the plain and the secure port, whichever of them is in
  // use.
  EXPECT_EQ(many.app->hosts().at(0).httpPort, 9000u);
  EXPECT_EQ(many.app->hosts().at(0).httpsPort, 9000u);
  // With several hosts the prompt names none of them.
  EXPECT_EQ(many.app->prompt(), "*> ");
}

TEST(CliApp, AuthIsSentAndHiddenFromTheProcessList) {
  RecordingHttpServer server;
  server.setReply(200, reply("box", "success"));
  // The password holds a colon, a space and an @, so the check of the decoded header shows that it
  // arrives unchanged.
  App app({"-c", at(server.port()), "-a", "ops:s3cr:t @", "-C", "status"});
  ASSERT_EQ(app.parsed, CliApp::kContinue);
  // Index 4 follows the program name, -c, the host and -a. The 12 characters of the value are
  // overwritten by 12 x's, so its length stays the same.
  EXPECT_EQ(app.storage[4], "xxxxxxxxxxxx");
  Commands commands(app.app->client());
  EXPECT_EQ(app.app->runOneShot(commands), 0);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(decodeBasicAuthorization(server.requests()[0].authorization), "ops:s3cr:t @");

  // No -a here: the credentials come from the environment value alone.
  App fromEnvironment({"-c", at(server.port()), "-C", "s"}, "envuser:envpass");
  Commands moreCommands(fromEnvironment.app->client());
  EXPECT_EQ(fromEnvironment.app->runOneShot(moreCommands), 0);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(decodeBasicAuthorization(server.requests()[1].authorization), "envuser:envpass");
}

TEST(CliApp, SecureHostsWithACaFile) {
  TempDir dir;
  testsupport::TestCertificate certificate = testsupport::TestCertificate::create(dir.path());
  RecordingHttpServer https(certificate);
  https.setReply(200, reply("box", "success"));
  std::string host = at(https.port());

  // The certificate is made for this test, so the client accepts it only through the CA file named
  // here.
  App option({"-s", "--ca-file", certificate.certFile, "-c", host, "-C", "status"});
  ASSERT_EQ(option.parsed, CliApp::kContinue);
  EXPECT_TRUE(option.app->hosts().at(0).useHttps);
  Commands commands(option.app->client());
  EXPECT_EQ(option.app->runOneShot(commands), 0);
  EXPECT_EQ(option.out.text(), "return: success\n");

  // The same file given through the environment value instead of the option.
  App variable({"-s", "-c", host, "-C", "status"}, nullptr, certificate.certFile.c_str());
  Commands moreCommands(variable.app->client());
  EXPECT_EQ(variable.app->runOneShot(moreCommands), 0);
  EXPECT_EQ(https.requests().size(), 2u);

  // Verification stays on: without the CA file the certificate is refused.
  App without({"-s", "-c", host, "-C", "status"});
  Commands lastCommands(without.app->client());
  // The count below stays at 2, so the refused connection never became a request.
  EXPECT_EQ(without.app->runOneShot(lastCommands), 255);
  EXPECT_EQ(without.out.text().rfind("ERROR: REST request failure (", 0), 0u);
  EXPECT_EQ(https.requests().size(), 2u);
}

TEST(CliApp, OneShotExitStatuses) {
  RecordingHttpServer server;
  // The status of the HTTP response and the one inside the JSON envelope are separate: the third
  // row arrives as 200 but carries 404, and still counts as a failure. An unknown command has its
  // own status, 254.
  struct Case {
    std::string command;
    int httpStatus;
    std::string body;
    int status;
  } cases[] = {
      {"status", 200, reply("box", "success"), 0},
      {"status", 200, reply("box", "error"), 255},
      {"status", 200, RecordingHttpServer::envelope(404, "Not Found", "box", "{}"), 255},
      {"no such command", 200, reply("box", "success"), 254},
  };
  for (const Case &c : cases) {
    server.setReply(c.httpStatus, c.body);
    App app({"-c", at(server.port()), "-C", c.command});
    ASSERT_EQ(app.parsed, CliApp::kContinue);
    Commands commands(app.app->client());
    EXPECT_EQ(app.app->runOneShot(commands), c.status) << c.command << " " << c.body;
  }
  // No history is read or written.
  App app({"-c", at(server.port()), "-C", "status"});
  Commands commands(app.app->client());
  app.app->runOneShot(commands);
  EXPECT_FALSE(testsupport::readFile(app.home.file(".tarvex-cli-history")).size());
  // The empty text above would also fit an empty file; stat failing shows that none was created.
  struct stat st;
  EXPECT_NE(stat(app.home.file(".tarvex-cli-history").c_str(), &st), 0);
}

// The installed program ends with the same statuses.
TEST(CliApp, ProgramExitStatuses) {
  RecordingHttpServer server;
  TempDir dir;
  std::string program = std::string(TARVEX_BINARY_DIR) + "/cli/tarvex-cli";
  // The arguments pass through the shell, so quotes in them group words. Each run truncates both
  // output files, so they hold the latest run only. A program ended by a signal gives -1, which
  // equals no expected status.
  auto run = [&](const std::string &args) {
    std::string command = program + " " + args + " >" + dir.file("out") + " 2>" + dir.file("err");
    int rc = system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  std::string host = "-c " + at(server.port()) + " -a a:b ";
  server.setReply(200, reply("box", "success"));
  EXPECT_EQ(run(host + "-C status"), 0);
  EXPECT_EQ(readFile(dir.file("out")), "return: success\n");
  EXPECT_EQ(run(host + "-C 'what now'"), 254);
  server.setReply(200, reply("box", "error"));
  EXPECT_EQ(run(host + "-C status"), 255);
  // Nothing listens on a port just found free, so this is a failed connection; it ends with the
  // same status as a command the server refuses.
  EXPECT_EQ(run("-c 127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()) + " -C status"), 255);
  EXPECT_EQ(readFile(dir.file("out")).rfind("ERROR: REST request failure (", 0), 0u);
  EXPECT_EQ(run("--nonsense"), 1);
  EXPECT_EQ(readFile(dir.file("out")), "");
  EXPECT_NE(readFile(dir.file("err")).find("Print help"), std::string::npos);
}

TEST(CliApp, InteractiveLoop) {
  RecordingHttpServer server;
  server.setReply(200, reply("box-a", "success"));
  App app({"-c", at(server.port())});
  ASSERT_EQ(app.parsed, CliApp::kContinue);
  std::string historyFile = app.home.file(".tarvex-cli-history");
  writeFile(historyFile, "stats\n");

  Commands commands(app.app->client());
  // The last step comes after quit and must stay unread: eight steps, but seven prompts below.
  ScriptedEditor editor({line(""), line("status"), kCtrlC, line("bogus"),
                         line("useradd bob admin hunter2"), line("desc  my   box "), line("quit"),
                         line("status")});
  EXPECT_EQ(app.app->runInteractive(editor, commands), 0);

  // The prompt shows the address until the first reply brings the host name, so it changes after
  // status, the second line.
  EXPECT_EQ(editor.prompts, (std::vector<std::string>{"127.0.0.1> ", "127.0.0.1> ", "box-a> ", "box-a> ",
                                                      "box-a> ", "box-a> ", "box-a> "}));
  // The empty line and Ctrl-C print nothing, and neither ends the loop.
  EXPECT_EQ(app.out.text(), "return: success\n"
                            "Unrecognized command: bogus\n"
                            "return: success\n"
                            "return: success\n");
  auto requests = server.requests();
  // Only status, useradd and desc reach the server; the unknown command is turned down locally.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, R"({"password":"hunter2"})");
  // Runs of blanks between the words shrink to one and the trailing blank is dropped, while the
  // history below keeps the line as typed.
  EXPECT_EQ(requests[2].target, "/desc?action=update&value=my%20box");

  // The file's lines came first; the password line is kept nowhere.
  EXPECT_EQ(editor.history, (std::vector<std::string>{"stats", "status", "bogus", "desc  my   box "}));
  // The empty line and quit are not stored either.
  EXPECT_EQ(readFile(historyFile), "stats\nstatus\nbogus\ndesc  my   box \n");
  struct stat st;
  ASSERT_EQ(stat(historyFile.c_str(), &st), 0);
  // Only the owner may read or write the history.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(editor.completer);
  std::vector<std::string> candidates;
  editor.completer("sta", candidates);
  // Both the stored order and the help put status before stats, and so does completion.
  EXPECT_EQ(candidates, (std::vector<std::string>{"status", "stats"}));
}

TEST(CliApp, InteractiveFailuresAndEndOfInput) {
  RecordingHttpServer server;
  server.setReply(200, reply("box-a", "error"));
  // The same server is entered twice, so each command gives two replies.
  App app({"-c", at(server.port()), "-c", at(server.port())});
  Commands commands(app.app->client());
  ScriptedEditor editor({line("status"), line("status")});
  // Failed commands do not change the loop's status, unlike a one-shot run, which would end with
  // 255.
  EXPECT_EQ(app.app->runInteractive(editor, commands), 0);
  EXPECT_EQ(editor.prompts, (std::vector<std::string>{"*> ", "*> ", "*> "}));
  // Until a reply has brought a name, hosts are labelled by their index; the second round uses the
  // name learned in the first.
  EXPECT_EQ(app.out.text(), "#0\n#1\nCommand failed: status\nbox-a\nbox-a\nCommand failed: status\n");
  // A line repeated directly after itself is stored once.
  EXPECT_EQ(readFile(app.home.file(".tarvex-cli-history")), "status\n");
}
