// The interactive history, kept as a plain file of lines that only its owner
// can read.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

class History {
 public:
  static constexpr size_t kMaxEntries = 100;
  static constexpr size_t kMaxPath = 255;

  // "%s/.tarvex-cli-history" in the home folder; empty when it would be
  // longer than kMaxPath characters.
  static std::string pathIn(const std::string &homeDir);

  // Reads the file, keeping its last kMaxEntries lines; a missing file is an
  // empty history. False when it exists but cannot be read.
  bool load(const std::string &path);
  // Appends a line, unless it repeats the last one, dropping the oldest.
  void add(const std::string &line);
  // Replaces the file with the entries, mode 0600.
  bool save(const std::string &path) const;

  const std::deque<std::string> &entries() const { return lines; }

 private:
  std::deque<std::string> lines;
};
