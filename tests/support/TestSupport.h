// Small helpers shared by the tests.
#pragma once

#include <string>

namespace testsupport {

// True when the tests run as root (namespaces, raw sockets, hugepages).
bool isRoot();

// Runs a shell command from the calling thread (so inside its namespace);
// true when it exits with status 0.
bool shell(const std::string &command);

}  // namespace testsupport
