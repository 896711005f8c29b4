// The stand-in's kernel filter, run by a small classic BPF interpreter that
// follows the kernel's rules (ancillary loads, a load past the end ends the
// program with 0): the channel it keeps a frame on is kmu_symmetric_hash of
// the frame as the reader gets it, mod the channel count, for every kind of
// frame and every cut of it; and the direction rules stay as they were.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/if_packet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include "kmod_user/kmu_kfilter.h"
#include "core/zorvik_kmod_abi.h"
}

namespace {

// What the kernel holds of a frame: its bytes (a VLAN tag may be outside
// them) and the ancillary words the program reads.
struct Skb {
  std::vector<uint8_t> data;
  bool tagPresent = false;
  // May be 0 while tagPresent is true; readerFrame then puts the tag back with type 0x8100, so the
  // filter has to hash it that way too.
  uint16_t tpid = 0;
  // No ancillary load in run hands this out: a program asking for it would end with 0. It matters
  // just for the bytes readerFrame rebuilds, so offloaded frames match only if the hash can be had
  // without it.
  uint16_t tci = 0;
  uint32_t mark = 0;
  uint8_t pktType = PACKET_HOST;
};

// Runs prog over skb: the value returned, or nothing when the program is not
// one the kernel would run.
std::optional<uint32_t> run(const std::vector<sock_filter>& prog, const Skb& skb) {
  // The empty program also stands for a failed build: build returns no instructions when
  // kmu_filter_build gives none, and the caller then sees a missing value instead of a verdict.
  if (prog.empty() || prog.size() > BPF_MAXINSNS) return std::nullopt;
  uint32_t a = 0, x = 0, mem[BPF_MEMWORDS] = {};
  const uint32_t len = static_cast<uint32_t>(skb.data.size());
  // Returns false when the load must end the program; the caller turns that into the verdict 0,
  // which drops the frame. *out is written only on success.
  auto load = [&](uint32_t k, uint32_t size, uint32_t* out) {
    // SKF_AD_OFF is negative, so as an unsigned offset the ancillary area sits at the very top of
    // the range: -0x1000 becomes 0xFFFFF000, and the packet type is read at 0xFFFFF004. The load
    // size plays no part for these words.
    if (k >= static_cast<uint32_t>(SKF_AD_OFF)) {
      switch (static_cast<int32_t>(k) - SKF_AD_OFF) {
        case SKF_AD_PKTTYPE: *out = skb.pktType; return true;
        case SKF_AD_MARK: *out = skb.mark; return true;
        case SKF_AD_VLAN_TAG_PRESENT: *out = skb.tagPresent; return true;
        case SKF_AD_VLAN_TPID: *out = skb.tagPresent ? skb.tpid : 0; return true;
        default: return false;
      }
    }
    // Two comparisons instead of k + size > len, which could wrap. With len 14, a halfword at 12
    // passes (2 > 2 is false) and one at 13 fails (2 > 1).
    if (k > len || size > len - k) return false;
    uint32_t v = 0;
    // Packet bytes are in network order, so the first byte ends up highest: 0x08, 0x00 loads as
    // 0x0800 on a host of either byte order.
    for (uint32_t i = 0; i < size; i++) v = v << 8 | skb.data[k + i];
    *out = v;
    return true;
  };
  for (size_t pc = 0; pc < prog.size(); pc++) {
    const sock_filter& f = prog[pc];
    const uint32_t k = f.k;
    const uint32_t src = BPF_SRC(f.code) == BPF_X ? x : k;
    switch (BPF_CLASS(f.code)) {
      case BPF_LD:
      case BPF_LDX: {
        uint32_t* to = BPF_CLASS(f.code) == BPF_LD ? &a : &x;
        uint32_t size = BPF_SIZE(f.code) == BPF_W ? 4 : BPF_SIZE(f.code) == BPF_H ? 2 : 1;
        switch (BPF_MODE(f.code)) {
          case BPF_IMM: *to = k; break;
          case BPF_LEN: *to = len; break;
          case BPF_MEM:
            if (k >= BPF_MEMWORDS) return std::nullopt;
            *to = mem[k];
            break;
          case BPF_ABS:
            if (BPF_CLASS(f.code) != BPF_LD) return std::nullopt;
            if (!load(k, size, to)) return 0u;
            break;
          case BPF_IND:
            if (BPF_CLASS(f.code) != BPF_LD) return std::nullopt;
            // The sum is taken in 64 bits so that a large x cannot wrap round to a valid offset: x
            // = 0xFFFFFFFF with k = 1 gives 0x100000000 and ends the program, not a load at 0.
            // Ancillary words are thus reachable by absolute loads only.
            if (static_cast<uint64_t>(x) + k >= static_cast<uint32_t>(SKF_AD_OFF)) return 0u;
            if (!load(x + k, size, to)) return 0u;
            break;
          default: return std::nullopt;
        }
        break;
      }
      case BPF_ST:
      case BPF_STX:
        if (k >= BPF_MEMWORDS) return std::nullopt;
        mem[k] = BPF_CLASS(f.code) == BPF_ST ? a : x;
        break;
      case BPF_ALU:
        switch (BPF_OP(f.code)) {
          case BPF_ADD: a += src; break;
          case BPF_SUB: a -= src; break;
          case BPF_MUL: a *= src; break;
          case BPF_AND: a &= src; break;
          case BPF_OR: a |= src; break;
          case BPF_XOR: a ^= src; break;
          case BPF_DIV:
          case BPF_MOD:
            // A zero divisor in x is known only at run time and yields the verdict 0; a zero
            // constant makes the program itself invalid, so there is no verdict at all.
            if (src == 0) return BPF_SRC(f.code) == BPF_X ? std::optional<uint32_t>(0u) : std::nullopt;
            a = BPF_OP(f.code) == BPF_DIV ? a / src : a % src;
            break;
          case BPF_LSH:
          case BPF_RSH:
            if (src >= 32) return std::nullopt;  // not what the kernel defines
            a = BPF_OP(f.code) == BPF_LSH ? a << src : a >> src;
            break;
          case BPF_NEG: a = 0u - a; break;
          default: return std::nullopt;
        }
        break;
      // Offsets count from the following instruction and are unsigned, so jumps only go forward
      // and the run always ends. BPF_JA takes its distance from the 32-bit k, conditional jumps
      // from the 8-bit jt and jf.
      case BPF_JMP: {
        size_t next;
        if (BPF_OP(f.code) == BPF_JA) {
          next = pc + 1 + k;
        } else {
          bool taken;
          switch (BPF_OP(f.code)) {
            case BPF_JEQ: taken = a == src; break;
            case BPF_JGT: taken = a > src; break;
            case BPF_JGE: taken = a >= src; break;
            case BPF_JSET: taken = (a & src) != 0; break;
            default: return std::nullopt;
          }
          next = pc + 1 + (taken ? f.jt : f.jf);
        }
        if (next >= prog.size()) return std::nullopt;
        // The loop's pc++ adds the one back. next is at least 1 here, so this cannot wrap.
        pc = next - 1;
        break;
      }
      case BPF_RET: return BPF_RVAL(f.code) == BPF_A ? a : k;
      case BPF_MISC:
        if (BPF_MISCOP(f.code) == BPF_TAX) x = a;
        else a = x;
        break;
      default: return std::nullopt;
    }
  }
  return std::nullopt;  // fell off the end
}

// Builds the program for c, with the channel check only if withChannels is set. A failed build is
// recorded as a test failure and gives an empty vector, which run refuses, so the caller's own
// checks fail as well instead of reading stale instructions.
std::vector<sock_filter> build(const kmu_filter_conf& c, bool withChannels) {
  std::vector<sock_filter> code(KMU_FILTER_MAX);
  int n = kmu_filter_build(&c, withChannels, code.data(), KMU_FILTER_MAX);
  EXPECT_GT(n, 0);
  code.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return code;
}

// ---- frames ----

using Bytes = std::vector<uint8_t>;

// Appends the low 16 bits of v in network order; higher bits are cut off, which put32 relies on
// when it passes v whole for its second half.
void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v);
}

