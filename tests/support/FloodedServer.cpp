#include "FloodedServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "TestSupport.h"

namespace testsupport {

namespace {

uint64_t linkCounter(const NetNs &ns, const std::string &device, const char *name) {
  std::string text = ns.output("cat /sys/class/net/" + device + "/statistics/" + name);
  return text.empty() ? 0 : std::stoull(text);
}

}  // namespace

FloodedServer::FloodedServer(const DaemonLab &lab)
    : lab(lab), serverPid(lab.dir.file("http.pid")), floodPid(lab.dir.file("flood.pid")), root(lab.dir.file("www")) {
  lab.lan.run("sysctl -qw net.ipv4.tcp_syncookies=0 && ip route replace default via " + lab.wanHost);
  mkdir(root.c_str(), 0755);
  writeFile(root + "/index.html", "hello\n");
}

std::vector<std::string> FloodedServer::daemonArgs() const {
  std::vector<std::string> args = lab.daemonArgs();
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "-S") args[i + 1] = "262144";
    if (args[i] == "-L") args[i + 1] = "1048576";
  }
  return args;
}

void FloodedServer::proxyTarget(const std::string &target) const {
  lab.redisCli("HSET tarvex.targets " + target + " " + lab.lanHost + "/32");
  lab.redisCli("HSET tarvex." + target + ".profiles.DEFAULT TCP.SYN.CHECK_METHOD PROXY");
  lab.redisCli("HSET tarvex." + target + ".profiles.DEFAULT TCP.SYN.CHECK ENABLED");
}

void FloodedServer::recordEvents() { eventLines = lab.recordEvents(); }

std::string FloodedServer::events() const { return eventLines.empty() ? "" : readFile(eventLines); }

double FloodedServer::waitForTcpAlarm(const std::string &target, std::chrono::milliseconds timeout) const {
  auto start = std::chrono::steady_clock::now();
  const std::string type = "\"type\":0,", name = "\"target_id\":\"" + target + "\"";
  while (std::chrono::steady_clock::now() - start < timeout) {
    std::string text = events();
    for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      std::string line = text.substr(begin, end - begin);
      if (line.find(type) != std::string::npos && line.find(name) != std::string::npos)
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

FloodedServer::~FloodedServer() {
  stopFlood();
  stopServer();
}

void FloodedServer::stop(const NetNs &ns, const std::string &pidFile) const {
  if (access(pidFile.c_str(), F_OK) != 0) return;
  ns.run("kill $(cat " + pidFile + ") 2>/dev/null; sleep 0.2; kill -9 $(cat " + pidFile + ") 2>/dev/null; rm -f " +
         pidFile);
}

bool FloodedServer::startServer() {
  stopServer();
  lab.lan.run("/usr/bin/python3 -m http.server " + std::to_string(kPort) + " --bind " + lab.lanHost +
              " --directory " + root + " >/dev/null 2>&1 & echo $! > " + serverPid);
  for (int i = 0; i < 50; i++) {
    if (answered(1, 2) == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

void FloodedServer::stopServer() { stop(lab.lan, serverPid); }

void FloodedServer::startFlood(int gapMicros) {
  stopFlood();
  std::string pace = gapMicros > 0 ? "-i u" + std::to_string(gapMicros) : "--flood";
  lab.wan.run("hping3 -q -S -p " + std::to_string(kPort) + " --rand-source " + pace + " " + lab.lanHost +
              " >/dev/null 2>&1 & echo $! > " + floodPid);
}

void FloodedServer::stopFlood() { stop(lab.wan, floodPid); }

int FloodedServer::answered(int n, double timeoutSeconds) const {
  std::string t = std::to_string(timeoutSeconds);
  std::string out = lab.wan.output("for i in $(seq " + std::to_string(n) + "); do curl -s -o /dev/null -w '%{http_code}\\n' -m " + t +
                                   " http://" + lab.lanHost + ":" + std::to_string(kPort) + "/; done | grep -c '^200$'");
  return out.empty() ? 0 : std::stoi(out);
}

uint64_t FloodedServer::lanReceived() const { return linkCounter(lab.lan, lab.lanLink.nameA, "rx_packets"); }

uint64_t FloodedServer::wanSent() const { return linkCounter(lab.wan, lab.wanLink.nameA, "tx_packets"); }

}  // namespace testsupport
