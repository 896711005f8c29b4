/* Teskar header records from captured frames, for the tests, the
 * benchmarks and tarvex-filter. Written apart from the matcher: the fields
 * come from the capture library's packet parser. */
#ifndef TARVEX_TESKAR_HEADERS_H
#define TARVEX_TESKAR_HEADERS_H

#include <stdint.h>

#include "filter/teskar.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills *out from an Ethernet frame of caplen captured bytes (len on the
 * wire): MACs, both VLAN ids, the outer L3/L4 part and the tunnelled one.
 * Device numbers and L7 ids stay 0. Returns the parser's level (2 link,
 * 3 network, 4 transport, 5 or 6 inside a tunnel), 0 when not even the
 * Ethernet header was captured (*out is then all zero). */
int teskar_header_from_frame(const uint8_t *frame, uint32_t caplen, uint32_t len, TeskarPacketHeader *out);

#ifdef __cplusplus
}
#endif

#endif
