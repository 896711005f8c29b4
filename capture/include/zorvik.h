/* Zorvik packet-capture library: public API (C-compatible). */
#ifndef ZORVIK_H
#define ZORVIK_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_H */
