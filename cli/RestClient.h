// Sends one request path to every host over libcurl, checks the replies and
// prints their data.
#pragma once

#include <cstdio>
#include <string>

#include "Credentials.h"
#include "HostTable.h"

struct json_object;

struct RestSettings {
  Credentials credentials;
  std::string caFile;  // CA certificates for HTTPS; empty: the system's
  bool debug = false;
  // A daemon that does not connect, or does not answer a whole request, is
  // given up after this many seconds (the connection itself: at most 5).
  long timeoutSeconds = 30;
};

class RestClient {
 public:
  static constexpr size_t kMaxUrl = 1023;

  RestClient(HostTable &hosts, RestSettings settings, FILE *out);

  // Sends the path (no leading '/') to every host, a POST of body when it is
  // not null. 0 when every host succeeded, else -1.
  int call(const std::string &path, const char *body, bool printReply);

  // One exchange with one URL; transportFailed tells whether the exchange
  // failed below HTTP, and answered it except by a daemon that accepted and
  // then ran out of time (where HTTPS would fare no better). Quiet keeps
  // transport errors unprinted.
  int request(const std::string &url, const char *body, bool printReply, bool &transportFailed,
              bool quiet, bool *timedOutConnected = nullptr);

  // Checks a parsed reply envelope and prints its data when asked.
  int processReply(json_object *reply, bool printReply);

  HostTable &hostTable() { return hosts; }
  size_t currentHost() const { return current; }
  FILE *output() const { return out; }

 private:
  // Tries the host on its scheme, falling back once from HTTP to HTTPS.
  int callHost(size_t index, const std::string &path, const char *body, bool printReply);

  HostTable &hosts;
  RestSettings settings;
  FILE *out;
  size_t current = 0;
};
