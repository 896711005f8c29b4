/*
 * Collects the program's settings from the command line or a configuration file. One table,
 * kOptions, serves both: parseCommandLine builds the getopt_long tables from it and loadConfigFile
 * compares keys with it. Both hand each option to setOption by its letter and finish in validate,
 * which checks the required interfaces, completes folder paths and turns core lists into numbers.
 * They return 0 on success and -1 after printing a message, whereas the help and version options
 * end the process.
 */
#include "Options.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>
#include <vector>

#include "Utils.h"

namespace {

constexpr const char *kDefaultUser = "tarvex";
constexpr const char *kDefaultDocsRoot = "/usr/share/tarvex/httpdocs";
constexpr const char *kDefaultEventScriptDir = "/usr/share/tarvex/scripts/callbacks/events";
constexpr const char *kDefaultRrdRoot = "/var/tmp/tarvex/rrd";
constexpr const char *kDefaultPidPath = "/var/tmp/tarvex.pid";
constexpr const char *kDefaultHttpAddress = "127.0.0.1";
constexpr const char *kDefaultRedisHost = "127.0.0.1";
// The numeric defaults from here on are used for the help text; the constructor does not assign
// them, so the initial values of the fields have to be kept equal to them.
constexpr int kDefaultClusterId = 99;
constexpr int kDefaultHttpPort = 8880;
constexpr int kDefaultHttpsPort = 4443;
constexpr unsigned kDefaultRedisPort = 6379;
constexpr unsigned kDefaultRedisDb = 0;
constexpr int kDefaultDebugLevel = 2;

constexpr long kMaxPort = 65535;
constexpr long kMaxRedisDb = 255;
constexpr size_t kConfigLineSize = 512;  // 511 characters a line
// Leaves 63 characters for the endpoint text; parseRedisEndpoint cuts off the rest.
constexpr size_t kRedisEndpointSize = 64;
constexpr int kUsageColumn = 43;

// The option table: the command line's vocabulary and the configuration file's.
struct OptionRow {
  // Written without its dashes, as getopt_long expects it and as loadConfigFile compares it.
  const char *name;
  // Must be unique: it is what setOption switches on, and rowOf returns the first match.
  char letter;
  // When false, a value given in the configuration file is ignored.
  bool hasArgument;
};

// A new row also needs a case in setOption, or the option is reported as unknown and has no
// effect. The order of the rows does not matter.
const OptionRow kOptions[] = {
    {"active-wait", 'a', false},
    {"dyn-list-purge-budget", 'b', true},
    {"cluster-id", 'c', true},
    {"daemon", 'd', false},
    {"dyn-list-purge-freq", 'f', true},
    {"thread-affinity", 'g', true},
    {"help", 'h', false},
    {"wan-interface", 'i', true},
    {"log-path", 'l', true},
    {"lan-interface", 'o', true},
    {"pid-path", 'p', true},
    {"balancer-affinity", 'r', true},
    {"https-port", 's', true},
    {"debug-level", 't', true},
    {"user", 'u', true},
    {"sw-distribution", 'w', false},
    {"routing", 'x', false},
    {"stats-log-path", 'y', true},
    {"asymmetric", 'A', false},
    {"ht-purge-budget", 'B', true},
    {"redis", 'D', true},
    {"gre-decapsulation", 'E', false},
    {"http-address", 'G', true},
    {"http-port", 'H', true},
    {"rrd-root", 'J', true},
    {"ht-max-num-flows", 'L', true},
    {"aux-queues", 'O', true},
    {"ht-purge-freq", 'P', true},
    {"event-script-dir", 'Q', true},
    {"docs-root", 'R', true},
    {"ht-size", 'S', true},
    {"time-source-affinity", 'T', true},
    {"version", 'V', false},
    {"other-affinity", 'W', true},
    {"connect-host", 'X', false},
    {"disable-offload", 'Z', false},
    {"debug-ip", '0', true},
    {"wan-tx-interface", '1', true},
    {"lan-tx-interface", '2', true},
    {"buffer-size", '3', true},
    {"force-promisc", '4', false},
    {"no-tx-stack-injection", '5', false},
    {"no-rx-stack-injection", '6', false},
    {"tx-offload", '7', false},
    {"rss-rehash", '8', false},
};

const OptionRow *rowOf(int letter) {
  for (const OptionRow &row : kOptions)
    if (row.letter == letter) return &row;
  return nullptr;
}

// strtol in base 10 without an error check (text that is no number gives 0);
// false when the value does not fit [min, max].
bool parseNumber(const char *text, long min, long max, long *out) {
  // "12abc" gives 12 and null gives 0. Text too large for a long is clamped to LONG_MAX, which the
  // range check refuses whenever max is smaller.
  long value = strtol(text ? text : "", nullptr, 10);
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

// The default range is that of int, so the cast below loses nothing. A refused value leaves the
// field as it was.
bool setInt(const char *text, int32_t *field, long min = INT_MIN, long max = INT_MAX) {
  long value;
  if (!parseNumber(text, min, max, &value)) return false;
  *field = static_cast<int32_t>(value);
  return true;
}

// The lower bound is fixed at 0, so a negative number is refused instead of wrapping to a large
// one.
bool setUnsigned(const char *text, uint32_t *field, long max) {
  long value;
  if (!parseNumber(text, 0, max, &value)) return false;
  *field = static_cast<uint32_t>(value);
  return true;
}

// Core number of an affinity token, modulo the processor count.
int32_t coreOf(const char *token, long processors) {
  // Made unsigned before the modulo so that the core is never negative: with 8 processors, 10
  // gives 2, and -1 becomes 4294967295 and gives 7. processors must not be 0, which validate
  // ensures.
  uint32_t value = static_cast<uint32_t>(strtol(token, nullptr, 10));
  return static_cast<int32_t>(value % static_cast<uint32_t>(processors));
}

// Makes a configured folder absolute under the working directory; false when
// nothing usable is left.
bool completeFolder(std::string &folder, const std::string &workingDir) {
  folder = Utils::absolutePath(workingDir.c_str(), folder.c_str());
  if (folder.empty()) {
    fprintf(stderr, "Unable to locate docs dir\n");
    return false;
  }
  Utils::stripTrailingSlash(folder);
  return true;
}

// Pads the left part to column 43: "[--help|-h]" has 11 characters and gets 32 blanks. A left part
// of 43 or more gets none, and the bar follows it directly.
std::string usageRow(const std::string &left, const std::string &help) {
  std::string line = left;
  if (line.size() < static_cast<size_t>(kUsageColumn)) line.append(kUsageColumn - line.size(), ' ');
  return line + "| " + help + "\n";
}

std::string usageContinuation(const std::string &text) { return usageRow("", text); }

}  // namespace

Options::Options() {
  // -1 marks a slot without a core; validate fills as many as the affinity list names.
  for (int32_t &core : threadCores) core = -1;
  user = kDefaultUser;
  docsRoot = kDefaultDocsRoot;
  eventScriptDir = kDefaultEventScriptDir;
  rrdRoot = kDefaultRrdRoot;
  pidPath = kDefaultPidPath;
  httpAddress = kDefaultHttpAddress;
  redisHost = kDefaultRedisHost;
  char cwd[4096];
  if (!getcwd(cwd, sizeof(cwd))) {
    fprintf(stderr, "Error occurred while checking the current directory (errno=%d)\n", errno);
    throw 1;
  }
  // Relative folders are completed against the directory that was current at construction, even if
  // the process changes it later.
  workingDir = cwd;
}

int Options::parseCommandLine(int argc, char *argv[]) {
  std::vector<struct option> longOptions;
  std::string shortOptions;
  for (const OptionRow &row : kOptions) {
    // With a null flag and the letter as its value, getopt_long returns the same letter for the
    // long and the short spelling.
    longOptions.push_back({row.name, row.hasArgument ? required_argument : no_argument, nullptr, row.letter});
    shortOptions += row.letter;
    // The colon tells getopt that the letter takes an argument.
    if (row.hasArgument) shortOptions += ':';
  }
  // getopt_long finds the end of the table by this zeroed row.
  longOptions.push_back({nullptr, 0, nullptr, 0});

  optind = 0;  // a fresh scan, also when called again
  opterr = 1;  // the parser names the offending option itself
  for (;;) {
    int c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
    // End of the options; words on the command line that are no options are not looked at.
    if (c == -1) break;
    // An option that is not in the table, or lacks its argument, ends start-up.
    if (c == '?' || c == ':' || setOption(c, optarg) == kOptionBadValue) {
      printUsageTo(stderr);
      return -1;
    }
  }
  return validate();
}

// Reads one option per line and applies them in order, so a later line overrides an earlier one. A
// key that matches no row is skipped silently, but a value out of range stops the loading, with
// the lines before it already applied.
int Options::loadConfigFile(const char *path) {
  configFile = path;
  // The e flag closes the file on exec, so a child program does not inherit it.
  FILE *file = fopen(path, "re");
  if (!file) {
    fprintf(stderr, "Config file %s not found", path);
    return -1;
  }

  char buffer[kConfigLineSize];
  while (fgets(buffer, sizeof(buffer), file)) {
    char *line = Utils::trim(buffer);
    if (line[0] == '\0' || line[0] == '#') continue;

    // Key and value split at the last '=', else at the last blank.
    char *split = strrchr(line, '=');
    if (!split) {
      char *space = strrchr(line, ' ');
      char *tab = strrchr(line, '\t');
      split = space > tab ? space : tab;
    }
    // A line with no separator is a key alone, as for "--daemon", and gets an empty value.
    const char *value = "";
    if (split) {
      *split = '\0';
      value = Utils::trim(split + 1);
    }

    // The key carries its dashes: two before a long name, one before a letter.
    size_t keyLength = strlen(line);
    // Nothing stands before the separator, as in "=5".
    if (keyLength == 0) continue;
    // "--http-port=8880" leaves an 11-character key and skips two dashes; "-i eth1" leaves "-i"
    // and skips one, which gives the letter i.
    const char *key = line + (keyLength > 2 ? 2 : 1);

    for (const OptionRow &row : kOptions) {
      bool byLetter = key[0] != '\0' && key[1] == '\0' && key[0] == row.letter;
      if (strcmp(key, row.name) != 0 && !byLetter) continue;
      if (setOption(row.letter, value) == kOptionBadValue) {
        fclose(file);
        printUsageTo(stderr);
        return -1;
      }
      break;
    }
  }
  fclose(file);
  return validate();
}

// Stores one option, whichever source it came from. Null counts as empty text, which is 0 for a
// number. Only kOptionBadValue stops the callers; kOptionUnknown is printed and passed over.
int Options::setOption(int letter, const char *argument) {
  const char *arg = argument ? argument : "";
  bool ok = true;
  switch (letter) {
    case 'a': activeWait = true; break;
    case 'b': ok = setInt(arg, &dynListPurgeBudget); break;
    case 'c': ok = setUnsigned(arg, &clusterId, UINT32_MAX); break;
    case 'd': daemon = true; break;
    case 'f': ok = setInt(arg, &dynListPurgeFreq); break;
    case 'g': threadAffinity = arg; break;
    // printUsage exits the process, so control does not run on into the next case.
    case 'h': printUsage();
    case 'i': wanInterface = arg; break;
    case 'l': logPath = arg; break;
    case 'o': lanInterface = arg; break;
    case 'p': pidPath = arg; break;
    case 'r': balancerAffinity = arg; break;
    case 's': ok = setInt(arg, &httpsPort, INT_MIN, kMaxPort); break;
    case 't': ok = setInt(arg, &debugLevel); break;
    case 'u': user = arg; break;
    case 'w': swDistribution = true; break;
    case 'x':
      routing = true;
      // Routing brings host access with it, so -x does not need -X as well.
      connectHost = true;
      break;
    case 'y': statsLogPath = arg; break;
    case 'A': mode = 2; break;
    case 'B': ok = setInt(arg, &htPurgeBudget); break;
    case 'D': ok = parseRedisEndpoint(arg); break;
    case 'E': greDecapsulation = true; break;
    case 'G': httpAddress = arg; break;
    case 'H': ok = setInt(arg, &httpPort, INT_MIN, kMaxPort); break;
    case 'J': rrdRoot = arg; break;
    case 'L': ok = setInt(arg, &htMaxNumFlows); break;
    case 'O': ok = setInt(arg, &auxQueues); break;
    case 'P': ok = setInt(arg, &htPurgeFreq); break;
    case 'Q': eventScriptDir = arg; break;
    case 'R': docsRoot = arg; break;
    case 'S': ok = setInt(arg, &htSize); break;
    case 'T': ok = setInt(arg, &timeSourceCore); break;
    case 'V':
      printf("%s\n", versionLine().c_str());
      exit(0);
    case 'W': ok = setInt(arg, &otherCore); break;
    case 'X': connectHost = true; break;
    case 'Z': disableOffload = true; break;
    case '0': {
      // Zeroed first, so that text inet_aton refuses leaves debugIp at 0.
      struct in_addr address = {};
      inet_aton(arg, &address);
      // s_addr is in network byte order, and debugIp keeps it that way.
      debugIp = address.s_addr;
      break;
    }
    case '1': wanTxInterface = arg; break;
    case '2': lanTxInterface = arg; break;
    case '4': forcePromisc = true; break;
    case '5': noTxStackInjection = true; break;
    case '6': noRxStackInjection = true; break;
    case '7': txOffload = true; break;
    case '8': rssRehash = true; break;
    default:
      fprintf(stderr, "Unknown option -%c: Ignored.\n", letter);
      return kOptionUnknown;
  }
  if (!ok) {
    // The message gives the long name even when the option was set by its letter.
    const OptionRow *row = rowOf(letter);
    fprintf(stderr, "Value %s out of range for --%s\n", arg, row ? row->name : "?");
    return kOptionBadValue;
  }
  return kOptionSet;
}

// Reads host[:port][@db]: "db1:6380@2" gives host db1, port 6380 and database 2. With "db1@2" the
// port keeps its current value.
bool Options::parseRedisEndpoint(const char *text) {
  char buffer[kRedisEndpointSize];
  // Works on a copy because strtok_r writes zeros into the text it splits.
  snprintf(buffer, sizeof(buffer), "%s", text ? text : "");
  char *outer = nullptr;
  char *host = strtok_r(buffer, "@", &outer);
  // Empty text changes nothing and still counts as success.
  if (!host) return true;

  std::string newHost = host;
  // Collected in locals and stored only when all parts are good, so a bad database number does not
  // leave a new host with the old port.
  uint32_t newPort = redisPort, newDb = redisDb;
  if (strchr(host, ':')) {
    char *inner = nullptr;
    char *name = strtok_r(host, ":", &inner);
    newHost = name ? name : "";
    char *port = strtok_r(nullptr, ":", &inner);
    if (port && !setUnsigned(port, &newPort, kMaxPort)) return false;
  }
  char *db = strtok_r(nullptr, "@", &outer);
  if (db && !setUnsigned(db, &newDb, kMaxRedisDb)) return false;

  redisHost = newHost;
  redisPort = newPort;
  redisDb = newDb;
  return true;
}

// Last step of both loaders, since it needs the options together: whether a LAN interface is
// required depends on routing.
int Options::validate() {
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, and coreOf divides by this number.
  if (processors < 1) processors = 1;

  if (!wanInterface) {
    fprintf(stderr, "\nPlease specify --wan-interface|-i <interface>\n\n");
    printUsageTo(stderr);
    return -1;
  }
  if (!lanInterface && !routing) {
    fprintf(stderr, "\nPlease specify --lan-interface|-o <interface> (or use --routing|-x mode)\n\n");
    printUsageTo(stderr);
    return -1;
  }

  if (!completeFolder(docsRoot, workingDir)) return -1;
  if (!completeFolder(eventScriptDir, workingDir)) return -1;

  if (threadAffinity) {
    // Split in a copy, so the option's own text stays whole for another call.
    std::string text = *threadAffinity;
    char *save = nullptr;
    // Starts again from the first slot, so that a second call does not append to the earlier list.
    numThreadCores = 0;
    // With 8 processors "0:2:9" gives cores 0, 2 and 1. Tokens beyond kMaxThreadCores are ignored.
    for (char *token = strtok_r(text.data(), ":", &save); token && numThreadCores < kMaxThreadCores;
         token = strtok_r(nullptr, ":", &save))
      threadCores[numThreadCores++] = coreOf(token, processors);
  }

  if (balancerAffinity) {
    std::string text = *balancerAffinity;
    char *save = nullptr;
    char *first = strtok_r(text.data(), ":", &save);
    if (first) {
      balancerCores[0] = coreOf(first, processors);
      char *second = strtok_r(nullptr, ":", &save);
      // A single core sets the first slot only; the second keeps its value.
      if (second) balancerCores[1] = coreOf(second, processors);
    }
  }

  // Too many queues are cut to the maximum without a message, unlike values that setOption
  // refuses.
  if (auxQueues > kMaxAuxQueues) auxQueues = kMaxAuxQueues;
  return 0;
}

std::string Options::versionLine() {
  char line[128];
  snprintf(line, sizeof(line), "%s v.%s (r%s)", kProgramName, kVersion, kRevision);
  return line;
}

// Builds the whole help as one string, so that the same text can go to stdout on request and to
// stderr after an error. Defaults come from the constants at the top.
std::string Options::usageText() {
  char first[128];
  snprintf(first, sizeof(first), "tarvex %s v.%s (%s)\n", kArchitecture, kVersion, kRevision);
  std::string text = first;
  text += "\nUsage:\n  tarvex -i <wan interface> -o <lan interface>\n\nOptions:\n\n";

  // Held as std::string because the rows below join them to literals with +.
  const std::string user = kDefaultUser, docs = kDefaultDocsRoot, rrd = kDefaultRrdRoot;
  const std::string pid = kDefaultPidPath, events = kDefaultEventScriptDir;
  const std::string http = kDefaultHttpAddress, redisHost = kDefaultRedisHost;

  text += "INTERFACES\n";
  text += usageRow("[--wan-interface|-i] <device>", "First device name (internet) (e.g. -i vq:eth1)");
  text += usageRow("[--lan-interface|-o] <device>", "Second device name (local network) (e.g. -o vq:eth2)");
  text += usageRow("[--wan-tx-interface|-1] <device>", "Use this as first device name for transmission instead of -i");
  text += usageRow("[--lan-tx-interface|-2] <device>", "Use this as second device name for transmission instead of -o");
  text += usageContinuation("Note: RSS is automatically detected and a capture thread is spawned");
  text += usageContinuation("for each queue. Multiple interfaces are also supported with commas.");
  text += usageRow("[--tx-offload]", "Enable forward offload (unidirectional zero-copy tx) on supported adapters (Napatech)");

  text += "\nWORKING MODE\n";
  text += usageRow("[--asymmetric|-A]", "Asymmetric routing (wan to lan traffic only)");
  text += usageRow("[--routing|-x]", "Act as a router (usually used with BGP traffic diversion)");
  text += usageRow("[--connect-host|-X]", "Let the host be reachable on the wan/lan interfaces");
  text += usageRow("[--no-tx-stack-injection|-5]", "Do not enable stack injection for TX (from kernel) with -x or -X");
  text += usageRow("[--no-rx-stack-injection|-6]", "Do not enable stack injection for RX (to kernel) with -x or -X");
  text += usageRow("[--cluster-id|-c] <id>", "VQ cluster ID [Default: " + std::to_string(kDefaultClusterId) + "]");
  text += usageRow("[--sw-distribution|-w]", "Use SW Distribution + RSS TX Queues");

  text += "\nCPU AFFINITY\n";
  text += usageRow("[--balancer-affinity|-r] <id>:<id>", "Bind packet capture/distribution threads to core ids (-w only)");
  text += usageRow("[--thread-affinity|-g] <id>[:<id>[..]]", "Bind capture/processing threads to core id (one for each RSS queue)");
  text += usageRow("[--time-source-affinity|-T] <id>", "Bind time-source thread to core id");
  text += usageRow("[--other-affinity|-W] <id>", "Bind other utility threads to core id");

  text += "\nAUX\n";
  text += usageRow("[--aux-queues|-O] <num>", "Enable <num> sets of auxiliary egress queues for packet sampling (traffic analysis/dumping)");

  text += "\nADVANCED SETTINGS\n";
  text += usageRow("[--gre-decapsulation|-E]", "Decapsulate GRE traffic");
  text += usageRow("[--rss-rehash|-8]", "Recompute RSS hash in software (kernel drivers only)");
  text += usageRow("[--disable-offload|-Z]", "Compute checksums in software");
  text += usageRow("[--force-promisc|-4]", "Force promiscuous mode even in routing mode");
  text += usageRow("[--active-wait|-a]", "Active packet wait");
  text += usageRow("[--daemon|-d]", "Run as a daemon");
  text += usageRow("[--user] <sys user>", "Run with the specified user [Default: " + user + "]");

  text += "\nPATHS\n";
  text += usageRow("[--docs-root|-R] <dir>", "Docs root directory [Default: " + docs + "]");
  text += usageRow("[--rrd-root|-J] <dir>", "RRD root directory [Default: " + rrd + "]");
  text += usageRow("[--pid-path|-p] <path>", "PID file path [Default: " + pid + "]");
  text += usageRow("[--event-script-dir|-Q] <dir>", "Event scripts directory [Default: " + events + "]");
  text += usageRow("[--log-path|-l] <path>", "Log file path");
  text += usageRow("[--stats-log-path|-y] <path>", "Stats log file path");

  text += "\nAPI\n";
  text += usageRow("[--http-address|-G] <address>", "IP address for REST server socket binding [Default: " + http + "]");
  text += usageRow("[--http-port|-H] <port>", "HTTP port for REST server [Default: " + std::to_string(kDefaultHttpPort) + "]");
  text += usageRow("[--https-port|-s] <port>", "HTTPs port for REST server [Default: " + std::to_string(kDefaultHttpsPort) + "]");
  // The default is shown in the same form that parseRedisEndpoint reads.
  text += usageRow("[--redis|-D] <host[:port][@db-id]>",
                   "Redis DB host[:port][@database id] [Default: " + redisHost + ":" +
                       std::to_string(kDefaultRedisPort) + "@" + std::to_string(kDefaultRedisDb) + "]");

  text += "\nUTILITIES\n";
  text += usageRow("[--debug-level|-t] <level>", "Trace level (0..6) [Default: " + std::to_string(kDefaultDebugLevel) + "]");
  text += usageRow("[--help|-h]", "Help");
  text += usageRow("[--version|-V]", "Print version");
  return text;
}

void Options::printUsageTo(FILE *out) {
  fputs(usageText().c_str(), out);
  // Flushed at once so that the text is out before anything else the process does, such as ending.
  fflush(out);
}

// Does not return, and the help case in setOption depends on that. Status 0, because help was
// asked for.
void Options::printUsage() {
  printUsageTo(stdout);
  exit(0);
}
