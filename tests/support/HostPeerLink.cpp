/*
 * Opens the peer's sockets from inside the peer namespace, then moves the calling thread into the
 * host namespace until destruction.
 */
#include "HostPeerLink.h"

#include <unistd.h>

#include "UdpFrames.h"

namespace testsupport {

HostPeerLink::HostPeerLink(const std::string &tag, uint16_t peerUdpPort)
    : host(tag), peer(tag + "p"), link(host, peer) {
  {
    // A socket belongs to the namespace it is created in, so this scope must close before the host
    // is entered.
    NetNs::Enter in(peer);
    peerRaw = packetSocket(link.ifindexB);
    peerUdp = udpSocket(link.addrB, peerUdpPort);
  }
  inHost_ = std::make_unique<NetNs::Enter>(host);
}

HostPeerLink::~HostPeerLink() {
  for (int fd : {peerRaw, peerUdp})
    if (fd >= 0) close(fd);
  inHost_.reset();
}

bool HostPeerLink::peerSees(const std::string &text) const {
  bool seen = false;
  for (const auto &f : receiveAll(peerRaw)) seen |= carries(f, text);
  return seen;
}

bool HostPeerLink::peerSend(const std::string &address, uint16_t port, const std::string &text) const {
  return udpSendTo(peerUdp, address, port, text);
}

}  // namespace testsupport
