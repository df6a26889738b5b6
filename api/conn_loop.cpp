#include "api/conn_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "base/log.h"

namespace {

using Clock = std::chrono::steady_clock;

// The loop wakes at least this often to see the stop flag.
constexpr int kPollMaxMs = 200;
// Connections taken from the listening socket in one pass.
constexpr int kAcceptBatch = 64;
// Out of descriptors or memory: how long accepting pauses.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr std::size_t kDrainChunk = 16384;

enum class Phase { reading, writing, lingering };

// One connection. An fd of -1 marks it as ended, to be removed by the next sweep.
struct Conn {
    int fd;
    int tag;
    // Also the key under which per_peer_ counts it, so it must not change while the connection is
    // open.
    std::string peer;
    Phase phase = Phase::reading;
    Clock::time_point opened;
    // When the present phase runs out; each change of phase sets a new one.
    Clock::time_point deadline;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    // Counts what was dropped in the writing and lingering phases together, against drain_max.
    std::size_t drained = 0;
    int tries = 0;
    bool peer_done = false;  // the peer has ended sending
};

void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

class Loop {
public:
    Loop(const ConnLimits& limits, ConnService& service) : limits_(limits), service_(service) {}
    ~Loop() {
        // Whatever is still open when the loop stops is closed without a call to the service.
        for (auto& c : conns_) ::close(c->fd);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    bool empty() const { return conns_.empty(); }

    void add(int fd, int tag, std::string peer) {
        // Descriptors from accept_all are non-blocking already, but conn_serve_one passes one from
        // its caller, and a blocking recv would stall the loop.
        set_nonblocking(fd);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->tag = tag;
        c->peer = std::move(peer);
        c->opened = Clock::now();
        // Not extended as bytes arrive: the whole request has to be in within request_ms, so a
        // peer that sends a byte now and then cannot hold its place.
        c->deadline = c->opened + std::chrono::milliseconds(limits_.request_ms);
        ++per_peer_[c->peer];
        conns_.push_back(std::move(c));
    }

    // Accepts what waits on the listening socket; false when the loop is to end.
    bool accept_all(int listen_fd) {
        // The limit lets open connections have their turn during a flood; poll reports the rest
        // again on the next pass.
        for (int i = 0; i < kAcceptBatch; ++i) {
            struct sockaddr_storage peer = {};
            socklen_t len = sizeof peer;
            const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) return true;
                if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                    // Descriptors come back as connections end: wait instead of spinning.
                    accept_paused_until_ = Clock::now() + kAcceptPause;
                    return true;
                }
                // For other errors the service chooses: false ends the whole loop.
                return service_.accept_failed(err);
            }
            admit(fd, reinterpret_cast<const sockaddr*>(&peer));
        }
        return true;
    }

    bool accepting() const { return Clock::now() >= accept_paused_until_; }

    // One pass: waits for events (and the listening socket when listen_fd >= 0), serves
    // them and ends what ran out of time. False when the loop is to end.
    bool step(int listen_fd) {
        std::vector<struct pollfd> fds;
        fds.reserve(conns_.size() + 1);
        const bool listening = listen_fd >= 0 && accepting();
        if (listening) fds.push_back({listen_fd, POLLIN, 0});
        // Entry i of fds belongs to conns_[i - first], so conns_ must not be reordered or
        // shortened before the events are served. That is why end() only marks.
        const std::size_t first = fds.size();
        Clock::time_point wake = Clock::now() + std::chrono::milliseconds(kPollMaxMs);
        if (listen_fd >= 0 && !listening) wake = std::min(wake, accept_paused_until_);
        for (const auto& c : conns_) {
            fds.push_back({c->fd, events_of(*c), 0});
            wake = std::min(wake, c->deadline);
        }
        // Rounded up: in the last part of a millisecond before a deadline, rounding down would
        // give a wait of 0 and the loop would spin until it passed.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
        const int ready = poll(fds.data(), fds.size(), wait > 0 ? static_cast<int>(wait) : 0);
        // A signal is not a failure: the pass then serves nothing, but still checks the deadlines.
        if (ready < 0 && errno != EINTR) return false;
        bool go_on = true;
        if (ready > 0) {
            // The connections first: accepting may evict one of them.
            for (std::size_t i = first; i < fds.size(); ++i)
                if (fds[i].revents) serve(*conns_[i - first], fds[i].revents);
            if (listening && fds[0].revents) go_on = accept_all(listen_fd);
        }
        expire();
        sweep();
        return go_on;
    }

