#include "TestSupport.h"

#include <unistd.h>

namespace testsupport {

bool isRoot() { return geteuid() == 0; }

}  // namespace testsupport
