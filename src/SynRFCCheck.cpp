/*
 * Judges TCP connection attempts by how long a sender waits before it repeats its SYN. check()
 * sorts out what needs no judgement, lets updateLevel() adapt the strictness when a new second
 * begins, and hands the packet to judgeSyn() or judgeAck(). Between packets the flow record keeps
 * the packet count, the time of the last one and the first sequence number. The accepted set says
 * which delays pass, and the count of good SYNs feeds back into it through the level. admit() and
 * refuse() close a judgement with its counter, flow state and list entry.
 */
#include "SynRFCCheck.h"

#include <arpa/inet.h>

#include <cstring>

#include "Bridge.h"
#include "FlowsHash.h"
#include "IpProtocol.h"
#include "PacketInfo.h"
#include "Profile.h"
#include "TimeSource.h"
#include "VirtualScrubber.h"

using VS = VirtualScrubber;

namespace {

// The sequence number follows the two 2-byte port fields of the TCP header.
constexpr int kTcpSeqOffset = 4;
constexpr uint8_t kWaitingForAck = 1;  // checkState: an admitted SYN+ACK waits for its ACK
constexpr uint64_t kDelayHistogramMicros = 5000000;  // the last bucket holds this and longer

// Default accepted slots, as closed ranges.
struct SlotRange {
  uint16_t first, last;
};
// Slots in the gaps are refused: 179, for example, lies between the first two ranges. Slot 0 is in
// no range, so a retransmission that arrives in less than one slot width fails under the defaults.
constexpr SlotRange kDefaultRanges[] = {{1, 178},   {180, 206}, {208, 211}, {217, 220}, {226, 230}, {234, 234},
                                        {240, 242}, {245, 246}, {248, 248}, {250, 254}, {256, 383}};

constexpr int kOrderLength = SynRFCCheck::kOrderLength;

// Slot-order tables: at level L the slots in positions L to 255 are accepted,
// so a rising level removes slots from the front first.
const uint16_t kGameIspOrder[kOrderLength] = {
    172, 173, 181, 183, 189, 192, 193, 194, 195, 196, 197, 203, 204, 205, 206, 208, 210, 219, 220,
    229, 230, 259, 261, 262, 263, 264, 269, 270, 271, 272, 273, 274, 275, 276, 277, 279, 280, 281,
    282, 283, 284, 285, 287, 288, 291, 311, 312, 313, 314, 315, 316, 317, 318, 321, 323, 324, 330,
    337, 362, 367, 369, 370, 373, 375, 376, 379, 380, 383, 44, 45, 46, 47, 48, 49, 51, 52, 53, 56,
    62, 65, 67, 198, 202, 286, 289, 290, 292, 293, 294, 309, 310, 37, 43, 50, 54, 58, 59, 61, 63,
    64, 66, 68, 70, 71, 72, 73, 74, 75, 76, 77, 23, 295, 308, 32, 36, 42, 55, 69, 79, 80, 82, 10,
    201, 296, 306, 307, 38, 57, 60, 78, 83, 85, 24, 25, 305, 319, 320, 34, 35, 4, 41, 81, 84, 152,
    159, 21, 304, 86, 87, 88, 9, 11, 142, 153, 154, 155, 156, 27, 297, 6, 141, 143, 144, 145, 146,
    147, 148, 150, 151, 157, 158, 26, 303, 149, 16, 199, 20, 200, 5, 7, 89, 140, 17, 22, 8, 18, 3,
    12, 19, 90, 127, 136, 91, 120, 121, 122, 123, 124, 125, 126, 128, 131, 132, 133, 138, 302, 117,
    118, 129, 130, 134, 135, 137, 33, 92, 113, 115, 116, 13, 139, 111, 112, 114, 119, 15, 2, 93,
    110, 108, 94, 109, 1, 107, 298, 106, 31, 95, 105, 14, 28, 39, 40, 104, 301, 96, 103, 102, 97,
    101, 300, 98, 299, 100, 29, 30, 99,
};

// Position carries the meaning here, not the slot number, so sorting a table would change which
// delays survive a high level. Slots 99, 100, 299 and 300 stand within the last seven entries of
// all three tables and are among the last to go.
const uint16_t kDnsOrder[kOrderLength] = {
    258, 259, 26, 260, 261, 264, 265, 266, 267, 268, 27, 270, 272, 273, 276, 279, 28, 280, 29, 30,
    31, 326, 328, 33, 330, 331, 332, 334, 335, 34, 341, 347, 348, 349, 35, 350, 351, 352, 354, 355,
    356, 357, 358, 359, 36, 360, 361, 362, 363, 364, 365, 366, 367, 368, 369, 37, 370, 371, 373,
    374, 375, 376, 377, 378, 379, 38, 380, 381, 382, 383, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 5,
    50, 51, 53, 54, 55, 56, 57, 58, 59, 6, 60, 61, 62, 63, 64, 66, 67, 68, 69, 7, 71, 72, 74, 76,
    77, 78, 79, 81, 82, 83, 84, 85, 86, 87, 88, 89, 91, 92, 93, 94, 96, 1, 107, 108, 110, 111, 115,
    116, 118, 135, 14, 154, 16, 168, 169, 17, 174, 177, 180, 190, 194, 196, 2, 201, 205, 206, 209,
    226, 228, 229, 25, 256, 257, 262, 263, 269, 274, 275, 277, 281, 282, 3, 313, 315, 316, 317, 318,
    32, 320, 323, 324, 325, 327, 329, 333, 340, 342, 343, 344, 345, 346, 353, 372, 4, 49, 52, 65,
    70, 73, 75, 80, 90, 95, 106, 172, 198, 202, 227, 254, 271, 278, 283, 311, 312, 314, 319, 321,
    322, 8, 97, 105, 9, 104, 284, 308, 336, 310, 290, 309, 339, 98, 288, 112, 296, 103, 289, 291,
    294, 307, 286, 293, 304, 306, 285, 287, 305, 292, 295, 303, 114, 297, 337, 102, 101, 298, 302,
    200, 199, 338, 113, 301, 300, 299, 100, 99,
};

const uint16_t kOtherOrder[kOrderLength] = {
    21, 211, 217, 219, 22, 229, 23, 234, 240, 241, 242, 245, 246, 248, 251, 252, 260, 264, 266, 270,
    273, 274, 279, 28, 280, 3, 314, 316, 317, 32, 324, 325, 329, 331, 332, 35, 36, 367, 38, 42, 44,
    50, 52, 53, 54, 56, 137, 14, 143, 144, 146, 148, 15, 153, 155, 159, 160, 161, 165, 166, 167,
    168, 169, 17, 170, 171, 172, 177, 178, 18, 181, 182, 183, 186, 188, 189, 19, 193, 194, 195, 196,
    198, 201, 209, 24, 253, 254, 26, 261, 263, 267, 269, 271, 275, 281, 284, 285, 29, 313, 315, 318,
    33, 330, 34, 40, 45, 46, 57, 6, 61, 62, 63, 1, 136, 139, 142, 145, 156, 16, 162, 175, 185, 187,
    250, 268, 272, 277, 278, 312, 37, 60, 64, 75, 127, 133, 138, 140, 141, 150, 157, 158, 163, 173,
    184, 191, 197, 259, 282, 310, 4, 59, 71, 72, 82, 128, 129, 130, 131, 132, 134, 164, 257, 258,
    262, 283, 286, 287, 58, 73, 74, 76, 120, 122, 126, 135, 291, 67, 69, 78, 81, 125, 176, 65, 123,
    124, 154, 290, 70, 77, 80, 116, 118, 288, 294, 309, 119, 200, 79, 83, 84, 117, 293, 66, 68, 85,
    121, 292, 199, 289, 308, 86, 87, 88, 115, 114, 306, 113, 296, 89, 90, 295, 307, 110, 303, 305,
    304, 111, 112, 91, 20, 93, 297, 92, 108, 302, 109, 31, 298, 105, 107, 94, 301, 30, 106, 104, 95,
    96, 103, 102, 97, 101, 300, 98, 299, 99, 100,
};

// Both bits must be set; other flags are ignored.
bool synAck(uint8_t flags) { return (flags & (kTcpFlagSyn | kTcpFlagAck)) == (kTcpFlagSyn | kTcpFlagAck); }

// Copied bytewise because the header need not be aligned for a 32-bit read. Network order is
// enough to compare two numbers for equality; judgeAck() converts before it does arithmetic.
uint32_t sequenceOf(const PacketInfo &p) {
  uint32_t sequence;
  memcpy(&sequence, p.tcpHeader + kTcpSeqOffset, sizeof sequence);
  return sequence;  // as on the wire
}

int32_t defaultVerdict(const Profile &profile) { return static_cast<int32_t>(profile.defaultVerdict); }

}  // namespace

