// The "mlx" module against the real rdma-core libraries, without the
// stand-in provider on the library path: no adapter is present, so open
// fails with the driver hint and the listing is empty. And the capture
// library links nothing of rdma-core.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "modules/zorvik_mlx.h"
#include "zorvik.h"

namespace {

TEST(MlxWithRdmaCore, NoDeviceFailsOpenAndListsNothing) {
  setenv("ZORVIK_KMOD", "user", 1);
  testing::internal::CaptureStderr();
  ZorvikHandle *h = zorvik_open("mlx:mlx5_0", 1536, 0);
  std::string err = testing::internal::GetCapturedStderr();
  if (h != nullptr) zorvik_close(h);
  ASSERT_EQ(h, nullptr);
  EXPECT_NE(err.find("No device found: is the mellanox driver loaded in the kernel?\n"), std::string::npos) << err;
  EXPECT_EQ(zorvik_mlx_list_devices(), nullptr);
}

TEST(MlxWithRdmaCore, CaptureLibraryHasNoVerbsImports) {
  FILE *nm = popen("nm -D --undefined-only " ZORVIK_SHARED_LIBRARY, "r");
  ASSERT_NE(nm, nullptr);
  char line[512];
  int lines = 0;
  while (fgets(line, sizeof(line), nm) != nullptr) {
    lines++;
    std::string s(line);
    EXPECT_EQ(s.find(" ibv_"), std::string::npos) << s;
    EXPECT_EQ(s.find(" mlx5dv_"), std::string::npos) << s;
  }
  EXPECT_EQ(pclose(nm), 0);
  EXPECT_GT(lines, 0) << "nm listed the library's imports";
}

}  // namespace
