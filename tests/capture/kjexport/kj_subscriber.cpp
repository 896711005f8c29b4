// Test subscriber of the KJ flow exporter. Binds or connects a ZMQ SUB
// socket, optionally as a CURVE server, and prints one line per message:
//   KEY <public key>          with --curve-new, before READY
//   READY                     once the socket is bound or connected
//   GAP expected=E got=C      when a counter does not follow the last one
//   MSG topic=... counter=... records=N {k=v ...} ...
//   BAD <reason>              for a message it cannot read
//   END messages=M gaps=G     on SIGTERM or SIGINT
// Options: --bind EP | --connect EP, --curve-new (a generated key pair),
// --curve-default (the deployment's default pair), --quiet (END only).
#include <signal.h>
#include <zmq.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KjExportMessages.h"

namespace {

// Secret half of the exporter's default server key (a deployment setting:
// the collector holds it).
const char kDefaultPublic[] = "m^qTB@}j)xtPP*yt&3w6ieD&IlBrq(>FHFc^Ocek";
const char kDefaultSecret[] = "Tc!t^YmL/r+ks.%:)iI6K6+>+sc0e$3em2l-m*SC";

volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

int usage() {
  fprintf(stderr, "usage: kj_subscriber (--bind EP | --connect EP) [--curve-new | --curve-default] [--quiet]\n");
  return 2;
}

// One whole message: its frames.
bool receive(void *socket, std::vector<std::string> *frames) {
  frames->clear();
  for (;;) {
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, socket, 0) < 0) {
      zmq_msg_close(&m);
      return false;
    }
    frames->emplace_back(static_cast<const char *>(zmq_msg_data(&m)), zmq_msg_size(&m));
    bool more = zmq_msg_more(&m);
    zmq_msg_close(&m);
    if (!more) return true;
  }
}

std::string describe(const std::vector<std::string> &frames, bool *ok) {
  using namespace testsupport;
  *ok = false;
  KjFrameHeader h;
  if (frames.size() != 2) return "BAD frames=" + std::to_string(frames.size());
  const std::string &head = frames[0], &body = frames[1];
  if (!decodeKjHeader(reinterpret_cast<const uint8_t *>(head.data()), head.size(), &h))
    return "BAD header size=" + std::to_string(head.size());
  if (h.length != body.size())
    return "BAD length=" + std::to_string(h.length) + " payload=" + std::to_string(body.size());
  std::vector<KjRecord> records;
  std::string error;
  bool decoded = h.format == 2 ? decodeKjJson(body.data(), body.size(), &records, &error)
                 : h.format == 3
                     ? decodeKjTlv(reinterpret_cast<const uint8_t *>(body.data()), body.size(),
                                   &records, &error)
                     : (error = "format " + std::to_string(h.format), false);
  if (!decoded) return "BAD " + error;
  *ok = true;
  return kjMessageLine(h, records);
}

}  // namespace

int main(int argc, char **argv) {
  std::string endpoint;
  bool bind = false, curveNew = false, curveDefault = false, quiet = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--bind" || a == "--connect") && i + 1 < argc) {
      bind = a == "--bind";
      endpoint = argv[++i];
    } else if (a == "--curve-new") {
      curveNew = true;
    } else if (a == "--curve-default") {
      curveDefault = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      return usage();
    }
  }
  if (endpoint.empty()) return usage();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  void *context = zmq_ctx_new();
  void *socket = zmq_socket(context, ZMQ_SUB);
  int timeout = 100, zero = 0, one = 1;
  zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
  zmq_setsockopt(socket, ZMQ_LINGER, &zero, sizeof(zero));
  zmq_setsockopt(socket, ZMQ_RCVHWM, &zero, sizeof(zero));
  zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "", 0);
  char publicKey[41] = {0}, secretKey[41] = {0};
  if (curveNew && zmq_curve_keypair(publicKey, secretKey) != 0) {
    fprintf(stderr, "zmq_curve_keypair: %s\n", zmq_strerror(zmq_errno()));
    return 1;
  }
  if (curveDefault) {
    memcpy(publicKey, kDefaultPublic, 40);
    memcpy(secretKey, kDefaultSecret, 40);
  }
  if (curveNew || curveDefault) {
    zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &one, sizeof(one));
    zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, secretKey, 41);
    if (curveNew) printf("KEY %s\n", publicKey);
  }
  int rc = bind ? zmq_bind(socket, endpoint.c_str()) : zmq_connect(socket, endpoint.c_str());
  if (rc != 0) {
    fprintf(stderr, "%s %s: %s\n", bind ? "bind" : "connect", endpoint.c_str(),
            zmq_strerror(zmq_errno()));
    return 1;
  }
  printf("READY\n");

  unsigned long messages = 0, gaps = 0;
  uint32_t expected = 0;
  std::vector<std::string> frames;
  while (!stopping) {
    if (!receive(socket, &frames)) continue;
    bool ok = false;
    std::string line = describe(frames, &ok);
    if (ok) {
      testsupport::KjFrameHeader h;
      testsupport::decodeKjHeader(reinterpret_cast<const uint8_t *>(frames[0].data()),
                                  frames[0].size(), &h);
      if (messages > 0 && h.counter != expected) {
        gaps++;
        if (!quiet) printf("GAP expected=%u got=%u\n", expected, h.counter);
      }
      expected = h.counter + 1;
      messages++;
    }
    if (!quiet || !ok) printf("%s\n", line.c_str());
  }
  printf("END messages=%lu gaps=%lu\n", messages, gaps);
  zmq_close(socket);
  zmq_ctx_destroy(context);
  return 0;
}
