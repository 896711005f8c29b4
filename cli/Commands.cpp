#include "Commands.h"

#include <cstdio>

#include "QueryString.h"

namespace {

const char *const kTemplates[] = {"status", "stats", "hostname ", "desc "};

bool startsWith(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void Commands::prepareLine(std::string &line) {
  std::string out;
  for (char c : line) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  line = out;
}

void Commands::printHelp() {
  FILE *out = client.output();
  for (const char *text : {"status", "stats", "hostname [NAME]", "desc [DESCRIPTION]", "help", "quit"})
    std::fprintf(out, "%s\n", text);
}

int Commands::run(std::string &line) {
  prepareLine(line);
  if (line == "help" || line == "h" || line == "ls") {
    printHelp();
    return kSuccess;
  }
  if (line == "status" || line == "s") return send("status");
  if (line == "hangtest") return send("hangtest");
  if (line == "stats") return send("stats");
  if (line == "hostname") return send("hostname");
  if (startsWith(line, "hostname ")) {
    std::string name = line.substr(9, line.find(' ', 9) - 9);  // one token; the rest is ignored
    return send(QueryString("hostname").add("action", "update").add("value", name).str());
  }
  if (startsWith(line, "desc "))
    return send(QueryString("desc").add("action", "update").add("value", line.substr(5)).str());
  if (line == "desc") return send("desc");
  return kNoCommand;
}

void Commands::complete(const std::string &typed, std::vector<std::string> &out) {
  for (const char *word : {"quit", "help"})
    if (startsWith(word, typed)) out.push_back(word);
  for (const char *text : kTemplates)
    if (startsWith(text, typed)) out.push_back(text);
}

// useradd NAME GROUP PASSWORD and usermod NAME GROUP PASSWORD carry a password.
bool Commands::keepInHistory(const std::string &line) const {
  std::string prepared = line;
  prepareLine(prepared);
  if (!startsWith(prepared, "useradd ") && !startsWith(prepared, "usermod ")) return true;
  size_t blanks = 0;
  for (char c : prepared) blanks += c == ' ';
  return blanks < 3;
}
