/*
 * Builds request paths and masks them for display. Because escaping turns '?' and '&' inside
 * values into "%3F" and "%26", the plain characters keep their role as separators, which both add
 * and maskSecrets rely on.
 */
#include "QueryString.h"

#include <cctype>

QueryString &QueryString::add(const std::string &name, const std::string &value) {
  text += text.find('?') == std::string::npos ? '?' : '&';
  text += name + "=" + escape(value);
  return *this;
}

std::string QueryString::escape(const std::string &value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: a blank is 32, so 32 >> 4 is 2 and 32 & 15 is 0, giving "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string QueryString::maskSecrets(const std::string &path) {
  size_t query = path.find('?');
  if (query == std::string::npos) return path;
  std::string out = path.substr(0, query + 1);
  size_t start = query + 1;
  while (start <= path.size()) {
    size_t end = path.find('&', start);
    if (end == std::string::npos) end = path.size();
    std::string pair = path.substr(start, end - start);
    if (pair.compare(0, 9, "password=") == 0) pair = "password=*****";
    out += pair;
    if (end < path.size()) out += '&';
    // At the last pair end is path.size(), so this step ends the loop.
    start = end + 1;
  }
  return out;
}
