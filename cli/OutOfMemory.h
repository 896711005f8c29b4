// Every allocation failure of the client ends it the same way.
#pragma once

// Prints "Memory allocation error" on standard error and exits with status 1.
[[noreturn]] void failNoMemory();
