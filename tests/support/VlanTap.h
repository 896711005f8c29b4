// A VLAN sub-interface for kernels without 802.1Q devices: a tap device in
// a namespace whose frames a thread carries over the parent interface with
// a tag of the given id, and whose tagged frames of that id it carries back
// untagged. The kernel's own stacks send and receive through it as through
// a VLAN device; only the tagging is done here.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "NetNs.h"

namespace testsupport {

class VlanTap {
 public:
  // Creates `name` in ns (down, with the parent's MAC) and starts the relay;
  // throws std::runtime_error when it cannot.
  VlanTap(const NetNs &ns, const std::string &parent, const std::string &name, int vlanId);
  ~VlanTap();
  VlanTap(const VlanTap &) = delete;
  VlanTap &operator=(const VlanTap &) = delete;

 private:
  void relay();

  int vlanId_;
  int tap_ = -1;
  int wire_ = -1;  // packet socket on the parent
  int stop_ = -1;  // eventfd
  std::thread thread_;
};

}  // namespace testsupport
