// The client's commands: each line becomes one request path sent to every
// host.
#pragma once

#include <string>
#include <vector>

#include "CommandHook.h"
#include "RestClient.h"

class Commands : public CommandHook {
 public:
  explicit Commands(RestClient &client) : client(client) {}

  int run(std::string &line) override;
  void complete(const std::string &typed, std::vector<std::string> &out) override;
  bool keepInHistory(const std::string &line) const override;

  // Leading and trailing blanks cut, every run of blanks made one.
  static void prepareLine(std::string &line);
  void printHelp();

 private:
  int send(const std::string &path) { return client.call(path, nullptr, true); }

  RestClient &client;
};
