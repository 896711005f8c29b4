// A host namespace and a peer namespace joined by a veth pair, for tests of
// what reaches the host's own stack and what reaches the wire. The calling
// thread stays in the host namespace while the object lives; the peer has a
// raw socket and a UDP socket on its address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "NetNs.h"

namespace testsupport {

class HostPeerLink {
 public:
  HostPeerLink(const std::string &tag, uint16_t peerUdpPort);
  ~HostPeerLink();
  HostPeerLink(const HostPeerLink &) = delete;
  HostPeerLink &operator=(const HostPeerLink &) = delete;

  // True when both peer sockets are open.
  bool ok() const { return peerRaw >= 0 && peerUdp >= 0; }
  // True when a frame carrying the text reaches the peer's interface
  // (waiting until it has been quiet for 300 ms).
  bool peerSees(const std::string &text) const;
  // Sends a datagram from the peer's UDP socket.
  bool peerSend(const std::string &address, uint16_t port, const std::string &text) const;

  NetNs host, peer;
  VethPair link;  // end A in the host, end B at the peer
  int peerRaw = -1, peerUdp = -1;

 private:
  std::unique_ptr<NetNs::Enter> inHost_;
};

}  // namespace testsupport
