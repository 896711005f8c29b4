/*
 * Builds a small network of two namespaces joined by a veth pair, runs real servers in one and
 * clients in the other, and records the frames on the client's side. The same exchange runs twice,
 * first untagged and then over a VLAN, into two capture files. The addresses, ports and paths a
 * reader needs to interpret them are filled in along the way. Setup steps throw on failure, and
 * recordLabTraffic turns that into a returned text once the programs and namespaces are gone.
 * Reading a capture back is independent of recording.
 */
#include "LabTraffic.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "NetNs.h"
#include "Process.h"
#include "TempDir.h"
#include "VlanTap.h"

namespace testsupport {
namespace {

constexpr int kVlanId = 100;
constexpr uint16_t kHttpPort = 8000;
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kIperfPort = 5201;
constexpr uint16_t kClosedPort = 5999;  // nothing listens: ICMP errors come back

std::string macText(const unsigned char *mac) {
  // Six two-digit bytes, five colons and the NUL make 18.
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return text;
}

bool waitFor(const std::function<bool()> &ready, int ms) {
  // Counts sleeping time and not the time ready() takes, so the wait can exceed ms. The check
  // after the loop catches a condition that came true during the last sleep.
  for (int waited = 0; waited < ms; waited += 50) {
    if (ready())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

// Programs started in the background inside a namespace; each is stopped
// (by its own process id) when the object goes, also on a failure path.
class Background {
 public:
  explicit Background(std::string dir) : dir_(std::move(dir)) {}
  ~Background() {
    // Pids stopped earlier are -1 by now and are skipped by stop(). That check matters, since
    // kill(-1) would signal every process it may reach.
    for (int pid : pids_)
      stop(pid);
  }

  // Starts command in ns from dir with its output in dir/log; returns its
  // pid.
  int start(const NetNs &ns, const std::string &command, const std::string &log) {
    // Both outputs of the program go to the log, so the echoed pid is the text that ns.output
    // returns. Commands starting with exec replace the background subshell, which makes $! the
    // server's own pid. The cd lets commands name files relative to dir.
    std::string pid =
        ns.output("cd " + dir_ + " && exec 0</dev/null; " + command + " >" + dir_ + "/" + log + " 2>&1 & echo $!");
    int id = std::atoi(pid.c_str());
    if (id <= 0)
      throw std::runtime_error("cannot start: " + command);
    pids_.push_back(id);
    return id;
  }

  // tcpdump writes out what it holds on SIGTERM; the servers end on it.
  void stop(int pid) {
    // A process that is already gone makes kill fail, and nothing more is sent. SIGKILL follows
    // when the process has not ended within 3 seconds.
    if (pid > 0 && kill(pid, SIGTERM) == 0 && !processEnded(pid, 3000)) {
      kill(pid, SIGKILL);
      processEnded(pid, 1000);
    }
    // The entry is overwritten rather than erased, because the destructor calls this while
    // iterating over pids_.
    for (size_t i = 0; i < pids_.size(); i++)
      if (pids_[i] == pid)
        pids_[i] = -1;
  }

 private:
  std::string dir_;
  std::vector<int> pids_;
};

void must(const NetNs &ns, const std::string &command) {
  if (ns.run(command) != 0)
    throw std::runtime_error("failed in " + ns.name() + ": " + command);
}

bool listening(const NetNs &ns, const char *kind, uint16_t port) {
  // -H leaves out the heading, so empty output means that no such socket exists.
  return !ns.output(std::string("ss -Hn ") + kind + " 'sport = :" + std::to_string(port) + "'").empty();
}

// tcpdump on one interface into dir/file, returning once it captures.
int startRecording(Background &background, const NetNs &ns, const std::string &dir, const std::string &ifname,
                   const std::string &file) {
  std::string log = file + ".log";
  // -U and --immediate-mode pass packets on to the file as they come instead of in blocks, -s 0
  // keeps whole frames, and -Z root keeps tcpdump running as root.
  int pid = background.start(ns, "tcpdump -i " + ifname + " -n -U --immediate-mode -s 0 -Z root -w " + file, log);
  // tcpdump prints this line once its capture is open. Traffic sent earlier could be missing from
  // the file.
  if (!waitFor([&] { return readFile(dir + "/" + log).find("listening on") != std::string::npos; }, 5000))
    throw std::runtime_error("tcpdump did not start: " + readFile(dir + "/" + log));
  return pid;
}

// Stops a recording once the last frames have had time to arrive.
void stopRecording(Background &background, int pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  background.stop(pid);
}

// TCP, UDP, ICMP and ICMPv6 from a to the servers at ipv4 and ipv6.
void exchange(const NetNs &a, const std::string &ipv4, const std::string &ipv6) {
  // Commands run through must() throw on failure, so a recording that completes has had these
  // exchanges succeed.
  const std::string http = ":" + std::to_string(kHttpPort) + "/";
  must(a, "ping -q -c 3 -i 0.2 -W 2 " + ipv4);
  must(a, "ping -q -6 -c 3 -i 0.2 -W 2 " + ipv6);
  must(a, "curl -sf -o /dev/null --max-time 5 http://" + ipv4 + http);
  // -g turns off curl's URL globbing, which would otherwise treat the brackets around the IPv6
  // address as a pattern.
  must(a, "curl -sfg -o /dev/null --max-time 5 http://[" + ipv6 + "]" + http);
  // dig also exits with 0 when the name has no answer; grep makes the command fail unless the
  // expected address came back.
  must(a, "dig +short +tries=1 +time=2 @" + ipv4 + " lab.test A | grep -q 198.18.39.7");
  must(a, "dig +short +tries=1 +time=2 @" + ipv6 + " lab.test AAAA | grep -q 2001:db8:39::7");
  must(a, "dig +tcp +short +tries=1 +time=2 @" + ipv4 + " lab.test A | grep -q 198.18.39.7");
  // A query to a closed port brings back an ICMP port unreachable.
  a.run("dig +tries=1 +time=1 -p " + std::to_string(kClosedPort) + " @" + ipv4 + " lab.test");
  const std::string iperf = "iperf3 -p " + std::to_string(kIperfPort) + " -c ";
  must(a, iperf + ipv4 + " -n 150K");
  must(a, iperf + ipv6 + " -n 150K");
  // Limits on amount and rate keep the capture small: 40K at 2 Mbit/s takes about 0.16 seconds.
  must(a, iperf + ipv4 + " -u -b 2M -l 1000 -n 40K");
}

void record(const std::string &dir, LabTraffic *out) {
  NetNs a("cap"), b("cap");
  // Set before the veth pair exists, because the default value is applied to interfaces created
  // afterwards.
  for (const NetNs *ns : {&a, &b})
    must(*ns, "sysctl -q -w net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.default.disable_ipv6=0");
  VethPair link(a, b);
  out->macA = macText(link.macA);
  out->macB = macText(link.macB);
  out->ipv4A = link.addrA;
  out->ipv4B = link.addrB;
  {
    unsigned p[4] = {};
    std::sscanf(link.addrA.c_str(), "%u.%u.%u.%u", &p[0], &p[1], &p[2], &p[3]);
    // A /30 covers four addresses, so clearing the two lowest bits gives the network: a last octet
    // of 6 becomes 4.
    out->ipv4Net = std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
                   std::to_string(p[3] & ~3u) + "/30";
  }
  out->ipv6A = "2001:db8:39::1";
  out->ipv6B = "2001:db8:39::2";
  out->ipv6Net = "2001:db8:39::/64";
  out->vlanId = kVlanId;
  out->vlanIpv4A = "198.19.39.1";
  out->vlanIpv4B = "198.19.39.2";
  out->vlanIpv6A = "2001:db8:39:100::1";
  out->vlanIpv6B = "2001:db8:39:100::2";
  out->httpPort = kHttpPort;
  out->dnsPort = kDnsPort;
  out->iperfPort = kIperfPort;

  // Tags stay in the frames rather than beside them.
  a.run("ethtool -K " + link.nameA + " rxvlan off txvlan off 2>/dev/null");
  b.run("ethtool -K " + link.nameB + " rxvlan off txvlan off 2>/dev/null");
  // nodad makes the address usable at once. During duplicate address detection it would be
  // tentative, and early traffic could fail.
  must(a, "ip addr add " + out->ipv6A + "/64 dev " + link.nameA + " nodad");
  must(b, "ip addr add " + out->ipv6B + "/64 dev " + link.nameB + " nodad");

  // Declared after the namespaces and the link, so it is destroyed before them and its programs
  // stop while the namespaces still exist.
  Background background(dir);
  mkdir((dir + "/www").c_str(), 0755);
  // 20000 bytes do not fit in one 1500-byte packet, so the reply needs several TCP segments.
  writeFile(dir + "/www/index.html", std::string(20000, 'x'));
  background.start(b, "cd www && exec /usr/bin/python3 -m http.server " + std::to_string(kHttpPort) + " --bind ::",
                   "http.log");
  // Wildcard sockets: it answers on the VLAN addresses made later too.
  background.start(b,
                   "exec dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --user=root --pid-file= "
                   "--address=/lab.test/198.18.39.7 --address=/lab.test/2001:db8:39::7",
                   "dnsmasq.log");
  background.start(b, "exec iperf3 -s -p " + std::to_string(kIperfPort), "iperf3.log");
  // The programs start in the background, so a returned pid does not mean that a port is open yet.
  if (!waitFor([&] { return listening(b, "-lt", kHttpPort) && listening(b, "-lu", kDnsPort) &&
                            listening(b, "-lt", kIperfPort); },
               10000))
    throw std::runtime_error("servers did not start: " + readFile(dir + "/http.log") + readFile(dir + "/dnsmasq.log") +
                             readFile(dir + "/iperf3.log"));

  out->untaggedPcap = dir + "/untagged.pcap";
  int recording = startRecording(background, a, dir, link.nameA, "untagged.pcap");
  exchange(a, out->ipv4B, out->ipv6B);
  stopRecording(background, recording);

  // A VLAN device pair where the kernel has them, else the tap stand-in.
  const std::string vlanA = "tvv" + std::to_string(getpid() % 100000) + "a";
  const std::string vlanB = "tvv" + std::to_string(getpid() % 100000) + "b";
  const std::string id = std::to_string(kVlanId);
  struct Side {
    const NetNs *ns;
    std::string parent, name, ipv4, ipv6;
  };
  const Side sides[] = {{&a, link.nameA, vlanA, out->vlanIpv4A, out->vlanIpv6A},
                        {&b, link.nameB, vlanB, out->vlanIpv4B, out->vlanIpv6B}};
  std::unique_ptr<VlanTap> taps[2];
  // This first attempt decides for both sides. If it fails, both use taps; if it works, side a has
  // its device already and the loop creates the one for b.
  bool devices = a.run("ip link add link " + link.nameA + " name " + vlanA + " type vlan id " + id + " 2>/dev/null") == 0;
  for (int i = 0; i < 2; i++) {
    const Side &s = sides[i];
    if (!devices)
      taps[i] = std::make_unique<VlanTap>(*s.ns, s.parent, s.name, kVlanId);
    else if (i == 1)
      must(*s.ns, "ip link add link " + s.parent + " name " + s.name + " type vlan id " + id);
    // With offloads on, the capture could show unfinished checksums and segments larger than those
    // on a real wire. The result is ignored, as a device may not support all of these settings.
    s.ns->run("ethtool -K " + s.name + " tx off gso off tso off gro off 2>/dev/null");
    must(*s.ns, "ip addr add " + s.ipv4 + "/24 dev " + s.name);
    must(*s.ns, "ip addr add " + s.ipv6 + "/64 dev " + s.name + " nodad");
    must(*s.ns, "ip link set " + s.name + " up");
  }

  out->taggedPcap = dir + "/tagged.pcap";
  // Records on the parent interface, where frames still carry their tag; the VLAN device itself
  // would show them without it.
  recording = startRecording(background, a, dir, link.nameA, "tagged.pcap");
  exchange(a, out->vlanIpv4B, out->vlanIpv6B);
  // Adds untagged pings, so this capture holds tagged and untagged frames side by side.
  must(a, "ping -q -c 2 -i 0.2 -W 2 " + out->ipv4B);
  must(a, "ping -q -6 -c 2 -i 0.2 -W 2 " + out->ipv6B);
  stopRecording(background, recording);
}

}  // namespace

std::string recordLabTraffic(const std::string &dir, LabTraffic *out) {
  try {
    // On failure out may be partly filled, so its contents count only when the returned text is
    // empty.
    record(dir, out);
  } catch (const std::exception &e) {
    return e.what();
  }
  return "";
}

std::vector<CapturedFrame> readPcapFrames(const std::string &path) {
  std::vector<CapturedFrame> frames;
  char error[PCAP_ERRBUF_SIZE];
  pcap_t *file = pcap_open_offline(path.c_str(), error);
  // A file that cannot be opened gives the same empty result as a capture without frames.
  if (!file)
    return frames;
  pcap_pkthdr *header;
  const u_char *data;
  // End of file and a read error both end the loop, keeping the frames read so far. The bytes are
  // copied because libpcap may reuse its buffer on the next call, and caplen counts those really
  // stored, which can be fewer than the frame had.
  while (pcap_next_ex(file, &header, &data) == 1)
    frames.push_back({*header, std::vector<uint8_t>(data, data + header->caplen)});
  pcap_close(file);
  return frames;
}

}  // namespace testsupport
