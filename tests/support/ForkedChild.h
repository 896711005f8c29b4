// Runs a piece of a test in a forked child, for code that changes the process
// (user ids, sessions, namespaces, descriptors).
#pragma once

#include <functional>
#include <string>

#include "TestSupport.h"

namespace testsupport {

// Runs the body in a child and returns what it returned: "" for success, else
// a description of what went wrong. A child that dies says how.
std::string runForked(const std::function<std::string()> &body);

// The same in a new network namespace of its own, loopback up.
std::string runInNewNetns(const std::function<std::string()> &body);


}  // namespace testsupport
