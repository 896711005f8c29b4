/* A plug-in built for the plug-in loader tests, in several variants chosen at
 * compile time. Each hook reports to the callback the test installs. */
#include <stddef.h>
#include <stdint.h>

#include "PluginDescriptor.h"

#ifndef TEST_PLUGIN_NAME
#define TEST_PLUGIN_NAME "test"
#endif
#ifndef TEST_PLUGIN_VERSION
#define TEST_PLUGIN_VERSION PLUGIN_VERSION
#endif

/* Set by the test through dlsym on the loaded library. */
void (*testPluginEvent)(const char *name, const char *event, uint32_t value) = NULL;

void onInit(uint32_t *threads);
void onTerm(void);
void onSignal(void);

static void report(const char *event, uint32_t value) {
  if (testPluginEvent) testPluginEvent(TEST_PLUGIN_NAME, event, value);
}

void onInit(uint32_t *threads) { report("init", *threads); }
void onTerm(void) { report("term", 0); }
void onSignal(void) { report("signal", 0); }

struct PluginDescriptor testPluginDescriptor = {
    TEST_PLUGIN_VERSION,
    TEST_PLUGIN_NAME,
    {NULL, NULL, NULL},
#ifdef TEST_PLUGIN_NO_HOOKS
    NULL,
    NULL,
#else
    onInit,
    onTerm,
#endif
    NULL,
    NULL,
#ifdef TEST_PLUGIN_NO_HOOKS
    NULL,
#else
    onSignal,
#endif
};

#ifndef TEST_PLUGIN_NO_ENTRY
struct PluginDescriptor *PluginEntryFunc(void) {
#ifdef TEST_PLUGIN_NULL_INFO
  return NULL;
#else
  return &testPluginDescriptor;
#endif
}
#endif
