/*
 * Turns typed lines into REST requests. Commands::run() squeezes the blanks in a line and hands it
 * to a CommandLine, which tries the command forms in order; the first that fits builds a path and
 * sends it, or passes a file to AttackerUpload. Lines about a target, an attacker list or a
 * profile go on to their own methods, which share the words split at the start and the values of
 * the latest scan. Matching, help and completion keep separate lists of forms, so a new command
 * has to be added to each, while profile settings come from one field table that all three walk.
 */
#include "Commands.h"

#include <climits>
#include <cstdlib>
#include <json-c/json.h>

#include "AttackerUpload.h"
#include "ProfileFields.h"
#include "QueryString.h"
#include "WordScanner.h"

namespace {

// A text shorter than the prefix gives false: "desc" does not start with "desc ". An empty prefix
// fits every text, so completion with nothing typed offers every form.
bool startsWith(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A row the help and completion leave out (the table's reserved column).
bool hidden(const ProfileField &row) { return row.reserved != 0; }

// The words of a field path: "/udp/src/%hu/drop" gives "udp src %hu drop".
std::string fieldWords(const ProfileField &row) {
  // The + 1 steps over the leading '/', so a path must have at least that character.
  std::string words = row.path + 1;
  for (char &c : words) c = c == '/' ? ' ' : c;
  return words;
}

// The words of the form with the scanned values in place of its first
// conversions, cut where the first conversion without a value stands.
std::string fillForm(const std::string &form, const std::vector<std::string> &values) {
  std::string out;
  size_t next = 0, at = 0;
  while (at < form.size()) {
    if (form[at] != '%') {
      out += form[at++];
      continue;
    }
    // The blank before the unfilled conversion is kept: "mirror %s type %s" with the one value "3"
    // gives "mirror 3 type ", ready for the next word.
    if (next == values.size()) break;
    out += values[next++];
    at++;
    while (at < form.size() && form[at] != ' ') at++;  // the conversion's letters
  }
  return out;
}

// Choices the help shows in brackets when a row has no unit of its own; nullptr leaves the
// brackets out.
const char *kindWords(int32_t kind) {
  switch (kind) {
    case kFieldSwitch: return "enable|disable";
    case kFieldNumber: return "NUM";
    case kFieldText: return "STRING";
    case kFieldVerdict: return "drop|pass";
    case kFieldSynCheck: return "disable|threshold|auto|enable";
    case kFieldSynMethod: return "rfc|proxy|disable";
    case kFieldDnsMethod: return "forcetcp|disable";
    default: return nullptr;
  }
}

}  // namespace

// One command line being matched against the forms, in order. A word longer
// than the conversion that reads it refuses the whole line: nothing is sent.
class CommandLine {
 public:
  // Keeps references to the Commands and the line, so both must outlive this object. The words are
  // split once and every scan reads them afresh.
  CommandLine(Commands &commands, const std::string &line)
      : commands(commands), line(line), words(splitWords(line)) {}

  int run();

 private:
  // The conversions read by the form from word `first` on; -1 once the line
  // is refused.
  int scan(const char *form, size_t first = 0) {
    // Each scan replaces values and whole, so v() speaks of the latest scan alone and a value
    // needed later must be copied first. An overlong word sets refused for good: this and every
    // later scan return -1, no count test fits, and the line falls through to noCommand(), which
    // reports it.
    WordScan result = WordScan::read(words, form, first);
    if (result.overlong) refused = true;
    values = result.values;
    whole = result.whole;
    return refused ? -1 : result.count;
  }
  const std::string &v(size_t i) const { return values[i]; }
  int send(const std::string &path, const char *body = nullptr) {
    // Exact comparisons do not look at refused, so this test holds back the request for a line
    // that a scan has already refused.
    if (refused) return refuse();
    return commands.client.call(path, body, true);
  }
  int send(const QueryString &query) { return send(query.str()); }
  int refuse() {
    std::fprintf(commands.client.output(),
                 "ERROR: a word is longer than %zu characters (%zu for names of files, subnets and passwords)\n",
                 WordScan::kMaxWord, WordScan::kMaxLongWord);
    return CommandHook::kFailed;
  }
  // Tells a refused line (kFailed, with the message) from one that fits no form (kNoCommand,
  // without a message).
  int noCommand() { return refused ? refuse() : CommandHook::kNoCommand; }

  int user(const char *action, const std::string *password);
  int target();
  int attackers(const std::string *targetId, size_t first);
  int profile(const std::string &targetId, size_t first);

  Commands &commands;
  const std::string &line;
  std::vector<std::string> words;
  std::vector<std::string> values;
  bool whole = false;
  bool refused = false;
};

// The order of the tests matters: longer forms come before the shorter ones that would fit the
// same line. The count tells how much of a form was typed: "usermod joe staff pw" gives 3 and
// sends a password, "usermod joe staff" gives 2 and sends none.
int CommandLine::run() {
  if (line == "help" || line == "h" || line == "ls") {
    commands.printHelp();
    std::fprintf(commands.client.output(), "help\nquit\n");
    return CommandHook::kSuccess;
  }
  if (line == "status" || line == "s") return send("status");
  if (line == "hangtest") return send("hangtest");
  if (line == "stats") return send("stats");
  if (line == "hostname") return send("hostname");
  if (scan("hostname %s") == 1) return send(QueryString("hostname").add("action", "update").add("value", v(0)));
  // Cut from the line instead of scanned, so a description may hold blanks: "desc edge router"
  // sends "edge router".
  if (startsWith(line, "desc "))
    return send(QueryString("desc").add("action", "update").add("value", line.substr(5)));
  if (line == "desc") return send("desc");
  if (line == "users") return send("users?action=list");
  if (scan("useradd %s %s %S") == 3) return user("add", &values[2]);
  if (scan("usermod %s %s %S") == 3) return user("update", &values[2]);
  if (scan("usermod %s %s") == 2) return user("update", nullptr);
  if (scan("userdel %s") == 1) return send(QueryString("users").add("action", "del").add("username", v(0)));
  if (line == "bypass") return send("bypass");
  if (scan("bypass %s") == 1) return send(QueryString("bypass").add("action", v(0)));
  if (scan("mirror %d type %s") == 2)
    return send(QueryString("mirror/" + v(0) + "/type").add("action", "update").add("value", v(1)));
  // The number stands before the last word of the form, so "mirror 3" also gives a count of 1;
  // whole shows that "type" was typed too.
  if (scan("mirror %d type") == 1 && whole) return send("mirror/" + v(0) + "/type");
  if (scan("mirror %d direction %s") == 2)
    return send(QueryString("mirror/" + v(0) + "/direction").add("action", "update").add("value", v(1)));
  if (scan("mirror %d direction") == 1 && whole) return send("mirror/" + v(0) + "/direction");
  if (scan("mirror %d sampling %d") == 2)
    return send(QueryString("mirror/" + v(0) + "/sampling").add("action", "update").add("value", v(1)));
  // Also takes "mirror 3 sampling", which lacks the second number of the form above; both ask for
  // mirror/3/sampling without a value.
  if (scan("mirror %d") == 1) return send("mirror/" + v(0) + "/sampling");
  if (line == "peer") return send("peers?action=list");
  if (scan("peer add %s policy %s") == 2)
    return send(QueryString("peers").add("action", "add").add("address", v(0)).add("policy", v(1)));
  if (scan("peer del %s") == 1) return send(QueryString("peers").add("action", "del").add("address", v(0)));
  if (line == "neigh") return send("neigh?action=list");
  if (line == "ip") return send("ip?action=list");
  if (scan("ip %s set %s") == 2)
    return send(QueryString("ip").add("action", "update").add("interface", v(0)).add("value", v(1)));
  if (line == "route") return send("route?action=list");
  if (scan("route add %s gw %s") == 2)
    return send(QueryString("route").add("action", "add").add("destination", v(0)).add("gw", v(1)));
  if (scan("route del %s") == 1) return send(QueryString("route").add("action", "del").add("destination", v(0)));
  if (line == "vlan") return send("vlan/id?action=list");
  if (scan("vlan id %d reforge %d") == 2)
    return send(QueryString("vlan/id/" + v(0) + "/reforge").add("action", "update").add("value", v(1)));
  if (scan("vlan id %d") == 1) return send("vlan/id/" + v(0) + "/reforge");
  if (line == "debug") return send("debug");
  if (scan("debug %d") == 1) return send(QueryString("debug").add("action", "update").add("value", v(0)));
  if (line == "list targets") return send("targets?action=list");
  if (scan("add target %s %s") == 2)
    return send(QueryString("targets").add("action", "add").add("target_id", v(0)).add("subnet", v(1)));
  if (scan("del target %s %s") == 2)
    return send(QueryString("targets").add("action", "del").add("target_id", v(0)).add("subnet", v(1)));
  if (scan("purge target %s") == 1)
    return send(QueryString("targets").add("action", "target_del").add("target_id", v(0)));
  if (startsWith(line, "target ")) return target();
  // prepareLine() has cut a trailing blank, so something follows this prefix: the word that
  // attackers() looks at first, at index 2.
  if (startsWith(line, "attackers global ")) return attackers(nullptr, 2);
  return noCommand();
}

// The password travels in a JSON body, never in the URL.
int CommandLine::user(const char *action, const std::string *password) {
  // v(0) and v(1) are the name and group from the scan run() made just before, and password points
  // into the same values, so no scan may run in here.
  QueryString query("users");
  query.add("action", action).add("username", v(0)).add("group", v(1));
  if (!password) return send(query);
  json_object *body = json_object_new_object();
  // body takes over the string object, so the single put below releases both.
  json_object_object_add(body, "password",
                         json_object_new_string_len(password->c_str(), static_cast<int>(password->size())));
  // The text json-c returns belongs to body, so it is copied before the put releases it.
  std::string text = json_object_to_json_string_ext(body, JSON_C_TO_STRING_PLAIN);
  json_object_put(body);
  return send(query.str(), text.c_str());
}

int CommandLine::target() {
  // With fewer than three words there is no command after the ID; past this test words[2] exists.
  if (scan("target %s") != 1 || words.size() < 3) return noCommand();
  // A copy, since the scans below replace values; the query lambda and attackers() refer to it.
  const std::string id = v(0);
  auto query = [&id](const char *path) {
    QueryString q(path);
    q.add("target_id", id);
    return q;
  };
  // The text after "target ID ".
  std::string rest = joinWords(words, 2);
  if (startsWith(rest, "desc "))
    return send(query("targets/desc").add("action", "update").add("value", rest.substr(5)));
  if (rest == "desc") return send(query("targets/desc"));
  // Index 2 starts the form after "target ID". A scan finds the form with a value and a comparison
  // the bare one, so "type web" sends an update and "type" a request without an action.
  if (scan("vlan reforge %d", 2) == 1) return send(query("targets/vlan/reforge").add("action", "update").add("value", v(0)));
  if (rest == "vlan reforge") return send(query("targets/vlan/reforge"));
  if (scan("type %s", 2) == 1) return send(query("targets/type").add("action", "update").add("value", v(0)));
  if (rest == "type") return send(query("targets/type"));
  if (rest == "stats") return send(query("targets/stats"));
  // The size tests here and for profile guard what the callees read: attackers() looks at words[3]
  // at once, and profile() takes a kind there and needs a setting word after it.
  if (words[2] == "attackers" && words.size() > 3) return attackers(&id, 3);
  if (rest == "plugins") return send(query("targets/plugins"));
  if (scan("plugins enable %s", 2) == 1) return send(query("targets/plugins").add("action", "enable").add("plugin", v(0)));
  if (scan("plugins disable %s", 2) == 1)
    return send(query("targets/plugins").add("action", "disable").add("plugin", v(0)));
  if (words[2] == "profile" && words.size() > 4) return profile(id, 3);
  return noCommand();
}

// The attacker-list commands of a target (targetId) or of the global lists,
// on the words from `first` on.
int CommandLine::attackers(const std::string *targetId, size_t first) {
  // Starts the requests of this method: without a targetId the global path is used and target_id
  // left out, unless a path is given. It adds an action each time, so the requests without one
  // further down build their QueryString directly.
  auto query = [targetId](const char *action, const char *path = nullptr) {
    QueryString q(path ? path : targetId ? "attackers" : "attackers/global");
    if (targetId) q.add("target_id", *targetId);
    q.add("action", action);
    return q;
  };
  if (startsWith(words[first], "showlists")) return send(query("list_ls"));
  if (scan("purge %s", first) == 1) {
    // Without a target, "dynamic" is taken as a list name like any other and goes to list_del.
    if (targetId && v(0) == "dynamic") return send(query("purge", "attackers/dynamic"));
    if (v(0) == "*" || v(0) == "all") return send(query("purge"));
    return send(query("list_del").add("list", v(0)));
  }
  // Offset and limit are optional and only what was read is added: "show vips white 100" sends
  // offset=100 and no limit.
  int count = scan("show %s %S %s %s", first);
  if (count >= 2) {
    QueryString q = query("list").add("list", v(0)).add("profile", v(1));
    if (count >= 3) q.add("offset", v(2));
    if (count == 4) q.add("limit", v(3));
    return send(q);
  }
  count = scan("add %s %S %s %s", first);
  if (count >= 3) {
    QueryString q = query("add").add("list", v(0)).add("subnet", v(1)).add("profile", v(2));
    if (count == 4) q.add("lifetime", v(3));
    return send(q);
  }
  count = scan("load %s %S %s %s", first);
  if (count >= 3) {
    if (refused) return refuse();
    // strtol gives 0 for text that is no number, and 0 or less means no lifetime. Larger values
    // are capped to what an unsigned holds: with a 64-bit long, 5000000000 becomes 4294967295.
    long seconds = count == 4 ? std::strtol(v(3).c_str(), nullptr, 10) : 0;
    unsigned lifetime = seconds <= 0 ? 0 : seconds > UINT_MAX ? UINT_MAX : static_cast<unsigned>(seconds);
    return targetId ? commands.loadTargetAttackers(*targetId, v(0), v(1), v(2), lifetime)
                    : commands.loadGlobalAttackers(v(0), v(1), v(2), lifetime);
  }
  if (scan("del %s %S", first) == 2) return send(query("del").add("list", v(0)).add("subnet", v(1)));
  // The forms below dereference targetId, so the global lists must leave here.
  if (!targetId) return noCommand();
  if (scan("search %s %S %s", first) == 3)
    return send(query("search").add("list", v(0)).add("profile", v(1)).add("subnet", v(2)));
  std::string rest = joinWords(words, first);
  // The typed word itself becomes the action: "dynamic autopurging enable" sends action=enable.
  if (scan("dynamic autopurging %s", first) == 1) return send(query(v(0).c_str(), "attackers/dynamic/autopurging"));
  if (rest == "dynamic autopurging") return send(QueryString("attackers/dynamic/autopurging").add("target_id", *targetId));
  if (scan("dynamic expiration %d", first) == 1)
    return send(query("update", "attackers/dynamic/expiration").add("value", v(0)));
  if (rest == "dynamic expiration") return send(QueryString("attackers/dynamic/expiration").add("target_id", *targetId));
  if (scan("ignoreglobal %s", first) == 1) return send(query(v(0).c_str(), "attackers/global/ignore"));
  if (rest == "ignoreglobal") return send(QueryString("attackers/global/ignore").add("target_id", *targetId));
  return noCommand();
}

// "target ID profile KIND SETTING... [VALUE]": the row of the shared field
// table whose words (numbers read into its conversion) make the longest
// beginning of the words after KIND; the words after it are the value.
int CommandLine::profile(const std::string &targetId, size_t first) {
  if (scan("%s", first) != 1) return noCommand();
  const std::string kind = v(0);
  size_t from = first + 1;
  const ProfileField *best = nullptr;
  std::string setting;
  size_t settingWords = 0;
  // Reserved rows are not skipped here: help and completion leave them out, but a typed line still
  // reaches them.
  for (size_t i = 0; i < profileFieldCount; i++) {
    const ProfileField &row = profileFieldTable[i];
    // Reads without scan(), so a word too long for one row's conversion does not refuse the line
    // for the other rows.
    WordScan matched = WordScan::read(words, fieldWords(row), from);
    if (!matched.whole) continue;
    std::string candidate = fillForm(fieldWords(row), matched.values);
    // Length is counted in characters of the filled form, so "udp src 53 drop" would beat a row
    // that fits with "udp" alone. The strict > keeps the earlier row on a tie.
    if (!best || candidate.size() > setting.size()) {
      best = &row;
      setting = candidate;
      settingWords = matched.used;
    }
  }
  if (!best) return noCommand();
  std::string addition;
  // A switch sends the remaining words as the action itself, other kinds send them as an update,
  // where a lone "-" stands for an empty value, and a group adds nothing. With no words left, the
  // request carries no action.
  if (from + settingWords < words.size()) {
    std::string value = joinWords(words, from + settingWords);
    if (best->kind == kFieldSwitch)
      addition = "&action=" + QueryString::escape(value);
    else if (best->kind != kFieldGroup)
      addition = "&action=update&value=" + (value == "-" ? std::string() : QueryString::escape(value));
  }
  // Turns the words back into a path: "udp src 53 drop" is sent as profile/udp/src/53/drop.
  for (char &c : setting) c = c == ' ' ? '/' : c;
  return send(QueryString("profile/" + setting).add("target_id", targetId).add("profile", kind).str() + addition);
}

// A blank is dropped at the start or after another blank, so at most one is left at the end and a
// single pop_back() is enough: "  desc   a " becomes "desc a". Only ' ' counts; tabs stay.
void Commands::prepareLine(std::string &line) {
  std::string out;
  for (char c : line) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  line = out;
}

// The caller's line changes too. Exact tests such as line == "list targets" depend on the single
// blanks made here.
int Commands::run(std::string &line) {
  prepareLine(line);
  return CommandLine(*this, line).run();
}

// Values are written %s even where run() reads a number, since completion only puts the typed word
// back. The profile forms end in a blank so that the next completion goes on to the settings.
const std::vector<std::string> &Commands::templates() {
  static const std::vector<std::string> forms = {
      "status", "stats", "hostname %s", "desc %s", "users", "useradd %s %s %s", "usermod %s %s %s", "userdel %s",
      "mirror %s type %s", "mirror %s direction %s", "mirror %s sampling %s", "bypass %s", "peer",
      "peer add %s policy %s", "peer del %s", "vlan", "vlan id %s reforge %s", "neigh", "ip", "ip %s set %s", "route",
      "route add %s gw %s", "route del %s", "attackers global show %s %s %s %s", "attackers global add %s %s %s %s",
      "attackers global load %s %s", "attackers global del %s %s", "attackers global purge %s",
      "attackers global showlists", "debug %s", "list targets", "add target %s %s", "del target %s %s",
      "purge target %s", "target %s desc %s", "target %s vlan reforge %s", "target %s type %s", "target %s stats",
      "target %s attackers show %s %s %s %s", "target %s attackers add %s %s %s %s",
      "target %s attackers load %s %s", "target %s attackers del %s %s", "target %s attackers purge %s",
      "target %s attackers showlists", "target %s attackers search %s %s %s",
      "target %s attackers dynamic autopurging %s", "target %s attackers dynamic expiration %s",
      "target %s attackers ignoreglobal %s", "target %s plugins", "target %s plugins enable %s",
      "target %s plugins disable %s", "target %s profile default ", "target %s profile white ",
      "target %s profile black ", "target %s profile gray "};
  return forms;
}

void Commands::printHelp() {
  static const char *const lines[] = {
      "status", "stats", "hostname [NAME]", "desc [DESCRIPTION]", "users", "useradd NAME GROUP PASSWORD",
      "usermod NAME GROUP [PASSWORD]", "userdel NAME", "bypass [enable|disable]",
      "mirror ID type [forwarded|discarded|injected|all]", "mirror ID direction [wan|lan|any]",
      "mirror ID sampling [RATE]", "peer", "peer add MAC policy pass|drop", "peer del MAC", "vlan",
      "vlan id SRC-VLAN-ID reforge [DST-VLAN-ID]", "neigh", "ip", "ip WAN|LAN set IP", "route",
      "route add SUBNET gw IP", "route del SUBNET",
      "attackers global show LISTNAME|* white|gray|black|* [OFFSET] [LIMIT]",
      "attackers global add LISTNAME SUBNET white|gray|black [SEC]", "attackers global del LISTNAME SUBNET",
      "attackers global load LISTNAME FILEPATH white|gray|black [SEC]", "attackers global purge LISTNAME|*",
      "attackers global showlists", "debug [LEVEL]", "list targets", "add target ID SUBNET", "del target ID SUBNET",
      "purge target ID|*", "target ID desc [DESCRIPTION]", "target ID vlan reforge [DST-VLAN-ID]",
      "target ID type [web|dns|game|isp|hsp]", "target ID stats",
      "target ID attackers show LISTNAME|dynamic|* white|gray|black|* [OFFSET] [LIMIT]",
      "target ID attackers add LISTNAME SUBNET white|gray|black [SEC]", "target ID attackers del LISTNAME SUBNET",
      "target ID attackers load LISTNAME FILEPATH white|gray|black [SEC]",
      "target ID attackers purge LISTNAME|dynamic|*", "target ID attackers showlists",
      "target ID attackers search LISTNAME|dynamic|* white|gray|black|* SUBNET",
      "target ID attackers dynamic autopurging [enable|disable]", "target ID attackers dynamic expiration [SEC]",
      "target ID attackers ignoreglobal [enable|disable]", "target ID plugins",
      "target ID plugins enable PLUGIN_NAME|*", "target ID plugins disable PLUGIN_NAME|*"};
  FILE *out = client.output();
  for (const char *text : lines) std::fprintf(out, "%s\n", text);
  for (size_t i = 0; i < profileFieldCount; i++) {
    const ProfileField &row = profileFieldTable[i];
    if (hidden(row)) continue;
    // A row "/udp/src/%hu/drop" of kind kFieldVerdict without a unit prints as "udp src NUM drop
    // [drop|pass]".
    std::string text = row.path + 1;
    const char *hint = row.unit ? row.unit : kindWords(row.kind);
    if (hint) text += std::string(" [") + hint + "]";
    std::string shown;
    for (size_t at = 0; at < text.size(); at++) {
      if (text.compare(at, 3, "%hu") == 0 || text.compare(at, 3, "%hd") == 0) {
        shown += "NUM";
        // Together with the loop's own at++ this passes the three characters of the conversion.
        at += 2;
      } else {
        shown += text[at] == '/' ? ' ' : text[at];
      }
    }
    std::fprintf(out, "target ID profile white|gray|black|default %s\n", shown.c_str());
  }
}

// Works in stages: fixed words and forms, then "target ID profile ", then the settings of a
// profile. The same offer can be added more than once: "targ" gets "target " from each target
// form.
void Commands::complete(const std::string &typed, std::vector<std::string> &out) {
  for (const char *word : {"quit", "help"})
    if (startsWith(word, typed)) out.push_back(word);
  std::string prepared = typed;
  prepareLine(prepared);
  std::vector<std::string> words = splitWords(prepared);
  for (const std::string &form : templates()) {
    // No value has been typed yet, so the form is offered up to its first conversion: "host" gives
    // "hostname ". Without a conversion find() returns npos and the whole form is offered.
    if (startsWith(form, typed)) {
      out.push_back(form.substr(0, form.find('%')));
      continue;
    }
    // With a value typed, the form is filled before it is compared: "mirror 3 t" turns "mirror %s
    // type %s" into "mirror 3 type ", which is offered, while the direction form no longer fits.
    WordScan scan = WordScan::read(words, form);
    if (scan.overlong || scan.count == 0) continue;
    std::string offer = fillForm(form, scan.values);
    if (startsWith(offer, typed)) out.push_back(offer);
  }
  if (startsWith("target ", typed)) {
    out.push_back("target ");
    return;
  }
  // A count of 1 means the ID is there but no kind yet; with 2 the settings can follow.
  WordScan head = WordScan::read(words, "target %s profile %s");
  if (head.overlong || head.count == 0) return;
  if (head.count == 1) {
    std::string offer = "target " + head.values[0] + " profile ";
    if (startsWith(offer, typed)) out.push_back(offer);
    return;
  }
  // The kind counts once a blank follows it; what comes after may end inside
  // a word.
  std::string prefix = "target " + head.values[0] + " profile " + head.values[1] + " ";
  // prepareLine() cut the trailing blank, which here marks the kind as finished. Without putting
  // it back, "target 7 profile white " would not start with prefix and no setting would be
  // offered.
  if (!typed.empty() && typed.back() == ' ') prepared += ' ';
  if (!startsWith(prepared, prefix)) return;
  std::string rest = prepared.substr(prefix.size());
  std::vector<std::string> restWords = splitWords(rest);
  for (size_t i = 0; i < profileFieldCount; i++) {
    const ProfileField &row = profileFieldTable[i];
    if (hidden(row)) continue;
    std::string rowWords = fieldWords(row);
    // Right after the kind rest is empty and fits every row, so each row that is not hidden is
    // offered.
    if (startsWith(rowWords, rest)) {
      out.push_back(prefix + rowWords.substr(0, rowWords.find('%')));
      continue;
    }
    WordScan number = WordScan::read(restWords, rowWords);
    // For rows with one number already typed: "udp src 53 d" reads 53 and offers "udp src 53
    // drop".
    if (number.count != 1) continue;
    std::string offer = fillForm(rowWords, number.values);
    if (startsWith(offer, rest)) out.push_back(prefix + offer);
  }
}

int Commands::loadTargetAttackers(const std::string &targetId, const std::string &list, const std::string &file,
                                  const std::string &profile, unsigned lifetime) {
  // Builds only the request path; AttackerUpload deals with the file. A lifetime of 0 is left out
  // of the request, not sent as 0.
  QueryString query("attackers");
  query.add("target_id", targetId).add("action", "add-fast").add("list", list).add("profile", profile);
  if (lifetime > 0) query.add("lifetime", std::to_string(lifetime));
  return AttackerUpload(client, err).upload(query.str(), file);
}

int Commands::loadGlobalAttackers(const std::string &list, const std::string &file, const std::string &profile,
                                  unsigned lifetime) {
  // The same request on the global path, without target_id; a change to the shared parameters has
  // to be made in both methods.
  QueryString query("attackers/global");
  query.add("action", "add-fast").add("list", list).add("profile", profile);
  if (lifetime > 0) query.add("lifetime", std::to_string(lifetime));
  return AttackerUpload(client, err).upload(query.str(), file);
}

// useradd NAME GROUP PASSWORD and usermod NAME GROUP PASSWORD carry a password.
bool Commands::keepInHistory(const std::string &line) const {
  // Works on a prepared copy, so that leading or doubled blanks neither hide the command name from
  // the prefix test nor upset the count.
  std::string prepared = line;
  prepareLine(prepared);
  if (!startsWith(prepared, "useradd ") && !startsWith(prepared, "usermod ")) return true;
  size_t blanks = 0;
  for (char c : prepared) blanks += c == ' ';
  // Three blanks mean four words: "usermod joe staff pw" is left out of the history, "usermod joe
  // staff" is kept.
  return blanks < 3;
}
