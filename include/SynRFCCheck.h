// The SYN check of the RFC method: the first SYN of every connection attempt
// is discarded, and the client is admitted when it sends the same SYN again
// after a delay a real TCP stack would wait. Delays are counted in 10 ms
// slots; a set of 384 accepted slots decides, and it narrows once a second
// while the target's rate of admitted SYNs stays above the profile's
// threshold. In asymmetric mode the same check validates SYN+ACKs through the
// ACK that follows them.
//
// One object per profile slot per processing thread: its state is these few
// words; the per-connection state lives in the thread's flow table.
#pragma once

#include <bitset>
#include <cstdint>

#include "Check.h"

struct FlowRecord;

class SynRFCCheck : public Check {
 public:
  static constexpr int kSlots = 384;         // slot n: a retransmission n x 10 ms later
  static constexpr uint64_t kSlotMicros = 10000;
  static constexpr int kOrderLength = 256;   // positions of a slot-order table
  static constexpr int32_t kMaxLevel = 253;
  static constexpr uint32_t kFirstSynIdleMicros = 3500000;
  static constexpr uint32_t kSessionIdleMicros = 30000000;
  using SlotSet = std::bitset<kSlots>;

  SynRFCCheck();

  int32_t check(Bridge *bridge, VirtualScrubber *scrubber, Profile *profile, uint32_t side,
                PacketInfo *packet) override;

  // The once-a-second adaptation: goodSyns is the target's good-SYN counter,
  // second the current second, threshold the profile's (below 1: off),
  // targetType the Virtual Scrubber's, sessionOnly the profile's session-only
  // mode in force.
  void updateLevel(uint64_t goodSyns, uint32_t second, int32_t threshold, int32_t targetType,
                   bool sessionOnly);

  // The acceptance set before any adaptation, and the set of a level for a
  // target type (the slots in positions level to 255 of the type's order).
  static const SlotSet &defaultSlots();
  static SlotSet slotsAtLevel(int32_t targetType, int32_t level);
  // The slot-order table of a target type.
  static const uint16_t *slotOrder(int32_t targetType);

  uint32_t lastSecond = 0;
  uint64_t lastGoodSyn = 0;
  int32_t level = 0;
  int32_t appliedLevel = -1;
  SlotSet accepted;

 private:
  int32_t judgeSyn(Bridge *bridge, VirtualScrubber *v, Profile *profile, PacketInfo *p, uint8_t flags,
                   uint64_t nowUs);
  int32_t judgeAck(Bridge *bridge, VirtualScrubber *v, Profile *profile, PacketInfo *p, uint64_t nowUs);
  int32_t admit(Bridge *bridge, VirtualScrubber *v, Profile *profile, PacketInfo *p, FlowRecord *flow, int counter);
  int32_t refuse(Bridge *bridge, VirtualScrubber *v, Profile *profile, PacketInfo *p, FlowRecord *flow, int counter);
};
