// Real traffic for filter tests and benchmarks: two namespaces joined by a
// veth pair with IPv4 and IPv6 addresses and a VLAN sub-interface pair on
// it; TCP, UDP, ICMP and ICMPv6 between them (curl to a Python HTTP server,
// dig to dnsmasq, iperf3, ping), recorded by tcpdump into pcap files.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct LabTraffic {
  std::string untaggedPcap;  // the plain link, before the VLAN pair exists
  std::string taggedPcap;    // the VLAN pair's traffic and a little plain traffic
  std::string macA, macB;    // "aa:bb:cc:dd:ee:ff" of the two veth ends
  std::string ipv4A, ipv4B, ipv6A, ipv6B;
  std::string ipv4Net;  // the plain link's IPv4 network, "a.b.c.d/30"
  std::string ipv6Net;  // and its IPv6 one, "x::/64"
  int vlanId = 0;
  std::string vlanIpv4A, vlanIpv4B, vlanIpv6A, vlanIpv6B;
  uint16_t httpPort = 0, dnsPort = 0, iperfPort = 0;
};

// Builds the namespaces in dir's name, runs the traffic and records it into
// pcap files in dir, then removes the namespaces. Needs root. Returns "" or
// what failed.
std::string recordLabTraffic(const std::string &dir, LabTraffic *out);

struct CapturedFrame {
  pcap_pkthdr header;
  std::vector<uint8_t> data;
};

// Every record of a pcap file; empty when it cannot be read.
std::vector<CapturedFrame> readPcapFrames(const std::string &path);

}  // namespace testsupport
