// The exporter's test subscriber (tests/capture/kjexport/kj_subscriber)
// run as a child: its printed lines read back with time limits.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "KjExportMessages.h"

namespace testsupport {

class KjSubscriber {
 public:
  // Arguments after the program's path, e.g. {"--bind", "tcp://127.0.0.1:5555"}.
  // Waits for its READY line (and KEY line with --curve-new).
  explicit KjSubscriber(const std::vector<std::string> &args);
  ~KjSubscriber();
  KjSubscriber(const KjSubscriber &) = delete;
  KjSubscriber &operator=(const KjSubscriber &) = delete;

  bool ready() const { return isReady; }
  int pid() const { return child; }
  // The public key it generated (with --curve-new).
  const std::string &key() const { return publicKey; }
  // The next line starting with prefix within waitMs; lines before it are
  // kept in seen().
  bool nextLine(const std::string &prefix, int waitMs, std::string *line);
  // The next message within waitMs.
  bool nextMessage(int waitMs, KjMessage *out);
  // Every line read so far.
  const std::vector<std::string> &seen() const { return all; }

 private:
  bool readFor(int waitMs);
  int child = -1;
  int out = -1;
  bool isReady = false;
  std::string publicKey;
  std::string partial;
  std::deque<std::string> pending;
  std::vector<std::string> all;
};

// A loopback endpoint "tcp://127.0.0.1:PORT" on a port free a moment ago.
std::string kjLoopbackEndpoint();

}  // namespace testsupport
