// The indented tree of a reply's data.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include "MemoryStream.h"
#include "ReplyPrinter.h"

namespace {

// Parses a JSON text, prints it from depth 0 into a memory stream and returns what was printed, so
// that the tests can compare whole trees as strings. The parsed object belongs to this helper,
// which releases it after printing.
std::string printed(const char *json) {
  json_object *object = json_tokener_parse(json);
  EXPECT_NE(object, nullptr) << json;
  testsupport::MemoryStream out;
  ReplyPrinter(out.get()).printObject(object, 0);
  json_object_put(object);
  return out.text();
}

}  // namespace

TEST(ReplyPrinter, PrintsNestedReplies) {
  // The "function" field is left out at the top level, while the nested one in the next case is
  // printed.
  EXPECT_EQ(printed(R"({"function":"/status","return":"success"})"), "return: success\n");
  // Null fields and elements print nothing. Fields of an object inside an array sit one space
  // deeper than plain elements, and each nested array adds another space.
  EXPECT_EQ(printed(R"({
      "name": "box", "count": 3, "ratio": 0.5, "up": true, "down": false, "none": null,
      "traffic": {"wan": {"pps": 10, "function": "kept below the top"}, "lan": {}},
      "targets": [{"id": "7", "subnets": ["10.0.0.0/24", "10.0.1.0/24"]}, "loose", 42, null,
                  [1, [2]]]
    })"),
            "name: box\n"
            "count: 3\n"
            "ratio: 0.500000\n"
            "up: true\n"
            "down: false\n"
            "traffic:\n"
            " wan:\n"
            "  pps: 10\n"
            "  function: kept below the top\n"
            " lan:\n"
            "targets:\n"
            "  id: 7\n"
            "  subnets:\n"
            "   10.0.0.0/24\n"
            "   10.0.1.0/24\n"
            " loose\n"
            " 42\n"
            "  1\n"
            "   2\n");
}

TEST(ReplyPrinter, PrintsLargeIntegersWhole) {
  // The first number is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would change its last digit.
  EXPECT_EQ(printed(R"({"bytes": 9007199254740993, "negative": -5})"),
            "bytes: 9007199254740993\nnegative: -5\n");
}
