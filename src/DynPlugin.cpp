/*
 * Finds shared libraries in a plug-in folder, loads them and drives their hooks. loadPlugins tries
 * the local folder and turns to the system folder only when the first yields nothing; each file
 * then passes the ownership and mode checks, dlopen, the entry function and a version check before
 * it gets a slot. The slots below pluginCount are what initPlugins, signalPlugins, unloadPlugins
 * and the name lookup walk. Loading comes first, then initialisation; the destructor unloads.
 */
#include "DynPlugin.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Trace.h"

namespace {

// "Plugin" may stand anywhere in the name, but ".so" must end it: "myPlugin.so" passes,
// "myPlugin.so.1" does not.
bool isPluginFile(const struct dirent *entry) {
  const char *name = entry->d_name;
  size_t length = strlen(name);
  return strstr(name, "Plugin") && length >= 3 && strcmp(name + length - 3, ".so") == 0;
}

int pluginFilter(const struct dirent *entry) { return isPluginFile(entry) ? 1 : 0; }

enum class Trust { kMissing, kRefused, kTrusted };

// Plug-ins are loaded while the daemon is still root: a folder or file that
// group or others may write, or that belongs to anyone but root or the
// effective user, could hand them code to run, and is refused.
Trust checkTrust(const char *path, const char *what, bool folder) {
  // stat follows symbolic links, so type, mode and owner are those of the link's target.
  struct stat st;
  if (stat(path, &st) != 0) return Trust::kMissing;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    TRACE(Trace::kWarning, "Refusing %s '%s': not a %s", what, path, folder ? "folder" : "file");
    return Trust::kRefused;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    TRACE(Trace::kWarning, "Refusing %s '%s': writable by group or others", what, path);
    return Trust::kRefused;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    TRACE(Trace::kWarning, "Refusing %s '%s': owned by uid %u", what, path,
          static_cast<unsigned>(st.st_uid));
    return Trust::kRefused;
  }
  return Trust::kTrusted;
}

}  // namespace

DynPlugin::DynPlugin(const char *local, const char *system)
    : localFolder(local ? local : kLocalFolder), systemFolder(system ? system : kSystemFolder) {}

DynPlugin::~DynPlugin() { unloadPlugins(); }

// Returns scandir's count, or -1 if the folder is missing or refused, in which case entries is not
// written. On success the caller frees each entry and the array; alphasort makes the load order
// follow the file names.
int DynPlugin::listFolder(const char *folder, struct dirent ***entries) const {
  if (checkTrust(folder, "plugin folder", true) != Trust::kTrusted) return -1;
  return scandir(folder, entries, pluginFilter, alphasort);
}

void DynPlugin::loadPlugins() {
  TRACE(Trace::kInfo, "Loading plugins...");
  struct dirent **entries = nullptr;
  const char *folder = localFolder.c_str();
  int found = listFolder(folder, &entries);
  // An empty folder and a failed one are treated alike. The array is released and reset before the
  // second listing, since that one may return without setting it.
  if (found <= 0) {
    free(entries);
    entries = nullptr;
    folder = systemFolder.c_str();
    found = listFolder(folder, &entries);
  }
  if (found <= 0) {
    free(entries);
    TRACE(Trace::kInfo, "No plugins found in '%s' and '%s'", systemFolder.c_str(), localFolder.c_str());
    return;
  }

  TRACE(Trace::kNormal, "Loading %u plugins from '%s'", static_cast<unsigned>(found), folder);
  for (int i = 0; i < found; i++) {
    // A plug-in that fails to load does not stop the others, and its directory entry is freed all
    // the same.
    loadPlugin(folder, entries[i]->d_name);
    free(entries[i]);
  }
  free(entries);
}

