/* VQ devices of the kernel-module stand-in. The stand-in knows no hardware:
 * a provider (a simulated NIC in the tests, or a shared object named by
 * ZORVIK_SIMNIC_LIB that exports zorvik_simnic_provider) owns the devices,
 * and the stand-in answers the options and mappings of an attached socket
 * from it. */
#ifndef KMU_VQ_H
#define KMU_VQ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Mapping regions by file offset in system pages. */
enum { KMU_VQ_REGION_RX = 1, KMU_VQ_REGION_REGS = 2, KMU_VQ_REGION_TX = 3 };

#define KMU_VQ_INFO_SIZE 193u

typedef struct kmu_vq_provider {
  /* 1 when a device of that name exists (its info file). */
  int (*exists)(const char *name);
  /* 0 with the device and its model; -1 with errno (ENODEV, EBUSY). */
  int (*attach)(const char *name, uint32_t channel, void **device, uint32_t *model);
  void (*detach)(void *device);
  /* Fills KMU_VQ_INFO_SIZE bytes; -1 with errno when it cannot. */
  int (*info)(void *device, uint8_t *out);
  /* A mapping of a region (MAP_FAILED with errno); unmap gives it back. */
  void *(*map)(void *device, int region, size_t length);
  int (*unmap)(void *device, void *address, size_t length);
  int (*enable)(void *device);
  int (*disable)(void *device);
  uint32_t (*channels)(void *device);
  int32_t (*ifindex)(void *device);
  /* Device options of an attached socket (optional): the option's result,
   * or KMU_VQ_NOT_SERVED to leave it to the socket. */
  int (*option)(void *device, int set, int name, void *value, uint32_t *length);
} kmu_vq_provider;

#define KMU_VQ_NOT_SERVED (-2)

/* Installs the provider of this process (NULL removes it). */
void kmu_vq_set_provider(const kmu_vq_provider *provider);
/* 1 when the provider has a device of that name. */
int kmu_vq_exists(const char *name);
/* Gives back a mapping of an attached socket's region (munmap otherwise). */
struct kmu_socket;
int kmu_vq_munmap(struct kmu_socket *s, void *addr, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* KMU_VQ_H */
