// The vocabulary of a profile's Redis hash: every setting name, the kind of
// its value and what it does to a Profile. Numbered names ("IP.TTL.%hd.DROP")
// carry a decimal number in place of "%hd".
#pragma once

#include <cstddef>
#include <cstdint>

class Profile;

enum class SettingKind : uint8_t {
  kFlag,    // on by presence; the value is not read
  kNumber,  // a decimal integer
  kText,    // a syntax of its own
};

enum class SettingNumber : uint8_t {
  kNone,      // an exact name
  kByte,      // TTL, ICMP or DNS type: 0 to 255, a larger number is no setting
  kPort,      // a port, taken modulo 65,536
  kSequence,  // a pattern or rule number, in plain decimal form (no leading 0)
};

struct ProfileSetting {
  const char *name;  // exact name, or the format of a numbered one
  SettingKind kind;
  SettingNumber number;
  // Applies the setting; false when the value is refused (nothing changed).
  // number is the number of the name, integer the value of a kNumber setting.
  bool (*apply)(Profile &profile, uint16_t number, int64_t integer, const char *value);
};

// The row of a setting name, with the number it carries; null when the name is
// no setting.
const ProfileSetting *findProfileSetting(const char *name, uint16_t *number);

// Every row, in table order.
const ProfileSetting *profileSettings(size_t *count);
