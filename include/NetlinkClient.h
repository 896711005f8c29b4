// The host's view of its interfaces over rtnetlink. For now only the request
// that puts an IPv4 address on an interface.
#pragma once

// True when the text is an IPv4 address as setInterfaceAddress takes it:
// dotted text of one to four parts, each read as strtoul with base 0 reads
// it, each below 256, missing parts 0.
bool isInterfaceAddress(const char *text);

// Results of setInterfaceAddress besides 0 (added, or already there) and
// the kernel's own refusal, which comes back as its positive errno.
constexpr int kNetlinkBadDevice = -1;   // unknown device, or no netlink socket
constexpr int kNetlinkIoError = -2;     // the request or its answer was lost
constexpr int kNetlinkBadAddress = -3;  // not an address: nothing was sent

// Asks the kernel to add the IPv4 address with a /32 to the system interface
// of a capture device and waits for the kernel's acknowledgement.
int setInterfaceAddress(const char *device, const char *address);
