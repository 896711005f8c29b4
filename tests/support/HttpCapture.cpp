/*
 * Obtains real request bytes by playing both ends of a loopback connection: a client thread sends
 * one request while the calling thread accepts it, reads it to its end and answers. The client
 * cannot finish before that answer, so the reply comes before the join. A separate builder wraps
 * any payload in fixed Ethernet, IPv4 and TCP headers.
 */
#include "HttpCapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>

namespace testsupport {

namespace {

// Content-Length of a header block, 0 when it has none.
size_t contentLength(const std::string &head) {
  // The leading CRLF ties the match to the start of a line, so a name such as X-Content-Length
  // does not match.
  static const char kName[] = "\r\ncontent-length:";
  for (size_t at = 0; at + sizeof(kName) - 1 <= head.size(); at++)
    if (strncasecmp(head.c_str() + at, kName, sizeof(kName) - 1) == 0)
      return strtoul(head.c_str() + at + sizeof(kName) - 1, nullptr, 10);
  return 0;
}

}  // namespace

std::string captureHttpRequest(const std::string &method, const std::string &path,
                               const HttpHeaders &headers, const std::string &body) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port is still 0 here, so the kernel picks a free one and getsockname reads it back.
  // Listening before the client starts lets its connection queue until accept4 is reached.
  if (bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    close(listener);
    throw std::runtime_error("loopback listener failed");
  }
  int port = ntohs(address.sin_port);

  std::thread client([&] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_keep_alive(false);
    httplib::Headers sent;
    for (const auto &header : headers) sent.emplace(header.first, header.second);
    if (method == "GET") cli.Get(path, sent);
    else if (method == "HEAD") cli.Head(path, sent);
    else if (method == "POST") cli.Post(path, sent, body, "text/plain");
    else if (method == "PUT") cli.Put(path, sent, body, "text/plain");
    else if (method == "DELETE") cli.Delete(path, sent);
  });

  std::string request;
  int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection >= 0) {
    char buffer[4096];
    size_t headEnd = std::string::npos;
    while (true) {
      ssize_t got = recv(connection, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
      if (headEnd == std::string::npos) headEnd = request.find("\r\n\r\n");
      // Headers and body may arrive in separate pieces, so completeness is judged on the total.
      // With the blank line found at 100 and a Content-Length of 5, reading stops at 100 + 4 + 5 =
      // 109 bytes.
      if (headEnd != std::string::npos &&
          request.size() >= headEnd + 4 + contentLength(request.substr(0, headEnd + 2)))
        break;
    }
    static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!send(connection, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL);
    close(connection);
  }
  client.join();
  close(listener);
  return request;
}

std::vector<uint8_t> tcpFrame(const std::string &payload) {
  // Fields not set below stay zero, both checksums among them.
  std::vector<uint8_t> frame(kTcpPayloadOffset + payload.size(), 0);
  uint8_t *eth = frame.data();
  const uint8_t macs[12] = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1};
  memcpy(eth, macs, sizeof(macs));
  eth[12] = 0x08;  // IPv4
  uint8_t *ip = eth + 14;
  ip[0] = 0x45;
  // The IPv4 total length leaves out the Ethernet header: 100 bytes of payload give 20 + 20 + 100
  // = 140.
  uint16_t total = htons(static_cast<uint16_t>(40 + payload.size()));
  memcpy(ip + 2, &total, 2);
  ip[8] = 64;
  ip[9] = 6;  // TCP
  const uint8_t addresses[8] = {198, 18, 0, 1, 198, 18, 0, 2};
  memcpy(ip + 12, addresses, sizeof(addresses));
  uint8_t *tcp = ip + 20;
  uint16_t ports[2] = {htons(40000), htons(80)};
  memcpy(tcp, ports, sizeof(ports));
  // The header length sits in the upper four bits, in 32-bit words: 5 words are 20 bytes.
  tcp[12] = 5 << 4;
  tcp[13] = 0x18;  // PSH+ACK
  memcpy(frame.data() + kTcpPayloadOffset, payload.data(), payload.size());
  return frame;
}

}  // namespace testsupport
