/*
 * Exercises plug-in loading with real shared objects copied into temporary local and system
 * folders. Fixture tests install files under chosen names, load them, then check the resulting
 * table and the captured trace text. Hook calls are observed through a callback slot inside each
 * library, which feeds one event list shared by the tests and cleared before each fixture test.
 * The slots can be reached only while the libraries are loaded, so listening has to come after
 * loading and before the hooks run.
 */
#include "DynPlugin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "TempDir.h"
#include "TestSupport.h"
#include "TraceCapture.h"

using testsupport::TempDir;
using testsupport::TraceCapture;

namespace {

// The trailing slash is needed because install appends the library name directly.
const std::string kBuilt = std::string(TARVEX_BINARY_DIR) + "/tests/plugins/";

// Global because the plug-ins call back through a plain function pointer, which cannot carry a
// pointer to the test object.
std::vector<std::string> events;

// Builds entries such as "alpha:init:6". The text is copied, so it stays readable after the
// library that passed the names is unloaded.
void recordEvent(const char *name, const char *event, uint32_t value) {
  events.push_back(std::string(name) + ":" + event + ":" + std::to_string(value));
}

// Copies a built test plug-in into a folder under a name of the test's choice.
void install(const std::string &built, const std::string &folder, const std::string &name,
             mode_t mode = 0644) {
  std::string target = folder + "/" + name;
  std::filesystem::copy_file(kBuilt + built + ".so", target,
                             std::filesystem::copy_options::overwrite_existing);
  // An explicit chmod gives the exact mode whatever the umask or the built file's own permissions,
  // and the refusal tests depend on those bits. A failed ASSERT here returns from install only,
  // not from the calling test.
  ASSERT_EQ(chmod(target.c_str(), mode), 0);
}

// Points every loaded plug-in's event callback at recordEvent.
void listen(const DynPlugin &plugins) {
  for (uint32_t i = 0; i < plugins.count(); i++) {
    // dlsym returns the address of the library's function pointer variable, not of a function,
    // hence the cast to a pointer to a function pointer and the store through it.
    void *slot = dlsym(plugins.libraries[i], "testPluginEvent");
    ASSERT_NE(slot, nullptr);
    *static_cast<void (**)(const char *, const char *, uint32_t)>(slot) = recordEvent;
  }
}

class DynPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    local = dir.file("local");
    system = dir.file("system");
    // Mode 0755 has no write bit for group or others, so a test that wants a refusal must change
    // the folder itself.
    ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(system.c_str(), 0755), 0);
  }

  TempDir dir{"plugins"};
  std::string local, system;
  TraceCapture log{Trace::kMaxLevel};
};

}  // namespace

TEST(PluginDescriptorLayout, DefaultFoldersAndSlots) {
  DynPlugin plugins;
  EXPECT_STREQ(DynPlugin::kLocalFolder, "./plugins");
  EXPECT_STREQ(DynPlugin::kSystemFolder, "/usr/share/tarvex/plugins");
  // Pins the descriptor's binary size, since separately built plug-ins must agree with the loader
  // on its layout.
  EXPECT_EQ(sizeof(PluginDescriptor), 80u);
  EXPECT_EQ(plugins.count(), 0u);
}

// Only names ending in "Plugin.so" count, so two of the four local files load. BarPlugin.so gets
// index 0 although it was installed second, because the order comes from file names.
TEST_F(DynPluginTest, LoadsLocalFolderInNameOrderAndIgnoresOtherFiles) {
  install("AlphaTestPlugin", local, "FooPlugin.so");
  install("BetaTestPlugin", local, "BarPlugin.so");
  install("AlphaTestPlugin", local, "other.so");
  install("AlphaTestPlugin", local, "FooPlugin.so.bak");
  install("BareTestPlugin", system, "SystemPlugin.so");

  DynPlugin plugins(local.c_str(), system.c_str());
  plugins.loadPlugins();
  ASSERT_EQ(plugins.count(), 2u);
  EXPECT_STREQ(plugins.descriptor(0)->name, "beta");   // BarPlugin.so
  EXPECT_STREQ(plugins.descriptor(1)->name, "alpha");  // FooPlugin.so
  EXPECT_EQ(plugins.pluginIndexByName("alpha"), 1);
  EXPECT_EQ(plugins.pluginIndexByName("beta"), 0);
  EXPECT_EQ(plugins.pluginIndexByName("bare"), -1);  // the system folder was not looked at
  EXPECT_EQ(plugins.pluginIndexByName("Alpha"), -1);
  EXPECT_TRUE(log.contains("Loading 2 plugins from '" + local + "'"));
  EXPECT_TRUE(log.contains("Loaded plugin 'beta'"));
}