SynRFCCheck::SynRFCCheck() : accepted(defaultSlots()) {}

const SynRFCCheck::SlotSet &SynRFCCheck::defaultSlots() {
  // Built on the first call and then shared; C++ guarantees that concurrent first calls initialise
  // a function-local static once.
  static const SlotSet slots = [] {
    SlotSet s;
    for (const SlotRange &range : kDefaultRanges)
      for (int slot = range.first; slot <= range.last; slot++) s.set(static_cast<size_t>(slot));
    return s;
  }();
  return slots;
}

// Game and ISP targets share a table, and a type without a case of its own falls back to
// kOtherOrder, so the result is never null.
const uint16_t *SynRFCCheck::slotOrder(int32_t targetType) {
  switch (targetType) {
    case kTargetDns:
      return kDnsOrder;
    case kTargetGame:
    case kTargetIsp:
      return kGameIspOrder;
    default:
      return kOtherOrder;
  }
}

// Takes the tail of the type's table. For a DNS target, position 16 skips the entries 258 to 279
// at the front and starts with slot 28. A negative position counts as 0, and one at or past
// kOrderLength gives an empty set.
SynRFCCheck::SlotSet SynRFCCheck::slotsAtLevel(int32_t targetType, int32_t fromPosition) {
  const uint16_t *order = slotOrder(targetType);
  SlotSet s;
  for (int position = fromPosition < 0 ? 0 : fromPosition; position < kOrderLength; position++)
    s.set(order[position]);
  return s;
}

