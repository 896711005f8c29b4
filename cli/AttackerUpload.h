// Uploads a file of attacker addresses to an add-fast path in JSON batches,
// printing the progress as percentages.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "RestClient.h"

class AttackerUpload {
 public:
  static constexpr size_t kBatchBytes = 0x20000;  // one JSON array, its NUL included
  static constexpr size_t kMaxLine = 511;

  AttackerUpload(RestClient &client, FILE *err) : client(client), err(err) {}

  // 0, or -1 when the file cannot be read or a batch fails (the first failing
  // batch ends the upload).
  int upload(const std::string &path, const std::string &file);

  // The address part of a line trimmed at both ends: cut at the first ' ',
  // ',' or ';'; empty when it holds a character other than digits, '.', '/'
  // and ':'.
  static std::string addressOf(const std::string &trimmed);

 private:
  RestClient &client;
  FILE *err;
};
