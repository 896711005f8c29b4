// Built frames for the archive unit tests: plain, tagged and tunnelled
// traffic of both IP versions, with payloads of varied sizes.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "FrameBuilder.h"
#include "PcapFile.h"

namespace archivetest {

// Builds repeatable random Ethernet frames and writes them as a pcap. One generator, seeded once,
// drives each choice of address, port, payload and frame kind in turn, so an added draw shifts
// what follows. The pcap writer passes on its seed and count, so a caller can rebuild the frames
// in the file.
inline std::vector<testsupport::Bytes> syntheticFrames(unsigned seed, size_t count) {
  using namespace testsupport;
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  std::vector<Bytes> out;
  for (size_t i = 0; i < count; i++) {
    uint32_t a = 0xC6120000u | pick(4) << 8 | (1 + pick(6)), b = 0xC6130000u | pick(3) << 8 | (1 + pick(5));
    uint16_t sport = uint16_t(1024 + pick(6)), dport = uint16_t(pick(2) ? 53 : 80 + pick(3));
    // About a third of the frames draw up to 1399 bytes and the rest up to 119; an empty payload
    // is possible.
    Bytes payload(pick(3) == 0 ? pick(1400) : pick(120), uint8_t(i));
    Bytes f;
    switch (pick(9)) {
      case 0: f = cat({eth(0x0800), ipv4(6, a, b), tcp(sport, dport), payload}); break;
      case 1: f = cat({eth(0x0800), ipv4(17, a, b), udp(sport, dport), payload}); break;
      case 2: f = cat({eth(0x0800), ipv4(1, a, b), Bytes{8, 0, 0, 0, 0, 1, 0, 1}, payload}); break;
      case 3:
        // Ids run from 1 to 4000 below a set priority bit: a tag of 0x2005 is expected as 5 from a
        // version 7 digest.
        f = cat({eth(0x8100), vlanTag(uint16_t(0x2000 | (1 + pick(4000))), 0x0800), ipv4(17, a, b),
                 udp(sport, dport), payload});
        break;
      case 4:
        f = cat({eth(0x8100), vlanTag(uint16_t(100 + pick(3)), 0x8100), vlanTag(uint16_t(3000 + pick(3)), 0x0800),
                 ipv4(6, a, b), tcp(sport, dport), payload});
        break;
      case 5: f = cat({eth(0x86DD), ipv6(17, v6(uint8_t(1 + pick(4))), v6(uint8_t(9 + pick(3)))), udp(sport, dport), payload}); break;
      case 6:
        f = cat({eth(0x0800), ipv4(47, a, b), gre(0x2000, 0x0800, 7), ipv4(6, b ^ 0x00ff0000u, a ^ 0x00ff0000u),
                 tcp(dport, sport), payload});
        break;
      case 7:
        f = cat({eth(0x0800), ipv4(17, a, b), udp(2152, 2152), gtp(0x30, 0x1234),
                 ipv6(17, v6(uint8_t(0x40 + pick(3))), v6(0x50)), udp(sport, dport), payload});
        break;
      default: f = cat({eth(0x0806), Bytes(28, 0x11)}); break;
    }
    out.push_back(f);
  }
  return out;
}

// Writes the frames as a pcap, a second between records.
inline bool writeSyntheticPcap(const std::string &path, unsigned seed, size_t count) {
  std::vector<testsupport::PcapRecord> records;
  int64_t second = 1700000000;
  uint32_t micros = 0;
  for (auto &f : syntheticFrames(seed, count)) {
    testsupport::PcapRecord r;
    r.data = f;
    r.seconds = second++;
    // The fraction stays below one second for up to 142857 records (999999).
    r.micros = micros += 7;
    records.push_back(r);
  }
  return testsupport::writePcap(path, 1, records);
}

}  // namespace archivetest
