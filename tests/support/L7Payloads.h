// Application payloads for tests of detection: TLS ClientHellos, HTTP
// requests and responses, DNS responses, RTP packets. They go inside the
// transport builders of FrameLayers.h.
#pragma once

#include <cstdint>
#include <string>

#include "FrameLayers.h"

namespace testsupport {

inline void putBe16(Bytes &b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

inline void appendBe16(Bytes &b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// One TLS record holding a ClientHello with `cipherCount` cipher suites and,
// when serverName is not empty, a server-name extension.
inline Bytes tlsClientHello(const std::string &serverName, uint16_t cipherCount = 3,
                            uint16_t version = 0x0303) {
  Bytes hello;
  appendBe16(hello, version);
  hello.insert(hello.end(), 32, 0x5A);  // random
  hello.push_back(0);                   // no session id
  appendBe16(hello, uint16_t(2 * cipherCount));
  for (uint16_t i = 0; i < cipherCount; i++) appendBe16(hello, uint16_t(0x1301 + i));
  hello.push_back(1);  // one compression method: none
  hello.push_back(0);
  Bytes ext;
  if (!serverName.empty()) {
    uint16_t n = uint16_t(serverName.size());
    appendBe16(ext, 0);  // server_name
    appendBe16(ext, uint16_t(n + 5));
    appendBe16(ext, uint16_t(n + 3));
    ext.push_back(0);  // host_name
    appendBe16(ext, n);
    ext.insert(ext.end(), serverName.begin(), serverName.end());
  }
  appendBe16(hello, uint16_t(ext.size()));
  hello.insert(hello.end(), ext.begin(), ext.end());
  Bytes hs = {0x01, uint8_t(hello.size() >> 16), uint8_t(hello.size() >> 8), uint8_t(hello.size())};
  hs.insert(hs.end(), hello.begin(), hello.end());
  Bytes rec = {0x16, 0x03, 0x01};
  appendBe16(rec, uint16_t(hs.size()));
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline Bytes httpRequest(const std::string &method, const std::string &host,
                         const std::string &path) {
  return text(method + " " + path + " HTTP/1.1\r\nHost: " + host +
              "\r\nUser-Agent: tarvex-test\r\nAccept: */*\r\n\r\n");
}

inline Bytes httpResponse(unsigned code, const std::string &reason = "OK") {
  return text("HTTP/1.1 " + std::to_string(code) + " " + reason +
              "\r\nContent-Length: 0\r\n\r\n");
}

// The response to dnsQuery(name, type, id) with a reply code and no answers.
inline Bytes dnsResponse(const std::string &name, uint16_t type, uint8_t rcode,
                         uint16_t id = 0x1234) {
  Bytes b = dnsQuery(name, type, id);
  b[2] = 0x81;  // response, recursion desired
  b[3] = uint8_t(0x80 | (rcode & 15));
  return b;
}

// An RTP packet (version 2) with 20 bytes of audio.
inline Bytes rtpPacket(uint32_t ssrc, uint16_t seq, uint8_t payloadType = 0) {
  Bytes b = {0x80, payloadType, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  putBe16(b, 2, seq);
  b[4] = uint8_t(seq >> 8);
  b[8] = uint8_t(ssrc >> 24);
  b[9] = uint8_t(ssrc >> 16);
  b[10] = uint8_t(ssrc >> 8);
  b[11] = uint8_t(ssrc);
  b.insert(b.end(), 20, 0xD5);
  return b;
}

}  // namespace testsupport
