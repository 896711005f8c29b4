// A small web server on the LAN host of a DaemonLab, with SYN cookies off in
// its kernel, a random-source SYN flood sent by hping3 from the WAN host,
// and curl requests from the WAN host. What it starts it stops again by
// process id, also when the test fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "DaemonLab.h"

namespace testsupport {

class FloodedServer {
 public:
  static constexpr int kPort = 8080;

  // Turns SYN cookies off on the LAN host and routes its replies to the WAN
  // host (so that half-open connections wait for an ACK that never comes).
  explicit FloodedServer(const DaemonLab &lab);
  // The lab daemon's command line with a flow table that holds a flood's
  // first SYNs for their 3.5 s.
  std::vector<std::string> daemonArgs() const;
  // Makes the LAN host a target of that name behind the SYN proxy, always on.
  void proxyTarget(const std::string &target) const;
  // Installs an event script that appends every event line to a file.
  void recordEvents();
  // Seconds until an event line of the TCP alarm of the target is recorded,
  // or -1 after the timeout.
  double waitForTcpAlarm(const std::string &target, std::chrono::milliseconds timeout) const;
  std::string events() const;
  ~FloodedServer();
  FloodedServer(const FloodedServer &) = delete;
  FloodedServer &operator=(const FloodedServer &) = delete;

  // A fresh listening socket each time (an empty SYN queue); true once it
  // answers, which waits for a daemon that bridges.
  bool startServer();
  void stopServer();
  // SYNs to the server's port from random sources, one every gapMicros
  // (0: as fast as hping3 goes).
  void startFlood(int gapMicros);
  void stopFlood();

  // n requests one after the other, each given up after timeoutSeconds; how
  // many were answered.
  int answered(int n, double timeoutSeconds) const;
  // Frames received by the LAN host's and sent by the WAN host's link end.
  uint64_t lanReceived() const;
  uint64_t wanSent() const;

 private:
  void stop(const NetNs &ns, const std::string &pidFile) const;

  const DaemonLab &lab;
  std::string serverPid, floodPid, root, eventLines;
};

}  // namespace testsupport
