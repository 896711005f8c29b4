/* Binding of libraries loaded at run time. */
#include <dlfcn.h>

#include "zorvik.h"

int zorvik_load_symbols(const char *library_path, ZorvikSymbol *table) {
  if (table == NULL)
    return 0;
  /* The library stays open for the life of the process. */
  void *lib = library_path != NULL ? dlopen(library_path, RTLD_LAZY) : NULL;
  int missing = 0;
  for (ZorvikSymbol *s = table; s->name != NULL; s++) {
    if (s->function == NULL && lib != NULL)
      s->function = dlsym(lib, s->name);
    if (s->function == NULL)
      missing++;
  }
  return missing;
}
