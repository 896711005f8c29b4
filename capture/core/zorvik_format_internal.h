/* Text helpers that write into the caller's buffer. */
#ifndef ZORVIK_FORMAT_INTERNAL_H
#define ZORVIK_FORMAT_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Dotted decimal of a host-order IPv4 address. */
char *zorvik_format_ipv4_into(uint32_t address, char buf[16]);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_FORMAT_INTERNAL_H */
