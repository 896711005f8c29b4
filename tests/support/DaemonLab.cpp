/*
 * Joins three network namespaces by veth pairs, sets their addresses and routes for the chosen
 * layout, and runs the daemon as a child process in the middle one. The constructor prepares
 * links, hugetlbfs mount, Redis and HTTP port; an argument builder turns these into a command line
 * for start, and waitReady polls the HTTP API. The SimNic builders also fill environment, which
 * the child reads after the fork, so they must run before start. A positive daemonPid means a
 * child still to be reaped.
 */
#include "DaemonLab.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>

#include "HttpClient.h"
#include "Ports.h"
#include "Process.h"
#include "TestSupport.h"

namespace testsupport {

namespace {

// Cluster ids are machine-wide: labs of parallel tests take ids of their own.
uint32_t nextClusterId() {
  static std::atomic<uint32_t> counter{0};
  // The process id picks a block of eight ids and the counter walks through it: pid 20003 gives
  // 1000 + 3 * 8 = 1024, so 1024 to 1031. A ninth lab in one process gets the first id again.
  return 1000 + static_cast<uint32_t>(getpid() % 20000) * 8 + counter++ % 8;
}

// The hosts share one /24; the daemon's ends carry no address.
void readdress(const NetNs &ns, const std::string &device, const std::string &address) {
  ns.run("ip addr flush dev " + device + (address.empty() ? "" : " && ip addr add " + address + "/24 dev " + device));
}

}  // namespace

// The class declares the namespaces before the links, so they exist when the pairs are made
// between them and outlive them on destruction.
DaemonLab::DaemonLab(int queues, Layout layout)
    : wan("lwan"), daemon("ldmn"), lan("llan"), wanLink(wan, daemon, queues), lanLink(lan, daemon, queues),
      layout(layout), dir("tarvex-lab"), clusterId(nextClusterId()) {
  // One arm counts as routed too: it first gets the two subnets and their routes and is then
  // rewired below.
  const bool routed = layout != Layout::kBridged;
  if (routed) {
    wanHost = "198.19.221.1", wanGateway = "198.19.221.254", wanSubnet = "198.19.221.0/24";
    lanHost = "198.19.222.2", lanGateway = "198.19.222.254", lanSubnet = "198.19.222.0/24";
  }
  if (layout == Layout::kOneArm) lanGateway = wanGateway;
  readdress(wan, wanLink.nameA, wanHost);
  readdress(lan, lanLink.nameA, lanHost);
  readdress(daemon, wanLink.nameB, "");
  readdress(daemon, lanLink.nameB, "");
  if (routed) {
    wan.run("ip route add default via " + wanGateway + " dev " + wanLink.nameA + " onlink");
    lan.run("ip route add default via " + lanGateway + " dev " + lanLink.nameA + " onlink");
    // With forwarding on, the kernel could carry packets between the hosts by itself and a test
    // could not tell that from the daemon's work.
    daemon.run("sysctl -qw net.ipv4.ip_forward=0 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 && "
               "ip route add " + wanSubnet + " dev " + wanLink.nameB + " && ip route add " + lanSubnet + " dev " +
               lanLink.nameB);
  }
  if (layout == Layout::kOneArm) {
    armLink = std::make_unique<VethPair>(wan, lan);
    // The WAN address moves from the veth end to the bridge, because a bridge port no longer takes
    // part in IP itself. The ";" after ethtool lets the rest go on when that command fails.
    wan.run("ip link add tvxarm type bridge && ethtool -K tvxarm tx off gso off tso off >/dev/null 2>&1; "
            "ip addr flush dev " + wanLink.nameA + " && ip addr flush dev " + armLink->nameA +
            " && ip link set " + wanLink.nameA + " master tvxarm && ip link set " + armLink->nameA +
            " master tvxarm && ip link set tvxarm up && ip addr add " + wanHost + "/24 dev tvxarm && "
            "ip route replace default via " + wanGateway + " dev tvxarm onlink");
    lan.run("ip addr flush dev " + lanLink.nameA + " && ip addr flush dev " + armLink->nameB + " && ip addr add " +
            lanHost + "/24 dev " + armLink->nameB + " && ip route replace default via " + wanGateway + " dev " +
            armLink->nameB + " onlink");
    // The LAN subnet was routed to the LAN link above; its host now answers on the WAN end, so the
    // route is replaced.
    daemon.run("ip route replace " + lanSubnet + " dev " + wanLink.nameB);
  }
  // The daemon drops its privileges: its folders must stay reachable.
  chmod(dir.path().c_str(), 0777);
  // The daemon's cluster needs a hugetlbfs mount; this one goes with the lab.
  hugepages = dir.file("hugepages");
  mkdir(hugepages.c_str(), 0777);
  // A failed mount clears the path, which start and the destructor take to mean that there is no
  // mount to keep or undo.
  if (!shell("mount -t hugetlbfs -o pagesize=2M nodev " + hugepages)) hugepages.clear();
  logPath = dir.file("tarvex.log");
  pidPath = dir.file("tarvex.pid");
  NetNs::Enter in(daemon);
  redis = std::make_unique<RedisServer>();
  httpPort = freeLoopbackPort();
}

// The child ends first, since it may still use the mount and Redis. The unmount has to come before
// dir is destroyed, as the mount point lies inside it; -l detaches it even while something holds
// it open.
DaemonLab::~DaemonLab() {
  if (daemonPid > 0) {
    kill(daemonPid, SIGKILL);
    waitpid(daemonPid, nullptr, 0);
  }
  if (!hugepages.empty()) shell("umount -l " + hugepages);
  NetNs::Enter in(daemon);
  redis.reset();
}

// The first four elements have fixed places: the other builders overwrite the interface names at 1
// and 3 by index, or cut out elements 2 and 3.
std::vector<std::string> DaemonLab::daemonArgs() const {
  std::vector<std::string> args = {"-i", wanLink.nameB, "-o", lanLink.nameB, "-H", std::to_string(httpPort), "-s", "0",
          "-D", "127.0.0.1:" + std::to_string(redis->port()), "-l", logPath, "-p", pidPath,
          "-J", dir.file("rrd"), "-Q", dir.file("events"), "-R", std::string(TARVEX_SOURCE_DIR) + "/httpdocs",
          "-S", "4096", "-L", "16384", "-t", "5", "-c", std::to_string(clusterId)};
  if (layout != Layout::kBridged) args.insert(args.end(), {"-x", "-u", "root"});
  return args;
}

// For an end named e1 with model 5 and 2 channels the entry reads
// "e1:model=5,channels=2,wire=veth:e1"; the second end follows after a semicolon. A further call
// appends both variables again, and the later values win because the child sets them in order.
std::vector<std::string> DaemonLab::simNicArgs(int model, int channels) {
  std::string devices;
  for (const std::string *end : {&wanLink.nameB, &lanLink.nameB}) {
    if (!devices.empty()) devices += ";";
    devices += *end + ":model=" + std::to_string(model) + ",channels=" + std::to_string(channels) + ",wire=veth:" + *end;
  }
  environment.push_back(std::string("ZORVIK_SIMNIC_LIB=") + TARVEX_BINARY_DIR + "/tests/support/libzorvik_simnic.so");
  environment.push_back("ZORVIK_SIMNIC=" + devices);
  std::vector<std::string> args = daemonArgs();
  args[1] = "vq:" + wanLink.nameB;
  args[3] = "vq:" + lanLink.nameB;
  // The simulated NIC finds the cluster's buffers through pagemap, which
  // shows physical addresses to root only: the daemon keeps its user.
  if (layout == Layout::kBridged) args.insert(args.end(), {"-u", "root"});
  return args;
}

std::vector<std::string> DaemonLab::oneArmArgs() const {
  std::vector<std::string> args = daemonArgs();
  // The interface name at index 1 keeps its place, so oneArmSimNicArgs can still replace it.
  args.erase(args.begin() + 2, args.begin() + 4);  // no LAN interface
  return args;
}

// Adds no "-u root" itself: daemonArgs has done so for a layout other than bridged, which this
// call relies on.
std::vector<std::string> DaemonLab::oneArmSimNicArgs(int model, int channels) {
  environment.push_back(std::string("ZORVIK_SIMNIC_LIB=") + TARVEX_BINARY_DIR + "/tests/support/libzorvik_simnic.so");
  environment.push_back("ZORVIK_SIMNIC=" + wanLink.nameB + ":model=" + std::to_string(model) +
                        ",channels=" + std::to_string(channels) + ",wire=veth:" + wanLink.nameB);
  std::vector<std::string> args = oneArmArgs();
  args[1] = "vq:" + wanLink.nameB;
  return args;
}

void DaemonLab::start(const std::vector<std::string> &args) {
  std::string program = std::string(TARVEX_BINARY_DIR) + "/src/tarvex";
  std::string out = dir.file("stdout");
  // The daemon makes its cluster in the first hugetlbfs mount it finds:
  // in a mount namespace of its own, the lab's is the only one, so that it
  // never takes a mount of another test that may go before it ends.
  std::vector<std::string> otherMounts;
  if (!hugepages.empty()) {
    // The first three fields are device, mount point and type; getline drops the rest of the line
    // so that the next round starts on a fresh one.
    std::istringstream mounts(readFile("/proc/mounts"));
    std::string device, point, type, rest;
    while (mounts >> device >> point >> type && std::getline(mounts, rest))
      if (type == "hugetlbfs" && point != hugepages) otherMounts.push_back(point);
  }
  fflush(stdout);
  fflush(stderr);
  NetNs::Enter in(daemon);
  daemonPid = fork();
  if (daemonPid == 0) {
    // Covers a test that dies before its destructor runs. The signal is tied to the thread that
    // forked, so start must be called from a thread that outlives the daemon.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The mounts must become private before any is detached, or the unmounts could spread to the
    // parent's namespace and take other tests' mounts away. If either call fails, nothing is
    // unmounted.
    if (!hugepages.empty() && unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
      for (const std::string &point : otherMounts) umount2(point.c_str(), MNT_DETACH);
    // Both descriptors share one open file and thus one offset, so output and errors do not
    // overwrite each other.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char *> argv;
    argv.push_back(program.data());
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    // Set before the loop, so that an entry of environment can override it.
    setenv("ZORVIK_KMOD", "user", 1);
    for (const std::string &variable : environment) putenv(const_cast<char *>(variable.c_str()));
    execv(program.c_str(), argv.data());
    _exit(127);
  }
}

// Each round asks the API first and then looks for a dead child, so a daemon that exits early ends
// the wait with false. A round may last as long as curl's 10 seconds, so the call can overrun its
// timeout.
bool DaemonLab::waitReady(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (statusMember(api("/status"), "watchdog") == "processing") return true;
    int status;
    if (daemonPid > 0 && waitpid(daemonPid, &status, WNOHANG) == daemonPid) {
      // The child is reaped and its pid may be reused; keeping it would let the destructor kill a
      // stranger.
      daemonPid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int DaemonLab::waitExit(std::chrono::milliseconds timeout) {
  return waitChildExit(&daemonPid, static_cast<int>(timeout.count()));
}

void DaemonLab::signal(int number) const {
  // With -1 kill would signal every process it is permitted to reach.
  if (daemonPid > 0) kill(daemonPid, number);
}

void DaemonLab::setAdminPassword(const std::string &password) const {
  // printf writes no newline, which would change the digest, and cut drops the file name that
  // md5sum prints after it. The password stands in single quotes, so it must contain none.
  redisCli("SET tarvex.user.admin.password \"$(printf %s '" + password + "' | md5sum | cut -d' ' -f1)\"");
}

std::string DaemonLab::api(const std::string &pathAndQuery) const {
  return daemon.output("curl -s -m 10 -u admin:" + std::string(kAdminPassword) + " 'http://127.0.0.1:" +
                       std::to_string(httpPort) + pathAndQuery + "'");
}

std::string DaemonLab::apiPost(const std::string &pathAndQuery, const std::string &bodyFile) const {
  // --data-binary sends the file unchanged, whereas -d would strip its line breaks.
  return daemon.output("curl -s -m 60 -u admin:" + std::string(kAdminPassword) +
                       " -H 'Content-Type: application/json' --data-binary @" + bodyFile + " 'http://127.0.0.1:" +
                       std::to_string(httpPort) + pathAndQuery + "'");
}

int DaemonLab::pingReplies(const std::string &source, int count) const {
  std::string out =
      wan.output("ping -n -q -c " + std::to_string(count) + " -i 0.2 -W 1 -I " + source + " " + lanHost + " 2>&1");
  int sent = 0, received = 0;
  size_t at = out.find(" packets transmitted, ");
  if (at == std::string::npos) return -1;
  size_t line = out.rfind('\n', at);
  // For "4 packets transmitted, 3 received" the search stops after the 4, rfind goes back to the
  // start of that line, and sscanf reads 4 and 3.
  sscanf(out.c_str() + (line == std::string::npos ? 0 : line + 1), "%d packets transmitted, %d", &sent, &received);
  return received;
}

void DaemonLab::udpFromManyPorts(const std::string &source, int ports, size_t payload) const {
  // The end of range is excluded: 8 ports means 40000 to 40007. More than 25536 would run past
  // port 65535.
  wan.run("/usr/bin/python3 -c '\n"
          "import socket\n"
          "for port in range(40000, 40000 + " + std::to_string(ports) + "):\n"
          "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
          "    s.bind((\"" + source + "\", port))\n"
          "    s.sendto(b\"x\" * " + std::to_string(payload) + ", (\"" + lanHost + "\", 9))\n"
          "    s.close()\n"
          "'");
}

std::string DaemonLab::redisCli(const std::string &arguments) const {
  return daemon.output("redis-cli -p " + std::to_string(redis->port()) + " " + arguments);
}

bool DaemonLab::tcpTransfer(size_t bytes, std::string *why) const {
  const std::string port = "5301", received = dir.file("tcp-received"), ready = dir.file("tcp-ready");
  // A file left by an earlier transfer would let the sender connect before the new listener
  // exists.
  unlink(ready.c_str());
  lan.run("/usr/bin/python3 -c '\n"
          "import hashlib, socket\n"
          "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
          "s.bind((\"" + lanHost + "\", " + port + ")); s.listen(1); s.settimeout(30)\n"
          "open(\"" + ready + "\", \"w\").close()\n"
          "c, _ = s.accept(); h = hashlib.sha256(); n = 0\n"
          "while True:\n"
          "    b = c.recv(65536)\n"
          "    if not b: break\n"
          "    h.update(b); n += len(b)\n"
          "open(\"" + received + "\", \"w\").write(\"%d %s\" % (n, h.hexdigest()))\n"
          "' >/dev/null 2>&1 &");
  // Waits up to about 5 seconds, 100 rounds of 50 ms, for the receiver to listen.
  for (int i = 0; i < 100 && access(ready.c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // shutdown ends the stream, which breaks the receiver's loop; recv then holds the sender until
  // the other side closes. Python's errors land in sent as well and so show up in why.
  std::string sent = wan.output("/usr/bin/python3 -c '\n"
                                "import hashlib, os, socket\n"
                                "data = os.urandom(" + std::to_string(bytes) + ")\n"
                                "s = socket.create_connection((\"" + lanHost + "\", " + port + "), timeout=30)\n"
                                "s.sendall(data); s.shutdown(socket.SHUT_WR)\n"
                                "s.recv(1)\n"
                                "print(\"%d %s\" % (len(data), hashlib.sha256(data).hexdigest()))\n"
                                "' 2>&1");
  std::string got;
  for (int i = 0; i < 100 && (got = readFile(received)).empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  while (!sent.empty() && sent.back() == '\n') sent.pop_back();
  // Two empty strings must not count as a match, as when both programs failed.
  if (!got.empty() && got == sent) return true;
  if (why) *why = "sent [" + sent + "] received [" + got + "]";
  return false;
}

std::string DaemonLab::recordEvents() const {
  std::string folder = dir.file("events"), lines = dir.file("events.log");
  // This is the folder that daemonArgs names with -Q; one that exists already is kept.
  mkdir(folder.c_str(), 0755);
  writeFile(folder + "/record", "#!/bin/sh\ncat >> " + lines + "\n");
  chmod((folder + "/record").c_str(), 0755);
  writeFile(lines, "");
  chmod(lines.c_str(), 0666);  // the daemon runs its scripts without privileges
  return lines;
}

// Each round searches the whole log, so text written before the call counts too.
bool DaemonLab::waitForLog(const std::string &text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string statusMember(const std::string &reply, const std::string &member) {
  return jsonMember(reply, "data." + member);
}

}  // namespace testsupport
