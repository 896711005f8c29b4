// The namespace lab of the daemon's end-to-end tests: a WAN host, the daemon
// and a LAN host each in a namespace of their own, a veth pair from each host
// to the daemon (offloads off), a redis-server inside the daemon's namespace,
// a hugetlbfs mount for the daemon's cluster, and the real tarvex program
// started on the daemon's veth ends. Helpers call the API with curl and move
// traffic (the tests add ping, tcpdump and scapy). Everything
// is removed again by the destructor, also when the test fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NetNs.h"
#include "RedisServer.h"
#include "TempDir.h"

namespace testsupport {

class DaemonLab {
 public:
  static constexpr const char *kAdminPassword = "lab-secret";

  // Bridged: both hosts in one /24, the daemon's ends without addresses.
  // Routed: each host in a /24 of its own with its default route via the
  // daemon's address on its side (wanGateway, lanGateway), which the tests
  // set through the API; the daemon's kernel knows both subnets (to resolve
  // neighbours) and does not forward.
  // One arm: routed, with the LAN host moved onto the WAN link (a Linux
  // bridge in the WAN host's namespace joins it), so that the daemon routes
  // between the two hosts on its WAN end alone; both hosts' gateway is
  // wanGateway.
  enum class Layout { kBridged, kRouted, kOneArm };

  // queues: receive and transmit queues of every veth end.
  explicit DaemonLab(int queues = 1, Layout layout = Layout::kBridged);
  ~DaemonLab();
  DaemonLab(const DaemonLab &) = delete;
  DaemonLab &operator=(const DaemonLab &) = delete;

  // The daemon's usual command line: both veth ends, the lab's Redis, its
  // own folders, a small flow table, HTTP on the lab's port, no HTTPS; in
  // the routed layout routing mode, as root (it changes addresses).
  std::vector<std::string> daemonArgs() const;
  // The daemon on simulated zero-copy devices: "vq:" names for both veth
  // ends, each a SimNic device of that model and channel count with its veth
  // as wire, loaded through the SimNic variables (added to environment).
  std::vector<std::string> simNicArgs(int model, int channels);
  // One arm: the daemon on the WAN end alone (no LAN interface), as it is,
  // or as a SimNic "vq:" device.
  std::vector<std::string> oneArmArgs() const;
  std::vector<std::string> oneArmSimNicArgs(int model, int channels);
  // Starts tarvex in the daemon's namespace with these arguments.
  void start(const std::vector<std::string> &args);
  void start() { start(daemonArgs()); }
  // True once "/status" answers "processing" (the daemon counts as ready).
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The exit status, or -1 when it has not ended within the time.
  int waitExit(std::chrono::milliseconds timeout);
  void signal(int number) const;
  pid_t pid() const { return daemonPid; }

  // The administrator password, stored as an operator does it (README): the
  // MD5 digest of the password with redis-cli.
  void setAdminPassword(const std::string &password = kAdminPassword) const;
  // curl from the daemon's namespace with the administrator's credentials;
  // the body of the reply ("" when curl fails).
  std::string api(const std::string &pathAndQuery) const;
  // The same as a POST whose JSON body is the file's content.
  std::string apiPost(const std::string &pathAndQuery, const std::string &bodyFile) const;
  // A redis-cli command against the lab's server, its output.
  std::string redisCli(const std::string &arguments) const;

  // Sends that many random bytes over one TCP connection from the WAN host
  // to the LAN host; true when the LAN host received them whole (same length
  // and SHA-256). why says what went wrong otherwise.
  bool tcpTransfer(size_t bytes, std::string *why) const;

  // Pings the LAN host from the WAN host, from the source address given; the
  // number of replies, or -1 when ping said nothing.
  int pingReplies(const std::string &source, int count) const;
  // One UDP datagram of payload bytes to the LAN host from each of that many
  // source ports: the capture hashes ports, so they spread over every
  // processing thread.
  void udpFromManyPorts(const std::string &source, int ports, size_t payload) const;

  // Makes the daemon's events folder hold one script that appends every
  // event line to a file; that file's path.
  std::string recordEvents() const;

  std::string log() const { return readFile(logPath); }
  std::string output() const { return readFile(dir.file("stdout")); }
  // Waits until the log holds the text.
  bool waitForLog(const std::string &text, std::chrono::milliseconds timeout) const;

  NetNs wan, daemon, lan;
  VethPair wanLink, lanLink;  // A ends in the hosts, B ends in the daemon
  const Layout layout;
  std::string wanHost = "198.19.210.1", lanHost = "198.19.210.2";
  // Routed layout: the daemon's addresses and the hosts' subnets.
  std::string wanGateway, lanGateway, wanSubnet, lanSubnet;
  TempDir dir;
  uint32_t clusterId;  // the daemon's zero-copy cluster, unique on the machine
  std::string logPath, pidPath;
  // The lab's hugetlbfs mount, "" when none could be made: the only one the
  // daemon sees, which holds its cluster's files.
  std::string hugepages;
  uint16_t httpPort = 0;
  std::unique_ptr<RedisServer> redis;
  // Variables ("NAME=value") set for the daemon beside the lab's own.
  std::vector<std::string> environment;
  // One arm: the LAN host's link to the WAN host's bridge.
  std::unique_ptr<VethPair> armLink;

 private:
  pid_t daemonPid = -1;
};

// Fields of a "/status" reply, "" when absent.
std::string statusMember(const std::string &reply, const std::string &member);

}  // namespace testsupport
