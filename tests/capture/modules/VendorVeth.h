// A veth pair between two namespaces for the vendor modules' tests: the
// calling thread sits in the first namespace while the object lives, a raw
// socket on the far end (in the second) sends and receives as the peer.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "NetNs.h"
#include "UdpFrames.h"

namespace vendortest {

struct VendorVeth {
  testsupport::NetNs a, b;
  testsupport::VethPair link;
  int peer = -1;
  std::unique_ptr<testsupport::NetNs::Enter> inA;

  VendorVeth(const std::string &tagA, const std::string &tagB) : a(tagA), b(tagB), link(a, b) {
    {
      testsupport::NetNs::Enter in(b);
      peer = testsupport::packetSocket(link.ifindexB);
    }
    // Room for every frame a test sends before the peer reads them.
    int bytes = 16 << 20;
    if (peer >= 0 && setsockopt(peer, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0) {
      ::close(peer);
      peer = -1;
    }
    inA = std::make_unique<testsupport::NetNs::Enter>(a);
  }
  ~VendorVeth() {
    if (peer >= 0) ::close(peer);
    inA.reset();
  }
};

}  // namespace vendortest
