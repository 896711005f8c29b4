// Fixture of the "mlx" module's tests: the stand-in verbs provider with one
// device whose sysfs directory (made here, removed after) names one
// interface, and the module's own environment cleared.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/zorvik_handle.h"
#include "VendorTestUtil.h"
#include "fake_mlx.h"
#include "modules/zorvik_mlx.h"
#include "zorvik.h"

namespace mlxtest {

constexpr const char *kDevice = "mlx5_0";
inline const std::string kName = std::string("mlx:") + kDevice;

inline ZorvikMlxPrivate *priv(ZorvikHandle *h) { return static_cast<ZorvikMlxPrivate *>(h->module_private); }
inline ZorvikMlxDevice *dev(ZorvikHandle *h) { return priv(h)->device; }

// A reference Toeplitz hash, bit by bit from its definition: for every set
// input bit, the 32 key bits that start at that bit's position.
inline uint32_t toeplitz(const uint8_t *key, size_t key_len, const std::vector<uint8_t> &in) {
  uint32_t h = 0;
  for (size_t bit = 0; bit < in.size() * 8; bit++) {
    if (!(in[bit / 8] & (0x80 >> (bit % 8)))) continue;
    uint32_t w = 0;
    for (size_t k = 0; k < 32; k++) {
      size_t kb = bit + k;
      uint32_t v = kb / 8 < key_len ? (key[kb / 8] >> (7 - kb % 8)) & 1 : 0;
      w = w << 1 | v;
    }
    h ^= w;
  }
  return h;
}

class MlxTest : public vendortest::VendorTest {
 protected:
  void SetUp() override {
    setenv("ZORVIK_KMOD", "user", 1);
    for (const char *v : {"ZORVIK_RSS", "ZORVIK_MLX_SNIFFER_MODE", "ZORVIK_HW_FILTERING_DEBUG", "ZORVIK_DEBUG"})
      unsetenv(v);
    // Small rings keep the buffers of lo's large MTU within reason.
    setenv("ZORVIK_RX_QUEUE_SIZE", "64", 1);
    fakemlx_reset();
    char dir[] = "/tmp/mlxsysXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    useInterface("lo");
    ASSERT_EQ(fakemlx_add_device(kDevice, root_.c_str()), 0);
  }
  void TearDown() override {
    closeAll();
    EXPECT_EQ(fakemlx_live_objects(), 0u) << "every verbs object made is destroyed";
    fakemlx_reset();
    if (!root_.empty()) (void)system(("rm -rf " + root_).c_str());
  }

  // The device's sysfs directory names ifname (dev_port 0).
  void useInterface(const std::string &ifname) {
    (void)system(("rm -rf " + root_ + "/device && mkdir -p " + root_ + "/device/net/" + ifname + " " + root_ +
                  "/ports/1/hw_counters")
                     .c_str());
    std::ofstream(root_ + "/device/net/" + ifname + "/dev_port") << "0\n";
  }
  void setOutOfBuffer(uint64_t v) { std::ofstream(root_ + "/ports/1/hw_counters/out_of_buffer") << v << "\n"; }

  std::string root_;
};

}  // namespace mlxtest
