/* The kernel filter of the stand-in's packet sockets (kmu_kfilter.c) and the
 * channel hash it computes (kmu_flow.c). Plain C, for the tests as well. */
#ifndef ZORVIK_KMU_KFILTER_H
#define ZORVIK_KMU_KFILTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Mark of the frames our sockets send, so that receive-only sockets can
 * skip them when they come back on another interface of the same host. */
#define KMU_SEND_MARK 0x5a6f7276u
/* Mark of the frames a stack socket sends: the interface's egress filter
 * turns them round into its own receive path (kmu_stack.c). */
#define KMU_STACK_MARK 0x5a6f7277u

typedef struct {
  int send_only;
  int direction;
  int promisc;
  int stack;
  uint32_t channels;     /* frames spread by kmu_symmetric_hash mod channels */
  uint64_t channel_mask; /* channels kept; all ones: every one */
  uint32_t caplen;       /* the reader's capture length */
} kmu_filter_conf;

#define KMU_FILTER_MAX 1024

struct sock_filter;
/* Writes the program into code (at most max instructions); with_channels,
 * it also drops the frames of channels outside the mask. Its length, or -1
 * with errno set. */
int kmu_filter_build(const kmu_filter_conf *c, int with_channels, struct sock_filter *code, unsigned max);
/* 1 when the settings drop some channels' frames. */
int kmu_filter_wants_channels(const kmu_filter_conf *c);

/* Direction-independent flow hash of a frame as the reader gets it. */
uint32_t kmu_symmetric_hash(const uint8_t *frame, uint32_t caplen);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_KMU_KFILTER_H */
