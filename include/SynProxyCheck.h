// The SYN check of the proxy method: the scrubber answers a client's SYN
// itself with a SYN+ACK whose sequence number is a cookie, and believes the
// client only when its ACK returns a valid cookie. In asymmetric mode a valid
// ACK whitelists the client and is answered with a reset, so that it
// connects again as a WHITE source. In symmetric mode the scrubber opens the
// server side in the client's name and shifts the sequence numbers of every
// later packet of the flow by the difference of the two initial numbers.
//
// The cookie: the top byte is the second since start (modulo 256) masked by
// a secret byte, the low 24 bits a keyed SipHash of both addresses, both
// ports, the client's initial sequence number and that time byte. A cookie
// lives for its second and the next one; knowing one cookie tells nothing
// about the cookie of another address, port or sequence number.
//
// One object per profile slot per processing thread; proxied flows live in
// that thread's flow table.
#pragma once

#include <cstdint>

#include "Check.h"
#include "SipHash.h"

class TimeSource;
struct FlowRecord;

class SynProxyCheck : public Check {
 public:
  static constexpr uint32_t kNewFlowIdleMicros = 30000000;      // waiting for the server
  static constexpr uint32_t kEstablishedIdleMicros = 600000000;
  static constexpr uint8_t kServerSynSent = 2;                  // FlowRecord::checkState
  static constexpr uint8_t kEstablished = 3;

  // Draws the secret from the kernel's random source.
  SynProxyCheck();

  // 0 forward on, 1 discard: stateless in asymmetric mode, stateful otherwise.
  int32_t check(Bridge *bridge, VirtualScrubber *scrubber, Profile *profile, uint32_t side,
                PacketInfo *packet) override;

  // The cookie of a client's SYN (sequence in host order) at the given
  // second since the time source started.
  uint32_t cookie(const PacketInfo &syn, uint32_t clientSequence, uint32_t secondsSinceStart) const;
  // Whether acknowledgement - 1 (host order) is the cookie of the ACK's flow,
  // made this second or the one before.
  bool validCookie(const PacketInfo &ack, uint32_t secondsSinceStart) const;

 private:
  int32_t checkStateless(Bridge *bridge, VirtualScrubber *v, Profile *profile, uint32_t side, PacketInfo *p);
  int32_t checkStateful(Bridge *bridge, VirtualScrubber *v, Profile *profile, uint32_t side, PacketInfo *p);
  static constexpr int32_t kJudgeAck = -1;
  int32_t wanOpening(Bridge *bridge, VirtualScrubber *v, Profile *profile, uint32_t side, const PacketInfo &p);
  int32_t serverSide(Bridge *bridge, VirtualScrubber *v, PacketInfo *p, uint64_t nowUs);
  int32_t translate(VirtualScrubber *v, PacketInfo *p, FlowRecord *flow, int offset, uint32_t delta, int counter,
                    uint64_t nowUs);
  void answerSyn(Bridge *bridge, VirtualScrubber *v, uint32_t side, const PacketInfo &p);
  void sendServerSyn(Bridge *bridge, VirtualScrubber *v, const PacketInfo &p, uint32_t sequence);
  uint32_t hash24(const PacketInfo &p, uint32_t clientSequence, uint8_t timeByte) const;
  static uint32_t sinceStart(const TimeSource &time);

  SipKey cookieSecret;
  uint8_t timeMask;
};
