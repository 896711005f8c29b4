// The daemon's free functions: process set-up, paths and files, text, address
// printing, name tables, network devices, passwords and memory figures.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <vector>
#include <sys/types.h>

// Maps a capture device name ("vq:eth1@2") to its system interface name. The
// capture library side installs one that knows its device list; tests install
// their own.
class InterfaceResolver {
 public:
  virtual ~InterfaceResolver() = default;
  virtual void systemName(const char *device, char *buffer, size_t size) = 0;
};

namespace Utils {

// Process set-up.
void daemonize();
// Switches to the user (or "nobody" when it does not exist); false when no user
// can be found or a call fails, and start-up must not go on. True without any
// change when the process does not run as root.
// ownedPath, when given, is handed to the user first (so that it can still
// remove the file).
bool dropPrivileges(const char *user, const char *fallbackUser = "nobody", const char *ownedPath = nullptr);
bool writePidFile(const char *path);
int bindThreadToCore(pthread_t thread, unsigned core);
void bindToCore(unsigned core);
int getProcessMemory(uint32_t *vszKiB, uint32_t *rssKiB);
int runScript(const char *path, const char *text, size_t length);

// Bounds of a script run. The script runs in a process group of its own; the
// whole group is killed when the script has not ended timeoutMs after its
// start, or graceMs after *hurry turns true. A timeout of 0 and a null hurry
// wait for ever.
struct ScriptLimits {
  uint32_t timeoutMs = 0;
  uint32_t graceMs = 0;
  const std::atomic<bool> *hurry = nullptr;
};
// runScript within the limits; *killed tells whether they ended the script.
int runScript(const char *path, const char *text, size_t length, const ScriptLimits &limits, bool *killed);

// Paths and files.
std::string absolutePath(const char *base, const char *path);
void stripTrailingSlash(std::string &path);
bool mkdirs(const char *path);
bool isWritableDir(const char *dir);
bool fileExists(const char *path);

// Text, in place on the caller's buffer.
char *trim(char *text);
char *sanitizeName(char *text);
void toLower(char *text);
char *pathToKey(char *text);
bool isInteger(const char *text);
const char *strnstr(const char *haystack, const char *needle, size_t n);
const char *strncasestr(const char *haystack, const char *needle, size_t n);
bool matchRegex(const char *text, const char *pattern);
// The non-empty parts of a separated list, at most max of them.
std::vector<std::string> splitList(const char *text, char separator = ',', size_t max = SIZE_MAX);
size_t parseHexString(const char *text, uint8_t *out, size_t max);
bool isStandardInterface(const char *device);

// Addresses. formatIPv4 takes a host-order address and returns where the text
// starts inside the buffer (17 bytes hold the longest).
constexpr size_t kIPv4BufferSize = 17;
const char *formatIPv4(uint32_t address, char *buffer, size_t size);
const char *formatIPv6(const uint8_t address[16], char *buffer, size_t size);

// Name tables.
int parseMirrorType(const char *text);
const char *mirrorTypeName(int type);
const char *mirrorTypeNameUpper(int type);
int parseDirection(const char *text);
const char *directionName(int direction);
const char *directionNameUpper(int direction);
const char *targetTypeName(int type);
int parseTargetType(const char *text);
const char *uiRequestName(int code);

// Sockets and network devices.
int openSocket(int family, int type, int protocol, const char *label);
void closeSocket(int descriptor);
// The resolver in use; null restores the default, which strips the module
// prefix ("vq:") and the channel ("@2").
void setInterfaceResolver(InterfaceResolver *resolver);
char *getSystemInterfaceName(const char *device, char *buffer, size_t size);
uint8_t *getDevicePermMAC(const char *systemName, uint8_t out[6]);
uint8_t *getDeviceMAC(const char *device, uint8_t out[6]);
unsigned getInterfaceIndex(const char *device);
// Queue count (at least 1), receive and transmit slots (at least 1) and the
// largest frame of a capture device, read through a handle of its own; a
// leading "xdp:" is dropped. 0, or -1 when the device cannot be opened.
struct DeviceInfo {
  uint32_t queues = 1;
  uint32_t rxSlots = 1;
  uint32_t txSlots = 1;
  uint32_t frameSize = 0;
};
int getDeviceInfo(const char *device, DeviceInfo *info);
int openIcmpSocket();
void closeIcmpSocket(int descriptor);
int icmpProbe(int socket, uint32_t ipv4, bool waitReply);
uint16_t inetChecksum(const void *data, size_t length);

// Packets.
void rewriteVlanId(uint8_t *frame, uint16_t tci);
uint64_t popcountWords(const void *words, size_t bytes);

// Passwords: "sha256:" + 32 hex salt + ":" + 64 hex digest; older values are
// the bare MD5 hex digest of the password.
constexpr size_t kPasswordHashSize = 105;  // 104 characters and the terminator
void saltedSha256Hex(const uint8_t *salt, size_t saltLength, const char *password, char out[65]);
bool hashPassword(const char *password, char *out, size_t outSize);
bool checkPassword(const char *password, const char *stored, bool *legacy);

}  // namespace Utils
