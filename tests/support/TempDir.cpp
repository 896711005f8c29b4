/*
 * Gives tests a uniquely named directory under /tmp that lives as long as its TempDir object, and
 * helpers that read or replace whole files byte for byte.
 */
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir(const char *tag) {
  std::string pattern = std::string("/tmp/") + tag + ".XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports failures without throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace testsupport
