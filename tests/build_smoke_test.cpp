/*
 * Uses access with X_OK to check that three paths under TARVEX_BINARY_DIR exist and are
 * executable.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

// The three programs are built.
TEST(Build, ProgramsExist) {
  for (const char *p : {"/src/tarvex", "/cli/tarvex-cli", "/tools/pcap/tarvex-pcap"}) {
    std::string path = std::string(TARVEX_BINARY_DIR) + p;
    EXPECT_EQ(access(path.c_str(), X_OK), 0) << path;
  }
}
