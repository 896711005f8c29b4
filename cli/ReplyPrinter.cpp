/*
 * Walks a parsed reply recursively and writes one line per label or scalar. Objects and arrays
 * call each other with a growing depth, and each level of depth is one blank of indentation. The
 * printer borrows the json-c values and releases none of them.
 */
#include "ReplyPrinter.h"

#include <cinttypes>
#include <cstring>
#include <json-c/json.h>

namespace {

bool isScalar(json_type type) {
  return type == json_type_boolean || type == json_type_double || type == json_type_int ||
         type == json_type_string;
}

}  // namespace

void ReplyPrinter::indent(int depth) {
  for (int i = 0; i < depth; i++) std::fputc(' ', out);
}

void ReplyPrinter::printObject(json_object *object, int depth) {
  json_object_object_foreach(object, key, member) {
    // A JSON null is neither container nor scalar, so it matches no branch and not even its key is
    // printed.
    json_type type = json_object_get_type(member);
    if (type == json_type_object) {
      indent(depth);
      std::fprintf(out, "%s:\n", key);
      printObject(member, depth + 1);
    } else if (type == json_type_array) {
      indent(depth);
      std::fprintf(out, "%s:\n", key);
      printArray(member, depth + 1);
    } else if (isScalar(type)) {
      // A scalar "function" is left out at the top level only; deeper ones are printed.
      if (depth == 0 && std::strcmp(key, "function") == 0) continue;
      indent(depth);
      std::fprintf(out, "%s: ", key);
      printScalar(member);
    }
  }
}

void ReplyPrinter::printArray(json_object *array, int depth) {
  size_t length = json_object_array_length(array);
  for (size_t i = 0; i < length; i++) {
    json_object *element = json_object_array_get_idx(array, i);
    json_type type = json_object_get_type(element);
    if (type == json_type_array) {
      printArray(element, depth + 1);
    } else if (type == json_type_object) {
      // An object in an array goes one level deeper than its scalars: "list": [1, {"x": 2}] at
      // depth 0 prints "list:", then 1 after one blank and "x: 2" after two.
      printObject(element, depth + 1);
    } else if (isScalar(type)) {
      indent(depth);
      printScalar(element);
    }
  }
}

void ReplyPrinter::printScalar(json_object *value) {
  switch (json_object_get_type(value)) {
    case json_type_boolean:
      std::fprintf(out, "%s\n", json_object_get_boolean(value) ? "true" : "false");
      break;
    case json_type_double:
      // Six decimals are printed, so 0.5 appears as 0.500000.
      std::fprintf(out, "%lf\n", json_object_get_double(value));
      break;
    case json_type_int:
      std::fprintf(out, "%jd\n", static_cast<intmax_t>(json_object_get_int64(value)));
      break;
    case json_type_string:
      std::fprintf(out, "%s\n", json_object_get_string(value));
      break;
    default:
      break;
  }
}
