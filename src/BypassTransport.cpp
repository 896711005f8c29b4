#include "BypassTransport.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "Utils.h"

namespace {

// The control device's command record: 100 bytes, zeroed before each use.
constexpr size_t kRecordSize = 100;
constexpr size_t kStatusOffset = 0;
constexpr size_t kDataOffset = 4;
constexpr size_t kIfindexOffset = 40;
constexpr size_t kValueOffset = 44;
constexpr size_t kExtraOffset = 96;  // the answer of ioctl number 3

// Read-write ioctls of type 'J' carrying the record; the number is ORed in.
constexpr unsigned long kIoctlBase = 0xC0644A00UL;
constexpr unsigned long kIoctlProbe = 0xC0644A02UL;
constexpr unsigned long kIoctlSocket = 0x89FA;  // device-private, on an interface socket
constexpr int kMaxIoctlNumber = 100;

// The request of the socket path: the interface name, the command, the value.
struct SocketRequest {
  char name[IFNAMSIZ];
  int32_t command;
  int32_t value;
};

int32_t wordAt(const unsigned char *record, size_t offset) {
  int32_t word;
  memcpy(&word, record + offset, sizeof word);
  return word;
}

void setWord(unsigned char *record, size_t offset, int32_t word) { memcpy(record + offset, &word, sizeof word); }

}  // namespace

DeviceBypassTransport &DeviceBypassTransport::instance() {
  static DeviceBypassTransport transport;
  return transport;
}

int DeviceBypassTransport::interfaceIndex(const char *name) { return static_cast<int>(if_nametoindex(name)); }

int DeviceBypassTransport::command(int command, int ifindex, int32_t *value) {
  int fd = open(kDevice, O_RDONLY);
  if (fd >= 0) {
    unsigned char record[kRecordSize] = {};
    setWord(record, kIfindexOffset, ifindex);
    if (ioctl(fd, kIoctlProbe, record) >= 0) {
      int result = deviceCommand(fd, command, ifindex, value);
      close(fd);
      return result;
    }
    close(fd);
  }
  return socketCommand(command, ifindex, value);
}

// The device numbers its ioctls from the command plus one.
int DeviceBypassTransport::deviceCommand(int fd, int command, int ifindex, int32_t *value) {
  int number = command + 1;
  if (number > kMaxIoctlNumber) number -= 1;
  unsigned char record[kRecordSize] = {};
  setWord(record, kIfindexOffset, ifindex);
  setWord(record, kValueOffset, *value);
  int rc = ioctl(fd, kIoctlBase | static_cast<unsigned long>(number), record);
  int32_t status = wordAt(record, kStatusOffset);
  *value = wordAt(record, kDataOffset);
  if (rc < 0 || status < 0) return -1;
  if (number == 3) return status == 0 ? -1 : wordAt(record, kExtraOffset);
  return status;
}

// The interface ioctl takes the command number itself.
int DeviceBypassTransport::socketCommand(int command, int ifindex, int32_t *value) {
  int fd = Utils::openSocket(AF_INET, SOCK_DGRAM, 0, "SilicomHwBypass");
  if (fd < 0) return -1;
  SocketRequest request{};
  if (!if_indextoname(static_cast<unsigned>(ifindex), request.name)) {
    Utils::closeSocket(fd);
    return -1;
  }
  request.command = command;
  request.value = *value;
  int rc = ioctl(fd, kIoctlSocket, &request);
  *value = request.value;
  Utils::closeSocket(fd);
  return rc;
}
