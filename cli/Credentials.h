// The user name and password sent with every request.
#pragma once

#include <cstdio>
#include <string>

struct Credentials {
  // The shipped default, user name and password joined by ':'.
  static constexpr const char *kDefault = "quill:bremo";
  static constexpr const char *kEnvironment = "TARVEX_CLI_AUTH";
  static constexpr const char *kFileName = ".tarvex-cli-auth";

  std::string user;
  std::string password;

  // Splits "user:password" at its first ':' (the password may hold more).
  static Credentials parse(const std::string &joined);

  // From the -a value, else the environment value, else the first line of the
  // credentials file in the home folder when only its owner may read it, else
  // the default. Problems with the file are reported on err.
  static Credentials resolve(const char *optionValue, const char *environmentValue,
                             const std::string &homeDir, FILE *err);
};
