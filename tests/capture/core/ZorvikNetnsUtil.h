// Helpers of the capture-handle tests on veth pairs: timed receives through
// the public API and stderr capture.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "zorvik.h"
}

namespace zorviktest {

// A handle closed when it goes.
struct HandleCloser {
  void operator()(ZorvikHandle* h) const { zorvik_close(h); }
};
using Handle = std::unique_ptr<ZorvikHandle, HandleCloser>;

struct Packet {
  ZorvikPacketHeader hdr;
  std::vector<uint8_t> data;
};

// One packet within timeoutMs (copy receive, or zero-copy with zeroCopy).
inline bool recvWithin(ZorvikHandle* h, Packet* out, int timeoutMs, bool zeroCopy = false) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  static thread_local uint8_t buf[65600];
  for (;;) {
    uint8_t* p = buf;
    int rc = zorvik_recv(h, &p, zeroCopy ? 0 : sizeof(buf), &out->hdr, 0);
    if (rc == 1) {
      out->data.assign(p, p + out->hdr.caplen);
      return true;
    }
    if (rc < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    zorvik_poll(h, 20);
  }
}

// Every packet until nothing came for quietMs.
inline std::vector<Packet> drain(ZorvikHandle* h, int quietMs = 300, bool zeroCopy = false) {
  std::vector<Packet> out;
  Packet p;
  while (recvWithin(h, &p, quietMs, zeroCopy)) out.push_back(p);
  return out;
}

// What the process writes on standard error while the object lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/zorvik-stderr-XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    std::string s;
    char buf[4096];
    lseek(fd_, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd_, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int fd_ = -1, saved_ = -1;
};

}  // namespace zorviktest
