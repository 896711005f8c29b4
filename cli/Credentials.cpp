/*
 * Finds the user name and password by trying the sources in order and stopping at the first that
 * gives one. Whatever the source, the text goes through parse(), so one without ':' becomes a user
 * name with an empty password.
 */
#include "Credentials.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Credentials Credentials::parse(const std::string &joined) {
  Credentials credentials;
  size_t colon = joined.find(':');
  credentials.user = joined.substr(0, colon);
  if (colon != std::string::npos) credentials.password = joined.substr(colon + 1);
  return credentials;
}

namespace {

// First line of a file that only its owner (the user running us) may read or
// write; false when there is none or it is not safe to use.
bool readPrivateFile(const std::string &path, std::string &line, FILE *err) {
  // O_NOFOLLOW refuses a symbolic link, and the checks below use the open descriptor, so the file
  // checked is the file read.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      std::fprintf(err, "Ignoring %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st;
  bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
                (st.st_mode & 077) == 0;
  if (!usable) {
    std::fprintf(err, "Ignoring %s: it must be a file of yours that only you can read\n", path.c_str());
    close(fd);
    return false;
  }
  std::string text;
  char chunk[512];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof(chunk))) > 0 && text.size() < 4096) text.append(chunk, n);
  close(fd);
  // Without a newline the whole text is the line; a '\r' before the newline is dropped.
  line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return !line.empty();
}

}  // namespace

Credentials Credentials::resolve(const char *optionValue, const char *environmentValue,
                                 const std::string &homeDir, FILE *err) {
  // Even an empty option value wins, while an empty environment value counts as unset.
  if (optionValue) return parse(optionValue);
  if (environmentValue && *environmentValue) return parse(environmentValue);
  std::string line;
  if (!homeDir.empty() && readPrivateFile(homeDir + "/" + kFileName, line, err)) return parse(line);
  return parse(kDefault);
}
