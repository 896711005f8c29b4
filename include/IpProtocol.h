// IP protocol numbers and TCP flag bits as the datapath tests them.
#pragma once

#include <cstdint>

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoGre = 47;
constexpr uint8_t kProtoEsp = 50;
constexpr uint8_t kProtoAh = 51;

constexpr uint8_t kTcpFlagFin = 0x01;
constexpr uint8_t kTcpFlagSyn = 0x02;
constexpr uint8_t kTcpFlagRst = 0x04;
constexpr uint8_t kTcpFlagPsh = 0x08;
constexpr uint8_t kTcpFlagAck = 0x10;
constexpr uint8_t kTcpFlagEce = 0x40;
constexpr uint8_t kTcpFlagCwr = 0x80;
constexpr int kTcpFlagsOffset = 13;

constexpr uint16_t kIpv4MoreFragments = 0x2000;
constexpr uint16_t kIpv4FragmentOffset = 0x1FFF;

// A value for each of the 256 TCP flag bytes, worked out at compile time from
// a function of the byte, so that the datapath reads one entry.
template <class T>
struct FlagByteTable {
  template <class F>
  constexpr explicit FlagByteTable(F of) : value() {
    for (int f = 0; f < 256; f++) value[f] = static_cast<T>(of(static_cast<uint8_t>(f)));
  }
  constexpr T operator[](uint8_t flags) const { return value[flags]; }
  T value[256];
};
