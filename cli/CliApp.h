// tarvex-cli's start and its two ways of running: one command given with -C,
// or the interactive prompt.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "CommandHook.h"
#include "HostTable.h"
#include "LineEditor.h"
#include "RestClient.h"

// What the program takes from its process; tests fill in their own.
struct CliEnvironment {
  static constexpr const char *kCaFileVariable = "TARVEX_CLI_CA_FILE";

  std::string homeDir;                  // of the real user, for history and credentials
  const char *authValue = nullptr;      // the credentials variable, when set
  const char *caFileValue = nullptr;    // the CA file variable, when set
  FILE *out = stdout;
  FILE *err = stderr;

  static CliEnvironment fromProcess();
};

class CliApp {
 public:
  static constexpr const char *kVersion = "1.11.261013";
  static constexpr int kContinue = -1;

  explicit CliApp(CliEnvironment environment);

  // kContinue, or the exit status when the program ends here (help, version,
  // a bad option). Overwrites the -a argument in argv once it is read.
  int parseCommandLine(int argc, char **argv);

  bool hasOneShotCommand() const { return hasOneShot; }
  // Runs the -C command; the exit status is its result (-1 gives 255).
  int runOneShot(CommandHook &commands);
  // The prompt loop with history; exit status 0.
  int runInteractive(LineEditor &editor, CommandHook &commands);

  std::string prompt() const;
  RestClient &client() { return *rest; }
  HostTable &hosts() { return hostTable; }
  FILE *errorStream() const { return env.err; }

  static std::string usageText();

 private:
  CliEnvironment env;
  HostTable hostTable;
  std::unique_ptr<RestClient> rest;
  std::string oneShot;
  bool hasOneShot = false;
};
