/*
 * Reads the list file twice: once to count lines for the percentages, once to turn each usable
 * line into a JSON string in a growing array. The array goes to the client when the next entry
 * would not fit, and what remains goes at the end. Lines that are too long or hold no address are
 * tallied for a report on the error stream and do not stop the upload.
 */
#include "AttackerUpload.h"

#include <cctype>
#include <cstdlib>
#include <memory>

namespace {

struct FileCloser {
  void operator()(FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// One line without its end; false at the end of the file.
bool readLine(FILE *file, std::string &line) {
  line.clear();
  int c;
  while ((c = std::fgetc(file)) != EOF && c != '\n') line += static_cast<char>(c);
  // A last line without a newline still counts, and an empty line gives true because c is then
  // '\n'.
  return c != EOF || !line.empty();
}

std::string trimmed(const std::string &line) {
  size_t start = 0, end = line.size();
  while (start < end && std::isspace(static_cast<unsigned char>(line[start]))) start++;
  while (end > start && std::isspace(static_cast<unsigned char>(line[end - 1]))) end--;
  return line.substr(start, end - start);
}

// Why lines were left out: how many, and the first one's number.
struct Skipped {
  size_t count = 0, firstLine = 0;
  void add(size_t line) {
    if (count++ == 0) firstLine = line;
  }
};

}  // namespace

std::string AttackerUpload::addressOf(const std::string &text) {
  std::string entry = text.substr(0, text.find_first_of(" ,;"));
  for (char c : entry)
    if (c < '.' || c > ':') return std::string();
  return entry;
}

int AttackerUpload::upload(const std::string &path, const std::string &fileName) {
  File file(std::fopen(fileName.c_str(), "r"));
  if (!file) {
    std::fprintf(err, "Config file %s not found\n", fileName.c_str());
    return -1;
  }
  FILE *out = client.output();

  // The 100 % mark: every line that is no comment, blank ones included.
  size_t total = 0;
  std::string line;
  while (readLine(file.get(), line))
    if (line.empty() || line[0] != '#') total++;
  std::rewind(file.get());

  std::string batch = "[";
  batch.reserve(kBatchBytes);
  size_t inBatch = 0, sent = 0, lineNumber = 0;
  unsigned shown = 0;
  bool anySent = false;
  Skipped notAddress, tooLong;
  int result = 0;

  // Closes, sends and restarts the array. After a failure the batch stays closed, so the caller
  // must stop.
  auto sendBatch = [&]() {
    batch += ']';
    anySent = true;
    if (client.call(path, batch.c_str(), false) != 0) return false;
    sent += inBatch;
    // With 4 counted lines, one of them blank, 3 sent entries show 75%; the end of the upload then
    // prints the 100%.
    unsigned percent = total ? static_cast<unsigned>(sent * 100 / total) : 100;
    if (percent > shown) {
      shown = percent;
      std::fprintf(out, "%u%% ", percent);
      std::fflush(out);
    }
    batch = "[";
    inBatch = 0;
    return true;
  };

  while (result == 0 && readLine(file.get(), line)) {
    lineNumber++;
    if (line.size() > kMaxLine) {
      tooLong.add(lineNumber);
      continue;
    }
    std::string text = trimmed(line);
    if (text.empty() || text[0] == '#') continue;
    std::string entry = addressOf(text);
    if (entry.empty()) {
      notAddress.add(lineNumber);
      continue;
    }
    // The 4 stands for a comma, two quotes and the closing bracket, the 1 for the NUL: an
    // 11-character entry forces a send once the batch exceeds 131056 characters.
    if (entry.size() + batch.size() + 4 > kBatchBytes - 1 && !sendBatch()) {
      result = -1;
      break;
    }
    if (inBatch++ > 0) batch += ',';
    batch += '"' + entry + '"';
  }
  // A file without addresses makes no call and still succeeds.
  if (result == 0 && inBatch > 0 && !sendBatch()) result = -1;
  if (result == 0 && shown < 100) std::fprintf(out, "100%%");
  if (anySent || result == 0) std::fprintf(out, "\n");
  std::fflush(out);

  if (notAddress.count + tooLong.count > 0) {
    std::string why;
    if (notAddress.count)
      why += std::to_string(notAddress.count) + " not an address (first at line " +
             std::to_string(notAddress.firstLine) + ")";
    if (tooLong.count)
      why += std::string(why.empty() ? "" : ", ") + std::to_string(tooLong.count) + " longer than " +
             std::to_string(kMaxLine) + " characters (first at line " + std::to_string(tooLong.firstLine) + ")";
    std::fprintf(err, "Skipped %zu lines of %s: %s\n", notAddress.count + tooLong.count, fileName.c_str(),
                 why.c_str());
  }
  return result;
}
