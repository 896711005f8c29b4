#include "FrameBuilder.h"

namespace testsupport {

namespace {

void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes &b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

void set16(Bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

uint16_t get16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// RFC 1071 sum, one word at a time, carries folded at the end.
uint32_t sum16(const uint8_t *p, size_t n, uint32_t acc) {
  for (size_t i = 0; i < n; i++) acc += (i % 2 == 0) ? p[i] << 8 : p[i];
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return acc;
}

}  // namespace

Bytes concat(const Bytes &a, const Bytes &b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

Bytes ethernet(uint16_t etherType, const Bytes &inner) {
  Bytes b = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  put16(b, etherType);
  return concat(b, inner);
}

Bytes vlanTag(uint16_t tci, uint16_t etherType, const Bytes &inner) {
  Bytes b;
  put16(b, tci);
  put16(b, etherType);
  return concat(b, inner);
}

Bytes ipv4(uint8_t protocol, const Bytes &inner, const Ipv4Options &o) {
  Bytes options = o.options;
  while (options.size() % 4) options.push_back(0);
  size_t headerLength = 20 + options.size();
  int ihl = o.ihl >= 0 ? o.ihl : static_cast<int>(headerLength / 4);
  Bytes b;
  b.push_back(static_cast<uint8_t>(0x40 | (ihl & 0x0F)));
  b.push_back(0);
  put16(b, static_cast<uint16_t>(o.totalLength >= 0 ? o.totalLength : headerLength + inner.size()));
  put16(b, 0x4242);
  put16(b, o.fragmentWord);
  b.push_back(o.ttl);
  b.push_back(protocol);
  put16(b, 0);
  put32(b, o.src);
  put32(b, o.dst);
  b.insert(b.end(), options.begin(), options.end());
  set16(b, 10, static_cast<uint16_t>(~sum16(b.data(), b.size(), 0)));
  return concat(b, inner);
}

Bytes ipv6(uint8_t nextHeader, const Bytes &inner, int payloadLength, const Ipv6Addresses &a) {
  Bytes b = {0x60, 0, 0, 0};
  put16(b, static_cast<uint16_t>(payloadLength >= 0 ? payloadLength : inner.size()));
  b.push_back(nextHeader);
  b.push_back(64);
  b.insert(b.end(), a.src, a.src + 16);
  b.insert(b.end(), a.dst, a.dst + 16);
  return concat(b, inner);
}

Bytes ipv6Extension(uint8_t nextHeader, uint8_t units, const Bytes &inner) {
  Bytes b(8u * (units + 1), 0);
  b[0] = nextHeader;
  b[1] = units;
  b[2] = 1;  // PadN filling the rest
  b[3] = static_cast<uint8_t>(b.size() - 4);
  return concat(b, inner);
}

Bytes ipv6Fragment(uint8_t nextHeader, const Bytes &inner) {
  Bytes b = {nextHeader, 0, 0, 0, 0, 0, 0x12, 0x34};
  return concat(b, inner);
}

Bytes tcp(uint16_t srcPort, uint16_t dstPort, uint8_t flags, const Bytes &payload,
          const TcpOptions &o) {
  Bytes options = o.options;
  while (options.size() % 4) options.push_back(0);
  int dataOffset = o.dataOffset >= 0 ? o.dataOffset : static_cast<int>((20 + options.size()) / 4);
  Bytes b;
  put16(b, srcPort);
  put16(b, dstPort);
  put32(b, o.seq);
  put32(b, o.ack);
  b.push_back(static_cast<uint8_t>(dataOffset << 4));
  b.push_back(flags);
  put16(b, o.window);
  put16(b, 0);
  put16(b, 0);
  b.insert(b.end(), options.begin(), options.end());
  return concat(b, payload);
}

Bytes udp(uint16_t srcPort, uint16_t dstPort, const Bytes &payload, int udpLength) {
  Bytes b;
  put16(b, srcPort);
  put16(b, dstPort);
  put16(b, static_cast<uint16_t>(udpLength >= 0 ? udpLength : 8 + payload.size()));
  put16(b, 0);
  return concat(b, payload);
}

Bytes icmp(uint8_t type, uint8_t code, const Bytes &payload) {
  Bytes b = {type, code, 0, 0, 0, 1, 0, 1};
  return concat(b, payload);
}

Bytes grePpp(uint16_t pppProtocol, const Bytes &inner, const GreOptions &o) {
  Bytes ppp = {0xFF, 0x03};
  put16(ppp, pppProtocol);
  ppp = concat(ppp, inner);
  Bytes b;
  b.push_back(static_cast<uint8_t>(0x20 | (o.sequence ? 0x10 : 0)));  // key present, version 1
  b.push_back(static_cast<uint8_t>(0x01 | (o.acknowledgement ? 0x80 : 0)));
  put16(b, 0x880B);
  put16(b, static_cast<uint16_t>(o.payloadLength >= 0 ? o.payloadLength : ppp.size()));
  put16(b, 0x0777);  // call id
  if (o.sequence) put32(b, 1);
  if (o.acknowledgement) put32(b, 2);
  return concat(b, ppp);
}

Bytes grePlain(uint16_t protocolType, const Bytes &inner) {
  Bytes b = {0, 0};
  put16(b, protocolType);
  return concat(b, inner);
}

Bytes dnsQuery(const std::string &name, uint16_t type, uint16_t id) {
  Bytes b;
  put16(b, id);
  put16(b, 0x0100);  // recursion desired
  put16(b, 1);
  put16(b, 0);
  put16(b, 0);
  put16(b, 0);
  size_t start = 0;
  while (start <= name.size() && !name.empty()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(static_cast<uint8_t>(dot - start));
    b.insert(b.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  b.push_back(0);
  put16(b, type);
  put16(b, 1);  // class IN
  return b;
}

Bytes filler(size_t n, uint8_t value) { return Bytes(n, value); }

namespace {

struct Located {
  size_t l3 = 0;
  int version = 0;
};

Located locate(const Bytes &f) {
  Located r;
  if (f.size() < 14) return r;
  uint16_t type = get16(f, 12);
  r.l3 = 14;
  if (type == 0x8100 && f.size() >= 18) {
    type = get16(f, 16);
    r.l3 = 18;
  }
  if (type == 0x0800) r.version = 4;
  if (type == 0x86DD) r.version = 6;
  return r;
}

}  // namespace

bool ipv4HeaderChecksumValid(const Bytes &f) {
  Located at = locate(f);
  if (at.version != 4) return false;
  size_t hl = 4u * (f[at.l3] & 0x0F);
  return sum16(f.data() + at.l3, hl, 0) == 0xFFFF;
}

bool transportChecksumValid(const Bytes &f) {
  Located at = locate(f);
  uint32_t acc;
  size_t l4;
  size_t l4Length;
  uint8_t protocol;
  if (at.version == 4) {
    size_t hl = 4u * (f[at.l3] & 0x0F);
    l4 = at.l3 + hl;
    l4Length = get16(f, at.l3 + 2) - hl;
    protocol = f[at.l3 + 9];
    acc = sum16(f.data() + at.l3 + 12, 8, 0);
  } else if (at.version == 6) {
    l4 = at.l3 + 40;
    l4Length = get16(f, at.l3 + 4);
    protocol = f[at.l3 + 6];
    acc = sum16(f.data() + at.l3 + 8, 32, 0);
  } else {
    return false;
  }
  if (l4 + l4Length > f.size()) return false;
  acc += protocol;
  acc += static_cast<uint32_t>(l4Length);
  return sum16(f.data() + l4, l4Length, acc) == 0xFFFF;
}

}  // namespace testsupport
