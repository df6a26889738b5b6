/*
 * Formats each message into a fixed buffer, cutting longer text, then prints it in one call and
 * flushes.
 */
#include "platform/diag.h"

#include <cstdarg>
#include <cstdio>

namespace basalt {

void platform_diag(const char* func, int line, const char* fmt, ...) {
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::printf("%s:%d%s", func, line, msg);
    std::fflush(stdout);
}

}  // namespace basalt
