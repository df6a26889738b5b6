// Feeds any bytes to the HTTP status service's connection handler through a socket pair:
// the handler reads, answers or refuses, and closes without crashing.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/http_status.h"
#include "base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        opt_log_level = 0;
        http_test_case_init();
        return true;
    }();
    (void)ready;
    if (size > kHttpRequestBuffer + 1024) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    // The whole input fits in the socket buffer; the peer then stops sending.
    int buf = static_cast<int>(size) * 2 + 65536;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (size && send(sv[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR);
    statusServiceThread(sv[0]);  // closes sv[0]
    std::string reply;
    char chunk[4096];
    for (ssize_t n; (n = recv(sv[1], chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, n);
    close(sv[1]);
    if (!reply.empty() && reply.rfind("HTTP/1.0  200  OK\r\n", 0) != 0) std::abort();
    return 0;
}
