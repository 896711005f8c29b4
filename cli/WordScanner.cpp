/*
 * Matches the words of a command line against a form, one by one from the left. The form is split
 * by the same function as any text, so both sides follow the same rule for blanks. Whatever was
 * read before a mismatch stays in the result, which lets a caller see how far the line fitted.
 */
#include "WordScanner.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// The whole word as a decimal number within [low, high].
bool readNumber(const std::string &word, long low, long high, long &value) {
  if (word.empty() || word.size() > 20) return false;
  const char *start = word.c_str();
  // strtol would skip leading white space and accept '+', so the first character is checked here.
  if (*start != '-' && (*start < '0' || *start > '9')) return false;
  char *end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old value would look like a failure.
  errno = 0;
  value = std::strtol(start, &end, 10);
  return errno == 0 && *end == '\0' && end != start && value >= low && value <= high;
}

}  // namespace

std::vector<std::string> splitWords(const std::string &text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    // Runs of blanks yield no empty words: " a  b" gives "a" and "b".
    if (text[at] == ' ') {
      at++;
      continue;
    }
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

std::string joinWords(const std::vector<std::string> &words, size_t first) {
  std::string text;
  for (size_t i = first; i < words.size(); i++) {
    if (i > first) text += ' ';
    text += words[i];
  }
  return text;
}

// With the form "add %s %hu", the words "add", "h", "70000" stop at the last one, leaving count 1,
// used 2 and whole false.
WordScan WordScan::read(const std::vector<std::string> &words, const std::string &form, size_t first) {
  WordScan scan;
  std::vector<std::string> parts = splitWords(form);
  size_t at = first;
  for (const std::string &part : parts) {
    if (at >= words.size()) return scan;
    const std::string &word = words[at];
    if (part == "%s" || part == "%S") {
      if (word.size() > (part == "%s" ? kMaxWord : kMaxLongWord)) {
        scan.overlong = true;
        return scan;
      }
      scan.values.push_back(word);
    } else if (part == "%d" || part == "%hu") {
      long value;
      if (!(part == "%d" ? readNumber(word, INT_MIN, INT_MAX, value) : readNumber(word, 0, 65535, value)))
        return scan;
      // The number is written anew, so "007" is stored as "7".
      scan.values.push_back(std::to_string(value));
    } else {
      // A literal advances used but not count.
      if (word != part) return scan;
      at++;
      scan.used = at - first;
      continue;
    }
    scan.count++;
    at++;
    scan.used = at - first;
  }
  scan.whole = true;
  return scan;
}