void SynRFCCheck::updateLevel(uint64_t goodSyns, uint32_t second, int32_t threshold, int32_t targetType,
                              bool sessionOnly) {
  if (threshold < 1) {
    level = 0;
    appliedLevel = 0;
    lastGoodSyn = goodSyns;
    lastSecond = second;
    return;
  }
  if (second == lastSecond + 1) {
    // Compares the SYNs admitted since the last update with a band of 10 percent around the
    // threshold. With a threshold of 100, 111 good SYNs raise the level by 16, 89 lower it by 4,
    // and 90 to 110 leave it alone. It therefore tightens faster than it relaxes.
    const double good = static_cast<double>(goodSyns - lastGoodSyn);
    if (good > 1.1 * threshold)
      level += 16;
    else if (good < 0.9 * threshold)
      level -= 4;
  } else {
    // The counter difference may span several seconds here, so it is not held against a per-second
    // threshold. The level just decays: 20 becomes 12, and 8 or less becomes 0.
    level = level > 8 ? level - 8 : 0;  // a second or more without packets
  }
  if (level < 0) level = 0;
  if (level > kMaxLevel) level = kMaxLevel;

  // At most 256 bits, once a second.
  if (level != appliedLevel) {
    // Level 0 has two meanings: the default ranges in session-only mode, and the whole order table
    // of the target type otherwise.
    accepted = level == 0 && sessionOnly ? defaultSlots() : slotsAtLevel(targetType, level);
    appliedLevel = level;
  }
  lastGoodSyn = goodSyns;
  lastSecond = second;
}

