/*
 * Turns the process environment and the command line into a host table, settings and a REST
 * client, then runs one command or a prompt loop. Parsing has to come first: it fills the host
 * table that the prompt reads, stores the one-shot command and creates the client. Both run modes
 * hand the text to the command hook and differ in what they do with its result: one makes it the
 * exit status, the other prints a message and goes on.
 */
#include "CliApp.h"

#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <pwd.h>
#include <unistd.h>

#include "History.h"

// The home folder comes from the password database, not from HOME, and keeps its default when the
// user has no entry. The variables' values are null when unset.
CliEnvironment CliEnvironment::fromProcess() {
  CliEnvironment env;
  struct passwd *entry = getpwuid(getuid());
  if (entry && entry->pw_dir) env.homeDir = entry->pw_dir;
  env.authValue = std::getenv(Credentials::kEnvironment);
  env.caFileValue = std::getenv(kCaFileVariable);
  return env;
}

CliApp::CliApp(CliEnvironment environment) : env(std::move(environment)) {}

std::string CliApp::usageText() {
  return "tarvex-cli [-v|--version] [-d|--debug] [-h|--help] [-s|--secure]\n"
         "           [-a|--auth <user>:<password>] [-c|--connect <host>:<port>] [-C|--command <cmd>]\n"
         "Note: multiple -c|--connect <host>:<port> can be specified to issue the same command to multiple mitigators\n"
         "-c, --connect <host>:<port>      Specify tarvex host and port\n"
         "-a, --auth <user>:<password>     Specify username and password\n"
         "-C, --command <cmd>              Run a single command and exit\n"
         "-s, --secure                     Start every host on HTTPS (certificates are always verified)\n"
         "    --ca-file <file>             CA certificates to verify HTTPS hosts with\n"
         "    --timeout <seconds>          Give up on a daemon after this long (default 30)\n"
         "-v, --version                    Print version\n"
         "-d, --debug                      Enable debug\n"
         "-h, --help                       Print help\n";
}

// Returns kContinue when a run mode may follow, otherwise the exit status: 0 after help or
// version, 1 after bad input.
int CliApp::parseCommandLine(int argc, char **argv) {
  // Values from 1000 up cannot collide with the letters of the short options.
  enum { kCaFileOption = 1000, kTimeoutOption };
  static const struct option longOptions[] = {
      {"auth", required_argument, nullptr, 'a'},    {"connect", required_argument, nullptr, 'c'},
      {"command", required_argument, nullptr, 'C'}, {"debug", no_argument, nullptr, 'd'},
      {"secure", no_argument, nullptr, 's'},        {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'v'},       {"ca-file", required_argument, nullptr, kCaFileOption},
      {"timeout", required_argument, nullptr, kTimeoutOption}, {nullptr, 0, nullptr, 0}};

  std::string auth;
  bool hasAuth = false, secure = false;
  RestSettings settings;
  // Set before the options are read, so that --ca-file overrides the environment.
  if (env.caFileValue) settings.caFile = env.caFileValue;

  // In glibc, 0 makes getopt start afresh, so a second parse in one process works.
  optind = 0;
  int option;
  while ((option = getopt_long(argc, argv, "a:dc:C:hsv", longOptions, nullptr)) != -1) {
    switch (option) {
      case 'a':
        // The copy must come before the overwrite below, which destroys the argument in place.
        auth = optarg;
        hasAuth = true;
        // Keep the password out of the process list.
        std::memset(optarg, 'x', std::strlen(optarg));
        break;
      case 'c':
        if (hostTable.add(optarg) == HostTable::AddResult::Invalid) {
          std::fprintf(env.err, "Invalid host: %s\n", optarg);
          return 1;
        }
        break;
      case 'C':
        oneShot = optarg;
        hasOneShot = true;
        break;
      case 'd':
        settings.debug = true;
        break;
      case 's':
        secure = true;
        break;
      case kCaFileOption:
        settings.caFile = optarg;
        break;
      case kTimeoutOption: {
        char *end = nullptr;
        long seconds = std::strtol(optarg, &end, 10);
        // Refuses text without digits, trailing characters such as "30s", and anything outside one
        // second to one day; an overflowing number is clamped by strtol and fails the range test.
        if (end == optarg || *end != '\0' || seconds < 1 || seconds > 86400) {
          std::fprintf(env.err, "Invalid time-out: %s\n", optarg);
          return 1;
        }
        settings.timeoutSeconds = seconds;
        break;
      }
      case 'h':
        std::fputs(usageText().c_str(), env.out);
        return 0;
      case 'v':
        std::fprintf(env.out, "tarvex-cli v.%s\n", kVersion);
        return 0;
      default:
        std::fputs(usageText().c_str(), env.err);
        return 1;
    }
  }
  if (optind < argc) {
    std::fprintf(env.err, "Unexpected argument: %s\n", argv[optind]);
    std::fputs(usageText().c_str(), env.err);
    return 1;
  }

  // Done after all options are read, so -s also covers the default host and hosts named after it
  // on the command line.
  if (hostTable.count() == 0) hostTable.addDefault();
  if (secure) hostTable.setAllHttps();
  settings.credentials =
      Credentials::resolve(hasAuth ? auth.c_str() : nullptr, env.authValue, env.homeDir, env.err);
  rest = std::make_unique<RestClient>(hostTable, std::move(settings), env.out);
  return kContinue;
}

