// The profile field table: whole field paths only, and every settable path
// names a setting the Redis loader knows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ProfileFields.h"
#include "ProfileSettings.h"
#include "Utils.h"

TEST(ProfileFields, WholePathsPickTheirRow) {
  struct Case {
    const char *fieldPath;
    const char *row;  // null: no field
  } cases[] = {
      {"/bypass", "/bypass"},
      {"/x/bypass", nullptr},
      {"/bypass/x", nullptr},
      {"/udp/rate/src", "/udp/rate/src"},
      {"/rate/src", "/rate/src"},
      {"/ip/ttl/64/drop", "/ip/ttl/%hu/drop"},
      {"/ip/ttl/x/drop", nullptr},
      {"/tcp/syn/check", "/tcp/syn/check"},
      {"/tcp/syn/check_method", "/tcp/syn/check_method"},
      {"/http/request/host/3/pass", "/http/request/host/%hu/pass"},
      {"/tcp", "/tcp"},
      {"", nullptr},
  };
  for (const Case &c : cases) {
    const ProfileField *row = findProfileField(c.fieldPath);
    if (!c.row) {
      EXPECT_EQ(row, nullptr) << c.fieldPath;
    } else {
      // ASSERT rather than EXPECT, because the next check dereferences row.
      ASSERT_NE(row, nullptr) << c.fieldPath;
      EXPECT_STREQ(row->path, c.row) << c.fieldPath;
    }
  }
}

TEST(ProfileFields, SettablePathsAreLoaderSettings) {
  for (size_t i = 0; i < profileFieldCount; i++) {
    const ProfileField &row = profileFieldTable[i];
    char path[128];
    // A row's path doubles as a printf format: "/ip/ttl/%hu/drop" becomes "/ip/ttl/1/drop", while
    // a path without a conversion ignores the extra argument and stays as it is.
    snprintf(path, sizeof path, row.path, static_cast<unsigned short>(1));
    // Compares addresses, so the test also fails when an expanded path is picked up by some other
    // row of the table.
    EXPECT_EQ(findProfileField(path), &row) << path;
    uint16_t number;
    std::string key = Utils::pathToKey(path);
    // A settable row must turn into a key the loader can look up; a row that isn't settable is
    // accepted only as a group.
    if (row.settable)
      EXPECT_NE(findProfileSetting(key.c_str(), &number), nullptr) << key;
    else
      EXPECT_EQ(row.kind, kFieldGroup) << row.path;
  }
}
