// Reads a prepared command line (words separated by single blanks) against a
// form of words, as the commands are written: literal words and the
// conversions "%s" (a word of at most 31 characters), "%S" (a word of at most
// 255), "%d" (an int) and "%hu" (0 to 65535). Like sscanf, reading stops at
// the first word that does not fit, and words after the form are ignored.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct WordScan {
  static constexpr size_t kMaxWord = 31;
  static constexpr size_t kMaxLongWord = 255;

  int count = 0;          // conversions read before reading stopped
  bool overlong = false;  // reading stopped at a word too long for its conversion
  bool whole = false;     // every word of the form was matched
  size_t used = 0;        // words of the line consumed
  std::vector<std::string> values;  // what each conversion read; numbers in decimal

  static WordScan read(const std::vector<std::string> &words, const std::string &form, size_t first = 0);
};

std::vector<std::string> splitWords(const std::string &text);
std::string joinWords(const std::vector<std::string> &words, size_t first);