// Builds an Ethernet frame with the tags outermost first. Only a pair of tags gets 0x88A8 outside;
// one or three tags all use 0x8100. With {100, 7}, bytes 12-19 are 88 A8 00 64 81 00 00 07 and the
// type follows at 20, so each tag moves the payload by 4.
Bytes ether(const std::vector<uint16_t>& tags, uint16_t type, const Bytes& payload) {
  Bytes b = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x66, 0x77, 0x88, 0x99, 0xaa};
  for (size_t i = 0; i < tags.size(); i++) {
    put16(b, i == 0 && tags.size() == 2 ? 0x88A8 : 0x8100);
    put16(b, tags[i]);
  }
  put16(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Four bytes of ports and 16 filler bytes that all differ, so that a read at a wrong offset is
// likely to change the hash. The ICMP and fragment-header cases use the same first four bytes for
// their own fields.
Bytes ports(uint16_t sport, uint16_t dport) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  for (int i = 0; i < 16; i++) b.push_back(static_cast<uint8_t>(i * 37));
  return b;
}

// ihlWords goes into the header as given, but at least 20 header bytes are written. With 8, three
// option words follow and the payload starts at 32; with 3, the header claims 12 bytes while 20
// are there, which is the malformed case. frag is the whole flags and offset field, and the
// checksum stays 0.
Bytes ipv4(uint8_t proto, uint32_t src, uint32_t dst, const Bytes& l4, uint16_t frag = 0, uint8_t ihlWords = 5) {
  Bytes b = {static_cast<uint8_t>(0x40 | ihlWords), 0};
  put16(b, static_cast<uint32_t>(ihlWords * 4 + l4.size()));
  put16(b, 0x1234);
  put16(b, frag);
  b.push_back(64);
  b.push_back(proto);
  put16(b, 0);
  put32(b, src);
  put32(b, dst);
  for (int i = 5; i < ihlWords; i++) put32(b, 0x01010101u * static_cast<uint32_t>(i));
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

// Only the last word of each address varies. The middle words differ between source and
// destination, so swapping srcLow and dstLow does not produce the exact reverse of a flow.
Bytes ipv6(uint8_t next, uint32_t srcLow, uint32_t dstLow, const Bytes& l4) {
  Bytes b = {0x60, 0, 0, 0};
  put16(b, static_cast<uint32_t>(l4.size()));
  b.push_back(next);
  b.push_back(64);
  for (uint32_t w : {0x20010db8u, 0x0u, 0xabcdu, srcLow}) put32(b, w);
  for (uint32_t w : {0x20010db8u, 0x1u, 0x0u, dstLow}) put32(b, w);
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

struct FrameCase {
  std::string name;
  Bytes frame;  // as the reader gets it, tags in the frame
};

// Sixteen payloads with zero, one and two tags, plus two odd frames, 50 cases in all. The longest
// is 82 bytes (two tags, IPv6, 20 bytes of payload), which matters for the capture lengths the
// tests choose.
std::vector<FrameCase> frames() {
  const uint32_t a = 0xC6120001u, b = 0xC6120102u;
  std::vector<FrameCase> out;
  auto add = [&](const std::string& name, uint16_t type, const Bytes& payload) {
    const std::vector<std::vector<uint16_t>> tagSets = {{}, {7}, {100, 7}};
    for (size_t t = 0; t < tagSets.size(); t++)
      out.push_back({name + "/tags" + std::to_string(t), ether(tagSets[t], type, payload)});
  };
  add("v4-tcp", 0x0800, ipv4(6, a, b, ports(40000, 80)));
  add("v4-tcp-reply", 0x0800, ipv4(6, b, a, ports(80, 40000)));
  add("v4-udp", 0x0800, ipv4(17, a, b, ports(5353, 53)));
  add("v4-sctp", 0x0800, ipv4(132, a, b, ports(2905, 2905)));
  add("v4-icmp", 0x0800, ipv4(1, a, b, ports(0x0800, 0x1234)));
  add("v4-options", 0x0800, ipv4(17, a, b, ports(1000, 2000), 0, 8));
  // 0x2000 is the more-fragments flag with offset 0, so the ports are present. The next case has
  // offset 0xb9 = 185 units of 8 bytes, that is 1480, so what follows its IP header is not a port
  // pair.
  add("v4-first-fragment", 0x0800, ipv4(17, a, b, ports(1000, 2000), 0x2000));
  add("v4-later-fragment", 0x0800, ipv4(17, a, b, ports(1000, 2000), 0x00b9));
  add("v4-bad-ihl", 0x0800, ipv4(6, a, b, ports(1, 2), 0, 3));
  add("v6-tcp", 0x86DD, ipv6(6, 1, 2, ports(40000, 443)));
  add("v6-udp", 0x86DD, ipv6(17, 2, 1, ports(53, 5353)));
  add("v6-sctp", 0x86DD, ipv6(132, 1, 2, ports(9, 10)));
  add("v6-icmp", 0x86DD, ipv6(58, 1, 2, ports(0x8000, 1)));
  // The first four bytes are a fragment header's: next header 17, a reserved 0, then offset 0 with
  // the more-fragments bit set.
  add("v6-fragment-header", 0x86DD, ipv6(44, 1, 2, ports(17 << 8, 1)));
  add("arp", 0x0806, Bytes(28, 0x5a));
  add("custom-type", 0x9000, Bytes(30, 0x11));
  out.push_back({"three-tags", ether({1, 2, 3}, 0x0800, ipv4(6, a, b, ports(1, 2)))});
  // The type after the tag is again a VLAN type and zeros follow, so the frame reads as a second
  // tag with type 0 behind it.
  out.push_back({"vlan-type-in-tag", ether({7}, 0x8100, Bytes(20, 0))});
  return out;
}

// The kernel's view of a frame the reader gets with its first tag: the tag
// outside the bytes (as VLAN offload leaves it).
Skb offloaded(const Bytes& frame) {
  // The frame must be tagged and at least 16 bytes long, as nothing here checks it. Bytes 12-15
  // move into tpid and tci, leaving data 4 bytes shorter, with the next type at offset 12.
  Skb s;
  s.tagPresent = true;
  s.tpid = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
  s.tci = static_cast<uint16_t>(frame[14] << 8 | frame[15]);
  s.data.assign(frame.begin(), frame.begin() + 12);
  s.data.insert(s.data.end(), frame.begin() + 16, frame.end());
  return s;
}

// The frame the reader gets from skb with a capture length of caplen.
Bytes readerFrame(const Skb& s, uint32_t caplen) {
  Bytes f = s.data;
  // A tag goes back in only behind two complete addresses; data cut to 10 bytes stays as it is
  // even with tagPresent set.
  if (s.tagPresent && f.size() >= 12) {
    const uint16_t tpid = s.tpid ? s.tpid : 0x8100;
    Bytes tag = {static_cast<uint8_t>(tpid >> 8), static_cast<uint8_t>(tpid), static_cast<uint8_t>(s.tci >> 8),
                 static_cast<uint8_t>(s.tci)};
    f.insert(f.begin() + 12, tag.begin(), tag.end());
  }
  // The cut comes after the tag is back, so the tag counts against caplen: with 70, an offloaded
  // frame keeps at most 66 bytes of its data.
  if (f.size() > caplen) f.resize(caplen);
  return f;
}

// The value the program returns for a kept frame. It does not follow caplen: the tests expect it
// even with a capture length of 17.
constexpr uint32_t kAccept = 0x40000u;

// The zeroed fields leave send_only, promisc and stack off. Together with an Skb's defaults
// (PACKET_HOST, mark 0) the direction rules then keep the frame, so only the channel check
// decides.
kmu_filter_conf receiveConf(uint32_t channels, uint64_t mask, uint32_t caplen) {
  kmu_filter_conf c{};
  c.direction = ZORVIK_DIR_RX_ONLY;
  c.channels = channels;
  c.channel_mask = mask;
  c.caplen = caplen;
  return c;
}

// Every frame, tags in the bytes or one outside them, cut at every length,
// for 1 to 8 channels and several capture lengths: the program keeps it on
// exactly the channel the hash of the reader's frame names.
TEST(KmuKernelFilter, KeepsEachFrameOnTheChannelOfItsHash) {
  // 1536 is longer than any test frame and so never cuts; the shorter lengths end inside or near
  // the headers, where the hash has fewer fields to use.
  for (uint32_t caplen : {1536u, 70u, 58u, 38u, 17u}) {
    for (uint32_t n = 1; n <= 8; n++) {
      std::vector<std::vector<sock_filter>> only(n), allBut(n);
      for (uint32_t c = 0; c < n; c++) {
        only[c] = build(receiveConf(n, 1ull << c, caplen), true);
        // The inverted mask also has bits set past the last channel, which must not matter. With n
        // = 1 it names no existing channel, so every frame has to be dropped.
        allBut[c] = build(receiveConf(n, ~(1ull << c), caplen), true);
      }
      for (const FrameCase& fc : frames()) {
        std::vector<Skb> views;
        Skb inBytes;
        inBytes.data = fc.frame;
        views.push_back(inBytes);
        // The first type byte is enough to spot a tag, since the untagged cases start with 0x08,
        // 0x86 or 0x90. The tag is taken out before cutting, so even a very short cut still has
        // tagPresent set.
        if (fc.frame[12] == 0x81 || fc.frame[12] == 0x88) views.push_back(offloaded(fc.frame));
        for (const Skb& whole : views) {
          for (size_t cut = 0; cut <= whole.data.size(); cut++) {
            // Every cut is tried only at the full capture length; the others take each seventh cut
            // and the whole frame, to keep the number of runs down.
            if (caplen != 1536u && cut != whole.data.size() && cut % 7 != 0) continue;
            Skb s = whole;
            s.data.resize(cut);
            Bytes reader = readerFrame(s, caplen);
            // The expected channel comes from the bytes the reader gets, not from s.data, which
            // lacks an offloaded tag. At cut 0 this hashes zero bytes, and the program must still
            // agree.
            uint32_t want = kmu_symmetric_hash(reader.data(), static_cast<uint32_t>(reader.size())) % n;
            for (uint32_t c = 0; c < n; c++) {
              std::optional<uint32_t> r = run(only[c], s);
              ASSERT_TRUE(r.has_value()) << "program not runnable";
              EXPECT_EQ(*r, c == want ? kAccept : 0u)
                  << fc.name << (s.tagPresent ? " offloaded" : "") << " cut " << cut << " caplen " << caplen
                  << " channels " << n << " mask channel " << c;
              EXPECT_EQ(run(allBut[c], s), std::optional<uint32_t>(c == want ? 0u : kAccept));
            }
          }
        }
      }
    }
  }
}

// Channels past the mask's 64 bits are dropped, channels 32-63 are kept by
// the high word, and the outer tag's type the kernel reports is used.
TEST(KmuKernelFilter, WideChannelCountsAndTagTypes) {
  for (const FrameCase& fc : frames()) {
    for (uint32_t n : {33u, 64u, 100u}) {
      Skb s;
      s.data = fc.frame;
      uint32_t want = kmu_symmetric_hash(fc.frame.data(), static_cast<uint32_t>(fc.frame.size())) % n;
      // The guard also keeps the shifts below defined, as 1ull << want needs want below 64. Only n
      // = 100 can reach the other branch.
      if (want < 64) {
        EXPECT_EQ(run(build(receiveConf(n, 1ull << want, 1536), true), s), std::optional<uint32_t>(kAccept))
            << fc.name << " channels " << n;
        EXPECT_EQ(run(build(receiveConf(n, ~(1ull << want), 1536), true), s), std::optional<uint32_t>(0u))
            << fc.name << " channels " << n;
      } else {
        // Bits 1-63 are set, so a filter that reduced the channel modulo 64 would take channel 65
        // for channel 1 and wrongly keep the frame.
        EXPECT_EQ(run(build(receiveConf(n, ~1ull, 1536), true), s), std::optional<uint32_t>(0u))
            << fc.name << " channels " << n;
      }
    }
  }
  // An offloaded tag whose type the kernel leaves 0 comes back as 0x8100.
  Bytes tagged = ether({7}, 0x0800, ipv4(17, 1, 2, ports(3, 4)));
  Skb s = offloaded(tagged);
  s.tpid = 0;
  for (uint32_t c = 0; c < 8; c++)
    EXPECT_EQ(run(build(receiveConf(8, 1ull << c, 1536), true), s),
              std::optional<uint32_t>(kmu_symmetric_hash(tagged.data(), static_cast<uint32_t>(tagged.size())) % 8 == c
                                          ? kAccept
                                          : 0u));
}

// The direction, promiscuous, mark and send-only rules, with and without a
// channel check that keeps the frame's channel: same verdicts.
TEST(KmuKernelFilter, DirectionRulesKeepTheirVerdicts) {
  const Bytes frame = ether({}, 0x0800, ipv4(6, 0xC6120001u, 0xC6120102u, ports(1, 2)));
  const uint32_t channel = kmu_symmetric_hash(frame.data(), static_cast<uint32_t>(frame.size())) % 4;
  for (int sendOnly = 0; sendOnly < 2; sendOnly++)
    for (int dir : {ZORVIK_DIR_BOTH, ZORVIK_DIR_RX_ONLY, ZORVIK_DIR_TX_ONLY})
      for (int promisc = 0; promisc < 2; promisc++)
        for (int stack = 0; stack < 2; stack++)
          for (uint8_t type : {PACKET_HOST, PACKET_OTHERHOST, PACKET_OUTGOING, PACKET_BROADCAST})
            for (uint32_t mark : {0u, KMU_SEND_MARK, KMU_STACK_MARK}) {
              // The expected verdict, worked out apart from the filter; the order of the tests
              // matters. Send-only drops everything, and outgoing frames are settled before the
              // mark rules for incoming ones. So an outgoing frame with KMU_STACK_MARK is kept
              // under ZORVIK_DIR_BOTH, while the same mark on a PACKET_HOST frame drops it.
              bool keep;
              if (sendOnly) keep = false;
              else if (type == PACKET_OUTGOING) keep = dir != ZORVIK_DIR_RX_ONLY && !(stack && mark == KMU_SEND_MARK);
              else if (mark == KMU_STACK_MARK || (mark == KMU_SEND_MARK && dir == ZORVIK_DIR_RX_ONLY)) keep = false;
              else keep = dir != ZORVIK_DIR_TX_ONLY && (type != PACKET_OTHERHOST || promisc);
              kmu_filter_conf c = receiveConf(4, ~0ull, 1536);
              c.send_only = sendOnly;
              c.direction = dir;
              c.promisc = promisc;
              c.stack = stack;
              Skb s;
              s.data = frame;
              s.pktType = type;
              s.mark = mark;
              std::optional<uint32_t> want(keep ? kAccept : 0u);
              EXPECT_EQ(run(build(c, false), s), want);
              // Keeping just the frame's own channel must leave the verdict unchanged; the
              // inverted mask further down must drop the frame whatever the direction rules say.
              c.channel_mask = 1ull << channel;
              EXPECT_EQ(run(build(c, true), s), want);
              c.channel_mask = ~(1ull << channel);
              EXPECT_EQ(run(build(c, true), s), std::optional<uint32_t>(0u));
              // Asked while the mask leaves out one of the four channels, so a channel check is
              // needed unless the socket is send-only and drops everything anyway.
              EXPECT_EQ(kmu_filter_wants_channels(&c), !sendOnly);
            }
}

}  // namespace
