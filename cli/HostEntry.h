// One daemon the client talks to.
#pragma once

#include <cstdint>
#include <string>

struct HostEntry {
  std::string host;              // name or address, IPv6 without brackets
  uint32_t httpPort = 8880;
  uint32_t httpsPort = 4443;
  bool useHttps = false;         // sticky once the host answered over HTTPS
  bool ipv6 = false;             // bracketed in URLs
  bool hasLearnedName = false;
  std::string learnedName;       // "hostname" of the host's last reply

  // "http://host:port" or "https://host:port", brackets around IPv6.
  std::string baseUrl(bool https) const;
};
