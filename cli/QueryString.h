// Request paths with query variables, every value percent-escaped.
#pragma once

#include <string>

class QueryString {
 public:
  explicit QueryString(std::string path) : text(std::move(path)) {}

  QueryString &add(const std::string &name, const std::string &value);
  const std::string &str() const { return text; }

  // Percent-escapes everything but letters, digits and "-._~".
  static std::string escape(const std::string &value);
  // The path with the value of every "password" variable replaced by "*****",
  // for printing.
  static std::string maskSecrets(const std::string &path);

 private:
  std::string text;
};
