// Fixture of the "nt" module's tests: the module pointed at the stand-in
// NTAPI library, which starts every test with one adapter of four ports.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FrameBuilder.h"
#include "VendorTestUtil.h"
#include "core/zorvik_handle.h"
#include "modules/zorvik_nt.h"
#include "nt_fake.h"
#include "zorvik.h"

namespace nttest {

inline std::string standin(const char *name = "libnt_fake.so") { return std::string(NT_STANDIN_DIR) + "/" + name; }

inline ZorvikNtPrivate *priv(ZorvikHandle *h) { return static_cast<ZorvikNtPrivate *>(h->module_private); }

// An IPv4 frame of the protocol (6 or 17) between 198.18.0.1 and
// 198.18.0.2 with the given ports.
inline testsupport::Bytes ipFrame(uint8_t proto, uint16_t sport, uint16_t dport, uint32_t src = 0xC6120001,
                                  size_t size = 64) {
  using namespace testsupport;
  Bytes f = cat({eth(0x0800), ipv4(proto, src, 0xC6120002), proto == 6 ? tcp(sport, dport) : udp(sport, dport)});
  if (f.size() < size) f.resize(size, 0xAB);
  return f;
}

// A standard descriptor of the stand-in's layout for a frame of len bytes.
inline std::vector<uint8_t> standardDescriptor(uint64_t ts, uint16_t stored, uint16_t wire, uint8_t ext = 0x90) {
  std::vector<uint8_t> d(NT_DESC_STD_LEN, 0);
  for (int i = 0; i < 8; i++) d[i] = uint8_t(ts >> (8 * i));
  d[8] = uint8_t(stored);
  d[9] = uint8_t(stored >> 8);
  d[12] = uint8_t(wire);
  d[13] = uint8_t(wire >> 8);
  d[15] = ext;
  return d;
}

// A dynamic descriptor: its length code (0 means 64), stored length
// (descriptor included) and timestamp; format byte 6.
inline std::vector<uint8_t> dynamicDescriptor(uint8_t lengthCode, uint16_t stored, uint64_t ts, uint8_t format = 0) {
  size_t n = lengthCode == 0 ? 64 : lengthCode;
  std::vector<uint8_t> d(n < size_t(NT_DESC_MIN) ? size_t(NT_DESC_MIN) : n, 0);
  d[0] = uint8_t(stored);
  d[1] = uint8_t((stored >> 8) & 0x3F);
  d[6] = format;
  d[7] = uint8_t(0x80 | lengthCode);
  for (int i = 0; i < 8; i++) d[8 + i] = uint8_t(ts >> (8 * i));
  return d;
}

// pcap records back to back.
struct Record {
  uint32_t sec, fraction;
  std::vector<uint8_t> bytes;
};
inline std::vector<uint8_t> segment(const std::vector<Record> &records) {
  std::vector<uint8_t> s;
  for (const Record &r : records) {
    NtPcapRecord h = {r.sec, r.fraction, uint32_t(r.bytes.size()), uint32_t(r.bytes.size())};
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&h);
    s.insert(s.end(), p, p + sizeof(h));
    s.insert(s.end(), r.bytes.begin(), r.bytes.end());
  }
  return s;
}

class NtTest : public vendortest::VendorTest {
 protected:
  void SetUp() override {
    setenv("ZORVIK_KMOD", "user", 1);
    unsetenv("ZORVIK_PACKET_CAPTURE_PRIO");
    unsetenv("ZORVIK_FLOW_OFFLOAD_AUTO_UNLEARN");
    ntfake_reset();
    zorvik_nt_use_library(standin().c_str());
    ntfake_add_adapter(4);
  }
  void TearDown() override {
    closeAll();
    EXPECT_EQ(ntfake_open_streams(), 0) << "streams left open";
    EXPECT_EQ(ntfake_assignments(-1), 0) << "assignments left";
    ntfake_reset();
  }
};

}  // namespace nttest
