// Running test code inside a network namespace of its own.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// Runs body on a thread of its own inside a new, empty network namespace.
// The namespace, with every interface made in it, goes away when the thread
// ends, also when the body fails. Returns "" or why no namespace was made.
std::string runInFreshNetns(const std::function<void()> &body);

// Runs a shell command from the calling thread (so inside its namespace),
// output discarded; returns its exit status.
int shellStatus(const std::string &command);

}  // namespace testsupport
