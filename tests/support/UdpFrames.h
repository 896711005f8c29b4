// UDP traffic for tests of host-stack paths: datagram frames with a valid
// IPv4 header, bound UDP sockets, and raw-socket reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FrameLayers.h"

namespace testsupport {

// Host-order value of a dotted IPv4 address.
uint32_t ipv4HostOrder(const std::string &dotted);

// Ethernet + IPv4 (header checksum filled in) + UDP (checksum 0) carrying text.
Bytes udpDatagram(const uint8_t dst[6], const uint8_t src[6], const std::string &from, const std::string &to,
                  uint16_t sport, uint16_t dport, const std::string &text);

// True when the bytes contain the text.
bool carries(const std::vector<uint8_t> &frame, const std::string &text);

// A UDP socket of the calling thread's namespace bound to address:port; -1
// on failure.
int udpSocket(const std::string &address, uint16_t port);
// Sends text from fd to address:port; true when all of it went.
bool udpSendTo(int fd, const std::string &address, uint16_t port, const std::string &text);
// Waits up to timeoutMs for one datagram on fd: its text, "" on time-out.
// from and fromPort (when given) get the sender.
std::string udpReceive(int fd, int timeoutMs, uint32_t *from = nullptr, uint16_t *fromPort = nullptr);

// A raw AF_PACKET socket bound to an interface of the calling thread's
// namespace, for sending and receiving whole frames; -1 on failure.
int packetSocket(int ifindex);

// Everything that arrives on fd until nothing came for quietMs.
std::vector<std::vector<uint8_t>> receiveAll(int fd, int quietMs = 300);

}  // namespace testsupport
