/* What a plug-in's exported PluginEntryFunc returns. Plug-ins are built apart
 * from the daemon, so the layout is fixed: ten 8-byte slots on x86-64. Usable
 * from C and C++. */
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
extern "C" {
#else
#include <stddef.h>
#include <stdint.h>
#endif

#define PLUGIN_VERSION 2u

struct PluginContext;
struct PacketInfo;

struct PluginDescriptor {
  uint32_t version; /* PLUGIN_VERSION */
  const char *name;
  void *reserved[3]; /* the plug-in's own, never read by the daemon */
  void (*init)(uint32_t *processingThreads);
  void (*term)(void);
  int (*packetHook)(struct PluginContext *context, struct PacketInfo *packet);
  int (*acceptHook)(struct PluginContext *context, struct PacketInfo *packet);
  void (*signalHook)(void);
};

typedef struct PluginDescriptor *(*PluginEntryFunction)(void);

#define PLUGIN_ENTRY_SYMBOL "PluginEntryFunc"

#ifdef __cplusplus
}
#define PLUGIN_STATIC_ASSERT static_assert
#else
#define PLUGIN_STATIC_ASSERT _Static_assert
#endif

PLUGIN_STATIC_ASSERT(offsetof(struct PluginDescriptor, version) == 0, "version at 0");
PLUGIN_STATIC_ASSERT(offsetof(struct PluginDescriptor, name) == 8, "name at 8");
PLUGIN_STATIC_ASSERT(offsetof(struct PluginDescriptor, reserved) == 16, "three slots at 16");
PLUGIN_STATIC_ASSERT(offsetof(struct PluginDescriptor, init) == 40, "init at 40");
PLUGIN_STATIC_ASSERT(offsetof(struct PluginDescriptor, term) == 48, "term at 48");
PLUGIN_STATIC_ASSERT(offsetof(struct PluginDescriptor, packetHook) == 56, "packetHook at 56");
PLUGIN_STATIC_ASSERT(offsetof(struct PluginDescriptor, acceptHook) == 64, "acceptHook at 64");
PLUGIN_STATIC_ASSERT(offsetof(struct PluginDescriptor, signalHook) == 72, "signalHook at 72");
PLUGIN_STATIC_ASSERT(sizeof(struct PluginDescriptor) == 80, "ten 8-byte slots");
