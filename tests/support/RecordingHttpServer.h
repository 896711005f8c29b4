// A small HTTP or HTTPS server on a free loopback port that records every
// request and answers each with the reply it was given.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;         // path and raw query, as sent
  std::string path;           // decoded path
  std::string authorization;  // the "Authorization" header
  std::string userAgent;
  std::string body;
};

// A self-signed certificate (by default for "localhost" and 127.0.0.1) with
// its key, made with the openssl command in a folder of the caller.
struct TestCertificate {
  std::string certFile;
  std::string keyFile;
  static TestCertificate create(const std::string &dir,
                                const std::string &altNames = "DNS:localhost,IP:127.0.0.1");
};

class RecordingHttpServer {
 public:
  // HTTP; with a certificate, HTTPS only.
  RecordingHttpServer();
  explicit RecordingHttpServer(const TestCertificate &certificate);
  ~RecordingHttpServer();
  RecordingHttpServer(const RecordingHttpServer &) = delete;
  RecordingHttpServer &operator=(const RecordingHttpServer &) = delete;

  int port() const { return boundPort; }
  // The answer to every request from now on.
  void setReply(int status, const std::string &body);
  std::vector<RecordedRequest> requests() const;

  // A JSON envelope as the daemon writes it.
  static std::string envelope(int status, const std::string &description, const std::string &hostname,
                              const std::string &dataJson);

 private:
  void start();

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int boundPort = 0;
  mutable std::mutex lock;
  std::vector<RecordedRequest> recorded;
  int replyStatus = 200;
  std::string replyBody;
};

// Base64 decoding of an "Authorization: Basic" header's token ("" when it is
// not one).
std::string decodeBasicAuthorization(const std::string &header);

}  // namespace testsupport
