/* Control calls of the stand-in verbs provider (libibverbs.so and
 * libmlx5.so built from the public rdma-core headers). Its adapter keeps
 * the mlx5 memory formats: 64-byte completion entries with an owner bit,
 * 16-byte receive data segments, big-endian doorbell records. Frames that
 * tests inject (or that arrive on a wired interface) are steered by the
 * flows made on the device, hashed with the queue pair's Toeplitz key and
 * fields, and written into the next posted buffer of the queue that the
 * indirection table names. */
#ifndef FAKE_MLX_H
#define FAKE_MLX_H

#include <infiniband/mlx5dv.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAKEMLX_API __attribute__((visibility("default")))

/* What an injection came to: a queue index (0 or more) or one of these. */
enum {
  FAKEMLX_NOT_STEERED = -1, /* no flow matched */
  FAKEMLX_DROPPED = -2,     /* the best flow carries a drop action */
  FAKEMLX_NO_BUFFER = -3,   /* no posted slot: counted as out of buffer */
  FAKEMLX_CQ_FULL = -4,     /* the consumer index did not leave room */
  FAKEMLX_BAD_BUFFER = -5,  /* the slot's buffer is in no registered region */
};

/* Forgets every device and object (tests close their handles first). */
FAKEMLX_API void fakemlx_reset(void);
/* A device named name whose sysfs directory is ibdev_path. */
FAKEMLX_API int fakemlx_add_device(const char *name, const char *ibdev_path);
/* The extended device query's indirection table maximum (default 512). */
FAKEMLX_API void fakemlx_set_max_indirection(uint32_t entries);
/* Leaves a context operation empty in contexts opened from now on: one of
 * "create_wq", "modify_wq", "destroy_wq", "create_rwq_ind_table",
 * "destroy_rwq_ind_table", "query_device_ex", "create_qp_ex",
 * "ibv_create_flow", "ibv_destroy_flow", "post_recv", "post_send",
 * "poll_cq". 0 when known. */
FAKEMLX_API int fakemlx_clear_op(const char *name);
/* Clock information handed out, and the raw stamp of the next frame
 * (incremented by one per frame). */
FAKEMLX_API void fakemlx_set_clock(const struct mlx5dv_clock_info *clock, int readable);
FAKEMLX_API void fakemlx_set_raw_time(uint64_t raw);
/* 0: sends give no completion until fakemlx_complete_sends. */
FAKEMLX_API void fakemlx_auto_complete(int on);
FAKEMLX_API void fakemlx_complete_sends(void);

/* The adapter receives a frame on the device. */
FAKEMLX_API int fakemlx_inject(const char *device, const uint8_t *frame, uint32_t len);
/* Writes an entry on a queue directly, with its byte count and opcode. */
FAKEMLX_API int fakemlx_inject_entry(const char *device, uint32_t queue, const uint8_t *frame, uint32_t len,
                                     uint32_t byte_count, uint8_t opcode);
/* Ties the device to an interface of the caller's namespace: frames that
 * arrive there are injected, sends go out there. */
FAKEMLX_API int fakemlx_wire(const char *device, const char *ifname);

/* Objects made and not destroyed (protection domains, regions, queues,
 * queue pairs, indirection tables, flows). */
FAKEMLX_API uint32_t fakemlx_live_objects(void);
FAKEMLX_API uint32_t fakemlx_live_flows(void);
/* Live flow i in creation order: copies its attribute and match items
 * (at most capacity bytes) and the hash fields of its queue pair; returns
 * the attribute's size, 0 past the last flow. */
FAKEMLX_API uint32_t fakemlx_flow(uint32_t i, uint8_t *out, uint32_t capacity, uint64_t *hash_fields);
/* Flow creation n from now (0: the next) fails once, with ENOSPC; -1:
 * none fails. */
FAKEMLX_API void fakemlx_fail_flow(int n);
/* Entries of the last indirection table made: each the index of the work
 * queue it names, in creation order. Returns the table's size. */
FAKEMLX_API uint32_t fakemlx_indirection(uint32_t *queues, uint32_t capacity);
/* Sends: calls of post_send, frames sent, and a copy of frame i. */
FAKEMLX_API uint32_t fakemlx_post_calls(void);
FAKEMLX_API uint32_t fakemlx_sent_count(void);
FAKEMLX_API uint32_t fakemlx_sent(uint32_t i, uint8_t *out, uint32_t capacity);
/* Receive buffers posted or taken that lay outside every registered region. */
FAKEMLX_API uint32_t fakemlx_bad_buffers(void);
/* Out-of-buffer drops of the device (also written to its sysfs file). */
FAKEMLX_API uint64_t fakemlx_out_of_buffer(const char *device);

/* The Toeplitz hash of data with a key of key_len bytes. */
FAKEMLX_API uint32_t fakemlx_toeplitz(const uint8_t *key, size_t key_len, const uint8_t *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* FAKE_MLX_H */
