// Prints a reply's data as an indented tree, members in the reply's order.
#pragma once

#include <cstdio>

struct json_object;

class ReplyPrinter {
 public:
  explicit ReplyPrinter(FILE *out) : out(out) {}

  void printObject(json_object *object, int depth);
  void printArray(json_object *array, int depth);
  void printScalar(json_object *value);

 private:
  void indent(int depth);
  FILE *out;
};
