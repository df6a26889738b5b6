// Diagnostics of the hardware layer: "%s:%d" with the function name and line, then the
// message, on standard output as one write so that concurrent threads do not interleave.
#pragma once

#include <cstdio>

#define PLAT_PRINT(...) ::basalt::platform_diag(__func__, __LINE__, __VA_ARGS__)

namespace basalt {
void platform_diag(const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
}  // namespace basalt

// The same with the function name given, for code inside lambdas.
#define PLAT_PRINT_FN(fn, ...) ::basalt::platform_diag((fn), __LINE__, __VA_ARGS__)
