/*
 * Answers requests that read or change one field of a target's profile, kept as a hash in Redis.
 * The handler turns the query into a hash key and the path into a table row and a field name.
 * Without an action it replies with the field's value, or with a JSON object for a whole group;
 * with one it translates the given word into its stored form, tries that on a scratch profile and
 * then writes or deletes the field. The stored profile is all that changes here; what was written
 * is reported through ProfileWrite so that the caller can act on it.
 */
#include "ProfileRequest.h"

#include <json-c/json.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "DnsQuestion.h"
#include "Profile.h"
#include "ProfileFields.h"
#include "ProfileSettings.h"
#include "RESTServer.h"
#include "Redis.h"
#include "RedisKeys.h"
#include "Utils.h"

namespace {

constexpr const char *kBadTarget = "invalid target id or profile name";
constexpr const char *kNoField = "profile field not found";
constexpr const char *kBadCommand = "invalid command or error parsing profile field";
constexpr const char *kNoMemory = "internal memory allocation failure";
constexpr size_t kPrefixLength = 8;  // "/profile"

// Sends the error reply and returns the handler's failure code, so a caller can reply and leave in
// one statement.
int refuse(RESTConnection *connection, const char *path, const char *message) {
  RESTServer::sendFunctionResult(connection, path, "error", message);
  return -1;
}

// tolower is undefined for negative values other than EOF, hence the step through unsigned char
// for bytes above 127.
std::string lowered(std::string text) {
  for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// The stored value of a write, "" when the field is to be deleted; false
// when the action or value does not fit the kind.
bool storedValue(int32_t kind, const char *action, const char *value, std::string &out) {
  struct Word {
    const char *given, *stored;
  };
  // Words that mean the default map to "", which deletes the field instead of storing it. "auto"
  // is thus not stored, and shownValue gives "auto" for the missing field.
  static const Word kSynCheck[] = {{"disable", "DISABLED"}, {"threshold", "THRESHOLD"}, {"auto", ""}, {"enable", "ENABLED"}};
  static const Word kSynMethod[] = {{"bypass", ""}, {"disable", ""}, {"rfc", "RFC"}, {"proxy", "PROXY"}};
  static const Word kDnsMethod[] = {{"default", ""}, {"disable", ""}, {"forcetcp", "FORCETCP"}};
  // Both verdicts are stored, so "pass" writes PASS and does not delete the field.
  static const Word kVerdict[] = {{"drop", "DROP"}, {"pass", "PASS"}};
  // Compares exactly, so "Drop" is refused where "drop" is taken. The count passed in must equal
  // the length of the table, or a word is missed or read past the end.
  auto pick = [&](const Word *words, size_t count) {
    for (size_t i = 0; i < count; i++)
      if (strcmp(value, words[i].given) == 0) {
        out = words[i].stored;
        return true;
      }
    return false;
  };
  switch (kind) {
    case kFieldSwitch:
      // The comma expression sets out and then yields true. Switching off leaves out empty,
      // because a missing switch already reads as disabled.
      if (strcmp(action, "enable") == 0) return out = "TRUE", true;
      if (strcmp(action, "disable") == 0) return out.clear(), true;
      return false;
    case kFieldNumber:
      // Only the form is checked here. Whether the number suits the field is left to the scratch
      // profile in handleProfileRequest.
      if (!Utils::isInteger(value)) return false;
      out = value;
      return true;
    case kFieldText:
      out = value;  // empty: the rule is removed
      return true;
    case kFieldVerdict:
      return pick(kVerdict, 2);
    case kFieldSynCheck:
      return pick(kSynCheck, 4);
    case kFieldSynMethod:
      return pick(kSynMethod, 4);
    case kFieldDnsMethod:
      return pick(kDnsMethod, 3);
    default:
      return false;
  }
}

// The value shown for a single setting.
std::string shownValue(const ProfileField &row, bool present, const std::string &stored) {
  switch (row.kind) {
    case kFieldSwitch:
      return present && stored == "TRUE" ? "enabled" : "disabled";
    case kFieldNumber:
      // A missing number shows the default from the field's table row.
      return present ? stored : std::to_string(row.defaultValue);
    case kFieldText:
      return present ? stored : "";
    case kFieldVerdict:
      return present ? lowered(stored) : "pass";
    case kFieldSynCheck:
      return present ? lowered(stored) : "auto";
    default:
      // Covers the check methods: a stored RFC is shown as "rfc", and a missing one as "disabled".
      return present ? lowered(stored) : "disabled";
  }
}

// Group reads over one profile hash.
class Group {
 public:
  // The field names are fetched once, here, while values are read on each call. The key is only
  // pointed to, so its text must outlive the group.
  Group(Redis &redis, const char *key) : redis(redis), key(key) { redis.hashKeys(key, fields); }

  json_object *flag(const char *name) {
    std::string value;
    bool on = redis.hashGet(key, name, value) == 0 && value != "FALSE";
    return json_object_new_string(on ? "enabled" : "disabled");
  }
  json_object *number(const char *name) {
    std::string value;
    // -1 stands for a limit that is not stored, the same value an unset limit has in Profile.
    return json_object_new_int64(redis.hashGet(key, name, value) == 0 ? strtol(value.c_str(), nullptr, 10) : -1);
  }
  json_object *text(const char *name, const char *absent) {
    std::string value;
    // json-c copies the string, so the local value may go away afterwards.
    return json_object_new_string(redis.hashGet(key, name, value) == 0 ? value.c_str() : absent);
  }
  // The numbers of every field of a numbered name, as the loader reads them.
  std::vector<uint16_t> numbers(const char *format) {
    // A hash field counts only if the loader's lookup resolves it to the wanted format:
    // "UDP.SRC.53.DROP" adds 53 under "UDP.SRC.%hd.DROP". The numbers come in the order the hash
    // lists its fields and are not sorted.
    std::vector<uint16_t> out;
    for (const std::string &field : fields) {
      uint16_t number = 0;
      const ProfileSetting *setting = findProfileSetting(field.c_str(), &number);
      if (setting && strcmp(setting->name, format) == 0) out.push_back(number);
    }
    return out;
  }
  json_object *list(const char *format) {
    json_object *array = json_object_new_array();
    // The array takes ownership of each number, just as an object does of what is added to it, so
    // nothing is released here.
    for (uint16_t n : numbers(format)) json_object_array_add(array, json_object_new_int(n));
    return array;
  }
  json_object *dropAccept(const char *dropFormat, const char *acceptFormat) {
    json_object *object = json_object_new_object();
    json_object_object_add(object, "drop", list(dropFormat));
    json_object_object_add(object, "accept", list(acceptFormat));
    return object;
  }
  // The numbers and stored values of a numbered text name; each value is
  // read under the name rebuilt from its number, as the loader reads it.
  std::vector<std::pair<uint16_t, std::string>> texts(const char *format) {
    std::vector<std::pair<uint16_t, std::string>> out;
    std::string f = format;
    // Numbers go up to 65535, and %hd would print 40000 as -25536, so the name is rebuilt with %u.
    // The format must contain "%hd"; without it find returns npos and replace throws.
    f.replace(f.find("%hd"), 3, "%u");
    for (uint16_t n : numbers(format)) {
      // The longest name built here, "HTTP.REQUEST.FIELD.65535.DROP", has 29 characters and fits
      // well.
      char name[64];
      std::string value;
      snprintf(name, sizeof name, f.c_str(), static_cast<unsigned>(n));
      // A field that cannot be read under its rebuilt name is left out of the reply.
      if (redis.hashGet(key, name, value) == 0) out.emplace_back(n, value);
    }
    return out;
  }

  Redis &redis;
  const char *key;
  std::vector<std::string> fields;
};

void add(json_object *object, const char *name, json_object *value) { json_object_object_add(object, name, value); }

// The group text must equal the path of a table row that cannot be set; for other text, data stays
// as it is. A new group row needs a branch here to show anything.
void fillGroup(Group &g, const char *group, json_object *data) {
  if (strcmp(group, "/ip") == 0) {
    json_object *ttl = g.dropAccept("IP.TTL.%hd.DROP", "IP.TTL.%hd.ACCEPT");
    add(data, "ttl", ttl);
  } else if (strcmp(group, "/udp") == 0) {
    add(data, "drop_all", g.flag("UDP.DROP"));
    add(data, "accept_all", g.flag("UDP.ACCEPT"));
    add(data, "src_rate", g.number("UDP.RATE.SRC"));
    add(data, "dst_rate", g.number("UDP.RATE.DST"));
    add(data, "src", g.dropAccept("UDP.SRC.%hd.DROP", "UDP.SRC.%hd.ACCEPT"));
    add(data, "dst", g.dropAccept("UDP.DST.%hd.DROP", "UDP.DST.%hd.ACCEPT"));
  } else if (strcmp(group, "/tcp") == 0) {
    add(data, "drop_all", g.flag("TCP.DROP"));
    add(data, "accept_all", g.flag("TCP.ACCEPT"));
    add(data, "src", g.dropAccept("TCP.SRC.%hd.DROP", "TCP.SRC.%hd.ACCEPT"));
    add(data, "dst", g.dropAccept("TCP.DST.%hd.DROP", "TCP.DST.%hd.ACCEPT"));
    add(data, "threshold", g.number("TCP.THRESHOLD"));
    // The nested objects are handed to their parents by add, so data ends up owning the whole
    // tree.
    json_object *syn = json_object_new_object(), *rfc = json_object_new_object();
    add(syn, "check", g.text("TCP.SYN.CHECK", "auto"));
    add(syn, "check_method", g.text("TCP.SYN.CHECK_METHOD", "disabled"));
    add(rfc, "threshold", g.number("TCP.SYN.RFC.THRESHOLD"));
    add(syn, "rfc", rfc);
    add(syn, "wl_session_only", g.flag("TCP.SYN.WL_SESSION_ONLY"));
    add(syn, "wl_threshold", g.number("TCP.SYN.WL_THRESHOLD"));
    add(syn, "src_rate", g.number("TCP.SYN.RATE.SRC"));
    add(syn, "dst_rate", g.number("TCP.SYN.RATE.DST"));
    add(syn, "auto_blacklist", g.flag("TCP.SYN.AUTO_BLACKLIST"));
    add(data, "syn", syn);
    json_object *synack = json_object_new_object();
    add(synack, "wl_session", g.flag("TCP.SYNACK.WL_SESSION"));
    add(synack, "tcp_amp_protection", g.flag("TCP.SYNACK.TCP_AMP_PROTECTION"));
    add(synack, "src_rate", g.number("TCP.SYNACK.RATE.SRC"));
    add(synack, "dst_rate", g.number("TCP.SYNACK.RATE.DST"));
    add(data, "synack", synack);
  } else if (strcmp(group, "/icmp") == 0) {
    add(data, "drop_all", g.flag("ICMP.DROP"));
    add(data, "accept_all", g.flag("ICMP.ACCEPT"));
    add(data, "type", g.dropAccept("ICMP.TYPE.%hd.DROP", "ICMP.TYPE.%hd.ACCEPT"));
  } else if (strcmp(group, "/ipsec") == 0 || strcmp(group, "/gre") == 0) {
    // Both groups have the same four fields and differ only in the prefix of their names. The
    // joined strings are temporaries that last until the end of each statement, long enough for
    // the read.
    std::string p = strcmp(group, "/ipsec") == 0 ? "IPSEC" : "GRE";
    add(data, "drop_all", g.flag((p + ".DROP").c_str()));
    add(data, "accept_all", g.flag((p + ".ACCEPT").c_str()));
    add(data, "src_rate", g.number((p + ".RATE.SRC").c_str()));
    add(data, "dst_rate", g.number((p + ".RATE.DST").c_str()));
  } else if (strcmp(group, "/dns") == 0) {
    // This group is nested under "dns" and "request", while the others put their members straight
    // into data.
    json_object *dns = json_object_new_object(), *request = json_object_new_object();
    json_object *type = json_object_new_object(), *names = json_object_new_array();
    add(request, "check_method", g.text("DNS.REQUEST.CHECK_METHOD", "disabled"));
    add(request, "src_rate", g.number("DNS.REQUEST.RATE.SRC"));
    add(request, "transaction_id_rate", g.number("DNS.REQUEST.RATE.TRANSACTION_ID"));
    add(request, "threshold", g.number("DNS.REQUEST.THRESHOLD"));
    for (uint16_t n : g.numbers("DNS.REQUEST.TYPE.%hd.DROP")) {
      char name[16];
      // The buffer is used again for the next type, which works because json-c keeps its own copy
      // of the name.
      json_object_array_add(names, json_object_new_string(dnsQueryTypeName(n, name, sizeof name)));
    }
    add(type, "drop", names);
    add(request, "type", type);
    add(dns, "request", request);
    add(data, "dns", dns);
  } else if (strcmp(group, "/pattern") == 0) {
    json_object *patterns = json_object_new_array();
    for (const auto &[n, value] : g.texts("PATTERN.%hd.DROP")) {
      // Splits at the first two commas only, so the data may contain more of them: "string,10,a,b"
      // gives type "string", offset 10 and data "a,b". If the first comma is missing, second is
      // npos too, and the one test below covers both cases.
      size_t first = value.find(','), second = first == std::string::npos ? first : value.find(',', first + 1);
      if (second == std::string::npos) continue;
      json_object *p = json_object_new_object();
      add(p, "id", json_object_new_int(n));
      add(p, "type", json_object_new_string(value.substr(0, first).c_str()));
      add(p, "offset", json_object_new_int64(strtol(value.c_str() + first + 1, nullptr, 10)));
      add(p, "data", json_object_new_string(value.c_str() + second + 1));
      json_object_array_add(patterns, p);
    }
    add(data, "patterns", patterns);
  } else if (strcmp(group, "/http/request/field") == 0) {
    json_object *fields = json_object_new_array();
    for (const auto &[n, value] : g.texts("HTTP.REQUEST.FIELD.%hd.DROP")) {
      // Only the first comma separates: "Label,a,b" gives the label "Label" and the value "a,b".
      // An entry without a comma is skipped.
      size_t comma = value.find(',');
      if (comma == std::string::npos) continue;
      json_object *f = json_object_new_object();
      add(f, "id", json_object_new_int(n));
      add(f, "label", json_object_new_string(value.substr(0, comma).c_str()));
      add(f, "value", json_object_new_string(value.c_str() + comma + 1));
      json_object_array_add(fields, f);
    }
    add(data, "fields", fields);
  } else if (strcmp(group, "/http/request/host") == 0) {
    json_object *hosts = json_object_new_array();
    for (const auto &[n, value] : g.texts("HTTP.REQUEST.HOST.%hd.PASS")) {
      json_object *h = json_object_new_object();
      add(h, "id", json_object_new_int(n));
      add(h, "host", json_object_new_string(value.c_str()));
      json_object_array_add(hosts, h);
    }
    add(data, "hosts", hosts);
  }
}

}  // namespace

// Returns 0 for an answered read or a completed write, and -1 once an error has been sent. A
// completed write sends no reply from here, so that is left to the caller.
int handleProfileRequest(Redis &redis, RESTConnection *connection, const char *path, const char *query,
                         ProfileWrite *write) {
  char targetText[64], kindName[64], action[64], value[1024];
  RESTServer::getQueryVar(query, "target_id", targetText, sizeof targetText);
  RESTServer::getQueryVar(query, "profile", kindName, sizeof kindName);
  RESTServer::getQueryVar(query, "action", action, sizeof action);
  RESTServer::getQueryVar(query, "value", value, sizeof value);
  // The id is sanitised once: the check, the key and the reload all use
  // this text.
  const char *target = Utils::sanitizeName(targetText);
  // Has to run before the key is built: "black" becomes "BLACK", so either spelling reaches the
  // same hash, and an unknown kind becomes "", which is refused below.
  normaliseProfileKindName(kindName);
  RedisKey key = RedisKeys::targetProfile(target, kindName);
  if (target[0] == '\0' || kindName[0] == '\0' || !key) return refuse(connection, path, kBadTarget);

  // "/profile/udp/drop" leaves "/udp/drop". A path shorter than the prefix becomes "", which no
  // table row matches, so it ends as an unknown field.
  const char *fieldPath = strlen(path) >= kPrefixLength ? path + kPrefixLength : "";
  const ProfileField *row = findProfileField(fieldPath);
  if (!row) return refuse(connection, path, kNoField);
  std::string copy = fieldPath;
  // pathToKey takes a writable buffer, so it works on a copy, and the path used in replies keeps
  // its text.
  std::string name = Utils::pathToKey(&copy[0]);

  // No action means a read, even if a value was sent along.
  if (action[0] == '\0') {
    json_object *data = json_object_new_object();
    if (!data) return refuse(connection, path, kNoMemory);
    json_object_object_add(data, "function", json_object_new_string(path));
    if (row->settable) {
      std::string stored;
      // A read that does not succeed is treated as a missing field, so the reply then shows the
      // default.
      bool present = redis.hashGet(key.c_str(), name.c_str(), stored) == 0;
      json_object_object_add(data, "value", json_object_new_string(shownValue(*row, present, stored).c_str()));
    } else {
      Group group(redis, key.c_str());
      fillGroup(group, row->path, data);
    }
    RESTServer::sendJsonReply(connection, RESTServer::kStatusOk, data);
    return 0;
  }

  std::string stored;
  // Groups can be read but not written. Together with the word check, this refuses a bad request
  // before Redis is touched.
  if (!row->settable || !storedValue(row->kind, action, value, stored)) return refuse(connection, path, kBadCommand);
  // Only what the loader takes is stored: the value is applied to a scratch
  // profile by the same setting function first.
  if (!stored.empty()) {
    // A new profile judges the value without regard to other settings and without disturbing a
    // profile in use. It is destroyed with its meters and checks at the end of this block.
    Profile scratch;
    if (scratch.applySetting(name.c_str(), stored.c_str()) != Profile::kSettingApplied)
      return refuse(connection, path, kBadCommand);
    redis.hashSet(key.c_str(), name.c_str(), stored.c_str());
  } else {
    // A numbered name the loader would not take is no field either.
    uint16_t number;
    // The path pattern takes digits of any length, so "/udp/src/99999/drop" gets this far although
    // 99999 does not fit a 16-bit number. The scratch profile is not involved in a deletion, hence
    // the separate lookup.
    if (!findProfileSetting(name.c_str(), &number)) return refuse(connection, path, kBadCommand);
    redis.hashDel(key.c_str(), name.c_str());
  }
  // The caller may pass null if it has no use for the details. Reads and refusals leave the
  // structure untouched, so written must be false beforehand for the caller to tell them apart.
  if (write) {
    write->written = true;
    write->target = target;
    write->kind = profileKindFromName(kindName);
  }
  return 0;
}