bool DynPlugin::loadPlugin(const char *folder, const char *fileName) {
  TRACE(Trace::kNormal, "Loading plugin %s", fileName);
  if (!folder) folder = ".";
  if (pluginCount == kMaxPlugins) {
    TRACE(Trace::kWarning, "Unable to load plugin '%s': no more than %u plugins", fileName,
          static_cast<unsigned>(kMaxPlugins));
    return false;
  }

  char path[4096];
  int length = snprintf(path, sizeof(path), "%s/%s", folder, fileName);
  // snprintf returns the length it needed, so a value of 4096 or more means the path was cut and
  // could name another file.
  if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) {
    TRACE(Trace::kWarning, "Unable to load plugin '%s'", fileName);
    TRACE(Trace::kWarning, "Message is '%s'", "path too long");
    return false;
  }
  // Checked here as well as in listFolder, because this method can be called with a folder that
  // was never listed.
  if (checkTrust(folder, "plugin folder", true) != Trust::kTrusted) return false;
  // Only a refusal ends the load here; a missing file goes on to dlopen, whose error text then
  // explains the failure.
  Trust fileTrust = checkTrust(path, "plugin", false);
  if (fileTrust == Trust::kRefused) return false;

  // RTLD_NOW resolves undefined functions at load time, so a missing one fails here and not in the
  // middle of a later hook call.
  void *library = dlopen(path, RTLD_NOW);
  if (!library) {
    const char *error = dlerror();
    TRACE(Trace::kWarning, "Unable to load plugin '%s'", path);
    TRACE(Trace::kWarning, "Message is '%s'", error ? error : "unknown error");
    return false;
  }

  // A library that loaded but is no usable plug-in stays loaded: its own start-up
  // code has run, and unloading it could pull code from under it.
  dlerror();
  void *symbol = dlsym(library, PLUGIN_ENTRY_SYMBOL);
  if (!symbol) {
    const char *error = dlerror();
    TRACE(Trace::kWarning, "Unable to locate plugin '%s' entry function: %s", path,
          error ? error : "unknown error");
    return false;
  }
  PluginEntryFunction entry = reinterpret_cast<PluginEntryFunction>(symbol);
  // The descriptor is kept by pointer and not copied, so it must stay valid until the plug-in is
  // unloaded.
  PluginDescriptor *info = entry();
  if (!info) {
    TRACE(Trace::kWarning, "Unable to get plugin info");
    return false;
  }
  // Names are required because pluginIndexByName passes them to strcmp unchecked.
  if (!info->name) {
    TRACE(Trace::kWarning, "Plugin '%s' has no name", path);
    return false;
  }
  if (info->version != PLUGIN_VERSION) {
    TRACE(Trace::kWarning, "Plugin '%s' version mismatch (found %u, expected %u)", info->name,
          info->version, PLUGIN_VERSION);
    return false;
  }

  // Both arrays are filled at the same index before the count rises, so each slot below
  // pluginCount has a library handle and a named descriptor.
  libraries[pluginCount] = library;
  descriptors[pluginCount] = info;
  TRACE(Trace::kInfo, "Loaded plugin '%s'", info->name);
  pluginCount++;
  return true;
}

void DynPlugin::initPlugins(uint32_t processingThreads) {
  for (uint32_t i = 0; i < pluginCount; i++) {
    // Each plug-in gets a pointer to a fresh copy, so a value changed by one init does not reach
    // the next.
    uint32_t threads = processingThreads;
    if (descriptors[i]->init) descriptors[i]->init(&threads);
  }
}

// Runs in the SIGUSR1 handler: calls the hooks and nothing else.
void DynPlugin::signalPlugins() {
  for (uint32_t i = 0; i < pluginCount; i++)
    if (descriptors[i]->signalHook) descriptors[i]->signalHook();
}

void DynPlugin::unloadPlugins() {
  for (uint32_t i = 0; i < pluginCount; i++) {
    // term runs before dlclose, while the library's code is still mapped. With the count back at
    // zero, a second call, such as the destructor's, does nothing.
    if (descriptors[i]->term) descriptors[i]->term();
    dlclose(libraries[i]);
    descriptors[i] = nullptr;
    libraries[i] = nullptr;
  }
  pluginCount = 0;
}

// Returns the first slot with exactly this name, or -1; with duplicate names the one loaded
// earlier wins.
int DynPlugin::pluginIndexByName(const char *name) const {
  for (uint32_t i = 0; i < pluginCount; i++)
    if (strcmp(descriptors[i]->name, name) == 0) return static_cast<int>(i);
  return -1;
}
