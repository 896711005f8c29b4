// Real HTTP requests for matcher tests: one request sent by cpp-httplib's
// client to a loopback listener, captured as the bytes that arrived, and put
// into an Ethernet/IPv4/TCP frame the way the datapath sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// method is "GET", "POST", "HEAD", "PUT" or "DELETE". A "Host" header in
// headers replaces the client's own.
std::string captureHttpRequest(const std::string &method, const std::string &path,
                               const HttpHeaders &headers, const std::string &body = "");

// Where a TCP frame's payload starts: 14 bytes Ethernet, 20 IPv4, 20 TCP.
constexpr size_t kTcpPayloadOffset = 54;
// An Ethernet/IPv4/TCP frame from 198.18.0.1:40000 to 198.18.0.2:80 carrying payload.
std::vector<uint8_t> tcpFrame(const std::string &payload);

}  // namespace testsupport
