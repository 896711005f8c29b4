// Replays captured frames through the decision without a capture device: the
// clock follows the capture's timestamps, the side of a frame follows its
// source MAC, profiles take settings in the Redis vocabulary, and packets are
// spread over one or more bridges (one Virtual Scrubber per target each) by a
// hash of their addresses that is the same for both directions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FakeClock.h"
#include "FrameLayers.h"
#include "Options.h"
#include "TimeSource.h"

class Bridge;
class VirtualScrubber;

namespace testsupport {

struct ReplayTarget {
  std::string name;
  std::vector<std::string> subnets;
  // {profile kind name, setting name, value or ""} in the profile hash vocabulary.
  struct Setting {
    std::string profile;
    std::string name;
    std::string value;
  };
  std::vector<Setting> settings;
  std::string type = "WEB";  // "TYPE" of the target's settings hash
  bool autoPurging = false;
  // {prefix, kind name}: the target's attacker lists.
  std::vector<std::pair<std::string, std::string>> attackers;
};

struct ReplayConfig {
  uint32_t bridges = 1;
  bool asymmetric = false;
  std::vector<std::string> lanMacs;  // source MACs of frames that came in on the LAN side
  std::vector<ReplayTarget> targets;
  std::vector<std::pair<std::string, std::string>> globalAttackers;  // {prefix, kind name}
  int32_t flowTableSize = 65536;
  int32_t maxFlows = 1 << 20;

  // Reads the text form: one directive a line ('#' starts a comment):
  //   bridges N | asymmetric | lan MAC
  //   target NAME SUBNET...  | type NAME TYPE | autopurge NAME
  //   profile NAME KIND SETTING [VALUE]
  //   attacker NAME PREFIX KIND | global PREFIX KIND
  // False, with the line in error, when a line cannot be read.
  bool parse(const std::string &text, std::string *error);
};

struct ReplayFrame {
  Bytes data;
  int64_t seconds = 0;
  uint32_t micros = 0;
};

// A frame the datapath built and sent itself (a check's reply), checksums
// fixed as the capture back-end fixes them.
struct SentFrame {
  uint32_t side;
  Bytes data;
};

class ReplayHarness {
 public:
  // False from ok() when a setting was refused (error() says which).
  explicit ReplayHarness(const ReplayConfig &config);
  ~ReplayHarness();
  ReplayHarness(const ReplayHarness &) = delete;
  ReplayHarness &operator=(const ReplayHarness &) = delete;

  bool ok() const { return error_.empty(); }
  const std::string &error() const { return error_; }

  // Judges one frame at its time; the frame may be rewritten (VLAN). The
  // verdict, 1 discard or 0 forward.
  int32_t judge(uint8_t *frame, uint32_t length, int64_t seconds, uint32_t micros);
  // Moves the clock (judge does it for each frame).
  void setClock(int64_t seconds, uint32_t micros);
  // Reads an Ethernet pcap file and judges every frame; the verdicts in order,
  // or false (error() set) when the file cannot be read.
  bool replayFile(const std::string &path, std::vector<int32_t> *verdicts);
  // Reads the frames of a pcap file (for benchmarks that replay them often).
  static bool readFrames(const std::string &path, std::vector<ReplayFrame> *frames, std::string *error);

  // A target's counter summed over the bridges; the side a frame is given.
  uint64_t counter(const std::string &target, int index) const;
  uint32_t sideOf(const uint8_t *frame, uint32_t length) const;
  uint32_t bridgeOf(const uint8_t *frame, uint32_t length) const;
  // Verdict lines ("<n> <side> <verdict>") are the caller's; this writes the
  // non-zero counters of every target and bridge, one "<owner> <name> <value>" a line.
  std::string countersText() const;

  // What the bridges sent, in order; cleared by the caller when it likes.
  std::vector<SentFrame> &sent() { return sentFrames; }

  size_t bridgeCount() const { return bridges.size(); }
  Bridge &bridge(size_t i) { return *bridges[i]; }
  VirtualScrubber *scrubber(size_t bridgeIndex, size_t targetIndex) const;

 private:
  ReplayConfig config;
  FakeClock clock;
  TimeSource time{&clock};
  Options options;
  std::vector<std::unique_ptr<VirtualScrubber>> scrubbers;  // bridge-major
  std::vector<std::unique_ptr<Bridge>> bridges;
  std::vector<std::array<uint8_t, 6>> lanMacs;
  std::vector<SentFrame> sentFrames;
  std::string error_;
};

}  // namespace testsupport
