// Fixture of the "fbcard" module's tests: the module pointed at the
// stand-in library, which starts every test empty.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "FrameBuilder.h"
#include "VendorTestUtil.h"
#include "core/zorvik_handle.h"
#include "fbcard_fake.h"
#include "modules/zorvik_fbcard.h"
#include "zorvik.h"

namespace fbcardtest {

inline std::string standin(const char *name = "libfbcard_fake.so") { return std::string(FBCARD_STANDIN_DIR) + "/" + name; }

inline ZorvikFbcardPrivate *priv(ZorvikHandle *h) { return static_cast<ZorvikFbcardPrivate *>(h->module_private); }

// An IPv4 frame of the protocol (6 or 17) with a counter in its source port.
inline testsupport::Bytes ipFrame(uint8_t proto, uint16_t seq, size_t size = 64) {
  using namespace testsupport;
  Bytes f = cat({eth(0x0800), ipv4(proto, 0xC6120001, 0xC6120002), proto == 6 ? tcp(seq, 80) : udp(seq, 53)});
  if (f.size() < size) f.resize(size, 0xAB);
  return f;
}

class FbcardTest : public vendortest::VendorTest {
 protected:
  void SetUp() override {
    setenv("ZORVIK_KMOD", "user", 1);
    fbfake_reset();
    zorvik_fbcard_use_library(standin().c_str());
    fbfake_add_card(0, "0000:3b:00.0");
  }
  void TearDown() override {
    closeAll();
    fbfake_reset();
  }
};

}  // namespace fbcardtest
