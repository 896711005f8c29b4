// Device-list strings and channel lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/zorvik_devlist_internal.h"
#include "zorvik.h"

namespace {

using Elems = std::vector<std::pair<std::string, int>>;

// Stands for text with no '@' part. It differs from a mask of 0, which "eth1@" and "eth1@5-2"
// give: an empty channel set is not the same as no restriction.
constexpr uint64_t kAny = ZORVIK_ANY_CHANNEL;

// Follows the next links from the head, so comparing the result checks order too. Names are copied
// into strings and outlive the list.
Elems elemsOf(const ZorvikDeviceList *list) {
  Elems out;
  for (const ZorvikDeviceListElem *e = list->elems; e != nullptr; e = e->next) out.push_back({e->ifname, e->vlan_id});
  return out;
}

TEST(ZorvikDeviceList, Table) {
  struct Case {
    // Parentheses take separators literally: "(a,b@c).7" is the name "a,b@c" with VLAN 7. They
    // don't count towards the name length, where 15 characters pass and 16 fail.
    const char *text;
    bool ok;
    Elems elems;  // in list order: the reverse of the text
    // Commas after '@' separate channels, not devices: in "eth1,eth2.10@0-3,8" the range gives 0xF
    // and the 8 gives 0x100, so 0x10F for the whole list.
    uint64_t mask;
  } cases[] = {
      {"", true, {}, kAny},
      {"eth1", true, {{"eth1", 0}}, kAny},
      {"eth1,eth2.10@0-3,8", true, {{"eth2", 10}, {"eth1", 0}}, 0x10F},
      {"eth1.10,eth2", true, {{"eth2", 0}, {"eth1", 10}}, kAny},
      {"eth1.5@2", true, {{"eth1", 5}}, 0x4},
      {"(a.b),c", true, {{"c", 0}, {"a.b", 0}}, kAny},
      {"e(th)1", true, {{"eth1", 0}}, kAny},
      {"(a,b@c).7", true, {{"a,b@c", 7}}, kAny},
      {"a,,b", true, {{"b", 0}, {"", 0}, {"a", 0}}, kAny},
      {"eth1,", true, {{"eth1", 0}}, kAny},
      {".10", true, {}, kAny},
      {"eth1@", true, {{"eth1", 0}}, 0},
      {"@1", true, {}, 0x2},
      {"eth1@5-2", true, {{"eth1", 0}}, 0},
      {"eth1@1,,2", true, {{"eth1", 0}}, 0x6},
      {"eth1@31", true, {{"eth1", 0}}, uint64_t(1) << 31},
      {"eth1@32-33,63", true, {{"eth1", 0}}, (uint64_t(3) << 32) | (uint64_t(1) << 63)},
      {"abcdefghijklmno", true, {{"abcdefghijklmno", 0}}, kAny},
      {"(abcdefghijklmno)", true, {{"abcdefghijklmno", 0}}, kAny},
      {"eth1.4095", true, {{"eth1", 4095}}, kAny},
      // Syntax errors.
      {"eth1.1x", false, {}, 0},
      {"eth1.10.5", false, {}, 0},
      {"eth1.(x)", false, {}, 0},
      {"abcdefghijklmnop", false, {}, 0},
      {"(abcdefghijklmnop)", false, {}, 0},
      {"abc(defghijklmnop)", false, {}, 0},
      {"(eth1", false, {}, 0},
      {"eth1,(eth2", false, {}, 0},
      {"eth1.4096", false, {}, 0},
      {"eth1.99999999999999999999", false, {}, 0},
      {"eth1@64", false, {}, 0},
      {"eth1@0-64", false, {}, 0},
      {"eth1@99999999999999999999", false, {}, 0},
      {"eth1@x", false, {}, 0},
      {"eth1@1-", false, {}, 0},
      {"eth1@1-2-3", false, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ZorvikDeviceList *list = zorvik_parse_device_list(c.text);
    if (!c.ok) {
      EXPECT_EQ(list, nullptr);
      // With the expected null this checks that the free call accepts null; if the parser wrongly
      // took the text, it releases the list.
      zorvik_parsed_device_list_free(list);
      continue;
    }
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(elemsOf(list), c.elems);
    EXPECT_EQ(list->channel_mask, c.mask);
    zorvik_parsed_device_list_free(list);
  }
  EXPECT_EQ(zorvik_parse_device_list(nullptr), nullptr);
}

TEST(ZorvikChannelList, Table) {
  struct Case {
    const char *text;
    uint64_t mask;
    // A bad item gives -1 but does not stop the parse: "1,64,2" skips 64 and keeps bits 1 and 2,
    // mask 0x6. A reversed range such as "5-2" is no error and adds nothing.
    int rc;  // of the checked form
  } cases[] = {
      {"", 0, 0},
      {"0-3,8", 0x10F, 0},
      {"5-2", 0, 0},
      {"5-2,1", 0x2, 0},
      {"7", 0x80, 0},
      {"31", uint64_t(1) << 31, 0},
      {"63", uint64_t(1) << 63, 0},
      {"0-63", ~uint64_t(0), 0},
      {",4,", 0x10, 0},
      {"64", 0, -1},
      {"1,64,2", 0x6, -1},
      {"60-70", 0, -1},
      {"x,3", 0x8, -1},
      {"3 ", 0, -1},
      {"-3", 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zorvik_parse_channel_list(c.text), c.mask);
    // No row expects this value, so a call that leaves the mask unwritten shows up, also in the
    // rows that return -1.
    uint64_t mask = 1234;
    EXPECT_EQ(zorvik_channel_list_parse(c.text, &mask), c.rc);
    EXPECT_EQ(mask, c.mask);
  }
  EXPECT_EQ(zorvik_parse_channel_list(nullptr), 0u);
}

std::string printedList(const char *text) {
  ZorvikDeviceList *list = zorvik_parse_device_list(text);
  // EXPECT, since ASSERT can't be used in a function that returns a value.
  EXPECT_NE(list, nullptr);
  char *buf = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&buf, &size);
  zorvik_print_device_list(list, out);
  // The memory stream sets buf and size on flush or close, so this must come before they are read.
  // The buffer is then ours to free.
  fclose(out);
  std::string s(buf, size);
  free(buf);
  zorvik_parsed_device_list_free(list);
  return s;
}

TEST(ZorvikDeviceList, Print) {
  // Elements are numbered in list order, so the last device in the text prints as #0.
  EXPECT_EQ(printedList("eth1,eth2.10"),
            "channel: any\n"
            "elems:\n"
            "  elem #0, ifname: eth2, vlan_id: 10\n"
            "  elem #1, ifname: eth1, vlan_id: 0\n");
  EXPECT_EQ(printedList("eth0@0-2,40,63"),
            "channel: 0 1 2 40 63\n"
            "elems:\n"
            "  elem #0, ifname: eth0, vlan_id: 0\n");
  EXPECT_EQ(printedList("eth0@"), "channel:\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n");
}

}  // namespace
