// Network namespaces and veth pairs that a test creates for itself and
// removes again, also when the test fails.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <tuple>

namespace testsupport {

// A network namespace with a unique name, IPv6 off (quiet links) and lo up.
// The destructor deletes it with everything inside.
class NetNs {
 public:
  explicit NetNs(const std::string& tag = "ns");
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }

  // Runs a shell command inside the namespace; returns its exit status.
  int run(const std::string& command) const;
  // Same, returning what the command printed on standard output.
  std::string output(const std::string& command) const;

  // Starts a thread that enters the namespace (setns) and runs fn there.
  std::thread thread(std::function<void()> fn) const;
  // Runs fn in such a thread and waits for it.
  void runIn(const std::function<void()>& fn) const;

  // Moves the calling thread into the namespace while the object lives.
  class Enter {
   public:
    explicit Enter(const NetNs& ns);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    int saved_ = -1;
  };

 private:
  std::string name_;
};

// A veth pair with one end in each namespace (or both in one), both up, with
// checksum and segmentation offloads off and IPv4 addresses from
// 198.18.0.0/15 (a /30 each). queues > 1 gives each end that many receive and
// transmit queues.
struct VethPair {
  VethPair(const NetNs& a, const NetNs& b, int queues = 1);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  const NetNs& nsA;
  const NetNs& nsB;
  std::string nameA, nameB;  // interface names
  std::string addrA, addrB;  // dotted IPv4 addresses
  int ifindexA = 0, ifindexB = 0;
  unsigned char macA[6] = {}, macB[6] = {};
};

}  // namespace testsupport