private:
    // While the reply goes out the rest of the request is read too: a peer that sends all
    // of a long request before it reads could otherwise never take the reply.
    static short events_of(const Conn& c) {
        if (c.phase != Phase::writing) return POLLIN;
        return static_cast<short>(c.peer_done ? POLLOUT : POLLOUT | POLLIN);
    }

    void admit(int fd, const struct sockaddr* peer) {
        std::string text = conn_peer_text(peer);
        const int tag = service_.admit(peer, text);
        if (!tag) {
            ::close(fd);
            return;
        }
        // Every local tool shares one address: at its cap the address's oldest waiting
        // connection makes room, so that one idle program cannot silence the rest.
        if (per_peer_[text] >= limits_.max_per_peer && !evict_oldest(&text)) {
            applog(LOG_DEBUG, "%s: %d connections from %s are open already: closed", limits_.name,
                   limits_.max_per_peer, text.c_str());
            ::close(fd);
            return;
        }
        if (static_cast<int>(live()) >= limits_.max_connections && !evict_oldest()) {
            applog(LOG_DEBUG, "%s: %d connections are open already: closed", limits_.name,
                   limits_.max_connections);
            ::close(fd);
            return;
        }
        add(fd, tag, std::move(text));
    }

    std::size_t live() const {
        // Connections ended earlier in this pass are still in conns_, so its size would count too
        // many.
        return static_cast<std::size_t>(
            std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->fd >= 0; }));
    }

    // Makes room for a new connection: ends the oldest one that is not sending its reply,
    // of the given peer address when there is one.
    bool evict_oldest(const std::string* peer = nullptr) {
        Conn* oldest = nullptr;
        for (auto& c : conns_)
            if (c->fd >= 0 && c->phase != Phase::writing && (!peer || c->peer == *peer) &&
                (!oldest || c->opened < oldest->opened))
                oldest = c.get();
        if (!oldest) return false;
        applog(LOG_DEBUG, "%s: the oldest waiting connection (from %s) makes room", limits_.name,
               oldest->peer.c_str());
        end(*oldest);
        return true;
    }

    void serve(Conn& c, short revents) {
        if (c.fd < 0) return;
        switch (c.phase) {
            case Phase::reading:
                read_request(c);
                break;
            case Phase::writing:
                if ((revents & POLLIN) && !c.peer_done) drain(c);
                // drain may just have ended the connection, hence the second look. Error and
                // hang-up events come this way too: the send then fails and reports the cause.
                if (c.fd >= 0 && c.phase == Phase::writing && (revents & ~POLLIN)) send_some(c);
                break;
            case Phase::lingering:
                drain(c);
                break;
        }
    }

    void read_request(Conn& c) {
        const std::size_t have = c.in.size();
        if (have >= limits_.request_max) return end(c);
        // Stretched to the limit so that recv can write straight into it, then cut to what
        // arrived: with 100 bytes held and 50 received, the size ends at 150.
        c.in.resize(limits_.request_max);
        const ssize_t n = recv(c.fd, c.in.data() + have, limits_.request_max - have, 0);
        c.in.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            service_.read_failed(errno);
            return end(c);
        }
        c.peer_done = n == 0;
        std::string reply;
        // The service sees the request from its first byte each time, not just the new part, and
        // is told when the peer has ended sending.
        switch (service_.request(c.tag, c.peer, c.in, n == 0, &reply)) {
            case ConnStep::more:
                // No more bytes can come, or none would fit, so an incomplete request will stay
                // incomplete.
                if (n == 0 || c.in.size() >= limits_.request_max) end(c);
                return;
            case ConnStep::close:
                return end(c);
            case ConnStep::reply:
                c.out = std::move(reply);
                c.in.clear();
                c.in.shrink_to_fit();
                c.phase = Phase::writing;
                c.deadline = Clock::now() + std::chrono::milliseconds(limits_.send_wait_ms);
                // Tried at once, since the socket usually has room and a short reply then needs no
                // further poll.
                send_some(c);
                return;
        }
    }

    void send_some(Conn& c) {
        const std::size_t before = c.sent;
        const ssize_t n =
            send(c.fd, c.out.data() + before, c.out.size() - before, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Saved before the service is called, as its code may change errno.
        const int err = errno;
        ++c.tries;
        service_.sent(c.fd, n, err, before, c.out.size(), c.tries);
        if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) return end(c);
        if (n > 0) c.sent += static_cast<std::size_t>(n);
        if (c.sent == c.out.size()) {
            service_.replied();
            // The reply is out: tell the peer, then read what it still sends until it closes,
            // since closing with unread bytes would reset the connection and lose the reply.
            if (c.peer_done) return end(c);
            // Ends only the sending side: the peer sees the end of the reply while its remaining
            // bytes can still be read.
            shutdown(c.fd, SHUT_WR);
            c.out.clear();
            c.out.shrink_to_fit();
            c.phase = Phase::lingering;
            c.deadline = Clock::now() + std::chrono::milliseconds(limits_.linger_ms);
            return;
        }
        // Attempts that sent nothing count too, so a peer that takes the reply in tiny pieces is
        // cut off after send_tries.
        if (c.tries >= limits_.send_tries) return end(c);
        // Each unfinished attempt starts a new wait, so send_wait_ms bounds the pause between
        // attempts and not the whole reply.
        c.deadline = Clock::now() + std::chrono::milliseconds(limits_.send_wait_ms);
    }

    // Reads and drops what the peer still sends; its end of sending ends a lingering
    // connection.
    void drain(Conn& c) {
        char buf[kDrainChunk];
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n < 0) return end(c);
        if (n == 0) {
            // Stops events_of from asking for POLLIN while the reply is still going out; a socket
            // at its end stays readable, and poll would return at once each time.
            c.peer_done = true;
            if (c.phase == Phase::lingering) end(c);
            return;
        }
        c.drained += static_cast<std::size_t>(n);
        // Stops a peer that goes on sending without end from keeping the connection busy.
        if (c.drained > limits_.drain_max) end(c);
    }

    void expire() {
        const Clock::time_point now = Clock::now();
        for (auto& c : conns_) {
            if (c->fd < 0 || now < c->deadline) continue;
            // Running out of time is reported with EAGAIN, the error a blocking read with a
            // timeout would give. A lingering connection ends silently, as its reply is out.
            if (c->phase == Phase::reading) service_.read_failed(EAGAIN);
            if (c->phase == Phase::writing) service_.send_timed_out();
            end(*c);
        }
    }

    // May be called twice, as the second call finds fd at -1; without that check the peer's count
    // would drop twice.
    void end(Conn& c) {
        if (c.fd < 0) return;
        ::close(c.fd);
        c.fd = -1;
        // Removing the entry at zero keeps the map from growing with each peer ever seen.
        if (--per_peer_[c.peer] <= 0) per_peer_.erase(c.peer);
    }

    void sweep() {
        std::erase_if(conns_, [](const auto& c) { return c->fd < 0; });
    }

    // Held by reference, like the service, so both must outlive the loop.
    const ConnLimits& limits_;
    ConnService& service_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::map<std::string, int> per_peer_;
    Clock::time_point accept_paused_until_{};
};

}  // namespace