// Returns the profile's default verdict for packets it has no opinion on, including those that are
// not TCP or have no TCP header.
int32_t SynRFCCheck::check(Bridge *bridge, VirtualScrubber *v, Profile *profile, uint32_t, PacketInfo *p) {
  if (p->layer != 4 || p->protocol != kProtoTcp || !p->tcpHeader) return defaultVerdict(*profile);
  const uint8_t flags = p->tcpHeader[kTcpFlagsOffset];
  const bool asymmetric = bridge->asymmetric;

  // 1. A SYN+ACK is only judged when the other direction does not pass here.
  if (synAck(flags) && !asymmetric) {
    v->bumpCounter(VS::kSynRfcSynAckDiscards, 1);
    return kDiscard;
  }

  // 2. The adaptation, on the first packet of a new second.
  const uint32_t now = bridge->clock().seconds();
  const uint64_t nowUs = bridge->clock().micros();
  // updateLevel() stores the second in lastSecond, so later packets of the same second skip this.
  // A SYN+ACK discarded in step 1 does not trigger it.
  if (now != lastSecond) {
    updateLevel(v->counter(VS::kSynRfcGoodSyns), now, profile->synRfcThreshold,
                v->type.load(std::memory_order_relaxed), profile->synWlSessionOnlyActive != 0);
    // Published in steps of 16, the amount one rise adds: level 40 is stored as 2.
    v->synRfcLevel.store(level / 16, std::memory_order_relaxed);
    v->synRfcLevelTime.store(now, std::memory_order_relaxed);
  }

  // 3. SYNs (and SYN+ACKs in asymmetric mode).
  if (flags & kTcpFlagSyn) return judgeSyn(bridge, v, profile, p, flags, nowUs);

  // 4. The ACK that completes an admitted SYN+ACK.
  if (profile->synAckTcpAmpProtection && asymmetric && (flags & kTcpFlagAck))
    return judgeAck(bridge, v, profile, p, nowUs);

  // 5. Nothing to judge.
  return defaultVerdict(*profile);
}

// Decides by the number of packets the flow has had: the first SYN is dropped, the second is
// judged by its delay and sequence number, and further ones are refused, even if the flow was
// admitted before.
int32_t SynRFCCheck::judgeSyn(Bridge *bridge, VirtualScrubber *v, Profile *profile, PacketInfo *p, uint8_t flags,
                              uint64_t nowUs) {
  v->bumpCounter(VS::kSynRfcSyns, 1);
  FlowRecord *flow = bridge->flowTable().getFlow(*p, true);
  if (!flow) return defaultVerdict(*profile);  // table full
  const uint32_t sequence = sequenceOf(*p);
  int32_t verdict;

  if (flow->packets == 0) {
    // A new attempt: its first SYN waits for the retransmission.
    flow->idleTimeout = kFirstSynIdleMicros;
    flow->synSeq = sequence;
    v->bumpCounter(VS::kSynRfcNewAttempts, 1);
    v->bumpCounter(VS::kSynRfcFirstSynDiscards, 1);
    flow->state = FlowRecord::kStateWaitingSyn;
    verdict = kDiscard;
  } else if (flow->packets == 1) {
    // lastSeen still holds the time of the previous packet, as it is updated at the end. A clock
    // reading that is not later gives 0 instead of a huge unsigned difference.
    const uint64_t delay = nowUs > flow->lastSeen ? nowUs - flow->lastSeen : 0;
    const bool sameSyn = sequence == flow->synSeq;
    if (sameSyn && v->learning.load(std::memory_order_relaxed)) {
      // Learning records the delay before the verdict, so refused delays show up in the histogram
      // as well. Long delays share the last bucket, which keeps the index inside the counter
      // range.
      uint64_t bucket = delay >= kDelayHistogramMicros ? VS::kSynDelayBuckets - 1 : delay / kSlotMicros;
      v->bumpCounter(VS::kSynDelayFirst + static_cast<int>(bucket), 1);
    }
    const uint64_t slot = delay / kSlotMicros;
    // The bound is tested first because a long delay can give a slot beyond the set. A different
    // sequence number means a new SYN rather than a retransmission, and is refused whatever its
    // delay.
    if (sameSyn && slot < kSlots && accepted.test(slot)) {
      if (synAck(flags) && bridge->asymmetric && profile->synAckTcpAmpProtection) {
        // Admitted once its ACK follows.
        flow->checkState = kWaitingForAck;
        // The SYN+ACK passes, but the flow is not open yet and no good SYN is counted. The
        // increment below brings packets to 2, the value judgeAck() looks for.
        flow->state = FlowRecord::kStateWaitingSyn;
        verdict = kContinue;
      } else {
        verdict = admit(bridge, v, profile, p, flow, VS::kSynRfcGoodSyns);
      }
    } else {
      verdict = refuse(bridge, v, profile, p, flow, VS::kSynRfcRefusedRetransmits);
    }
  } else {
    verdict = refuse(bridge, v, profile, p, flow, VS::kSynRfcFurtherSynDiscards);
  }
  flow->packets++;
  flow->lastSeen = nowUs;
  return verdict;
}

