/*
 * Exchanges frames with the host's network stack through zorvik "stack:" devices. toHost is opened
 * in every case and carries what inject sends; fromHost is opened only with withTransmit and is
 * what poll reads, so poll needs an object built that way. Construction either completes with the
 * handles enabled and the MAC address read, or closes what it opened and throws.
 */
#include "StackInterface.h"

#include <cstdio>
#include <cstring>

#include "MacAddress.h"
#include "Trace.h"
#include "Utils.h"
#include "zorvik.h"

namespace {

constexpr uint32_t kStackCaplen = 1536;
constexpr size_t kNameSize = 32;
constexpr int kReceiveOnly = 2;
constexpr int kSendOnly = 1;
constexpr int kTransmitDirection = 2;

// Logs the failure and ends the construction.
[[noreturn]] void fail(const char *line) {
  TRACE(Trace::kError, "%s", line);
  throw 1;
}

}  // namespace

StackInterface::StackInterface(const char *device, bool withTransmit) {
  try {
    openHandles(device, withTransmit);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so handles opened before
    // the failure must be closed here.
    closeHandles();
    throw;
  }
}

StackInterface::~StackInterface() { closeHandles(); }

void StackInterface::openHandles(const char *device, bool withTransmit) {
  char systemName[kNameSize];
  const char *name = device;
  if (Utils::isStandardInterface(device)) {
    TRACE(Trace::kWarning, "Stack injection enabled (-x/-X) on a standard interface");
  } else {
    name = Utils::getSystemInterfaceName(device, systemName, sizeof(systemName));
    TRACE(Trace::kNormal, "Configuring stack injection on %s (%s)", name, device);
  }
  char stackDevice[kNameSize];
  // A name of "eth0" gives "stack:eth0"; longer results are cut to kNameSize - 1 characters.
  snprintf(stackDevice, sizeof(stackDevice), "stack:%s", name);

  if (withTransmit) {
    fromHost = zorvik_open(stackDevice, kStackCaplen, 0);
    if (!fromHost) {
      char line[96];
      snprintf(line, sizeof(line), "Stack socket initialisation failure (tx) opening %s", stackDevice);
      fail(line);
    }
    // Mode and direction are set before zorvik_enable, so the socket is already limited to its one
    // direction when it starts.
    if (zorvik_set_socket_mode(fromHost, kReceiveOnly) != 0) fail("Error setting stack socket mode (tx)");
    if (zorvik_set_direction(fromHost, kTransmitDirection) != 0)
      fail("Error setting stack socket capture direction (tx)");
    if (zorvik_enable(fromHost) != 0) fail("Error enabling stack socket (tx)");
  }

  toHost = zorvik_open(stackDevice, kStackCaplen, 0);
  if (!toHost) fail("Stack socket initialisation failure (rx)");
  if (zorvik_set_socket_mode(toHost, kSendOnly) != 0) fail("Error setting stack socket mode (rx)");
  if (zorvik_enable(toHost) != 0) fail("Error enabling stack socket (rx)");
  if (zorvik_get_device_mac(toHost, mac) != 0) fail("Error reading interface MAC address");

  MacAddress address;
  memcpy(address.bytes, mac, sizeof(mac));
  char text[MacAddress::kTextSize];
  TRACE(Trace::kInfo, "Stack injection running on interface %s MAC: %s", name, address.print(text, sizeof(text)));
}

void StackInterface::closeHandles() {
  if (fromHost) zorvik_close(fromHost);
  if (toHost) zorvik_close(toHost);
  // With both pointers cleared, another call closes nothing twice.
  fromHost = toHost = nullptr;
}

void StackInterface::inject(const uint8_t *frame, uint32_t length) {
  (void)zorvik_send(toHost, frame, length, 1);
}

// Returns the result of zorvik_recv. frame and length are written only when it is positive, so the
// caller must test it first; frame then points at the packet zorvik_recv handed out, not at a
// copy.
int StackInterface::poll(uint8_t **frame, uint32_t *length) {
  ZorvikPacketHeader header;
  uint8_t *packet = nullptr;
  int rc = zorvik_recv(fromHost, &packet, 0, &header, 0);
  if (rc > 0) {
    *frame = packet;
    *length = header.caplen;
  }
  return rc;
}
