/* Text helpers: MAC, IPv4 and protocol texts, bounded appends and numbers
 * with grouped digits. */
#include <math.h>
#include <stdarg.h>
#include <string.h>

#include "zorvik.h"
#include "core/zorvik_format_internal.h"

char *zorvik_format_mac(const uint8_t mac[6], char buf[18]) {
  static const char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < 6; i++) {
    buf[i * 3] = hex[mac[i] >> 4];
    buf[i * 3 + 1] = hex[mac[i] & 15];
    buf[i * 3 + 2] = i < 5 ? ':' : '\0';
  }
  return buf;
}

char *zorvik_format_ipv4_into(uint32_t address, char buf[16]) {
  snprintf(buf, 16, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
           address & 0xFF);
  return buf;
}

const char *zorvik_format_ipv4(uint32_t address) {
  static _Thread_local char buf[16];
  return zorvik_format_ipv4_into(address, buf);
}

const char *zorvik_proto_name(uint16_t proto) {
  static _Thread_local char buf[8];
  switch (proto) {
  case 1:
    return "ICMP";
  case 6:
    return "TCP";
  case 17:
    return "UDP";
  case 47:
    return "GRE";
  case 132:
    return "SCTP";
  default:
    snprintf(buf, sizeof(buf), "%d", proto);
    return buf;
  }
}

void zorvik_format_append(char *buf, size_t size, size_t *pos, const char *format, ...) {
  if (*pos >= size)
    return;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf + *pos, size - *pos, format, ap);
  va_end(ap);
  if (n <= 0)
    return;
  *pos += (size_t)n;
  if (*pos > size - 1)
    *pos = size - 1;
}

/* Copies the decimal digits of an integral, non-negative value into out with
 * "'" between groups of three. */
static void group_digits(double integral, char *out, size_t out_size) {
  char digits[400]; /* the largest double has 309 digits */
  snprintf(digits, sizeof(digits), "%.0f", integral);
  size_t n = strlen(digits), o = 0;
  for (size_t i = 0; i < n && o + 1 < out_size; i++) {
    if (i > 0 && (n - i) % 3 == 0) {
      out[o++] = '\'';
      if (o + 1 >= out_size)
        break;
    }
    out[o++] = digits[i];
  }
  out[o] = '\0';
}

char *zorvik_format_number(char *buf, size_t size, int with_decimals, double value) {
  if (size == 0)
    return buf;
  if (!isfinite(value)) {
    snprintf(buf, size, "%f", value);
    return buf;
  }
  const char *sign = value < 0 ? "-" : "";
  double magnitude = fabs(value);
  double integral = trunc(magnitude);
  if (integral < 1000) {
    if (with_decimals)
      snprintf(buf, size, "%.2f", value);
    else
      snprintf(buf, size, "%s%.0f", integral == 0 ? "" : sign, integral);
    return buf;
  }
  char grouped[520];
  group_digits(integral, grouped, sizeof(grouped));
  if (with_decimals) {
    /* Two truncated decimals; the small allowance keeps x.29 from reading as
     * x.28 when the fraction is stored just below it. */
    int decimals = (int)((magnitude - integral) * 100.0 + 1e-6);
    if (decimals > 99)
      decimals = 99;
    snprintf(buf, size, "%s%s.%02d", sign, grouped, decimals);
  } else {
    snprintf(buf, size, "%s%s", sign, grouped);
  }
  return buf;
}
