/* The module table: device names "module:device" pick a row by its name;
 * every other name goes to the default module. */
#include <string.h>

#include "core/zorvik_module.h"
#include "modules/zorvik_fbcard.h"
#include "modules/zorvik_mlx.h"
#include "modules/zorvik_nt.h"

/* Maps device names to capture back ends. One lookup returns the row whose name stands before a
   colon, the other tests whether a bare word is a row name. Both walk the table until the row with
   a NULL name, so that row must stay last. */
const ZorvikModule zorvik_modules[] = {
    {"default", zorvik_mod_open, zorvik_mod_list_devices},
    {"stack", zorvik_mod_stack_open, NULL},
    {"pcap", zorvik_pcap_open, NULL},
    {"fbcard", zorvik_fbcard_open, zorvik_fbcard_list_devices},
    {"nt", zorvik_nt_open, zorvik_nt_list_devices},
    {"mlx", zorvik_mlx_open, zorvik_mlx_list_devices},
    {"vq", zorvik_vq_mod_open, NULL},
    {"timeline", zorvik_timeline_open, NULL},
    {NULL, NULL, NULL},
};

const ZorvikModule *zorvik_module_for(const char *device_name) {
  for (const ZorvikModule *m = zorvik_modules; m->name != NULL; m++) {
    size_t n = strlen(m->name);
    /* The colon test makes the whole prefix count: "nt:3" picks nt, while "ntx:3" agrees in two
       characters but has 'x' at index 2. */
    if (m->open != NULL && strncmp(device_name, m->name, n) == 0 && device_name[n] == ':')
      return m;
  }
  return NULL;
}

int zorvik_is_module_prefix(const char *text) {
  if (text == NULL)
    return 0;
  for (const ZorvikModule *m = zorvik_modules; m->name != NULL; m++)
    if (strcmp(text, m->name) == 0)
      return 1;
  return 0;
}
