#include "Commands.h"

#include <cstdio>

#include "ProfileFields.h"
#include "QueryString.h"

namespace {

const char *const kTemplates[] = {"status", "stats", "hostname ", "desc "};

bool startsWith(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// "target ID profile KIND SETTING... [VALUE]": the longest field path of the
// table that the words after KIND begin with; false when none does.
bool profileCommand(const std::string &line, std::string &path) {
  char target[32], kind[32];
  int used = 0;
  if (std::sscanf(line.c_str(), "target %31s profile %31s%n", target, kind, &used) != 2 || used == 0) return false;
  std::string rest = line.substr(static_cast<size_t>(used));
  std::string trimmed = rest.substr(rest.find_first_not_of(' ') == std::string::npos ? rest.size()
                                                                                       : rest.find_first_not_of(' '));
  const ProfileField *best = nullptr;
  std::string candidate;
  for (size_t i = 0; i < profileFieldCount; i++) {
    const ProfileField &row = profileFieldTable[i];
    std::string words = row.path;
    for (char &c : words) c = c == '/' ? ' ' : c;
    std::string option;
    if (startsWith(rest, words)) {
      option = words.substr(1);
    } else if (words.find('%') != std::string::npos) {
      unsigned short number;
      if (std::sscanf(rest.c_str(), words.c_str(), &number) != 1) continue;
      char formatted[256];
      std::snprintf(formatted, sizeof formatted, words.c_str(), number);
      option = formatted + 1;
      if (!startsWith(trimmed, option)) continue;
    } else {
      continue;
    }
    if (!best || option.size() > candidate.size()) {
      best = &row;
      candidate = option;
    }
  }
  if (!best) return false;
  std::string addition;
  if (trimmed.size() > candidate.size()) {
    std::string value = trimmed.substr(candidate.size());
    value.erase(0, value.find_first_not_of(' ') == std::string::npos ? value.size() : value.find_first_not_of(' '));
    if (best->kind == kFieldSwitch) {
      addition = "&action=" + value;
    } else if (best->kind != kFieldGroup) {
      addition = "&action=update&value=" + (value == "-" ? std::string() : value);
    }
  }
  for (char &c : candidate) c = c == ' ' ? '/' : c;
  path = "profile/" + candidate + "?target_id=" + target + "&profile=" + kind + addition;
  return true;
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
  std::string profile;
  if (profileCommand(line, profile)) return send(profile);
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
