// The profile settings as the REST API names them: one row per field path
// behind "/profile". The daemon answers these paths and tarvex-cli builds
// them from the same rows. A field path's setting name is the path without
// its leading "/", upper-cased, with "/" turned into ".".
#pragma once

#include <cstddef>
#include <cstdint>

enum ProfileFieldKind : int32_t {
  kFieldGroup = 0,        // read only: the settings of a group as JSON
  kFieldSwitch = 1,       // "enable" / "disable"
  kFieldNumber = 2,       // a decimal integer
  kFieldText = 3,         // a syntax of its own (the unit text)
  kFieldVerdict = 4,      // "drop" / "pass"
  kFieldSynCheck = 5,     // "disable" / "threshold" / "auto" / "enable"
  kFieldSynMethod = 6,    // "bypass" or "disable" / "rfc" / "proxy"
  kFieldDnsMethod = 7,    // "default" or "disable" / "forcetcp"
};

struct ProfileField {
  const char *path;     // "%hu" where a numbered path holds its number
  const char *pattern;  // basic regular expression of the whole field path
  int32_t kind;
  int32_t settable;     // 1 a single setting, 0 a group
  int32_t reserved;
  int32_t defaultValue;  // shown for an absent number; 0 elsewhere
  const char *unit;      // unit or syntax text, or null
};

extern const ProfileField profileFieldTable[];
extern const size_t profileFieldCount;

// The first row whose pattern matches the whole field path, or null.
const ProfileField *findProfileField(const char *fieldPath);