// Judges one ACK per admitted SYN+ACK. Other ACKs get the default verdict, yet still count as
// packets of the flow and renew lastSeen.
int32_t SynRFCCheck::judgeAck(Bridge *bridge, VirtualScrubber *v, Profile *profile, PacketInfo *p, uint64_t nowUs) {
  FlowRecord *flow = bridge->flowTable().getFlow(*p, false);
  if (!flow) return defaultVerdict(*profile);
  int32_t verdict = defaultVerdict(*profile);
  if (flow->packets == 2 && flow->checkState == kWaitingForAck) {
    flow->checkState = 0;
    // A SYN takes up one sequence number, so the sender's next segment must be numbered one
    // higher. Both values are converted first, because adding 1 in network order would change the
    // wrong byte on a little-endian host. The sum wraps, so 0xFFFFFFFF is followed by 0.
    verdict = ntohl(sequenceOf(*p)) == ntohl(flow->synSeq) + 1
                  ? admit(bridge, v, profile, p, flow, VS::kSynRfcGoodSynAcks)
                  : refuse(bridge, v, profile, p, flow, VS::kSynRfcBadAcks);
  }
  flow->packets++;
  flow->lastSeen = nowUs;
  return verdict;
}

// An admitted flow is open. Session-only mode remembers the flow alone;
// otherwise the source becomes WHITE for the target's dynamic expiry.
int32_t SynRFCCheck::admit(Bridge *bridge, VirtualScrubber *v, Profile *profile, PacketInfo *p, FlowRecord *flow,
                           int counter) {
  // The two modes exclude each other: session-only mode puts no source on the white list, so
  // another flow from the same source has to pass the check itself.
  if (profile->synWlSessionOnlyActive)
    flow->idleTimeout = kSessionIdleMicros;
  else
    bridge->whitelistSource(v, p);
  v->bumpCounter(counter, 1);
  flow->state = FlowRecord::kStateOpen;
  return kContinue;
}

// A refused flow stays blocked until it expires.
int32_t SynRFCCheck::refuse(Bridge *bridge, VirtualScrubber *v, Profile *profile, PacketInfo *p, FlowRecord *flow,
                            int counter) {
  if (profile->synAutoBlacklist) bridge->blacklistSource(v, p);
  v->bumpCounter(counter, 1);
  flow->state = FlowRecord::kStateBlocked;
  return kDiscard;
}
