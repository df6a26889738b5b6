/*
 * Accepts clients on a loopback port, opens a pool connection for each and passes bytes between
 * the two, altering the pool's side as the current mode demands. The acceptor thread starts one
 * thread per client; that thread runs serve, which polls both sockets and hands what it reads to a
 * Link. The Link cuts the bytes into lines and remembers the ids of submissions from the client,
 * so that it can recognise their answers from the pool. The mode, the stop flag and the counters
 * are atomics shared between threads, while each Link stays within one thread and needs no lock.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

// The longest wait in poll, and so roughly how late an idle loop notices stop_, a new mode or a
// due drip.
constexpr std::chrono::milliseconds kPollStep{100};

int loopback_socket(int port, bool listening) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* addr = reinterpret_cast<const sockaddr*>(&a);
    const bool ok = listening ? bind(fd, addr, sizeof a) == 0 && listen(fd, 8) == 0
                              : connect(fd, addr, sizeof a) == 0;
    if (ok) return fd;
    close(fd);
    return -1;
}

bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // send may take only part of the text, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a write to a closed peer into an error return, where a SIGPIPE would by default
        // end the whole test process.
        const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The "id" of a JSON line as compact JSON text; empty when the line has none.
std::string id_text(json_t* msg) {
    json_t* id = json_object_get(msg, "id");
    if (!id || json_is_null(id)) return {};
    // An id is usually a bare number or string, which Jansson dumps only with JSON_ENCODE_ANY. The
    // text keeps the types apart: the number 7 and the string "7" give different keys.
    char* text = json_dumps(id, JSON_ENCODE_ANY | JSON_COMPACT);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

std::string dump_line(json_t* msg) {
    char* text = json_dumps(msg, JSON_COMPACT);
    std::string out = text ? text : "";
    std::free(text);
    return out + "\n";
}

// One client connection and its pool connection, each line judged on its way.
class Link {
public:
    Link(int client, int pool) : client_(client), pool_(pool) {}

    // The daemon's bytes go to the pool as they come; the ids of its submissions are noted.
    bool from_client(std::string_view bytes) {
        // A read can end in the middle of a line, so the rest waits here for its newline. This
        // copy serves only for judging; the bytes themselves are forwarded below, whether or not a
        // line parses.
        client_buf_.append(bytes);
        for (std::size_t nl; (nl = client_buf_.find('\n')) != std::string::npos;) {
            const std::string line = client_buf_.substr(0, nl);
            client_buf_.erase(0, nl + 1);
            // Text that is not valid JSON gives a null msg. Jansson's getters then return null as
            // well, so the line counts as no submission.
            json_t* msg = json_loads(line.c_str(), 0, nullptr);
            const char* method = json_string_value(json_object_get(msg, "method"));
            const std::string id = id_text(msg);
            if (method &&
                (std::string_view(method) == "mining.submit" ||
                 std::string_view(method) == "submit" || std::string_view(method) == "solution")) {
                submits_.insert(id);
                if (json_is_integer(json_object_get(msg, "id")))
                    max_id_ = std::max(max_id_, json_integer_value(json_object_get(msg, "id")));
            }
            json_decref(msg);
        }
        return send_all(pool_, bytes);
    }

    // The pool's bytes, as the mode says. Complete lines are judged; a partial one waits.
    bool from_pool(std::string_view bytes, Relay::Mode mode, std::atomic<int>& swallowed,
                   std::atomic<int>& injected) {
        pool_buf_.append(bytes);
        if (mode == Relay::Mode::drip) return true;  // dripped by tick()
        if (mode == Relay::Mode::pass) {
            // Whole lines are noted (a submission's answer), then everything goes on as is.
            take_lines(nullptr);
            // The complete lines are in pending_ and the unfinished tail is in pool_buf_, so
            // sending them in this order keeps the order of the stream.
            const bool ok = send_all(client_, pending_) && send_all(client_, pool_buf_);
            pending_.clear();
            pool_buf_.clear();
            return ok;
        }
        std::string out;
        take_lines([&](const std::string& line, json_t* msg, bool answer) {
            if (answer && mode == Relay::Mode::swallow) {
                ++swallowed;
                return;
            }
            out += line + "\n";
            if (!answer || mode != Relay::Mode::inject) return;
            out += line + "\n";  // the same answer again
            // The copy keeps the answer's id but carries a false result and an error, so it
            // contradicts an accepting answer just sent.
            json_t* flipped = json_deep_copy(msg);
            json_object_set_new(flipped, "result", json_false());
            json_object_set_new(flipped, "error", json_pack("[i,s,n]", 23, "injected"));
            out += dump_line(flipped);
            json_decref(flipped);
            // The id lies 100000 above the highest integer id submitted, for example 100012 after
            // 12, so it matches no submission seen so far.
            json_t* foreign =
                json_pack("{s:I,s:b,s:n}", "id", static_cast<json_int_t>(max_id_ + 100000),
                          "result", 1, "error");
            out += dump_line(foreign);
            json_decref(foreign);
            injected += 3;
        });
        // When out is empty, as when every line was swallowed, nothing is sent and the link stays
        // open.
        return send_all(client_, out);
    }

    // Drip mode: one byte of what the pool sent (newlines left out; a space when the pool
    // sent nothing).
    bool tick() {
        // Line ends are stripped from the whole buffer before a byte is taken. If the pool sent
        // "{}" and a newline, three ticks send the two braces and then a space.
        std::string all = pending_ + pool_buf_;
        pending_.clear();
        std::erase(all, '\n');
        std::erase(all, '\r');
        const char byte = all.empty() ? ' ' : all.front();
        pool_buf_ = all.empty() ? std::string() : all.substr(1);
        return send_all(client_, std::string_view(&byte, 1));
    }

    int client() const { return client_; }
    int pool() const { return pool_; }

private:
    // Takes each complete line off pool_buf_ and judges it. An answer has no method and an id that
    // from_client noted; looking the id up also removes it, so a repeated reply from the pool is
    // no longer taken for an answer.
    template <typename F>
    void take_lines(F&& each) {
        for (std::size_t nl; (nl = pool_buf_.find('\n')) != std::string::npos;) {
            const std::string line = pool_buf_.substr(0, nl);
            pool_buf_.erase(0, nl + 1);
            json_t* msg = json_loads(line.c_str(), 0, nullptr);
            const std::string id = id_text(msg);
            const bool answer =
                msg && !json_object_get(msg, "method") && !id.empty() && submits_.erase(id) > 0;
            // The choice must be made at compile time, since a nullptr cannot be called and the
            // other branch would not compile for it.
            if constexpr (std::is_same_v<std::decay_t<F>, std::nullptr_t>)
                pending_ += line + "\n";
            else
                each(line, msg, answer);
            json_decref(msg);
        }
    }

    int client_, pool_;
    std::string client_buf_, pool_buf_, pending_;
    // Ids of submissions still waiting for an answer, in the text form made by id_text.
    std::multiset<std::string> submits_;
    json_int_t max_id_ = 0;
};

}  // namespace

Relay::Relay(int pool_port, std::chrono::milliseconds drip_gap)
    : pool_port_(pool_port), drip_gap_(drip_gap) {
    listen_fd_ = loopback_socket(0, true);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (listen_fd_ >= 0 && getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
    // Started last, because the thread reads listen_fd_, which is neither atomic nor locked.
    acceptor_ = std::thread([this] { accept_loop(); });
}

Relay::~Relay() {
    stop_ = true;
    // The acceptor is joined first, so no new thread can appear in threads_ while the others are
    // joined. The listening socket is closed once nobody polls it.
    acceptor_.join();
    std::lock_guard lock(threads_lock_);
    for (std::thread& t : threads_) t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
}

void Relay::accept_loop() {
    while (!stop_ && listen_fd_ >= 0) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        // A time-out and an error both lead back to the check of stop_.
        if (poll(&pfd, 1, static_cast<int>(kPollStep.count())) <= 0) continue;
        const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++connections_;
        std::lock_guard lock(threads_lock_);
        threads_.emplace_back([this, client] { serve(client); });
    }
}

void Relay::serve(int client) {
    const int pool = loopback_socket(pool_port_, false);
    Link link(client, pool);
    auto next_drip = std::chrono::steady_clock::now();
    // Without a pool connection the loop is skipped and the client is closed at once.
    bool open = pool >= 0;
    while (open && !stop_) {
        pollfd fds[2] = {{client, POLLIN, 0}, {pool, POLLIN, 0}};
        poll(fds, 2, static_cast<int>(kPollStep.count()));
        char buf[16384];
        // Read once per round, so that from_pool and the drip below act on the same mode even if a
        // test changes it in between.
        const Mode mode = mode_;
        // A hang-up or an error also leads to recv, whose result of 0 or less then ends the loop
        // and closes both sides.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = recv(client, buf, sizeof buf, 0);
            open = n > 0 && link.from_client(std::string_view(buf, static_cast<std::size_t>(n)));
        }
        if (open && fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = recv(pool, buf, sizeof buf, 0);
            open = n > 0 && link.from_pool(std::string_view(buf, static_cast<std::size_t>(n)), mode,
                                           swallowed_, injected_);
        }
        // The first byte is due at once. Later ones are at least drip_gap_ apart, plus the time
        // until poll returns.
        if (open && mode == Mode::drip && std::chrono::steady_clock::now() >= next_drip) {
            open = link.tick();
            next_drip = std::chrono::steady_clock::now() + drip_gap_;
        }
    }
    close(client);
    if (pool >= 0) close(pool);
}
