// The distribution hashes over one table of frames. Each frame sits in a
// heap block of exactly its length behind the headroom, so that a read past
// the packet is caught under AddressSanitizer; every cut of every frame is
// hashed too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FrameBuilder.h"
#include "FrameLayers.h"
#include "vq/vq_internal.h"
#include "zorvik_vq.h"

using namespace testsupport;

namespace {

// A queue and one buffer over heap memory of exactly the frame's size.
class HeapPacket {
 public:
  // Builds the descriptor, the queue and the handle a hash function expects. The handle and the
  // queue's buffer table point into this object, so it has to stay where it was built for as long
  // as they are used.
  explicit HeapPacket(const Bytes &frame) {
    // The block ends with the last frame byte, so reading even one byte further leaves the
    // allocation.
    data_ = static_cast<uint8_t *>(std::malloc(ZORVIK_VQ_HEADROOM + frame.size()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!frame.empty()) std::memcpy(data_ + ZORVIK_VQ_HEADROOM, frame.data(), frame.size());
    table_.virt = data_;
    queue_.buffers = &table_;
    queue_.buffer_length = static_cast<uint32_t>(frame.size());
    std::memset(slot_, 0, sizeof(slot_));
    handle_ = reinterpret_cast<VQBufferHandle>(slot_ + VQ_SLOT_HANDLE_OFFSET);
    *vq_handle_data_offset(handle_) = ZORVIK_VQ_HEADROOM;
    // The length field has 16 bits, so a frame has to stay below 65536 bytes.
    handle_->length = static_cast<uint16_t>(frame.size());
  }
  ~HeapPacket() { std::free(data_); }
  VQBufferHandle handle() { return handle_; }
  VQQueue *queue() { return &queue_; }

 private:
  uint8_t *data_;
  VQBufferAddress table_{};
  VQQueue queue_{};
  // The handle is a struct pointer into this byte array, hence the explicit alignment.
  alignas(8) uint8_t slot_[64];
  VQBufferHandle handle_;
};

// The two pairs have different sums, 0x8C250003 outside and 0x8C250206 inside after 32-bit
// wrap-around, so an expected value shows which header was hashed.
const uint32_t kA = 0xC6120001, kB = 0xC6130002;  // outer addresses
const uint32_t kC = 0xC6120101, kD = 0xC6130105;  // tunnelled addresses

// Adds the eight 32-bit words of both addresses as they lie in memory, without byte swapping, and
// lets the sum wrap. The IPv4 sums are built from host-order constants instead.
uint32_t v6Sum(const Ipv6Addr &s, const Ipv6Addr &d) {
  uint32_t w[8];
  std::memcpy(w, s.data(), 16);
  std::memcpy(w + 4, d.data(), 16);
  uint32_t sum = 0;
  for (uint32_t x : w) sum += x;
  return sum;
}

// A frag of 0 means an unfragmented packet; the fragment case passes 0x2000, the more-fragments
// flag.
Bytes outer(const Bytes &l4, uint8_t proto, uint16_t frag = 0) {
  return cat({eth(0x0800), ipv4(proto, kA, kB, frag), l4});
}

Bytes udpTo(uint16_t sport, uint16_t dport, const Bytes &payload) { return cat({udp(sport, dport), payload}); }

// The ports add up to 15000, which is the number added to cd wherever this packet is the one
// hashed.
Bytes innerTcp() { return cat({ipv4(6, kC, kD), tcp(7000, 8000)}); }

struct Case {
  const char *name;
  Bytes frame;
  // Expected results of the four hashes, in the order the test calls them; tunnel is what the GTP
  // hash must write through its output pointer.
  uint32_t ip, fiveTuple, gre, gtp;
  uint8_t tunnel;
};

// The expected values are spelled out as sums. For TCP from port 1000 to 2000 the address hash is
// ab, the 5-tuple hash is ab + 6 + 3 * 3000 (protocol plus three times the port sum), and the GRE
// and GTP hashes fall back to ab + 3000 when there is no tunnel.
std::vector<Case> cases() {
  const uint32_t ab = kA + kB, cd = kC + kD;
  const Ipv6Addr s6 = v6(1), d6 = v6(2);
  const uint32_t v6ab = v6Sum(s6, d6);
  // The sequence number 0x1234 sits in bytes 8 and 9, after the tunnel id, and is the whole
  // expected GTP hash.
  Bytes gtpc1 = {0x32, 0x10, 0, 8, 0, 0, 0, 1, 0x12, 0x34, 0, 0};
  // Flag 0x08 announces a tunnel id in bytes 4 to 7, so the three-byte sequence number 0x00ABCD
  // starts at byte 8.
  Bytes gtpc2Teid = {0x48, 0x20, 0, 12, 0, 0, 0, 1, 0x00, 0xAB, 0xCD, 0};
  // Without the tunnel id the sequence number moves up to byte 4, giving 0x012345.
  Bytes gtpc2 = {0x40, 0x20, 0, 8, 0x01, 0x23, 0x45, 0};
  // Both extensions have to be stepped over before the inner TCP packet gives cd + 15000.
  Bytes gtpuExt = cat({gtp(0x34, 0x55, 0x85), gtpExt(1, 0xC0), gtpExt(2, 0)});
  // A length of 0 gives no step to the next header, so the expected hash falls back to the outer
  // ab + 4304 while the tunnel type is still 9.
  Bytes gtpuZeroExt = cat({gtp(0x34, 0x55, 0x85), Bytes{0, 0, 0, 0x85}, Bytes(8, 0)});
  Bytes pppoe = cat({eth(0x8864), Bytes{0x11, 0x00, 0x00, 0x01, 0x00, 0x2A, 0x00, 0x21}, ipv4(17, kA, kB),
                     udp(1000, 2000)});
  // The lowest bit of a label entry's third byte marks the bottom of the stack: 0 in the first
  // entry, 1 in the second, after which the IPv4 header follows.
  Bytes mpls = cat({eth(0x8847), Bytes{0, 0x01, 0x00, 64}, Bytes{0, 0x02, 0x01, 64}, ipv4(6, kA, kB), tcp(1000, 2000)});
  Ipv4Options tunnelled;
  tunnelled.src = kC;
  tunnelled.dst = kD;
  Bytes greppp =
      cat({eth(0x0800), ipv4(47, kA, kB), grePpp(0x0021, ipv4(6, tcp(7000, 8000, 0x18, Bytes()), tunnelled))});
  return {
      {"IPv4 TCP", outer(tcp(1000, 2000), 6), ab, ab + 6 + 3 * 3000, ab + 3000, ab + 3000, 0},
      {"two 0x8100 tags",
       cat({eth(0x8100), vlanTag(10, 0x8100), vlanTag(20, 0x0800), ipv4(17, kA, kB), udp(1000, 2000)}), ab,
       ab + 17 + 3 * 3000, ab + 3000, ab + 3000, 0},
      {"0x88A8 outer tag", cat({eth(0x88A8), vlanTag(10, 0x8100), vlanTag(20, 0x0800), ipv4(17, kA, kB)}), 0, 0, 0, 0,
       0},
      {"PPPoE session", pppoe, ab, ab + 17 + 3 * 3000, ab + 3000, ab + 3000, 0},
      {"MPLS two labels", mpls, ab, ab + 6 + 3 * 3000, ab + 3000, ab + 3000, 0},
      {"MPLS stack past the frame", cat({eth(0x8847), Bytes{0, 0x01, 0x00, 64}, Bytes{0, 0x02}}), 0, 0, 0, 0, 0},
      {"IPv4 fragment", outer(udp(1000, 2000), 17, 0x2000), ab, ab + 17, ab, ab, 0},
      {"IPv4 options", cat({eth(0x0800), ipv4(6, kA, kB, 0, 0, 7), tcp(1000, 2000)}), ab, ab + 6 + 3 * 3000,
       ab + 3000, ab + 3000, 0},
      {"IPv6 extension headers",
       cat({eth(0x86DD), ipv6(0, s6, d6), ipv6Ext(60, 1), ipv6Ext(44, 0), ipv6Fragment(6), tcp(1000, 2000)}), v6ab,
       v6ab + 6 + 3 * 3000, v6ab + 3000, v6ab + 3000, 0},
      {"GRE with key", outer(cat({gre(0x2000, 0x0800, 9), ipv4(17, kC, kD), udp(5000, 6000)}), 47), ab, ab + 47, cd,
       cd + 11000, 0},
      {"GRE with checksum and sequence", outer(cat({gre(0x9000, 0x0800), innerTcp()}), 47), ab, ab + 47, cd,
       cd + 15000, 0},
      {"GRE with another payload", outer(cat({gre(0, 0x6558), Bytes(20, 0)}), 47), ab, ab + 47, ab, 0, 0},
      {"GRE cut inside the inner header", outer(cat({gre(0, 0x0800), Bytes{0x45, 0, 0, 0}}), 47), ab, ab + 47, 0, 0, 0},
      {"enhanced GRE carrying PPP", greppp, ab, ab + 47, cd, 0, 0},
      {"GTP-C v1 with sequence", outer(udpTo(40000, 2123, gtpc1), 17), ab, ab + 17 + 3 * 42123, ab + 42123, 0x1234,
       5},
      {"GTP-C v2 with TEID", outer(udpTo(2123, 2123, gtpc2Teid), 17), ab, ab + 17 + 3 * 4246, ab + 4246, 0xABCD, 6},
      {"GTP-C v2 without TEID", outer(udpTo(2123, 40000, gtpc2), 17), ab, ab + 17 + 3 * 42123, ab + 42123, 0x12345,
       6},
      {"GTP-U with extensions", outer(udpTo(2152, 2152, cat({gtpuExt, innerTcp()})), 17), ab, ab + 17 + 3 * 4304,
       ab + 4304, cd + 15000, 9},
      {"GTP-U extension of length 0", outer(udpTo(2152, 2152, cat({gtpuZeroExt, innerTcp()})), 17), ab,
       ab + 17 + 3 * 4304, ab + 4304, ab + 4304, 9},
      {"port 3386", outer(udpTo(3386, 9, Bytes{1, 2, 3, 4, 0x12, 0x34}), 17), ab, ab + 17 + 3 * 3395, ab + 3395,
       0x1234, 0},
      {"ARP", cat({eth(0x0806), Bytes(28, 1)}), 0, 0, 0, 0, 0},
  };
}

TEST(VqHash, FramesOfEveryKind) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    HeapPacket p(c.frame);
    // Starts at a value no case expects, so a call that leaves the output unwritten fails even
    // where 0 is expected.
    uint8_t tunnel = 0xEE;
    EXPECT_EQ(zorvik_vq_builtin_ip_hash(p.handle(), p.queue()), c.ip);
    EXPECT_EQ(zorvik_vq_builtin_5tuple_hash(p.handle(), p.queue()), c.fiveTuple);
    EXPECT_EQ(zorvik_vq_builtin_gre_hash(p.handle(), p.queue()), c.gre);
    EXPECT_EQ(zorvik_vq_builtin_gtp_hash(p.handle(), p.queue(), &tunnel), c.gtp);
    EXPECT_EQ(tunnel, c.tunnel);
    // The public hash reduces the address hash by the count passed in: for ab, 0x8C250003 % 4 is
    // 3.
    uint32_t four = 4;
    EXPECT_EQ(zorvik_vq_ip_hash(p.handle(), p.queue(), &four), c.ip % 4);
  }
}

