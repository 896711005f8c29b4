// The kernel-module seam: descriptors it does not own go to libc; the
// stand-in's sockets answer the options and lay out the ring header.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

extern "C" {
#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
}

namespace {

class KmodSeam : public ::testing::Test {
 protected:
  // Runs before each test and overwrites the variable, so a test that unsets it does not affect
  // the next one.
  void SetUp() override { setenv("ZORVIK_KMOD", "user", 1); }
  int open() { return zorvik_kmod_socket(ZORVIK_KMOD_FAMILY, SOCK_RAW, htons(ETH_P_ALL)); }
};

TEST_F(KmodSeam, OtherDescriptorsPassToLibc) {
  int fd = zorvik_kmod_socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(zorvik_kmod_is_user(fd));
  int size = 65536;
  ASSERT_EQ(zorvik_kmod_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), 0);
  int got = 0;
  socklen_t len = sizeof(got);
  ASSERT_EQ(zorvik_kmod_getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len), 0);
  // Linux doubles the requested buffer size for its own bookkeeping and reports the doubled value,
  // so equality would fail here.
  EXPECT_GE(got, size);
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port stays zero, so the kernel picks a free one and parallel runs do not collide.
  ASSERT_EQ(zorvik_kmod_bind(fd, reinterpret_cast<sockaddr*>(&lo), sizeof(lo)), 0);
  EXPECT_EQ(zorvik_kmod_close(fd), 0);
  errno = 0;
  // The second close proves that the first one released the descriptor. errno is cleared
  // beforehand because successful calls need not reset it.
  EXPECT_EQ(zorvik_kmod_close(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(KmodSeam, StandInSocketWhenAsked) {
  int fd = open();
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_TRUE(zorvik_kmod_is_user(fd));
  EXPECT_EQ(zorvik_kmod_close(fd), 0);
  EXPECT_FALSE(zorvik_kmod_is_user(fd));
  errno = 0;
  EXPECT_EQ(zorvik_kmod_socket(ZORVIK_KMOD_FAMILY, SOCK_RAW, htons(ETH_P_IP)), -1);
  EXPECT_EQ(errno, EPROTONOSUPPORT);
}

// Without ZORVIK_KMOD=user the seam tries the kernel first and takes the
// stand-in only when the kernel has no family-27 sockets.
TEST_F(KmodSeam, StandInWhenKernelLacksTheModule) {
  unsetenv("ZORVIK_KMOD");
  int real = socket(ZORVIK_KMOD_FAMILY, SOCK_RAW, htons(ETH_P_ALL));
  if (real >= 0) {
    close(real);
    GTEST_SKIP() << "this kernel has the capture module";
  }
  int fd = open();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(zorvik_kmod_is_user(fd));
  zorvik_kmod_close(fd);
}

// One poll over a stand-in socket and a descriptor of libc's.
TEST_F(KmodSeam, PollMixesDescriptors) {
  int fd = open();
  ASSERT_GE(fd, 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pollfd fds[2] = {{fd, POLLIN, 0}, {p[0], POLLIN, 0}};
  EXPECT_EQ(zorvik_kmod_poll(fds, 2, 10), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  // Only the pipe counts. Its byte is never read, so the pipe is still readable in the last poll,
  // where the shut-down socket brings the count to 2.
  EXPECT_EQ(zorvik_kmod_poll(fds, 2, 1000), 1);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_TRUE(fds[1].revents & POLLIN);
  uint32_t zero = 0;
  ASSERT_EQ(zorvik_kmod_setsockopt(fd, 0, ZORVIK_SO_SHUTDOWN, &zero, 4), 0);
  // Clears old results so that the bits checked next can come only from the last poll.
  fds[0].revents = fds[1].revents = 0;
  EXPECT_EQ(zorvik_kmod_poll(fds, 2, 1000), 2);
  EXPECT_TRUE(fds[0].revents & POLLIN);
  close(p[0]);
  close(p[1]);
  zorvik_kmod_close(fd);
}

// Options the stand-in cannot honour are refused, not swallowed.
TEST_F(KmodSeam, UnhonouredOptionsAreRefused) {
  int fd = open();
  ASSERT_GE(fd, 0);
  uint8_t arg[256] = {};
  const int sets[] = {ZORVIK_SO_ADD_TO_CLUSTER, ZORVIK_SO_REMOVE_FROM_CLUSTER, ZORVIK_SO_PURGE_IDLE_HASH_RULES,
                      ZORVIK_SO_MASTER_ID, ZORVIK_SO_ADD_HW_RULE, ZORVIK_SO_REMOVE_HW_RULE, ZORVIK_SO_OPTION_115,
                      ZORVIK_SO_VIRTUAL_DEVICE, ZORVIK_SO_FILTERING_SAMPLING_RATE,
                      ZORVIK_SO_WATERMARK_TIMEOUT, ZORVIK_SO_SET_DEVICE_CLOCK, ZORVIK_SO_ADJUST_DEVICE_CLOCK,
                      ZORVIK_SO_PURGE_IDLE_RULES, ZORVIK_SO_RX_BOUNCE, ZORVIK_SO_VQ_DEVICE, 999};
  // ENOPROTOOPT means the option itself is refused; a known option with a bad value or length
  // gives EINVAL further down. The final 999 stands for numbers with no name.
  for (int opt : sets) {
    errno = 0;
    EXPECT_EQ(zorvik_kmod_setsockopt(fd, 0, opt, arg, sizeof(arg)), -1) << "set " << opt;
    EXPECT_EQ(errno, ENOPROTOOPT) << "set " << opt;
  }
  const int gets[] = {ZORVIK_SO_GET_VQ_DEVICE_INFO, ZORVIK_SO_GET_LOOPBACK_TEST, ZORVIK_SO_GET_VQ_DEVICE_MEMORY, ZORVIK_SO_GET_STATS_FILE_NAME,
                      ZORVIK_SO_GET_DEVICE_VALUE_188, ZORVIK_SO_GET_DEVICE_VALUE_189};
  for (int opt : gets) {
    // The length is both input and output, so it is set again for each option.
    socklen_t len = sizeof(arg);
    errno = 0;
    EXPECT_EQ(zorvik_kmod_getsockopt(fd, 0, opt, arg, &len), -1) << "get " << opt;
    EXPECT_EQ(errno, ENOPROTOOPT) << "get " << opt;
  }
  // Wrong level, short arguments and out-of-range values.
  uint32_t v = 0;
  errno = 0;
  EXPECT_EQ(zorvik_kmod_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof(v)), -1);
  EXPECT_EQ(errno, ENOPROTOOPT);
  // Each row breaks one rule. Direction 1 fails only for its two-byte length, and VLAN 4096 is one
  // past the 12-bit maximum of 4095.
  struct {
    int opt;
    uint32_t value;
    socklen_t len;
  } const bad[] = {
      {ZORVIK_SO_DIRECTION, 3, 4},     {ZORVIK_SO_SOCKET_MODE, 3, 4}, {ZORVIK_SO_DIRECTION, 1, 2},
      {ZORVIK_SO_BUCKET_LEN, 0, 4},    {ZORVIK_SO_BUCKET_LEN, ZORVIK_MAX_CAPLEN + 1, 4},
      {ZORVIK_SO_PROMISC, 2, 4},       {ZORVIK_SO_ENABLE_RING, 1, 1},  {ZORVIK_SO_CHANNEL_MASK, 1, 4},
      {ZORVIK_SO_VLAN_ID, 4096, 2},    {ZORVIK_SO_POLL_WATERMARK, 2, 2},
  };
  for (const auto& b : bad) {
    errno = 0;
    EXPECT_EQ(zorvik_kmod_setsockopt(fd, 0, b.opt, &b.value, b.len), -1) << "option " << b.opt;
    EXPECT_EQ(errno, EINVAL) << "option " << b.opt;
  }
  // Settings that hold without an interface.
  struct {
    // Text options take their bytes straight from the integer, lowest byte first on a
    // little-endian host: 0x3d61 with length 2 passes 0x61, then 0x3d.
    int opt;
    uint32_t value;
    socklen_t len;
  } const good[] = {
      {ZORVIK_SO_POLL_WATERMARK, 1, 2}, {ZORVIK_SO_DIRECTION, 2, 4}, {ZORVIK_SO_SOCKET_MODE, 1, 4},
      {ZORVIK_SO_SAMPLING_RATE, 10, 4}, {ZORVIK_SO_RSS_REHASH, 0, 1}, {ZORVIK_SO_APPLICATION_NAME, 0x766174, 3},
      {ZORVIK_SO_APPLICATION_STATS, 0x3d61, 2}, {ZORVIK_SO_DEVICE_NAME, 0x6f6e, 2}, {ZORVIK_SO_PROMISC, 1, 4},
  };
  for (const auto& g : good) EXPECT_EQ(zorvik_kmod_setsockopt(fd, 0, g.opt, &g.value, g.len), 0) << "option " << g.opt;
  uint32_t version = 0;
  socklen_t vlen = sizeof(version);
  ASSERT_EQ(zorvik_kmod_getsockopt(fd, 0, ZORVIK_SO_GET_VERSION, &version, &vlen), 0);
  EXPECT_NE(version, 0u);
  // Questions about an interface before any is bound.
  for (int opt : {ZORVIK_SO_GET_MAC, ZORVIK_SO_GET_IFINDEX, ZORVIK_SO_GET_LINK_STATUS}) {
    socklen_t len = sizeof(arg);
    errno = 0;
    EXPECT_EQ(zorvik_kmod_getsockopt(fd, 0, opt, arg, &len), -1) << "get " << opt;
    // ENODEV, not ENOPROTOOPT: the question is known, but no interface is there to answer it.
    EXPECT_EQ(errno, ENODEV) << "get " << opt;
  }
  zorvik_kmod_close(fd);
}

// The first two fields are inputs; headerLen is the slot header length expected from them.
struct RingCase {
  uint32_t caplen;
  bool longHeaders;
  uint16_t headerLen;
};

class KmodSeamRing : public KmodSeam, public ::testing::WithParamInterface<RingCase> {};

// An unbound socket ("none") maps a ring whose header says how it is laid out.
TEST_P(KmodSeamRing, HeaderDescribesRing) {
  const RingCase& c = GetParam();
  int fd = open();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(zorvik_kmod_setsockopt(fd, 0, ZORVIK_SO_BUCKET_LEN, &c.caplen, 4), 0);
  uint8_t zero = 0;
  // Long headers are the default, so only the short case sets an option, and it must do so before
  // the first mapping.
  if (!c.longHeaders) {
    ASSERT_EQ(zorvik_kmod_setsockopt(fd, 0, ZORVIK_SO_LONG_HEADERS_OFF, &zero, 1), 0);
  }
  // The ring's size is not known yet, so one page is mapped just to read the header.
  void* probe = zorvik_kmod_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(probe, MAP_FAILED);
  const uint8_t* h = static_cast<const uint8_t*>(probe);
  uint16_t version;
  uint32_t largest;
  uint64_t total, lost, inserted;
  // Copying the fields out avoids alignment and aliasing trouble with a raw byte pointer.
  std::memcpy(&version, h + ZORVIK_RING_VERSION_OFF, 2);
  std::memcpy(&largest, h + ZORVIK_RING_LARGEST_SLOT_OFF, 4);
  std::memcpy(&total, h + ZORVIK_RING_TOTAL_SIZE_OFF, 8);
  std::memcpy(&lost, h + ZORVIK_RING_LOST_OFF, 8);
  std::memcpy(&inserted, h + ZORVIK_RING_INSERTED_OFF, 8);
  EXPECT_EQ(version, ZORVIK_RING_VERSION);
  EXPECT_EQ(largest, zorvik_ring_slot_stride(c.caplen, c.headerLen));
  // The ring must have room for at least 16 slots of the largest size after the slot area's start.
  EXPECT_GE(total, ZORVIK_RING_SLOTS_OFFSET + 16ull * largest);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(inserted, 0u);
  munmap(probe, 4096);
  void* whole = zorvik_kmod_mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(whole, MAP_FAILED);
  munmap(whole, total);
  errno = 0;
  // One page beyond the ring's total size must be refused, not mapped past its end.
  EXPECT_EQ(zorvik_kmod_mmap(nullptr, total + 4096, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);

  uint16_t hl = 0;
  socklen_t len = sizeof(hl);
  ASSERT_EQ(zorvik_kmod_getsockopt(fd, 0, ZORVIK_SO_GET_SLOT_HEADER_LEN, &hl, &len), 0);
  EXPECT_EQ(hl, c.headerLen);
  // The ring's shape is fixed once it exists.
  errno = 0;
  // Even the value already in force is refused, and unmapping did not release the ring.
  EXPECT_EQ(zorvik_kmod_setsockopt(fd, 0, ZORVIK_SO_BUCKET_LEN, &c.caplen, 4), -1);
  EXPECT_EQ(errno, EBUSY);
  // Starts at 7 so that a zero can only have been written by the call.
  uint32_t queued = 7;
  len = sizeof(queued);
  ASSERT_EQ(zorvik_kmod_getsockopt(fd, 0, ZORVIK_SO_GET_QUEUED_PACKETS, &queued, &len), 0);
  EXPECT_EQ(queued, 0u);

  // An empty ring does not wake poll; a shutdown does.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(zorvik_kmod_poll(&p, 1, 20), 0);
  uint32_t zero32 = 0;
  ASSERT_EQ(zorvik_kmod_setsockopt(fd, 0, ZORVIK_SO_SHUTDOWN, &zero32, 4), 0);
  EXPECT_EQ(zorvik_kmod_poll(&p, 1, 5000), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  zorvik_kmod_close(fd);
}

INSTANTIATE_TEST_SUITE_P(Shapes, KmodSeamRing,
                         ::testing::Values(RingCase{1536, true, ZORVIK_SLOT_HEADER_LONG},
                                           RingCase{64, false, ZORVIK_SLOT_HEADER_SHORT},
                                           RingCase{ZORVIK_MAX_CAPLEN, true, ZORVIK_SLOT_HEADER_LONG}),
                         [](const ::testing::TestParamInfo<RingCase>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, hence names such as caplen64Short.
                           return "caplen" + std::to_string(info.param.caplen) +
                                  (info.param.longHeaders ? "Long" : "Short");
                         });

TEST(KmodRingRule, StrideAndWrap) {
  // 60 bytes behind a 40-byte header: 109 with the low three bits cleared.
  EXPECT_EQ(zorvik_ring_slot_stride(60, 40), 104u);
  // Offsets count from the start of the slot area, which leaves 1000 bytes for slots here.
  const uint64_t total = ZORVIK_RING_SLOTS_OFFSET + 1000;
  EXPECT_EQ(zorvik_ring_next_offset(0, 60, 40, 200, total), 104u);
  EXPECT_EQ(zorvik_ring_next_offset(696, 60, 40, 200, total), 800u);  // 800 + 200 fits exactly
  // 700 + 104 = 804, and 804 + 200 = 1004 exceeds 1000, so the next slot wraps to offset 0.
  EXPECT_EQ(zorvik_ring_next_offset(700, 60, 40, 200, total), 0u);
}

}  // namespace
