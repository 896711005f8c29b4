/* Requests to the Zorvik kernel module, the referee of every cluster: who
 * owns a cluster id, which of its objects are published, who holds which
 * side of a queue. They go through the kernel-module seam, which serves them
 * from the user-space stand-in where the module is absent. */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <string.h>

#include "core/zorvik_kmod.h"
#include "core/zorvik_kmod_abi.h"
#include "vq/vq_internal.h"

_Static_assert(sizeof(VQRefereeRequest) == 24, "referee request is 24 bytes");

int zorvik_vq_kmod_open(void) { return zorvik_kmod_socket(ZORVIK_KMOD_FAMILY, SOCK_RAW, htons(ETH_P_ALL)); }

/* The module writes a non-zero second word when another owner holds the id. */
int zorvik_vq_kmod_create_referee(int fd, uint32_t cluster_id) {
  uint32_t req[2] = {cluster_id, 0};
  if (zorvik_kmod_setsockopt(fd, ZORVIK_KMOD_LEVEL, ZORVIK_SO_CLUSTER_REFEREE, req, sizeof(req)) != 0)
    return -1;
  return req[1] != 0 ? 1 : 0;
}

int zorvik_vq_kmod_publish(int fd, uint32_t cluster_id, uint32_t type, uint32_t object_id) {
  uint32_t req[3] = {cluster_id, type, object_id};
  return zorvik_kmod_setsockopt(fd, ZORVIK_KMOD_LEVEL, ZORVIK_SO_PUBLISH_OBJECT, req, sizeof(req));
}

static int object_request(int fd, int opt, uint32_t cluster_id, uint32_t type, uint32_t object_id, uint32_t mask) {
  VQRefereeRequest req = {.cluster_id = cluster_id, .type = type, .object_id = object_id, .mask = mask};
  return zorvik_kmod_setsockopt(fd, ZORVIK_KMOD_LEVEL, opt, &req, sizeof(req));
}

int zorvik_vq_kmod_lock(int fd, uint32_t cluster_id, uint32_t type, uint32_t object_id, uint32_t mask) {
  return object_request(fd, ZORVIK_SO_LOCK_OBJECT, cluster_id, type, object_id, mask);
}

int zorvik_vq_kmod_unlock(int fd, uint32_t cluster_id, uint32_t type, uint32_t object_id, uint32_t mask) {
  return object_request(fd, ZORVIK_SO_UNLOCK_OBJECT, cluster_id, type, object_id, mask);
}

int zorvik_vq_kmod_status_word(int fd, uint32_t cluster_id, uint32_t queue_id) {
  VQRefereeRequest req = {.cluster_id = cluster_id, .type = VQ_CHUNK_SPSC, .object_id = queue_id};
  socklen_t len = sizeof(req);
  if (zorvik_kmod_getsockopt(fd, ZORVIK_KMOD_LEVEL, ZORVIK_SO_GET_OBJECT_STATUS, &req, &len) != 0 ||
      len < sizeof(req))
    return -1;
  return (int)(req.status & (VQ_MASK_CONSUMER | VQ_MASK_PRODUCER));
}

/* A guest asks over its port; the host answers with the status word. */
int zorvik_vq_queue_attach_status(int fd, uint32_t cluster_id, uint32_t queue_id, int side) {
  int word;
  if (zorvik_vq_is_vm_guest()) {
    VQRefereeRequest req = {.cluster_id = cluster_id, .type = VQ_CHUNK_SPSC, .object_id = queue_id};
    int32_t result;
    if (zorvik_vq_guest_request(fd, &req, VQ_OP_STATUS, &result) != 0 || result < 0)
      return -1;
    word = result;
  } else if ((word = zorvik_vq_kmod_status_word(fd, cluster_id, queue_id)) < 0) {
    return -1;
  }
  uint32_t bit = side == ZORVIK_VQ_SIDE_SEND ? VQ_MASK_PRODUCER : VQ_MASK_CONSUMER;
  return ((uint32_t)word & bit) ? 1 : 0;
}
