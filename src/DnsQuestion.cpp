/*
 * Turns a DNS query type number into text for display, with a decimal fallback for types outside
 * its table.
 */
#include "DnsQuestion.h"

#include <cstdio>

// Known types return a string literal and leave the buffer alone; others return the buffer itself,
// so the text lives only as long as the caller's storage. Type 33 gives "33"; a null buffer gives
// null. Six bytes hold the longest number, 65535.
const char *dnsQueryTypeName(uint16_t type, char *buffer, size_t size) {
  switch (type) {
    case 1: return "A";
    case 2: return "NS";
    case 3: return "MD";
    case 4: return "MF";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 7: return "MB";
    case 8: return "MG";
    case 9: return "MR";
    case 10: return "NULL";
    case 11: return "WKS";
    case 12: return "PTR";
    case 13: return "HINFO";
    case 14: return "MINFO";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 38: return "A6";
    case 99: return "SPF";
    case 252: return "AXFR";
    case 253: return "MAILB";
    case 254: return "MAILA";
    case 255: return "ANY";
    default: break;
  }
  if (buffer != nullptr && size > 0) snprintf(buffer, size, "%u", static_cast<unsigned>(type));
  return buffer;
}
