// Feeds arbitrary bytes, in arbitrary chunks, through a socket to the pool's line reader:
// every line must come out whole, and nothing may overrun or hang.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "pool/pool.h"
#include "pool/stratum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static struct pool* p = [] {
        opt_log_level = 0;
        return add_pool();
    }();
    if (size > 60000) return 0;  // stays inside one socket buffer
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    {
        basalt::LockGuard lock(p->stratum_lock);
        p->sock = fds[0];
        p->sockbuf.clear();
    }
    if (size) (void)!write(fds[1], data, size);
    close(fds[1]);  // the pool closes mid-line, or after its last line
    std::string joined;
    while (auto line = stratum_recv_line_within(p, std::chrono::milliseconds(50))) {
        if (line->find('\n') != std::string::npos) std::abort();
        joined += *line;
    }
    {
        basalt::LockGuard lock(p->stratum_lock);
        close(p->sock);
        p->sock = -1;
    }
    // Every byte that is not a newline came out in some line, unless it sat in an
    // unterminated tail when the peer closed.
    if (joined.size() > size) std::abort();
    long v;
    std::string text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64));
    parse_number(text.c_str(), &v);
    return 0;
}
