// A private temporary folder, removed with everything in it.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(const char *tag = "tarvex");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return dir; }
  std::string file(const std::string &name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

// Whole content of a file ("" when it cannot be read).
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &text);

}  // namespace testsupport
