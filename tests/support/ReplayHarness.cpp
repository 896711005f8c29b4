/*
 * Replays captured Ethernet frames through in-process bridges on a simulated clock.
 * ReplayConfig::parse reads the setup, from which the harness builds the bridges, each with its
 * own scrubber for every target. judge sets the clock to the frame's time, picks side and bridge
 * from the frame's addresses and hands the frame to bridgePacket. Frames that a bridge sends
 * itself land in sentFrames, which all bridges share, and counter adds the figures of the separate
 * bridges together again.
 */
#include "ReplayHarness.h"

#include <pcap/pcap.h>

#include <array>
#include <cstring>
#include <sstream>

#include "Bridge.h"
#include "Checksum.h"
#include "IPSet.h"
#include "MACSet.h"
#include "PacketInfo.h"
#include "Profile.h"
#include "Utils.h"
#include "VirtualScrubber.h"

namespace testsupport {

namespace {

std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The pointer goes into the targets vector and is good only until a target is added, so parse
// looks it up anew for each line.
ReplayTarget *findTarget(ReplayConfig &c, const std::string &name) {
  for (ReplayTarget &t : c.targets)
    if (t.name == name) return &t;
  return nullptr;
}

// A bridge with a transmit buffer whose sends are recorded.
class RecordingBridge : public Bridge {
 public:
  RecordingBridge(const Options &options, int32_t queue, TimeSource &time, uint32_t threads,
                  std::vector<SentFrame> *sent)
      : Bridge(options, queue, 0, time, threads), sent(sent) {}
  uint8_t *getTxBuffer() override { return buffer; }
  uint32_t getTxBufferSize() override { return sizeof buffer; }
  int send(uint32_t side, uint32_t length) override {
    if (length > sizeof buffer) return -1;
    fixChecksums(buffer, static_cast<uint16_t>(length), true);
    // Copied, as the next send reuses the buffer. The checksums are fixed before that, so the
    // recorded bytes include the change.
    sent->push_back({side, Bytes(buffer, buffer + length)});
    countSent(side, length);
    return static_cast<int>(length);
  }

 private:
  uint8_t buffer[1536] = {};
  std::vector<SentFrame> *sent;
};

}  // namespace

bool ReplayConfig::parse(const std::string &text, std::string *error) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    const std::string &d = w[0];
    // Null for an unknown name. A target line needs that, which refuses duplicates; type,
    // autopurge, profile and attacker lines need a target named by an earlier line.
    ReplayTarget *t = w.size() > 1 ? findTarget(*this, w[1]) : nullptr;
    bool good = true;
    if (d == "bridges" && w.size() == 2) {
      bridges = static_cast<uint32_t>(std::stoul(w[1]));
      good = bridges > 0;
    } else if (d == "asymmetric" && w.size() == 1) {
      asymmetric = true;
    } else if (d == "lan" && w.size() == 2) {
      lanMacs.push_back(w[1]);
    } else if (d == "target" && w.size() >= 2 && !t) {
      targets.push_back(ReplayTarget{w[1], std::vector<std::string>(w.begin() + 2, w.end()), {}, "WEB", false, {}});
    } else if (d == "type" && w.size() == 3 && t) {
      t->type = w[2];
    } else if (d == "autopurge" && w.size() == 2 && t) {
      t->autoPurging = true;
    } else if (d == "profile" && (w.size() == 4 || w.size() == 5) && t) {
      t->settings.push_back({w[2], w[3], w.size() == 5 ? w[4] : ""});
    } else if (d == "attacker" && w.size() == 4 && t) {
      t->attackers.push_back({w[2], w[3]});
    } else if (d == "global" && w.size() == 3) {
      globalAttackers.push_back({w[1], w[2]});
    } else {
      good = false;
    }
    // Parsing ends at the first bad line, but what earlier lines set stays in the config.
    if (!good) {
      if (error) *error = "cannot read: " + line;
      return false;
    }
  }
  return true;
}