// Every cut of every frame: nothing is read past the cut.
TEST(VqHash, CutFramesReadOnlyWhatTheyHave) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    // Starts at the empty frame and stops one byte short of the full one, which the test above
    // hashes.
    for (size_t n = 0; n < c.frame.size(); n++) {
      // Each cut gets its own allocation, because the end of the block has to move with the cut.
      HeapPacket p(Bytes(c.frame.begin(), c.frame.begin() + static_cast<long>(n)));
      uint8_t tunnel;
      uint32_t sum = zorvik_vq_builtin_ip_hash(p.handle(), p.queue()) +
                     zorvik_vq_builtin_5tuple_hash(p.handle(), p.queue()) +
                     zorvik_vq_builtin_gre_hash(p.handle(), p.queue()) +
                     zorvik_vq_builtin_gtp_hash(p.handle(), p.queue(), &tunnel);
      (void)sum;
    }
  }
}

// Headers that claim more than the frame holds, or loop back on themselves.
TEST(VqHash, CraftedLengthsEndTheWalk) {
  struct Crafted {
    const char *name;
    Bytes frame;
  };
  // No hash values are expected here; each walk only has to finish within the frame. An IPv6
  // extension length of 255, for instance, claims (255 + 1) * 8 = 2048 bytes, though only four are
  // there.
  const Crafted crafted[] = {
      {"IPv4 header length 0", cat({eth(0x0800), ipv4(6, kA, kB, 0, 0, 0), tcp(1, 2)})},
      {"IPv4 header length 60 in a short frame", cat({eth(0x0800), ipv4(17, kA, kB, 0, 0, 15)})},
      {"IPv6 extension longer than the frame", cat({eth(0x86DD), ipv6(0, v6(1), v6(2)), Bytes{6, 255, 0, 0}})},
      {"GTP-U extensions of length 0 forever",
       outer(udpTo(2152, 2152, cat({gtp(0x34, 1, 0x85), Bytes(64, 0)})), 17)},
      {"GTP-U extension past the frame", outer(udpTo(2152, 2152, cat({gtp(0x34, 1, 0x85), Bytes{200, 0, 0}})), 17)},
      {"GRE flags past the frame", outer(Bytes{0xF0, 0x00, 0x08, 0x00}, 47)},
      {"GRE inside GRE inside GRE",
       outer(cat({gre(0, 0x0800), ipv4(47, kC, kD), gre(0, 0x0800), ipv4(47, kC, kD), gre(0, 0x0800),
                  ipv4(47, kC, kD), gre(0, 0x0800), ipv4(47, kC, kD), gre(0, 0x0800), ipv4(17, kC, kD)}),
             47)},
  };
  for (const Crafted &c : crafted) {
    SCOPED_TRACE(c.name);
    HeapPacket p(c.frame);
    uint8_t tunnel;
    (void)zorvik_vq_builtin_5tuple_hash(p.handle(), p.queue());
    (void)zorvik_vq_builtin_gre_hash(p.handle(), p.queue());
    (void)zorvik_vq_builtin_gtp_hash(p.handle(), p.queue(), &tunnel);
  }
}

}  // namespace
