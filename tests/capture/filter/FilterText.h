// Filter texts as the tests compare them: the printed tree, or "refused"
// followed by the counted error texts, a line each.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "filter/teskar.h"

namespace filtertest {

inline std::string treeText(const TeskarTree *tree, int all = 0) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&buf, &len);
  teskar_tree_print(tree, all, out);
  fclose(out);
  std::string text(buf, len);
  free(buf);
  return text;
}

inline void keepError(const char *text, void *arg) {
  *static_cast<std::string *>(arg) += std::string(text) + "\n";
}

// Parses with the given options (errors are collected into them) and
// returns the outcome as text.
inline std::string outcome(const std::string &filter, TeskarParseOptions *options,
                           TeskarL7Resolver resolver = nullptr) {
  std::string errors;
  options->report = keepError;
  options->report_arg = &errors;
  TeskarTree *tree = teskar_tree_from_text_with(filter.c_str(), resolver, options);
  options->report = nullptr;
  options->report_arg = nullptr;
  if (!tree)
    return "refused\n" + errors;
  std::string text = treeText(tree);
  teskar_tree_release(tree);
  return errors.empty() ? text : "accepted with errors\n" + errors;
}

inline std::string outcome(const std::string &filter, TeskarL7Resolver resolver = nullptr) {
  TeskarParseOptions options = {nullptr, nullptr, -1, 0};
  return outcome(filter, &options, resolver);
}

}  // namespace filtertest
