/*
 * Plays a remote HTTP service for tests. The constructors differ in the server they create; start
 * then registers one handler for GET and POST, binds a loopback port and serves on a thread of its
 * own. The handler runs on the server's threads while the test calls setReply and requests, so the
 * mutex guards the recorded list and the reply.
 */
#include "RecordingHttpServer.h"

#include <httplib.h>
#include <stdexcept>

#include "TestSupport.h"

namespace testsupport {

TestCertificate TestCertificate::create(const std::string &dir, const std::string &altNames) {
  TestCertificate certificate{dir + "/cert.pem", dir + "/key.pem"};
  std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                         " -addext subjectAltName=" + altNames + " -keyout " +
                        certificate.keyFile + " -out " + certificate.certFile + " 2>/dev/null";
  if (!shell(command)) throw std::runtime_error("openssl could not make a certificate");
  return certificate;
}

RecordingHttpServer::RecordingHttpServer() : server(std::make_unique<httplib::Server>()) { start(); }

RecordingHttpServer::RecordingHttpServer(const TestCertificate &certificate)
    : server(std::make_unique<httplib::SSLServer>(certificate.certFile.c_str(),
                                                  certificate.keyFile.c_str())) {
  if (!server->is_valid()) throw std::runtime_error("bad test certificate");
  start();
}

void RecordingHttpServer::start() {
  auto handler = [this](const httplib::Request &request, httplib::Response &response) {
    std::lock_guard<std::mutex> guard(lock);
    recorded.push_back({request.method, request.target, request.path,
                        request.get_header_value("Authorization"), request.get_header_value("User-Agent"),
                        request.body});
    response.status = replyStatus;
    response.set_content(replyBody, "application/json");
  };
  server->Get(".*", handler);
  server->Post(".*", handler);
  boundPort = server->bind_to_any_port("127.0.0.1");
  if (boundPort <= 0) throw std::runtime_error("no free port");
  // The port is bound before the thread starts, so boundPort is settled by now. The wait below
  // lets the constructor return only once the server is running.
  thread = std::thread([this] { server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RecordingHttpServer::~RecordingHttpServer() {
  // stop makes listen_after_bind return, which ends the thread; without the join, destroying the
  // thread object would end the program.
  server->stop();
  thread.join();
}

void RecordingHttpServer::setReply(int status, const std::string &body) {
  std::lock_guard<std::mutex> guard(lock);
  replyStatus = status;
  replyBody = body;
}

// Gives a copy, since the handler may add to the list as soon as the lock is released.
std::vector<RecordedRequest> RecordingHttpServer::requests() const {
  std::lock_guard<std::mutex> guard(lock);
  return recorded;
}

// The texts go in as they stand, so description and hostname must need no JSON escaping and
// dataJson must be a whole JSON value.
std::string RecordingHttpServer::envelope(int status, const std::string &description,
                                          const std::string &hostname, const std::string &dataJson) {
  return "{\"envelope_ver\":\"1.0\",\"hostname\":\"" + hostname + "\",\"epoch\":1700000000,\"status\":" +
         std::to_string(status) + ",\"description\":\"" + description + "\",\"data\":" + dataJson + "}";
}

std::string decodeBasicAuthorization(const std::string &header) {
  const std::string prefix = "Basic ";
  if (header.compare(0, prefix.size(), prefix) != 0) return "";
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Collects 6 bits per digit and gives out a byte whenever 8 are there. "YWI=" has the digits 24,
  // 22 and 8: after two of them 12 bits hold 1558, and 1558 >> 4 is 97, 'a'; the third completes
  // 'b' and leaves 2 bits unused.
  unsigned bits = 0, value = 0;
  for (size_t i = prefix.size(); i < header.size() && header[i] != '='; i++) {
    size_t digit = alphabet.find(header[i]);
    if (digit == std::string::npos) return "";
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace testsupport
