// The C program over the shared library captures filtered frames from a
// peer and sends one back.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "../kmod_user/KmodUserTestUtil.h"
#include "../kmod_user/PeerLinkTest.h"

using namespace kmodtest;

namespace {

// Runs the C program on one end of a link while the test sends UDP frames from the other. The
// program runs in a thread because its command returns only when it has ended; meanwhile the main
// thread keeps sending. After the join the test checks the printed lines, then looks for the
// answer on the peer's socket.
const uint8_t kPeerSrc[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};

class ZorvikCProgramNetns : public PeerLinkTest {
 protected:
  ZorvikCProgramNetns() : PeerLinkTest("zcp") {}
};

TEST_F(ZorvikCProgramNetns, OpensFiltersReceivesSendsAndCloses) {
  const std::string prog = std::string(TARVEX_BINARY_DIR) + "/tests/capture/cprog/zorvik_cprog";
  ASSERT_EQ(access(prog.c_str(), X_OK), 0) << prog;
  std::string out;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    // out is written here and read only after the join; done just ends the sending early.
    out = a_->output("ZORVIK_KMOD=user " + prog + " " + link_->nameA + " 'udp dst port 7777' 3 8000; echo status=$?");
    done = true;
  });
  // The program takes the filtered frames whenever it is ready for them.
  uint16_t i = 0;
  // 400 frames at 20 ms apart last about the program's limit of 8000 ms. Every second frame goes
  // to port 8888, which the filter has to drop.
  while (!done.load() && i < 400) {
    auto f = udpFrame(link_->macA, kPeerSrc, 0xC6130001, 0xC6130002, 1000, i % 2 ? 7777 : 8888);
    sendFrame(peer_, f);
    i++;
    usleep(20000);
  }
  runner.join();
  EXPECT_NE(out.find("filter 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sent 60\n"), std::string::npos) << out;
  EXPECT_NE(out.find("status=0"), std::string::npos) << out;
  std::istringstream lines(out);
  std::string line;
  int packets = 0;
  while (std::getline(lines, line))
    if (line.rfind("packet ", 0) == 0) {
      EXPECT_EQ(line, "packet 60 60 7777");
      packets++;
    }
  EXPECT_EQ(packets, 3);

  bool answered = false;
  uint8_t buf[2048];
  pollfd p{peer_, POLLIN, 0};
  // Other frames may be queued first, so reading goes on until the marked one or 500 ms of
  // silence.
  while (!answered && poll(&p, 1, 500) > 0) {
    ssize_t n = recv(peer_, buf, sizeof(buf), 0);
    if (n >= 22 && buf[12] == 0x88 && buf[13] == 0xB5 && memcmp(buf + 14, "zorvik-c", 8) == 0) {
      answered = true;
      // The program answers the first sender it captured, so the destination is the source address
      // used above.
      EXPECT_EQ(memcmp(buf, kPeerSrc, 6), 0);
      EXPECT_EQ(memcmp(buf + 6, link_->macA, 6), 0);
    }
  }
  EXPECT_TRUE(answered);
}

}  // namespace
