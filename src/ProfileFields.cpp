/*
 * Defines the field paths that a profile request may name and finds the table row for a given
 * path. Each row ties a path pattern to the kind of value it takes, whether it can be set, its
 * default and a hint on the value's format. findProfileField walks the table from the top and
 * returns the first row whose pattern matches, compiling each pattern as it goes. Rows that cannot
 * be set name whole groups such as "/udp"; the request handler compares their path text to choose
 * what to show, so a renamed group has to change there too.
 */
#include "ProfileFields.h"

#include <regex.h>

// Patterns hold the whole field path ("^...$"), so a path that merely ends
// like a field ("/x/bypass") is no field. The first matching row wins.
const ProfileField profileFieldTable[] = {
    {"/bypass", "^/bypass$", 1, 1, 0, 0, nullptr},
    {"/default", "^/default$", 4, 1, 0, 0, nullptr},
    {"/threshold", "^/threshold$", 2, 1, 0, -1, "MBITPS"},
    {"/rate/src", "^/rate/src$", 2, 1, 0, -1, "PPS"},
    {"/rate/dst", "^/rate/dst$", 2, 1, 0, -1, "PPS"},
    {"/all/drop", "^/all/drop$", 1, 1, 0, 0, nullptr},
    {"/all/accept", "^/all/accept$", 1, 1, 0, 0, nullptr},
    {"/ip", "^/ip$", 0, 0, 0, 0, nullptr},
    {"/ip/ttl/%hu/drop", "^/ip/ttl/[0-9]*/drop$", 1, 1, 0, 0, nullptr},
    {"/ip/ttl/%hu/accept", "^/ip/ttl/[0-9]*/accept$", 1, 1, 0, 0, nullptr},
    {"/udp", "^/udp$", 0, 0, 0, 0, nullptr},
    {"/udp/drop", "^/udp/drop$", 1, 1, 0, 0, nullptr},
    {"/udp/accept", "^/udp/accept$", 1, 1, 0, 0, nullptr},
    {"/udp/src/%hu/drop", "^/udp/src/[0-9]*/drop$", 1, 1, 0, 0, nullptr},
    {"/udp/src/%hu/accept", "^/udp/src/[0-9]*/accept$", 1, 1, 0, 0, nullptr},
    {"/udp/dst/%hu/drop", "^/udp/dst/[0-9]*/drop$", 1, 1, 0, 0, nullptr},
    {"/udp/dst/%hu/accept", "^/udp/dst/[0-9]*/accept$", 1, 1, 0, 0, nullptr},
    {"/udp/fragment/drop", "^/udp/fragment/drop$", 1, 1, 0, 0, nullptr},
    {"/udp/fragment/payload/min_len", "^/udp/fragment/payload/min_len$", 2, 1, 0, -1, "BYTES"},
    {"/udp/fragment/payload/max_len", "^/udp/fragment/payload/max_len$", 2, 1, 0, -1, "BYTES"},
    {"/udp/checksum0/drop", "^/udp/checksum0/drop$", 1, 1, 0, 0, nullptr},
    {"/udp/payload/min_len", "^/udp/payload/min_len$", 2, 1, 0, -1, "BYTES"},
    {"/udp/payload/max_len", "^/udp/payload/max_len$", 2, 1, 0, -1, "BYTES"},
    {"/udp/rate/src", "^/udp/rate/src$", 2, 1, 0, -1, "PPS"},
    {"/udp/rate/dst", "^/udp/rate/dst$", 2, 1, 0, -1, "PPS"},
    {"/tcp", "^/tcp$", 0, 0, 0, 0, nullptr},
    {"/tcp/drop", "^/tcp/drop$", 1, 1, 0, 0, nullptr},
    {"/tcp/accept", "^/tcp/accept$", 1, 1, 0, 0, nullptr},
    {"/tcp/src/%hu/drop", "^/tcp/src/[0-9]*/drop$", 1, 1, 0, 0, nullptr},
    {"/tcp/src/%hu/accept", "^/tcp/src/[0-9]*/accept$", 1, 1, 0, 0, nullptr},
    {"/tcp/dst/%hu/drop", "^/tcp/dst/[0-9]*/drop$", 1, 1, 0, 0, nullptr},
    {"/tcp/dst/%hu/accept", "^/tcp/dst/[0-9]*/accept$", 1, 1, 0, 0, nullptr},
    {"/tcp/mss/max", "^/tcp/mss/max$", 2, 1, 0, -1, "BYTES"},
    {"/tcp/syn/noseqnum/drop", "^/tcp/syn/noseqnum/drop$", 1, 1, 0, 0, nullptr},
    {"/tcp/syn/nooption/drop", "^/tcp/syn/nooption/drop$", 1, 1, 0, 0, nullptr},
    {"/tcp/syn/payload/drop", "^/tcp/syn/payload/drop$", 1, 1, 0, 0, nullptr},
    {"/tcp/syn/check", "^/tcp/syn/check$", 5, 1, 0, 0, nullptr},
    {"/tcp/syn/check_method", "^/tcp/syn/check_method$", 6, 1, 0, 0, nullptr},
    {"/tcp/threshold", "^/tcp/threshold$", 2, 1, 0, -1, "MBITPS"},
    {"/tcp/syn/rfc/threshold", "^/tcp/syn/rfc/threshold$", 2, 1, 0, -1, "PPS"},
    {"/tcp/syn/wl_session_only", "^/tcp/syn/wl_session_only$", 1, 1, 0, 0, nullptr},
    {"/tcp/syn/wl_threshold", "^/tcp/syn/wl_threshold$", 2, 1, 0, -1, "NUM"},
    {"/tcp/syn/rate/src", "^/tcp/syn/rate/src$", 2, 1, 0, -1, "PPS"},
    {"/tcp/syn/rate/dst", "^/tcp/syn/rate/dst$", 2, 1, 0, -1, "PPS"},
    {"/tcp/syn/auto_blacklist", "^/tcp/syn/auto_blacklist$", 1, 1, 0, 0, nullptr},
    {"/tcp/synack/rate/src", "^/tcp/synack/rate/src$", 2, 1, 0, -1, "PPS"},
    {"/tcp/synack/rate/dst", "^/tcp/synack/rate/dst$", 2, 1, 0, -1, "PPS"},
    {"/tcp/synack/wl_session", "^/tcp/synack/wl_session$", 1, 1, 0, 0, nullptr},
    {"/tcp/synack/tcp_amp_protection", "^/tcp/synack/tcp_amp_protection$", 1, 1, 0, 0, nullptr},
    {"/icmp", "^/icmp$", 0, 0, 0, 0, nullptr},
    {"/icmp/drop", "^/icmp/drop$", 1, 1, 0, 0, nullptr},
    {"/icmp/accept", "^/icmp/accept$", 1, 1, 0, 0, nullptr},
    {"/icmp/type/%hu/drop", "^/icmp/type/[0-9]*/drop$", 1, 1, 0, 0, nullptr},
    {"/icmp/type/%hu/accept", "^/icmp/type/[0-9]*/accept$", 1, 1, 0, 0, nullptr},
    {"/ipsec", "^/ipsec$", 0, 0, 0, 0, nullptr},
    {"/ipsec/drop", "^/ipsec/drop$", 1, 1, 0, 0, nullptr},
    {"/ipsec/accept", "^/ipsec/accept$", 1, 1, 0, 0, nullptr},
    {"/ipsec/rate/src", "^/ipsec/rate/src$", 2, 1, 0, -1, "PPS"},
    {"/ipsec/rate/dst", "^/ipsec/rate/dst$", 2, 1, 0, -1, "PPS"},
    {"/gre", "^/gre$", 0, 0, 0, 0, nullptr},
    {"/gre/drop", "^/gre/drop$", 1, 1, 0, 0, nullptr},
    {"/gre/accept", "^/gre/accept$", 1, 1, 0, 0, nullptr},
    {"/gre/rate/src", "^/gre/rate/src$", 2, 1, 0, -1, "PPS"},
    {"/gre/rate/dst", "^/gre/rate/dst$", 2, 1, 0, -1, "PPS"},
    {"/dns", "^/dns$", 0, 0, 0, 0, nullptr},
    {"/dns/request/check_method", "^/dns/request/check_method$", 7, 1, 0, 0, nullptr},
    {"/dns/request/rate/src", "^/dns/request/rate/src$", 2, 1, 0, -1, "PPS"},
    {"/dns/request/rate/transaction_id", "^/dns/request/rate/transaction_id$", 2, 1, 0, -1, "PPS"},
    {"/dns/request/threshold", "^/dns/request/threshold$", 2, 1, 0, -1, "PPS"},
    {"/dns/request/type/%hu/drop", "^/dns/request/type/[0-9]*/drop$", 1, 1, 0, 0, nullptr},
    {"/dns/request/subdomain_max_len", "^/dns/request/subdomain_max_len$", 2, 1, 0, -1, "CHARACTERS"},
    {"/pattern", "^/pattern$", 0, 0, 0, 0, nullptr},
    {"/pattern/%hu/drop", "^/pattern/[0-9]*/drop$", 3, 1, 0, 0, "{hex, string},[payload+]{OFFSET, any},VALUE|-"},
    {"/http/request/field", "^/http/request/field$", 0, 0, 0, 0, nullptr},
    {"/http/request/field/%hu/drop", "^/http/request/field/[0-9]*/drop$", 3, 1, 0, 0, "LABEL,VALUE|-"},
    {"/http/request/host", "^/http/request/host$", 0, 0, 0, 0, nullptr},
    {"/http/request/host/%hu/pass", "^/http/request/host/[0-9]*/pass$", 3, 1, 0, 0, "HOSTNAME|-"},
};