// A refused value does not stop the construction: it is noted in error_, where a later one
// overwrites it, so the last refusal is what remains.
ReplayHarness::ReplayHarness(const ReplayConfig &c) : config(c) {
  clock.set(1, 0);
  time.tick();
  options.htSize = c.flowTableSize;
  options.htMaxNumFlows = c.maxFlows;
  options.mode = c.asymmetric ? 2 : 1;
  for (const std::string &text : c.lanMacs) {
    std::array<uint8_t, 6> mac;
    if (!parseMac(text.c_str(), mac.data())) error_ = "bad MAC " + text;
    lanMacs.push_back(mac);
  }
  for (uint32_t b = 0; b < c.bridges; b++) {
    bridges.emplace_back(new RecordingBridge(options, static_cast<int32_t>(b), time, c.bridges, &sentFrames));
    Bridge &bridge = *bridges.back();
    for (const auto &g : c.globalAttackers) {
      IpPrefix p;
      if (parsePrefix(g.first.c_str(), &p) != 0) error_ = "bad prefix " + g.first;
      bridge.globalAttackerSet()->addProfilePrefix(p, IPSet::kindFromName(g.second.c_str()), 0, 0);
    }
    for (const ReplayTarget &t : c.targets) {
      // Held by pointer, so the address given to registerScrubber stays good while the vector
      // grows. scrubber() counts on the order made here, bridge by bridge and target by target
      // within each.
      scrubbers.emplace_back(new VirtualScrubber(time, c.bridges, static_cast<uint32_t>(options.dynListPurgeFreq)));
      VirtualScrubber &v = *scrubbers.back();
      v.setName(t.name.c_str());
      v.type.store(Utils::parseTargetType(t.type.c_str()));
      v.autoPurging.store(t.autoPurging ? 1 : 0);
      for (const ReplayTarget::Setting &s : t.settings) {
        uint32_t kind = profileKindFromName(s.profile.c_str());
        if (kind == kProfileNone || v.profileOf(kind)->applySetting(s.name.c_str(), s.value.c_str()) != 0)
          error_ = "setting refused: " + s.profile + " " + s.name + " " + s.value;
      }
      for (const auto &a : t.attackers) {
        IpPrefix p;
        if (parsePrefix(a.first.c_str(), &p) != 0) error_ = "bad prefix " + a.first;
        v.sourceList->addProfilePrefix(p, IPSet::kindFromName(a.second.c_str()), 0, 0);
      }
      bridge.registerScrubber(&v);
      // Subnets go in through the mailbox, as the engine sends them.
      for (const std::string &subnet : t.subnets) {
        DatapathArgs args;
        args.setName(t.name.c_str());
        if (parsePrefix(subnet.c_str(), &args.prefix) != 0) error_ = "bad subnet " + subnet;
        // The harness serves the mailbox itself right after posting, so the result read next
        // belongs to this subnet.
        bridge.request.post(UI_REQ_VICTIM_ADD, args);
        bridge.runDatapathRequest();
        if (bridge.request.result() != 0) error_ = "subnet refused " + subnet;
      }
    }
  }
}

ReplayHarness::~ReplayHarness() {
  bridges.clear();  // before the Virtual Scrubbers their target sets point to
  scrubbers.clear();
}

// With 3 targets, target 2 of bridge 1 is at 1 * 3 + 2 = 5.
VirtualScrubber *ReplayHarness::scrubber(size_t bridgeIndex, size_t targetIndex) const {
  return scrubbers[bridgeIndex * config.targets.size() + targetIndex].get();
}

uint32_t ReplayHarness::sideOf(const uint8_t *frame, uint32_t length) const {
  if (length < 12) return Bridge::kWan;
  // Bytes 6 to 11 of an Ethernet frame are the source address; a frame from a MAC not listed
  // counts as WAN.
  for (const auto &mac : lanMacs)
    if (memcmp(frame + 6, mac.data(), 6) == 0) return Bridge::kLan;
  return Bridge::kWan;
}

// Sum of the address bytes: the same for both directions of a flow.
uint32_t ReplayHarness::bridgeOf(const uint8_t *frame, uint32_t length) const {
  if (bridges.size() == 1) return 0;
  PacketInfo p{};
  p.frame = const_cast<uint8_t *>(frame);
  p.length = static_cast<uint16_t>(length);
  p.parse();
  if (p.layer < 3) return 0;
  size_t width = p.ipVersion == 4 ? 4 : 16;
  uint32_t sum = 0;
  for (size_t i = 0; i < width; i++) sum += p.srcAddr[i] + p.dstAddr[i];
  return sum % static_cast<uint32_t>(bridges.size());
}

