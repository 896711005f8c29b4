// A FILE that writes into memory, for code that prints.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

class MemoryStream {
 public:
  MemoryStream() : file(open_memstream(&buffer, &size)) {}
  ~MemoryStream() {
    std::fclose(file);
    std::free(buffer);
  }
  MemoryStream(const MemoryStream &) = delete;
  MemoryStream &operator=(const MemoryStream &) = delete;

  FILE *get() const { return file; }
  std::string text() {
    std::fflush(file);
    return std::string(buffer, size);
  }

 private:
  char *buffer = nullptr;
  size_t size = 0;
  FILE *file;
};

}  // namespace testsupport
