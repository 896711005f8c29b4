// The "mlx" module when the mlx5 library found lacks a function it needs:
// the verbs table loads, the mlx5 one does not; open answers "library
// unusable" and the listing is empty.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "modules/zorvik_mlx.h"
#include "zorvik.h"

namespace {

TEST(MlxIncompleteLibrary, OpenAnswersMissingLibraryAndListsNothing) {
  setenv("ZORVIK_KMOD", "user", 1);
  setenv("ZORVIK_DEBUG", "1", 1);
  testing::internal::CaptureStderr();
  ZorvikHandle h{};
  char name[] = "mlx5_0";
  h.device_name = name;
  h.socket_fd = -1;
  EXPECT_EQ(zorvik_mlx_open(&h), ZORVIK_ERR_MISSING_LIBRARY);
  EXPECT_EQ(h.module_private, nullptr);
  EXPECT_EQ(zorvik_open("mlx:mlx5_0", 1536, 0), nullptr);
  EXPECT_EQ(zorvik_mlx_list_devices(), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[MLX] All ibv functions loaded\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[MLX] Unable to locate function mlx5dv_query_device\n"), std::string::npos) << err;
  unsetenv("ZORVIK_DEBUG");
}

}  // namespace
