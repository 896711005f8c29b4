// The host's view of its interfaces over rtnetlink. For now only the request
// that puts an IPv4 address on an interface.
#pragma once

// Asks the kernel to add the IPv4 address (dotted text of one to four parts,
// each read as strtoul with base 0 reads it, missing parts 0) with a /32 to
// the system interface of a capture device. 0 once the request was sent (the
// kernel's answer is not read); -1 for an unknown device or a socket that
// cannot be opened; -2 when sending fails. A text that is not such an
// address adds nothing.
int setInterfaceAddress(const char *device, const char *address);