// Covers both ways the local folder can yield nothing: first it does not exist, then it exists but
// is empty.
TEST_F(DynPluginTest, FallsBackToSystemFolderThenReportsNone) {
  install("BareTestPlugin", system, "SystemPlugin.so");
  {
    DynPlugin plugins((dir.file("missing")).c_str(), system.c_str());
    plugins.loadPlugins();
    ASSERT_EQ(plugins.count(), 1u);
    EXPECT_STREQ(plugins.descriptor(0)->name, "bare");
  }
  DynPlugin none(local.c_str(), dir.file("missing").c_str());
  none.loadPlugins();
  EXPECT_EQ(none.count(), 0u);
  EXPECT_TRUE(log.contains("No plugins found in '" + dir.file("missing") + "' and '" + local + "'"));
}

// Three plug-ins occupy the table but only two produce events, as the middle one has null hooks.
// Init passes its argument through as 6, while signal and term report 0.
TEST_F(DynPluginTest, InitSignalAndTermHooksInTableOrder) {
  install("AlphaTestPlugin", local, "APlugin.so");
  install("BareTestPlugin", local, "BPlugin.so");  // null hooks are skipped
  install("BetaTestPlugin", local, "CPlugin.so");
  DynPlugin plugins(local.c_str(), system.c_str());
  plugins.loadPlugins();
  ASSERT_EQ(plugins.count(), 3u);
  listen(plugins);

  plugins.initPlugins(6);
  plugins.signalPlugins();
  plugins.unloadPlugins();
  EXPECT_EQ(events, (std::vector<std::string>{"alpha:init:6", "beta:init:6", "alpha:signal:0",
                                              "beta:signal:0", "alpha:term:0", "beta:term:0"}));
  EXPECT_EQ(plugins.count(), 0u);
  plugins.unloadPlugins();  // nothing left to unload
}

// Each of the first three files and the last fails at a different stage, and none stops the scan:
// DPlugin.so still loads and takes index 0.
TEST_F(DynPluginTest, SkipsWrongVersionMissingEntryAndNullInfo) {
  install("OldTestPlugin", local, "APlugin.so");
  install("NoEntryTestPlugin", local, "BPlugin.so");
  install("NullInfoTestPlugin", local, "CPlugin.so");
  install("BetaTestPlugin", local, "DPlugin.so");
  testsupport::writeFile(local + "/EPlugin.so", "not an ELF file");
  DynPlugin plugins(local.c_str(), system.c_str());
  plugins.loadPlugins();
  ASSERT_EQ(plugins.count(), 1u);
  EXPECT_STREQ(plugins.descriptor(0)->name, "beta");
  EXPECT_EQ(plugins.pluginIndexByName("old"), -1);
  EXPECT_TRUE(log.contains("Plugin 'old' version mismatch (found 1, expected 2)"));
  EXPECT_TRUE(log.contains("Unable to locate plugin '" + local + "/BPlugin.so' entry function"));
  EXPECT_TRUE(log.contains("Unable to get plugin info"));
  EXPECT_TRUE(log.contains("Unable to load plugin '" + local + "/EPlugin.so'"));
  EXPECT_TRUE(log.contains("Message is '"));
}

