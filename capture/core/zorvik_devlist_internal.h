/* Channel-list parsing with its error result. */
#ifndef ZORVIK_DEVLIST_INTERNAL_H
#define ZORVIK_DEVLIST_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills *mask from "n[,a-b]..." (empty items are skipped). Returns 0, or -1
 * when an item is not a number or range, or names a channel of 64 or more;
 * such items add nothing to the mask. */
int zorvik_channel_list_parse(const char *text, uint64_t *mask);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_DEVLIST_INTERNAL_H */
