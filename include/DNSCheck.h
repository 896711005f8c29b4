// The DNS check "FORCETCP": a DNS query over UDP is answered by the scrubber
// itself with a truncated reply, so that a genuine resolver asks again over
// TCP, and the query is discarded.
#pragma once

#include "Check.h"

class DNSCheck : public Check {
 public:
  static constexpr int kDnsHeader = 12;
  static constexpr uint8_t kReplyFlags0 = 0x83;  // response, truncated, recursion desired
  static constexpr uint8_t kReplyFlags1 = 0x20;
  static constexpr uint8_t kNotAQuery = 0xD8;   // QR and the opcode bits of a non-query

  // 0 when the packet is no query (the decision goes on); 1 when the query
  // is discarded, answered when the transmit buffer can hold the reply.
  int32_t check(Bridge *bridge, VirtualScrubber *scrubber, Profile *profile, uint32_t side,
                PacketInfo *packet) override;

  // Writes the truncated reply to the query into buffer (capacity bytes);
  // the reply's length, or 0 when the packet holds no query header or the
  // reply does not fit. Only captured query bytes are copied.
  static uint32_t buildReply(const PacketInfo &query, uint8_t *buffer, uint32_t capacity);
};
