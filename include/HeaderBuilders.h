// Builders of the Ethernet, IP, UDP and TCP headers of packets the checks
// send themselves. Addresses, ports, sequence and acknowledgement numbers and
// the window are in network order; lengths and the VLAN id in host order.
// IP version 4 selects IPv4, any other IPv6. Checksums are left zero (the
// transmit path runs fixChecksums). The buffer must hold 82 bytes.
#pragma once

#include <cstdint>

// Ethernet (with an 802.1Q tag when vlanId is not 0) and IP header.
// Returns the bytes written.
int buildL3Header(uint8_t *buffer, uint16_t vlanId, uint8_t ipVersion, const uint8_t *srcMac,
                  const uint8_t *dstMac, uint32_t srcIpv4, uint32_t dstIpv4,
                  const uint8_t *srcIpv6, const uint8_t *dstIpv6, uint16_t transportLength,
                  uint8_t protocol);

// Ethernet, IP and UDP headers for payloadLength bytes that the caller writes
// behind them. Returns the header bytes written.
int buildUDPHeader(uint8_t *buffer, uint16_t vlanId, uint8_t ipVersion, const uint8_t *srcMac,
                   const uint8_t *dstMac, uint32_t srcIpv4, uint32_t dstIpv4,
                   const uint8_t *srcIpv6, const uint8_t *dstIpv6, uint16_t srcPort,
                   uint16_t dstPort, uint16_t payloadLength);

// Ethernet, IP and TCP headers; withWindowScale adds NOP and window scale 5.
// Returns the header bytes written.
int buildTCPHeader(uint8_t *buffer, bool withWindowScale, uint16_t vlanId, uint8_t ipVersion,
                   const uint8_t *srcMac, const uint8_t *dstMac, uint32_t srcIpv4,
                   uint32_t dstIpv4, const uint8_t *srcIpv6, const uint8_t *dstIpv6,
                   uint16_t srcPort, uint16_t dstPort, uint32_t sequence, uint32_t acknowledgement,
                   uint8_t tcpFlags, uint16_t window, uint16_t payloadLength);