int CliApp::runOneShot(CommandHook &commands) {
  std::string line = oneShot;
  int result = commands.run(line);
  std::fflush(env.out);
  // An exit status has eight bits: -1 becomes 255.
  return static_cast<unsigned char>(result);
}

// A single host shows its learned name once there is one, until then the name it was given; any
// other number of hosts shows "*> ".
std::string CliApp::prompt() const {
  if (hostTable.count() != 1) return "*> ";
  const HostEntry &entry = hostTable.at(0);
  return (entry.hasLearnedName ? entry.learnedName : entry.host) + "> ";
}

int CliApp::runInteractive(LineEditor &editor, CommandHook &commands) {
  // The completer holds a reference, so the commands must outlive the editor's use of it.
  editor.setCompleter([&commands](const std::string &typed, std::vector<std::string> &out) {
    commands.complete(typed, out);
  });
  History history;
  std::string historyPath = History::pathIn(env.homeDir);
  if (historyPath.empty())
    std::fprintf(env.err, "No history: the home folder's name is too long\n");
  else if (!history.load(historyPath))
    std::fprintf(env.err, "Unable to read the history file %s\n", historyPath.c_str());
  // The editor keeps its own list for recall, so both lists are fed here and after each command.
  for (const std::string &line : history.entries()) editor.addHistory(line);

  for (;;) {
    std::fflush(env.out);
    std::string line;
    LineEditor::ReadResult read = editor.readLine(prompt(), line);
    if (read == LineEditor::ReadResult::Interrupted) continue;
    if (read == LineEditor::ReadResult::EndOfInput) break;
    // Only the exact words leave the loop, and they do so before the history is touched.
    if (line == "quit" || line == "q" || line == "exit") break;
    if (line.empty()) continue;

    // Keeps the text as entered for the history and the messages, whatever run does to line.
    std::string typed = line;
    int result = commands.run(line);
    // Asked whatever the result was, so a failed command can be recalled and corrected.
    if (commands.keepInHistory(typed)) {
      history.add(typed);
      editor.addHistory(typed);
    }
    if (result == CommandHook::kNoCommand)
      std::fprintf(env.out, "Unrecognized command: %s\n", typed.c_str());
    else if (result != CommandHook::kSuccess)
      std::fprintf(env.out, "Command failed: %s\n", typed.c_str());
  }
  std::fflush(env.out);
  // The file is written only here, once the loop has ended.
  if (!historyPath.empty() && !history.save(historyPath))
    std::fprintf(env.err, "Unable to write the history file %s\n", historyPath.c_str());
  return 0;
}
