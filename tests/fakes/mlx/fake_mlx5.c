/* Stand-in mlx5 direct-verbs library: the completion queues whose entries
 * the module reads itself, the mlx5 views of completion and work queues,
 * and the clock information of the stand-in adapter. */
#include <errno.h>
#include <string.h>

#include "fake_mlx_internal.h"

#define API __attribute__((visibility("default")))

API struct ibv_cq_ex *mlx5dv_create_cq(struct ibv_context *context, struct ibv_cq_init_attr_ex *cq_attr,
                                       struct mlx5dv_cq_init_attr *mlx5_cq_attr) {
  (void)mlx5_cq_attr;
  if (context == NULL || cq_attr == NULL) {
    errno = EINVAL;
    return NULL;
  }
  return fakemlx_internal_create_cq(context, cq_attr->cqe, 1);
}

API int mlx5dv_init_obj(struct mlx5dv_obj *obj, uint64_t obj_type) {
  if (obj_type & ~(uint64_t)(MLX5DV_OBJ_CQ | MLX5DV_OBJ_RWQ))
    return EOPNOTSUPP;
  if ((obj_type & MLX5DV_OBJ_CQ) && fakemlx_internal_cq_view(obj->cq.in, obj->cq.out) != 0)
    return EINVAL;
  if ((obj_type & MLX5DV_OBJ_RWQ) && fakemlx_internal_wq_view(obj->rwq.in, obj->rwq.out) != 0)
    return EINVAL;
  return 0;
}

API int mlx5dv_get_clock_info(struct ibv_context *context, struct mlx5dv_clock_info *clock_info) {
  (void)context;
  return fakemlx_internal_clock(clock_info);
}

#ifndef FAKEMLX_WITHOUT_QUERY_DEVICE
API int mlx5dv_query_device(struct ibv_context *context, struct mlx5dv_context *attrs) {
  (void)context;
  memset(attrs, 0, sizeof(*attrs));
  attrs->version = 1;
  return 0;
}
#endif
