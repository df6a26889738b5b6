#include "platform/diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace basalt {

void platform_diag(const char* func, int line, const char* fmt, ...) {
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // Every diagnostic ends its line, so that a message written without a newline is not
    // run into whatever is printed next.
    const size_t n = std::strlen(msg);
    std::printf("%s:%d%s%s", func, line, msg, n > 0 && msg[n - 1] == '\n' ? "" : "\n");
    std::fflush(stdout);
}

}  // namespace basalt
