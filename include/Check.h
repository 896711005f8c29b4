// The per-packet check that a profile holds in each of its SYN, HTTPS SYN,
// SYN+ACK and DNS slots. The plain Check stands in a slot while no method is
// configured; the working checks derive from it.
#pragma once

#include <cstdint>

class Bridge;
class Profile;
class VirtualScrubber;
struct PacketInfo;

class Check {
 public:
  // Verdicts: go on to the accept stage, discard; any other non-zero value
  // discards without a counter of the decision.
  static constexpr int32_t kContinue = 0;
  static constexpr int32_t kDiscard = 1;

  // A subclass's check (a plug-in's too): the decision always calls it.
  Check() = default;
  virtual ~Check() = default;
  // The plain check answers the profile's defaultVerdict and looks at nothing else.
  virtual int32_t check(Bridge *bridge, VirtualScrubber *scrubber, Profile *profile,
                        uint32_t side, PacketInfo *packet);

  // The check of a slot without a method; null when memory runs out.
  static Check *createPlain();
  // Only the objects of createPlain say so: the decision then takes the
  // profile's defaultVerdict without the call. A member read, right for
  // checks built in other shared objects as well.
  bool isPlain() const { return plain; }

 private:
  struct PlainTag {};
  explicit Check(PlainTag) : plain(true) {}

  const bool plain = false;
};

// The profile slot a check is made for.
enum class CheckSlot : uint8_t { kSyn, kHttpsSyn, kSynAck, kDns };

// Makes the check object of a slot's method; a method without a check class,
// 0 among them, gives a plain Check. Null only when memory runs out.
using CheckFactory = Check *(*)(CheckSlot slot, uint32_t method);
Check *createCheck(CheckSlot slot, uint32_t method);
// Replaces the factory createCheck uses (tests); null restores the built-in one.
void setCheckFactory(CheckFactory factory);
