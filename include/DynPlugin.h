// Plug-ins: shared objects found at start-up in the local folder, or else in
// the system folder, loaded in name order into a table of at most 32.
#pragma once

#include <cstdint>
#include <string>

#include "PluginDescriptor.h"

class DynPlugin {
 public:
  static constexpr uint32_t kMaxPlugins = 32;  // the width of a target's plug-in mask
  static constexpr const char *kLocalFolder = "./plugins";
  static constexpr const char *kSystemFolder = "/usr/share/tarvex/plugins";

  explicit DynPlugin(const char *localFolder = kLocalFolder, const char *systemFolder = kSystemFolder);
  // Unloads whatever is still loaded.
  ~DynPlugin();
  DynPlugin(const DynPlugin &) = delete;
  DynPlugin &operator=(const DynPlugin &) = delete;

  // Loads every "*Plugin*.so" of the local folder, or of the system folder when
  // the local one gives none. The daemon still runs as root here, so a folder
  // or file that others could change is refused.
  void loadPlugins();
  // Loads one file of a folder ("." when null); false when it is skipped.
  bool loadPlugin(const char *folder, const char *fileName);
  void initPlugins(uint32_t processingThreads);
  void signalPlugins();
  // term, then unload, in table order.
  void unloadPlugins();
  // The first plug-in of that name, or -1.
  int pluginIndexByName(const char *name) const;

  uint32_t count() const { return pluginCount; }
  const PluginDescriptor *descriptor(uint32_t index) const { return descriptors[index]; }

  // The table the bridge reads for the packet hooks; written only at start-up.
  uint32_t pluginCount = 0;
  PluginDescriptor *descriptors[kMaxPlugins] = {};
  void *libraries[kMaxPlugins] = {};

 private:
  // Counts the plug-in files of a folder and lists them in name order; -1 when
  // the folder is missing or refused.
  int listFolder(const char *folder, struct dirent ***entries) const;

  std::string localFolder;
  std::string systemFolder;
};