TEST_F(DynPluginTest, StopsAtThirtyTwoPlugins) {
  for (int i = 0; i < 33; i++) {
    char name[32];
    // Two-digit padding makes name order match numeric order, so P00 to P31 fill the 32 slots and
    // P32 is the one turned away.
    snprintf(name, sizeof(name), "P%02dPlugin.so", i);
    install("AlphaTestPlugin", local, name);
  }
  DynPlugin plugins(local.c_str(), system.c_str());
  plugins.loadPlugins();
  EXPECT_EQ(plugins.count(), DynPlugin::kMaxPlugins);
  EXPECT_TRUE(log.contains("Unable to load plugin 'P32Plugin.so': no more than 32 plugins"));
  EXPECT_FALSE(log.contains("Unable to load plugin 'P31Plugin.so'"));
  // The limit also holds for a direct loadPlugin call, not just for the folder scan.
  EXPECT_FALSE(plugins.loadPlugin(local.c_str(), "P00Plugin.so"));
  EXPECT_EQ(plugins.count(), DynPlugin::kMaxPlugins);
}

TEST_F(DynPluginTest, RefusesFolderWritableByOthersAndKeepsSearchOrder) {
  install("AlphaTestPlugin", local, "FooPlugin.so");
  install("BetaTestPlugin", system, "BarPlugin.so");
  ASSERT_EQ(chmod(local.c_str(), 0777), 0);
  DynPlugin plugins(local.c_str(), system.c_str());
  plugins.loadPlugins();
  EXPECT_TRUE(log.contains("Refusing plugin folder '" + local + "': writable by group or others"));
  ASSERT_EQ(plugins.count(), 1u);  // the system folder is the next in line
  EXPECT_STREQ(plugins.descriptor(0)->name, "beta");

  // A group-writable system folder is refused the same way: nothing is loaded.
  ASSERT_EQ(chmod(system.c_str(), 0775), 0);
  // The local folder still has mode 0777, so both folders are refused this time.
  DynPlugin none(local.c_str(), system.c_str());
  none.loadPlugins();
  EXPECT_EQ(none.count(), 0u);
  EXPECT_TRUE(log.contains("Refusing plugin folder '" + system + "': writable by group or others"));
}

TEST_F(DynPluginTest, RefusesFilesOthersCouldChange) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "changing a file's owner needs root";
  // Mode 0664 sets the group write bit and 0646 the write bit for others; either one alone is
  // enough for a refusal.
  install("AlphaTestPlugin", local, "APlugin.so", 0664);
  install("AlphaTestPlugin", local, "BPlugin.so", 0646);
  install("BetaTestPlugin", local, "CPlugin.so");
  install("BareTestPlugin", local, "DPlugin.so");
  // The mode stays 0644, so the owner is the only reason left to refuse this file.
  ASSERT_EQ(chown((local + "/DPlugin.so").c_str(), 4242, 4242), 0);
  DynPlugin plugins(local.c_str(), system.c_str());
  plugins.loadPlugins();
  EXPECT_TRUE(log.contains("Refusing plugin '" + local + "/APlugin.so': writable by group or others"));
  EXPECT_TRUE(log.contains("Refusing plugin '" + local + "/BPlugin.so': writable by group or others"));
  // Refused files use up no slot, so the third file gets index 0.
  EXPECT_EQ(plugins.pluginIndexByName("beta"), 0);
  EXPECT_TRUE(log.contains("Refusing plugin '" + local + "/DPlugin.so': owned by uid 4242"));
  EXPECT_EQ(plugins.count(), 1u);
}

TEST_F(DynPluginTest, RefusesFolderOwnedByAnotherUser) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "changing a folder's owner needs root";
  install("AlphaTestPlugin", local, "FooPlugin.so");
  ASSERT_EQ(chown(local.c_str(), 4242, 4242), 0);
  DynPlugin plugins(local.c_str(), system.c_str());
  plugins.loadPlugins();
  EXPECT_EQ(plugins.count(), 0u);
  EXPECT_TRUE(log.contains("Refusing plugin folder '" + local + "': owned by uid 4242"));
  // The file itself has an acceptable owner and mode, so this shows that a direct load checks the
  // folder as well.
  EXPECT_FALSE(plugins.loadPlugin(local.c_str(), "FooPlugin.so"));
}