void ReplayHarness::setClock(int64_t seconds, uint32_t micros) {
  clock.set(seconds, static_cast<long>(micros) * 1000);
  time.tick();
}

int32_t ReplayHarness::judge(uint8_t *frame, uint32_t length, int64_t seconds, uint32_t micros) {
  setClock(seconds, micros);
  // PacketInfo takes the length in 16 bits, and an Ethernet header alone is 14 bytes. Frames
  // outside these bounds are forwarded uncounted, though the clock has already moved.
  if (length > UINT16_MAX || length < 14) return Bridge::kForward;
  uint32_t side = sideOf(frame, length);
  Bridge &bridge = *bridges[bridgeOf(frame, length)];
  PacketInfo p{};
  p.frame = frame;
  p.length = static_cast<uint16_t>(length);
  bridge.countReceived(side, length);
  int32_t verdict = bridge.bridgePacket(&p, side);
  // Any verdict other than kForward counts as discarded, so each frame counted as received is also
  // counted once here.
  if (verdict == Bridge::kForward)
    bridge.countForwarded(length);
  else
    bridge.countDiscarded(length);
  return verdict;
}

bool ReplayHarness::readFrames(const std::string &path, std::vector<ReplayFrame> *frames, std::string *error) {
  char message[PCAP_ERRBUF_SIZE] = {};
  pcap_t *file = pcap_open_offline(path.c_str(), message);
  if (!file) {
    if (error) *error = message;
    return false;
  }
  if (pcap_datalink(file) != DLT_EN10MB) {
    if (error) *error = "not an Ethernet capture: " + path;
    pcap_close(file);
    return false;
  }
  struct pcap_pkthdr *header;
  const u_char *data;
  int rc;
  while ((rc = pcap_next_ex(file, &header, &data)) == 1) {
    ReplayFrame f;
    // libpcap may reuse its buffer on the next read, so the bytes are copied. Only caplen bytes
    // are there, even when the frame was longer on the wire.
    f.data.assign(data, data + header->caplen);
    f.seconds = header->ts.tv_sec;
    f.micros = static_cast<uint32_t>(header->ts.tv_usec);
    frames->push_back(std::move(f));
  }
  // For a capture file PCAP_ERROR_BREAK is its regular end; after a read error the frames read so
  // far stay in the vector.
  bool good = rc == PCAP_ERROR_BREAK;
  if (!good && error) *error = pcap_geterr(file);
  pcap_close(file);
  return good;
}

bool ReplayHarness::replayFile(const std::string &path, std::vector<int32_t> *verdicts) {
  std::vector<ReplayFrame> frames;
  // The whole file is read first, so one that cannot be read to its end leaves the bridges and the
  // clock untouched.
  if (!readFrames(path, &frames, &error_)) return false;
  for (ReplayFrame &f : frames)
    verdicts->push_back(judge(f.data.data(), static_cast<uint32_t>(f.data.size()), f.seconds, f.micros));
  return true;
}

// Each bridge counts on its own: 3 on bridge 0 and 4 on bridge 1 give 7. An unknown target name
// gives 0.
uint64_t ReplayHarness::counter(const std::string &target, int index) const {
  uint64_t sum = 0;
  for (size_t b = 0; b < bridges.size(); b++)
    for (size_t t = 0; t < config.targets.size(); t++)
      if (config.targets[t].name == target) sum += scrubber(b, t)->counter(index);
  return sum;
}

// Counters at 0 are left out. A target line reads like "web c3 17"; a bridge line carries the
// counter's name, with "-bytes" added for kind 2.
std::string ReplayHarness::countersText() const {
  std::ostringstream out;
  for (size_t t = 0; t < config.targets.size(); t++) {
    for (int c = 0; c < VirtualScrubber::kCounterCount; c++) {
      uint64_t value = counter(config.targets[t].name, c);
      if (value) out << config.targets[t].name << " c" << c << " " << value << "\n";
    }
  }
  for (size_t b = 0; b < bridges.size(); b++) {
    for (int32_t c = 0; c < Bridge::kCounterCount; c++) {
      uint64_t value = bridges[b]->counter(c);
      const char *unit = bridges[b]->getCounterKind(c) == 2 ? "-bytes" : "";
      if (value) out << "bridge" << b << " " << bridges[b]->getCounterName(c) << unit << " " << value << "\n";
    }
  }
  return out.str();
}

}  // namespace testsupport
