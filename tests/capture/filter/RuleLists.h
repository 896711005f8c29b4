// Rule lists of filter texts as the tests read them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "filter/teskar_rules.h"

namespace filtertest {

struct ListDeleter {
  void operator()(TeskarRule *list) const { teskar_rule_list_release(list); }
};
using RuleList = std::unique_ptr<TeskarRule, ListDeleter>;

// The list of a filter text (null when the text or its list is refused);
// the debug lines the conversion printed go to *debug.
inline RuleList listOf(const std::string &text, std::string *debug = nullptr) {
  TeskarTree *tree = teskar_tree_from_text(text.c_str(), nullptr);
  EXPECT_NE(tree, nullptr) << "parse refused: " << text;
  if (!tree)
    return nullptr;
  fflush(stdout);
  ::testing::internal::CaptureStdout();
  RuleList list(teskar_tree_to_rule_list(tree));
  fflush(stdout);
  std::string printed = ::testing::internal::GetCapturedStdout();
  if (debug)
    *debug = printed;
  teskar_tree_release(tree);
  return list;
}

// A rule per line, or "refused".
inline std::string describe(const TeskarRule *list) {
  if (!list)
    return "refused\n";
  std::string out;
  char line[1024];
  for (const TeskarRule *r = list; r; r = r->next) {
    teskar_rule_describe(r, line, sizeof(line));
    out += std::string(line) + "\n";
  }
  return out;
}

inline std::string rulesOf(const std::string &text) {
  return describe(listOf(text).get());
}

}  // namespace filtertest
