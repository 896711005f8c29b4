// The Internet checksum and the fix-up the transmit paths run before sending.
#pragma once

#include <cstddef>
#include <cstdint>

// One's-complement sum of length bytes as big-endian 16-bit words, added to
// initial; an odd last byte is the high byte of a word. The result is folded
// to 16 bits but not complemented, so calls chain through initial.
uint32_t computeChecksum(const void *data, size_t length, uint32_t initial);

// Recomputes in place the IPv4 header checksum and the TCP or UDP checksum of
// a frame: only fields that are zero, or every one with force. Over IPv4 the
// UDP checksum is left zero.
void fixChecksums(uint8_t *frame, uint16_t length, bool force);
