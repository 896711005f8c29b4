// The packets of a known flow allocate nothing; a flow whose inspection
// state cannot be allocated is done with inspection at once. This program
// puts a counting allocator in front of the C library's, which is why it
// stands alone and is left out under the sanitizers (they bring their own).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "FrameLayers.h"
#include "KjTestUtil.h"
#include "L7Payloads.h"
#include "TunnelFrames.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KJ_OWN_ALLOCATOR 0
#else
#define KJ_OWN_ALLOCATOR 1
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<size_t> failSize{0};  // a size whose next allocation fails

[[maybe_unused]] bool refuse(size_t n) {
  if (!counting.load(std::memory_order_relaxed)) return false;
  allocations.fetch_add(1, std::memory_order_relaxed);
  size_t f = failSize.load(std::memory_order_relaxed);
  return f != 0 && n == f && failSize.compare_exchange_strong(f, 0);
}
}  // namespace

#if KJ_OWN_ALLOCATOR
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n) noexcept { return refuse(n) ? nullptr : __libc_malloc(n); }
void *calloc(size_t k, size_t n) noexcept { return refuse(k * n) ? nullptr : __libc_calloc(k, n); }
void *realloc(void *p, size_t n) noexcept { return refuse(n) ? nullptr : __libc_realloc(p, n); }
void *aligned_alloc(size_t a, size_t n) noexcept {
  return refuse(n) ? nullptr : __libc_memalign(a, n);
}
void *memalign(size_t a, size_t n) noexcept { return refuse(n) ? nullptr : __libc_memalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) noexcept {
  if (refuse(n)) return ENOMEM;
  *out = __libc_memalign(a, n);
  return *out != nullptr ? 0 : ENOMEM;
}
}
#endif

namespace {

using kjtest::account;
using kjtest::at;
using kjtest::reply;
using kjtest::v4;

constexpr uint64_t T = 1'700'000'000;

struct TableDeleter {
  void operator()(KjTable *t) const { zorvik_kj_table_free(t); }
};
using Table = std::unique_ptr<KjTable, TableDeleter>;

class KjAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KJ_OWN_ALLOCATOR) GTEST_SKIP() << "the sanitizers replace the allocator this test counts";
    kjtest::useStandin();
  }
  void TearDown() override {
    counting = false;
    failSize = 0;
  }
};

// Packets of known flows in both directions, in the same and in later
// seconds (short of any time-out), with and without inspection.
TEST_F(KjAlloc, KnownFlowPacketsAllocateNothing) {
  for (uint32_t flags : {0u, KJ_FLAG_DPI}) {
    SCOPED_TRACE(flags);
    Table t(zorvik_kj_table_new(flags, 1000, 0, 0, 8));
    ASSERT_TRUE(t);
    const KjPacketKey flows[] = {v4(0xC6120001, 1000, 0xC6130001, 80, 6, T),
                                 v4(0xC6120002, 5353, 0xC6130001, 53, 17, T),
                                 v4(0xC6120003, 0, 0xC6130001, 2048, 1, T)};
    for (const KjPacketKey &p : flows) ASSERT_NE(account(t.get(), p), nullptr);
    allocations = 0;
    counting = true;
    for (uint64_t s = 0; s < 25; s++)
      for (const KjPacketKey &p : flows) {
        account(t.get(), at(p, T + s));
        account(t.get(), reply(p, T + s));
      }
    counting = false;
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(zorvik_kj_get_stats(t.get())->active_flows, 3u);
  }
}

// Whole frames of known flows, tunnelled and tagged among them, once
// inspection is over.
TEST_F(KjAlloc, FramesOfKnownFlowsAllocateNothing) {
  using namespace testsupport;
  Table t(zorvik_kj_table_new(KJ_FLAG_DPI | KJ_FLAG_DECODE_TUNNELS, 1000, 0, 0, 0));
  ASSERT_TRUE(t);
  Bytes web = ipv4(6, tcp(40000, 80, 0x18, httpRequest("GET", "www.example.com", "/")));
  const Bytes frames[] = {
      ethernet(0x0800, web),
      ethernet(0x8100, vlanTag(7, 0x0800, ipv4(17, udp(33000, 53, dnsQuery("a.example", 1))))),
      ethernet(0x0800, ipv4(17, udp(40000, 4789, vxlan(9, ethernet(0x0800, web))))),
      ethernet(0x0800, ipv4(1, icmp(8, 0, filler(16)))),
  };
  auto feed = [&](const Bytes &f, uint64_t sec) {
    ZorvikPacketHeader h{};
    h.ts_sec = int64_t(sec);
    h.caplen = h.len = uint32_t(f.size());
    return zorvik_kj_handle_packet(t.get(), f.data(), &h, nullptr);
  };
  for (int i = 0; i < 20; i++)
    for (const Bytes &f : frames) feed(f, T);
  allocations = 0;
  counting = true;
  for (uint64_t s = 0; s < 25; s++)
    for (const Bytes &f : frames) feed(f, T + s);
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
  // The VXLAN frame carries a packet of the plain web flow: three flows.
  EXPECT_EQ(zorvik_kj_get_stats(t.get())->active_flows, 3u);
}

TEST_F(KjAlloc, FlowWithoutInspectionStateIsDoneAtOnce) {
  Table t(zorvik_kj_table_new(KJ_FLAG_DPI, 1000, 0, 0, 0));
  ASSERT_TRUE(t);
  failSize = kj_xandri_flow_state_size();
  counting = true;
  KjFlow *f = account(t.get(), v4(0xC6120001, 1000, 0xC6130001, 80, 6, T));
  counting = false;
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(failSize.load(), 0u);  // the refusal was used
  EXPECT_EQ(zorvik_kj_flow_dpi_state(f), nullptr);
  EXPECT_EQ(f->dpi_done, 1u);
  // Its end gives it to no library call.
  zorvik_kj_flush_all(t.get());
  EXPECT_EQ(zorvik_kj_get_stats(t.get())->active_flows, 0u);
}

TEST_F(KjAlloc, RefusedFlowRecordIsCounted) {
  Table t(zorvik_kj_table_new(0, 1000, 0, 0, 0));
  ASSERT_TRUE(t);
  // Records come from slabs: a new table's first record needs one.
  failSize = KJ_POOL_SLAB_BYTES;
  counting = true;
  KjFlow *f = account(t.get(), v4(0xC6120002, 1000, 0xC6130001, 80, 6, T));
  counting = false;
  EXPECT_EQ(failSize.load(), 0u);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(zorvik_kj_get_stats(t.get())->flow_alloc_failures, 1u);
  EXPECT_EQ(zorvik_kj_get_stats(t.get())->active_flows, 0u);
  EXPECT_NE(account(t.get(), v4(0xC6120002, 1000, 0xC6130001, 80, 6, T)), nullptr);
}

}  // namespace
