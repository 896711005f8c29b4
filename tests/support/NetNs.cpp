/*
 * Gives tests throwaway network setups by running the ip tool, and throws when a set-up command
 * fails. Constructors clean up by hand before they rethrow, since a destructor does not run for an
 * object whose constructor threw. Code enters a namespace with setns, which moves a single thread:
 * either a fresh one from thread(), or the caller for the life of an Enter. A VethPair keeps
 * references to its namespaces, so they must outlive it.
 */
#include "NetNs.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

std::atomic<int> counter{0};

// Runs a program with its arguments (no shell between); returns its exit
// status, and its standard output when out is given.
int runProgram(const std::vector<std::string>& args, std::string* out) {
  int pipefd[2] = {-1, -1};
  // Close-on-exec drops both pipe ends in the started program; the copy made by dup2 lacks the
  // flag and stays open as its standard output.
  if (out && pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (out) dup2(pipefd[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (!out && null >= 0) dup2(null, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // _exit skips the stdio buffers and exit handlers copied from the parent, which would
    // otherwise be flushed and run twice.
    _exit(127);
  }
  if (out) {
    // Without this the parent would itself hold a writer and read would never see the end. Output
    // is drained before waitpid, since a child blocked on a full pipe would not exit.
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int mustRun(const std::vector<std::string>& args) {
  int rc = runProgram(args, nullptr);
  if (rc != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + line);
  }
  return rc;
}

int openNs(const std::string& name) {
  int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open namespace " + name);
  return fd;
}

}  // namespace

NetNs::NetNs(const std::string& tag) {
  name_ = "tvx-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  mustRun({"ip", "netns", "add", name_});
  try {
    mustRun({"ip", "netns", "exec", name_, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
             "net.ipv6.conf.default.disable_ipv6=1"});
    mustRun({"ip", "-n", name_, "link", "set", "lo", "up"});
  } catch (...) {
    runProgram({"ip", "netns", "del", name_}, nullptr);
    throw;
  }
}

NetNs::~NetNs() { runProgram({"ip", "netns", "del", name_}, nullptr); }

int NetNs::run(const std::string& command) const {
  return runProgram({"ip", "netns", "exec", name_, "sh", "-c", command}, nullptr);
}

std::string NetNs::output(const std::string& command) const {
  std::string out;
  runProgram({"ip", "netns", "exec", name_, "sh", "-c", command}, &out);
  return out;
}

// The descriptor is opened in the caller, so a missing namespace throws here. Inside the thread fn
// must not throw: an exception leaving a thread function ends the process.
std::thread NetNs::thread(std::function<void()> fn) const {
  int fd = openNs(name_);
  return std::thread([fd, fn = std::move(fn)] {
    int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    if (rc != 0) throw std::runtime_error("setns failed");
    fn();
  });
}

void NetNs::runIn(const std::function<void()>& fn) const { thread(fn).join(); }

NetNs::Enter::Enter(const NetNs& ns) {
  // Saved before the switch so that the destructor can go back; both must run on the same thread.
  saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = openNs(ns.name());
  int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  if (saved_ < 0 || rc != 0) throw std::runtime_error("cannot enter namespace " + ns.name());
}

NetNs::Enter::~Enter() {
  if (saved_ >= 0) {
    setns(saved_, CLONE_NEWNET);
    close(saved_);
  }
}

namespace {

// Interface names and the socket belong to the thread's namespace, hence runIn. An unknown name
// gives index 0 and leaves mac as it was.
void readLink(const NetNs& ns, const std::string& name, int* ifindex, unsigned char* mac) {
  ns.runIn([&] {
    *ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr {};
    std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name.c_str());
    if (fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    if (fd >= 0) close(fd);
  });
}

}  // namespace

VethPair::VethPair(const NetNs& a, const NetNs& b, int queues) : nsA(a), nsB(b) {
  int n = counter++;
  // The pid remainder keeps names within the kernel's 15-character limit: pid 123456 with n 3
  // gives tv23456x3a.
  nameA = "tv" + std::to_string(getpid() % 100000) + "x" + std::to_string(n) + "a";
  nameB = nameA.substr(0, nameA.size() - 1) + "b";
  int net = n % 16384;  // 198.18.0.0/15 holds 16384 /30 networks
  unsigned base = 198u << 24 | 18u << 16;
  unsigned ip = base + static_cast<unsigned>(net) * 4u;
  auto dotted = [](unsigned v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
  };
  addrA = dotted(ip + 1);
  addrB = dotted(ip + 2);
  std::vector<std::string> add = {"ip", "-n", a.name(), "link", "add", nameA};
  std::string q = std::to_string(queues);
  if (queues > 1) add.insert(add.end(), {"numrxqueues", q, "numtxqueues", q});
  add.insert(add.end(), {"type", "veth", "peer", "name", nameB});
  if (queues > 1) add.insert(add.end(), {"numrxqueues", q, "numtxqueues", q});
  add.insert(add.end(), {"netns", b.name()});
  mustRun(add);
  try {
    for (auto [ns, name, addr] : {std::tuple{&a, nameA, addrA}, std::tuple{&b, nameB, addrB}}) {
      mustRun({"ip", "netns", "exec", ns->name(), "ethtool", "-K", name, "tx", "off", "gso", "off", "tso", "off",
               "gro", "off"});
      mustRun({"ip", "-n", ns->name(), "addr", "add", addr + "/30", "dev", name});
      mustRun({"ip", "-n", ns->name(), "link", "set", name, "up"});
    }
    readLink(a, nameA, &ifindexA, macA);
    readLink(b, nameB, &ifindexB, macB);
  } catch (...) {
    runProgram({"ip", "-n", a.name(), "link", "del", nameA}, nullptr);
    throw;
  }
}

// Deleting one end of a veth pair removes its peer as well.
VethPair::~VethPair() { runProgram({"ip", "-n", nsA.name(), "link", "del", nameA}, nullptr); }

}  // namespace testsupport
