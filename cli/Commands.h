// The client's commands: each line becomes one request path sent to every
// host, or a bulk upload of a file of attacker addresses.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "CommandHook.h"
#include "RestClient.h"

class Commands : public CommandHook {
 public:
  explicit Commands(RestClient &client, FILE *err = stderr) : client(client), err(err) {}

  int run(std::string &line) override;
  void complete(const std::string &typed, std::vector<std::string> &out) override;
  bool keepInHistory(const std::string &line) const override;

  // Leading and trailing blanks cut, every run of blanks made one.
  static void prepareLine(std::string &line);
  void printHelp();

  // The command forms that completion offers, in order.
  static const std::vector<std::string> &templates();

  // Bulk loads into a target's list or a global list; a lifetime of 0 is
  // none.
  int loadTargetAttackers(const std::string &targetId, const std::string &list, const std::string &file,
                          const std::string &profile, unsigned lifetime);
  int loadGlobalAttackers(const std::string &list, const std::string &file, const std::string &profile,
                          unsigned lifetime);

 private:
  friend class CommandLine;

  RestClient &client;
  FILE *err;
};