std::string conn_peer_text(const struct sockaddr* peer) {
    // Stays "?" for other address families, so all such peers share one count.
    char text[INET6_ADDRSTRLEN] = "?";
    if (peer->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, text,
                  sizeof text);
    } else if (peer->sa_family == AF_INET6) {
        const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
        // An IPv4 peer on an IPv6 socket carries its address in the last four of sixteen bytes,
        // from offset 12. Printed as plain IPv4, it gets the same text and count whichever socket
        // it came in on.
        if (IN6_IS_ADDR_V4MAPPED(a6))
            inet_ntop(AF_INET, a6->s6_addr + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, a6, text, sizeof text);
    }
    return text;
}

void conn_serve(int listen_fd, const ConnLimits& limits, ConnService& service,
                const std::atomic<bool>& stop) {
    // accept_all goes on until accept4 says EAGAIN; on a blocking socket it would hang there once
    // the queue was empty.
    set_nonblocking(listen_fd);
    Loop loop(limits, service);
    while (!stop && loop.step(listen_fd)) {
    }
}

void conn_serve_one(int fd, int tag, const ConnLimits& limits, ConnService& service) {
    Loop loop(limits, service);
    loop.add(fd, tag, "local");
    // With -1 there is no listening socket, so the loop runs until this one connection ends. It
    // closes fd itself, and the caller must not.
    while (!loop.empty() && loop.step(-1)) {
    }
}
