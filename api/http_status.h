// The HTTP status service on port 6060: GET requests for a few plain-text values (rates,
// a test reply, the chain settings, the product type), one response per connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "api/conn_loop.h"

constexpr int kHttpPort = 6060;
constexpr std::size_t kHttpRequestBuffer = 10240;
constexpr std::size_t kHttpBodyBuffer = 4096;
// How long a client may take to send its whole request: a client that connects and sends
// nothing must not hold the service.
constexpr int kHttpRequestTimeoutMs = 3000;
constexpr int kHttpSendTimeoutSeconds = 3;
constexpr int kHttpSendTries = 30;

constexpr ConnLimits kHttpConnLimits = {
    .name = "http",
    .max_connections = kConnMaxConnections,
    .max_per_peer = kConnMaxPerPeer,
    .request_ms = kHttpRequestTimeoutMs,
    .send_wait_ms = kHttpSendTimeoutSeconds * 1000,
    .send_tries = kHttpSendTries,
    .linger_ms = kConnLingerMs,
    .request_max = kHttpRequestBuffer - 1,
    .drain_max = kConnDrainMax,
};

// The request handler: 0 to answer with the body written, non-zero to refuse.
using HttpTestCase = int (*)(const char* request, char* body, std::size_t size);
extern HttpTestCase http_test_case;
// Set to make the listener return at its next check; nothing in the daemon sets it.
extern std::atomic<bool> ExitServer;

void http_test_case_init();
int http_test_bm(const char* request, char* body, std::size_t size);
int get_theory_hashrate();
void get_miner_info(char* body, std::size_t size);

// The response head for a body of the given length.
std::string http_response_head(std::size_t body_length);

// Serves one connection to its end and closes it.
void statusServiceThread(int sock);

// Opens the listening socket on the port (0: an ephemeral port) at any address; -1 on
// failure. *bound receives the port.
int http_open_listener(int port, int* bound);
// Accepts and serves the connections of many peers at once on the calling thread, until
// accept fails for good or ExitServer is set.
void http_serve(int listen_fd, const ConnLimits& limits = kHttpConnLimits);

void* httpListenThread(void*);
// Starts the listener thread; the result of the thread creation.
int start_http_thread();
