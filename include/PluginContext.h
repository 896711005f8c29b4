/* The record handed to a plug-in's packet hooks. Plug-ins are built apart
 * from the daemon, so the layout is fixed (32 bytes). Usable from C and C++. */
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
extern "C" {
#else
#include <stddef.h>
#include <stdint.h>
#endif

/* flags: the side (0 WAN, 1 LAN) on entry; a plug-in sets SEND to have the
 * bridge send the sendLength bytes it placed in txBuffer, on the LAN side with
 * SEND_LAN, else on the WAN side. */
#define PLUGIN_CONTEXT_SEND 0x2u
#define PLUGIN_CONTEXT_SEND_LAN 0x4u

struct PluginContext {
  uint32_t reserved0;
  uint32_t flags;
  uint8_t *txBuffer;   /* the bridge's transmit buffer, null when it has none */
  uint16_t sendLength; /* bytes of txBuffer to send */
  uint8_t reserved1[14];
};

#ifdef __cplusplus
}
static_assert(sizeof(PluginContext) == 32, "32-byte context");
static_assert(offsetof(PluginContext, flags) == 4, "flags at 4");
static_assert(offsetof(PluginContext, sendLength) == 16, "length at 16");
#endif
