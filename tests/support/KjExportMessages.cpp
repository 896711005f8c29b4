/*
 * Turns received exporter messages into flat records and carries them through a line of text. The
 * header decoder reads the first frame, and the JSON and TLV decoders both reduce a payload to
 * ordered name and value pairs, joining nested names with dots. The line writer and its parser are
 * a pair: a change to the separators in one must be made in the other. The decoders append to the
 * caller's vector, so records decoded before an error stay in it.
 */
#include "KjExportMessages.h"

#include <json-c/json.h>

#include <cstring>
#include <sstream>

namespace testsupport {

bool decodeKjHeader(const uint8_t *frame, size_t size, KjFrameHeader *out) {
  // The NUL must lie within the first 16 bytes, otherwise building the topic string would read on
  // into the fields behind it.
  if (size != 24 || memchr(frame, 0, 16) == nullptr) return false;
  out->topic = reinterpret_cast<const char *>(frame);
  out->format = frame[16];
  // The length is copied in the machine's own byte order, unlike the counter, which is put
  // together most significant byte first: 00 00 01 02 gives 258.
  memcpy(&out->length, frame + 18, 2);
  out->counter = uint32_t(frame[20]) << 24 | uint32_t(frame[21]) << 16 |
                 uint32_t(frame[22]) << 8 | frame[23];
  return true;
}

namespace {

void flattenJson(json_object *o, const std::string &prefix, KjRecord *out) {
  json_object_object_foreach(o, key, value) {
    // A member "b" inside an object "a" becomes "a.b", and deeper levels extend the prefix in the
    // same way.
    std::string name = prefix.empty() ? key : prefix + "." + key;
    switch (json_object_get_type(value)) {
      case json_type_object: flattenJson(value, name, out); break;
      case json_type_int:
        // Read as unsigned so that values above the signed 64-bit maximum are kept.
        out->emplace_back(name, std::to_string(json_object_get_uint64(value)));
        break;
      default: out->emplace_back(name, json_object_get_string(value)); break;
    }
  }
}

// Reads the TLV item stream: 'X', version 1, then typed items.
class TlvReader {
 public:
  TlvReader(const uint8_t *b, size_t n) : bytes(b), size(n) {}
  bool number(int width, uint64_t *v) {
    // at never passes size, so the subtraction cannot wrap. A short read fails before at or the
    // output is changed.
    if (size - at < size_t(width)) return false;
    *v = 0;
    // Most significant byte first: 00 00 01 00 gives 256.
    for (int i = 0; i < width; i++) *v = *v << 8 | bytes[at++];
    return true;
  }
  bool text(std::string *s) {
    uint64_t n = 0;
    // A two-byte length comes before the text. Zero is accepted and gives an empty string.
    if (!number(2, &n) || size - at < n) return false;
    s->assign(reinterpret_cast<const char *>(bytes + at), size_t(n));
    at += size_t(n);
    return true;
  }
  bool done() const { return at == size; }
  const uint8_t *bytes;
  size_t size;
  size_t at = 0;
};

}  // namespace

bool decodeKjJson(const char *text, size_t size, std::vector<KjRecord> *out, std::string *error) {
  json_tokener *tok = json_tokener_new();
  json_object *doc = json_tokener_parse_ex(tok, text, int(size));
  // Success alone would accept a valid value followed by more bytes, so the parse must also end
  // exactly at size. Truncated text fails the first test.
  bool whole = json_tokener_get_error(tok) == json_tokener_success &&
               size_t(json_tokener_get_parse_end(tok)) == size;
  json_tokener_free(tok);
  if (doc == nullptr || !whole || !json_object_is_type(doc, json_type_array)) {
    *error = "not one JSON array";
    json_object_put(doc);
    return false;
  }
  for (size_t i = 0; i < json_object_array_length(doc); i++) {
    json_object *r = json_object_array_get_idx(doc, i);
    if (!json_object_is_type(r, json_type_object)) {
      *error = "record is not an object";
      json_object_put(doc);
      return false;
    }
    KjRecord record;
    flattenJson(r, "", &record);
    out->push_back(record);
  }
  json_object_put(doc);
  return true;
}

bool decodeKjTlv(const uint8_t *bytes, size_t size, std::vector<KjRecord> *out,
                 std::string *error) {
  TlvReader r(bytes, size);
  uint64_t magic = 0, version = 0;
  if (!r.number(1, &magic) || !r.number(1, &version) || magic != 'X' || version != 1) {
    *error = "bad TLV header";
    return false;
  }
  KjRecord record;
  std::vector<std::string> blocks;
  bool open = false;
  // Item by item, record collects pairs, blocks holds the names of the blocks now open, and open
  // tells whether anything has come since the last record end.
  while (!r.done()) {
    uint64_t type = 0;
    // Cannot fail, because the loop condition leaves at least one byte.
    r.number(1, &type);
    if (type == 0xE0) {
      // The comma operator stores the reason and then returns false.
      if (blocks.empty()) return *error = "block end outside a block", false;
      blocks.pop_back();
      continue;
    }
    if (type == 0xF0) {
      if (!blocks.empty()) return *error = "record ends inside a block", false;
      out->push_back(record);
      record.clear();
      open = false;
      continue;
    }
    std::string key;
    uint64_t number = 0;
    // The upper four bits of the type choose the key form, the lower four the value kind. The
    // bytes 11 00 00 00 07 00 00 01 00 are a numeric key 7 with a four-byte number, giving "7" =
    // "256".
    if ((type >> 4) == 1) {
      if (!r.number(4, &number)) return *error = "short numeric key", false;
      key = std::to_string(number);
    } else if ((type >> 4) == 2) {
      if (!r.text(&key)) return *error = "short text key", false;
    } else {
      return *error = "unknown item type " + std::to_string(type), false;
    }
    std::string name;
    // With blocks "a" and "b" open, the key "c" is stored as "a.b.c".
    for (const auto &b : blocks) name += b + ".";
    name += key;
    open = true;
    std::string value;
    switch (type & 0x0F) {
      case 1:
      case 2:
        if (!r.number((type & 0x0F) == 1 ? 4 : 8, &number)) return *error = "short number", false;
        record.emplace_back(name, std::to_string(number));
        break;
      case 3:
        if (!r.text(&value)) return *error = "short text", false;
        record.emplace_back(name, value);
        break;
      // A block start adds no pair, just a prefix for the items up to its end marker.
      case 4: blocks.push_back(key); break;
      default: return *error = "unknown value kind", false;
    }
  }
  // Refuses a payload that stops before the end marker of its last record or block.
  if (open || !blocks.empty()) return *error = "record not ended", false;
  return true;
}

std::string kjMessageLine(const KjFrameHeader &h, const std::vector<KjRecord> &records) {
  std::ostringstream s;
  s << "MSG topic=" << h.topic << " format=" << unsigned(h.format) << " length=" << h.length
    << " counter=" << h.counter << " records=" << records.size();
  // Nothing is escaped, so reading the line back relies on keys and values without whitespace or
  // '}'.
  for (const auto &r : records) {
    s << " {";
    for (size_t i = 0; i < r.size(); i++) s << (i ? " " : "") << r[i].first << "=" << r[i].second;
    s << "}";
  }
  return s.str();
}

bool parseKjMessageLine(const std::string &line, KjMessage *out) {
  if (line.rfind("MSG ", 0) != 0) return false;
  size_t brace = line.find(" {");
  std::istringstream head(line.substr(4, brace == std::string::npos ? std::string::npos : brace - 4));
  std::string word;
  *out = KjMessage{};
  while (head >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    std::string k = word.substr(0, eq), v = word.substr(eq + 1);
    // Other words, such as the records count, are ignored: the number of records follows from the
    // braces.
    if (k == "topic") out->topic = v;
    else if (k == "format") out->format = std::stoi(v);
    else if (k == "length") out->length = uint32_t(std::stoul(v));
    else if (k == "counter") out->counter = uint32_t(std::stoul(v));
  }
  for (size_t at = brace; at != std::string::npos; at = line.find(" {", at + 1)) {
    size_t end = line.find('}', at);
    if (end == std::string::npos) return false;
    std::istringstream body(line.substr(at + 2, end - at - 2));
    std::map<std::string, std::string> record;
    while (body >> word) {
      // Splits at the first '=', so a value may contain more of them. A repeated key keeps its
      // last value.
      size_t eq = word.find('=');
      if (eq == std::string::npos) return false;
      record[word.substr(0, eq)] = word.substr(eq + 1);
    }
    out->records.push_back(record);
  }
  return true;
}

}  // namespace testsupport
