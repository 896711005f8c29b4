/* What the stand-in mlx5 library asks of the stand-in verbs library. */
#ifndef FAKE_MLX_INTERNAL_H
#define FAKE_MLX_INTERNAL_H

#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>

#include "fake_mlx.h"

FAKEMLX_API struct ibv_cq_ex *fakemlx_internal_create_cq(struct ibv_context *context, uint32_t entries, int direct);
FAKEMLX_API int fakemlx_internal_cq_view(struct ibv_cq *cq, struct mlx5dv_cq *out);
FAKEMLX_API int fakemlx_internal_wq_view(struct ibv_wq *wq, struct mlx5dv_rwq *out);
FAKEMLX_API int fakemlx_internal_clock(struct mlx5dv_clock_info *out);

#endif /* FAKE_MLX_INTERNAL_H */
