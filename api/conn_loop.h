// One thread that serves the many connections of a one-request-per-connection service (the
// API, the HTTP status port): it reads each request within a time limit, lets the service
// answer it, sends the reply within the send limits, then half-closes and reads whatever is
// left of the request until the peer closes, so that a long request does not lose its reply
// to a reset. A peer that sends nothing, sends slowly or never reads holds one slot, never
// the thread; slots are capped overall and per peer address, and a new connection beyond a
// cap ends the oldest that is not sending its reply.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>

struct ConnLimits {
    const char* name;         // the service, for the log lines of the loop itself
    int max_connections;      // open at once: a new one ends the oldest that is not sending
    int max_per_peer;         // open at once from one address: a new one ends its oldest waiting
    int request_ms;           // from accept to the whole request
    int send_wait_ms;         // longest wait for the socket to take more of the reply
    int send_tries;           // send calls before the rest of the reply is given up
    int linger_ms;            // after the reply: how long the rest of the request is read
    std::size_t request_max;  // bytes of a request that are read and kept
    std::size_t drain_max;    // bytes read and dropped after the reply before giving up
};

constexpr int kConnMaxConnections = 256;
constexpr int kConnMaxPerPeer = 16;
constexpr int kConnLingerMs = 2000;
constexpr std::size_t kConnDrainMax = 1 << 20;

enum class ConnStep { more, reply, close };

// What a service does with its connections. Every call comes from the loop's thread.
class ConnService {
public:
    virtual ~ConnService() = default;
    // A new connection: a non-zero tag admits it (the tag comes back with its request), 0
    // closes it without a word.
    virtual int admit(const struct sockaddr* peer, const std::string& peer_text) = 0;
    // The request as read so far; `eof`: the peer sends no more. `reply` receives the
    // bytes to send for ConnStep::reply.
    virtual ConnStep request(int tag, const std::string& peer_text, std::string& text, bool eof,
                             std::string* reply) = 0;
    // Reading the request failed (err), or its time ran out (err is EAGAIN).
    virtual void read_failed(int err) { (void)err; }
    // One send call: its result n (err when n < 0), the bytes sent before it, the reply's
    // length and the number of this call.
    virtual void sent(int fd, ssize_t n, int err, std::size_t before, std::size_t total,
                      int tries) {
        (void)fd, (void)n, (void)err, (void)before, (void)total, (void)tries;
    }
    // The socket took nothing within the send wait.
    virtual void send_timed_out() {}
    // The whole reply went out.
    virtual void replied() {}
    // An accept failed with err (not "try again"): true to go on, false to end the loop.
    virtual bool accept_failed(int err) {
        (void)err;
        return true;
    }
};

// The numeric text of a peer address; IPv4-mapped IPv6 addresses print as IPv4.
std::string conn_peer_text(const struct sockaddr* peer);

// Serves the listening socket until an accept fails for good or `stop` is set.
void conn_serve(int listen_fd, const ConnLimits& limits, ConnService& service,
                const std::atomic<bool>& stop);
// Serves one accepted connection to its end, admitting it with `tag`.
void conn_serve_one(int fd, int tag, const ConnLimits& limits, ConnService& service);
