// Small helpers shared by the tests.
#pragma once

namespace testsupport {

// True when the tests run as root (namespaces, raw sockets, hugepages).
bool isRoot();

}  // namespace testsupport