// Taken from the array itself, so a row can be added or removed without touching a separate count.
// It must stay below the table, where the array's size is known.
const size_t profileFieldCount = sizeof(profileFieldTable) / sizeof(profileFieldTable[0]);

namespace {

// Tests one path against one pattern and keeps nothing between calls. The pattern is a POSIX basic
// regular expression, as REG_EXTENDED is not given: "*", "[0-9]", "^" and "$" work as the table
// uses them, but a "+" in a new row would not mean repetition.
bool matches(const char *text, const char *pattern) {
  regex_t re;
  // A pattern that does not compile counts as no match, so its row can never be found and the
  // search simply moves on. There is nothing to free in that case.
  if (regcomp(&re, pattern, REG_NOSUB) != 0) return false;
  // Only a yes or no is needed, which is why REG_NOSUB goes with a match count of 0 and a null
  // array. The number within a path is not extracted here.
  bool match = regexec(&re, text, 0, nullptr, 0) == 0;
  // Every successful regcomp needs its regfree. Without it, a single lookup would leak one
  // compiled pattern for each row it tried.
  regfree(&re);
  return match;
}

}  // namespace

const ProfileField *findProfileField(const char *fieldPath) {
  // A null path is answered like an unknown one. An empty path needs no test of its own, because
  // every pattern starts with a slash.
  if (!fieldPath) return nullptr;
  // The last rows cost the most to find, as all patterns above them are compiled first, and an
  // unknown path costs the whole table.
  for (size_t i = 0; i < profileFieldCount; i++)
    if (matches(fieldPath, profileFieldTable[i].pattern)) return &profileFieldTable[i];
  return nullptr;
}
