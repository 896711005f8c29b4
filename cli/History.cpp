/*
 * Keeps the entered lines in a queue, oldest first, and moves them to and from a file. Loading
 * passes each line through the same add as live input, so the size limit and the rule against
 * repeats hold for both. Saving writes the queue in the order that loading expects.
 */
#include "History.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string History::pathIn(const std::string &homeDir) {
  std::string path = homeDir + "/.tarvex-cli-history";
  // The suffix has 20 characters, so a home folder of 235 still fits and one of 236 gives the
  // empty string.
  return path.size() > kMaxPath ? std::string() : path;
}

bool History::load(const std::string &path) {
  lines.clear();
  // A symbolic link at this path makes open fail, which returns false with the entries already
  // cleared.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  FILE *file = fdopen(fd, "r");
  if (!file) {
    close(fd);
    return false;
  }
  char *buffer = nullptr;
  size_t size = 0;
  ssize_t length;
  while ((length = getline(&buffer, &size, file)) >= 0) {
    std::string line(buffer, static_cast<size_t>(length));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) add(line);
  }
  free(buffer);
  fclose(file);
  return true;
}

void History::add(const std::string &line) {
  // Only neighbours are compared: a, b, a stays three entries.
  if (!lines.empty() && lines.back() == line) return;
  lines.push_back(line);
  while (lines.size() > kMaxEntries) lines.pop_front();
}

bool History::save(const std::string &path) const {
  // Written beside the old file and renamed over it, so that a failure never
  // leaves half a history, and the file is private from its first byte.
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure, since the loop would otherwise make no progress.
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(temp.c_str());
  return ok;
}
