// The daemon's start-up configuration, read from the command line or from a
// configuration file, then checked and completed by validate().
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

class Options {
 public:
  static constexpr const char *kProgramName = "tarvex";
  static constexpr const char *kVersion = "1.11.261013";
  static constexpr const char *kRevision = "1105";
  static constexpr const char *kArchitecture = "x86_64";
  static constexpr int kMaxThreadCores = 32;
  static constexpr int kMaxAuxQueues = 30;

  // Results of setOption.
  static constexpr int kOptionSet = 0;
  static constexpr int kOptionUnknown = -1;   // a letter without a case: ignored
  static constexpr int kOptionBadValue = -2;  // refused: start-up ends

  // Throws the integer 1 when the current directory cannot be read.
  Options();
  Options(const Options &) = delete;
  Options &operator=(const Options &) = delete;

  // 0, or -1 when start-up must end (status 255); --help and --version end the
  // process at once with status 0.
  int parseCommandLine(int argc, char *argv[]);
  int loadConfigFile(const char *path);
  int setOption(int letter, const char *argument);
  bool parseRedisEndpoint(const char *text);
  int validate();

  static std::string usageText();
  static std::string versionLine();
  [[noreturn]] static void printUsage();  // standard output, status 0
  static void printUsageTo(FILE *out);

  // Null for an unset optional text.
  static const char *cstr(const std::optional<std::string> &text) {
    return text ? text->c_str() : nullptr;
  }

  uint32_t mode = 1;  // 1 symmetric, 2 asymmetric
  uint32_t clusterId = 99;
  bool activeWait = false;
  bool daemon = false;
  bool dropPrivileges = true;
  bool swDistribution = false;
  bool connectHost = false;
  bool routing = false;
  bool noTxStackInjection = false;
  bool noRxStackInjection = false;
  bool txOffload = false;
  bool rssRehash = false;
  bool forcePromisc = false;
  bool greDecapsulation = false;
  bool disableOffload = false;
  int32_t debugLevel = 2;
  // Written by the REST handler, read by the event dispatcher.
  std::atomic<uint32_t> eventDebugLevel{0};
  int32_t auxQueues = 0;
  int32_t balancerCores[2] = {-1, -1};
  int32_t threadCores[kMaxThreadCores];
  int32_t numThreadCores = 0;
  int32_t timeSourceCore = -1;
  int32_t otherCore = -1;
  std::string user;
  std::string docsRoot;
  std::string eventScriptDir;
  std::string rrdRoot;
  std::string pidPath;
  std::optional<std::string> logPath;
  std::optional<std::string> statsLogPath;
  std::optional<std::string> wanInterface;
  std::optional<std::string> lanInterface;
  std::optional<std::string> wanTxInterface;
  std::optional<std::string> lanTxInterface;
  std::optional<std::string> configFile;
  std::string httpAddress;
  int32_t httpPort = 8880;
  int32_t httpsPort = 4443;
  std::string redisHost;
  uint32_t redisPort = 6379;
  uint32_t redisDb = 0;
  int32_t htSize = 33554464;         // 2^25 + 32
  int32_t htMaxNumFlows = 67108928;  // 2^26 + 64
  int32_t htPurgeBudget = 100;
  int32_t htPurgeFreq = 500;
  int32_t dynListPurgeBudget = 100;
  int32_t dynListPurgeFreq = 1000;
  std::optional<std::string> balancerAffinity;
  std::optional<std::string> threadAffinity;
  std::string workingDir;
  uint32_t debugIp = 0;  // IPv4, network order
};
