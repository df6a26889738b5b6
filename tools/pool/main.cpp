// basalt-pool: a test pool that serves jobs with known answers, judges every share on
// its own and can misbehave on request, so that the daemon's mining and failure paths
// can be driven end to end.
#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "tools/pool/server.h"

#ifndef BASALT_VECTORS_DIR
#error "BASALT_VECTORS_DIR must name the known-answer vectors directory"
#endif

namespace basalt::testpool {

namespace {

// The protocols that --algo can name: module_named searches this table, so a new module must be
// listed here as well as in the usage text. Just the modules' addresses are taken, so the order in
// which the files' globals are initialised does not matter.
const ProtocolModule* const kModules[] = {&ckb_module, &vbk_module, &ae_module, &beam_module,
                                          &grin29_module};
// Keeps output lines whole, since connection threads and the accept loop all print to stdout.
// Stats::share takes it while holding the Stats mutex, so code that holds g_out must not call into
// Stats: the opposite order could deadlock.
std::mutex g_out;
// Connections the kernel holds for the pool before it accepts them.
constexpr int kListenBacklog = 16;

// Kept by hand apart from kOptionRules: an option added, renamed or given another default has to
// be changed in both places.
const char kUsage[] =
    "Usage: basalt-pool [options]\n"
    "A test pool: serves jobs built from known-answer vectors, judges every submitted\n"
    "share by the known answer and by recomputing the proof of work, and prints one line\n"
    "per share with its verdict.\n"
    "\n"
    "  --port N            port to listen on (default 3333; 0 picks a free one)\n"
    "  --bind ADDR         address to listen on, IPv4 or IPv6 (default 127.0.0.1)\n"
    "  --algo NAME         protocol to speak: ckb (default), vbk, ae, beam or grin29\n"
    "  --vectors FILE      also serve the jobs of this vector file (repeatable)\n"
    "  --vectors-only      serve only the --vectors files, not the vectors directory's\n"
    "  --vectors-dir DIR   where the known-answer vectors are (default: the build's)\n"
    "  --status FILE       keep the running counts in this JSON file\n"
    "  --job-interval S    seconds between new jobs (default 30)\n"
    "  --target HEX        share target, 64 hex digits (default 16 leading zero bits, a\n"
    "                      share per 64 to 256 nonces of a simulated board's test ticket;\n"
    "                      32 with --known-answers; vbk uses the first 48)\n"
    "  --known-answers     serve the jobs for known answers: ckb extranonce2 sized as\n"
    "                      below, share target 32 leading zero bits\n"
    "  --extranonce2 N     ckb extranonce2 bytes, 5 to 15 (default 12, extranonce1 4)\n"
    "  --long-job-id       give every job an id of 64 characters or more (ckb)\n"
    "  --drop-after N      close a connection after N shares\n"
    "  --stall-after N     after N shares, go silent: read but answer nothing\n"
    "  --garbage           send malformed lines (and a line of another protocol)\n"
    "                      before every job\n"
    "  --reject REASON     reject every share with this reason\n"
    "  --quiet             print only the listening line and the share lines\n"
    "  --tls-cert FILE     serve over TLS with this certificate chain (PEM; beam)\n"
    "  --tls-key FILE      the certificate's key (PEM)\n"
    "  --cancel-after N    beam: cancel the current job after N shares, send no more jobs\n"
    "  --help              this text\n"
    "\n"
    "With --known-answers, each ckb job's extranonce2 spans the 5 nonce bytes the chips\n"
    "search plus the zero bytes before them in the block's nonce (up to 4): the miner's\n"
    "counter is 0 there on the first chain after a clean job, so that chain's work holds\n"
    "the block's nonce and the other chains' works differ. Verdict lines read:\n"
    "  share N conn C job ID nonce2 HEX: accepted (known answer, Z zero bits)\n"
    "  share N conn C job ID nonce2 HEX: rejected: REASON\n"
    "A known answer whose recomputed hash disagrees is accepted and flagged\n"
    "\"[recomputed hash differs from the known answer's]\" (counted as mismatches).\n"
    "\n"
    "vbk serves the golden headers of vbk_golden.json (timestamps far in the future, so a\n"
    "miner's first chain hashes the header as it is); every other job interval it sends a\n"
    "mempool update with another merkle root instead. Its verdict lines show the nonce as\n"
    "NONCE@NTIME in place of nonce2.\n";

}  // namespace

// High nibble first, in lowercase: the bytes 0x0A 0xFF give "0aff". Zero bytes give an empty
// string.
std::string to_hex(const uint8_t* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Takes digits of either case. An odd length fails before `out` is touched, while a bad digit
// leaves the bytes decoded so far in it, so `out` means something only after true. An empty string
// succeeds with no bytes, which is why callers also check the size they expect.
bool from_hex(const std::string& hex, std::vector<uint8_t>& out) {
    if (hex.size() % 2) return false;
    out.clear();
    auto nib = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // The length is even here, so i + 1 stays inside the string.
        const int hi = nib(hex[i]), lo = nib(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

Connection::~Connection() { close_now(); }

// Can be called again at no cost, as the destructor does after an explicit close: both handles are
// reset once released. The TLS object goes first while its socket is still open; SSL_free does not
// close a descriptor attached with SSL_set_fd, so the descriptor is closed here.
void Connection::close_now() {
    if (tls_) SSL_free(tls_);
    tls_ = nullptr;
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
    }
    fd_ = -1;
}

// Adds the newline that ends a message and loops because a send may take just part of the bytes.
// On false the peer may already have received the start of the line, so the connection is of no
// further use to the caller.
bool Connection::send_line(const std::string& line) {
    if (fd_ < 0) return false;
    const std::string out = line + "\n";
    std::size_t off = 0;
    while (off < out.size()) {
        const ssize_t n =
            tls_ ? SSL_write(tls_, out.data() + off, static_cast<int>(out.size() - off))
                 : send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Three outcomes: a line without its newline; nothing with `closed` false, when no whole line has
// come yet; nothing with `closed` true, when the connection is over. Bytes after a newline stay in
// buf_, so two lines that arrive together are returned by two calls, the second without touching
// the socket. The timeout bounds each wait, not the whole call, and an unfinished line is kept for
// the next call.
std::optional<std::string> Connection::read_line(int timeout_ms, bool& closed) {
    closed = false;
    for (;;) {
        const std::size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        if (buf_.size() > (1u << 20)) {  // a miner never sends lines this long
            closed = true;
            return std::nullopt;
        }
        pollfd pfd{fd_, POLLIN, 0};
        // OpenSSL may already hold decrypted bytes from a record read earlier. The socket then
        // shows nothing to read, and poll would wait although data is at hand, so pending bytes
        // count as ready.
        const int rc = tls_ && SSL_pending(tls_) > 0 ? 1 : poll(&pfd, 1, timeout_ms);
        if (rc == 0) return std::nullopt;
        char chunk[4096];
        // Stays -1 when poll itself fails, which then ends the connection like a failed read.
        ssize_t n = -1;
        if (rc > 0 && tls_) {
            n = SSL_read(tls_, chunk, sizeof chunk);
            // A record not yet whole, or handshake traffic: nothing for the caller yet.
            if (n <= 0 && SSL_get_error(tls_, static_cast<int>(n)) == SSL_ERROR_WANT_READ)
                return std::nullopt;
        } else if (rc > 0) {
            n = recv(fd_, chunk, sizeof chunk, 0);
        }
        if (n <= 0) {
            closed = true;
            return std::nullopt;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Like the other counting methods, updates its counter and rewrites the status file under one
// lock, so the files appear in the order of the counts and no two threads write the temporary file
// at once.
void Stats::connection_opened() {
    std::lock_guard<std::mutex> lock(mu_);
    ++connections_;
    write_locked();
}

void Stats::job_sent() {
    std::lock_guard<std::mutex> lock(mu_);
    ++jobs_;
    write_locked();
}

// Counts one judged share and prints its verdict line. The line is printed with mu_ still held, so
// share numbers come out in ascending order even when several connections submit at once.
void Stats::share(int conn, const std::string& job_id, const std::string& nonce, const Verdict& v) {
    std::lock_guard<std::mutex> lock(mu_);
    ++shares_;
    if (v.accepted)
        ++accepted_;
    else {
        ++rejected_;
        ++reasons_[v.reason];
    }
    if (v.known_answer) ++known_;
    if (v.mismatch) ++mismatches_;
    std::string detail;
    // A negative zero_bits means that no hash was computed, so there is no bit count to show. With
    // a known answer and 35 bits the text is "accepted (known answer, 35 zero bits)".
    if (v.accepted && v.zero_bits < 0 && !v.known_answer) {
        detail = "accepted (well formed, not recomputed)";
    } else if (v.accepted) {
        detail = std::string("accepted (") + (v.known_answer ? "known answer" : "recomputed") +
                 ", " + std::to_string(v.zero_bits) + " zero bits)";
    } else {
        detail = "rejected: " + v.reason;
        if (v.zero_bits >= 0) detail += " (" + std::to_string(v.zero_bits) + " zero bits)";
    }
    if (!v.note.empty()) detail += " [" + v.note + "]";
    {
        std::lock_guard<std::mutex> out(g_out);
        std::printf("share %lld conn %d job %s nonce2 %s: %s\n", static_cast<long long>(shares_),
                    conn, job_id.c_str(), nonce.c_str(), detail.c_str());
        std::fflush(stdout);
    }
    write_locked();
}

void Stats::write_status() {
    std::lock_guard<std::mutex> lock(mu_);
    write_locked();
}

// The caller must hold mu_, which is not recursive: locking it again here would deadlock. Without
// a status path there is nothing to do.
void Stats::write_locked() {
    if (path_.empty()) return;
    std::string reasons;
    // Reasons become JSON keys, so quotes and backslashes are escaped and control characters
    // dropped. Two reasons give a text like "Job not found":1,"Duplicate share":2, with the comma
    // put before each entry but the first.
    for (const auto& [reason, n] : reasons_) {
        std::string key;
        for (char c : reason) {
            if (c == '"' || c == '\\') key += '\\';
            if (static_cast<unsigned char>(c) >= 0x20) key += c;
        }
        reasons += (reasons.empty() ? "" : ",") + ("\"" + key + "\":" + std::to_string(n));
    }
    // Holds just the part of bounded length: fixed text, a protocol name and seven counts of at
    // most 20 characters. The reasons can grow without limit, so they are appended as a string
    // below.
    char body[512];
    std::snprintf(
        body, sizeof body,
        "{\"algo\":\"%s\",\"connections\":%lld,\"jobs\":%lld,\"shares\":%lld,\"accepted\":%lld,"
        "\"rejected\":%lld,\"known_answers\":%lld,\"mismatches\":%lld,\"reasons\":{",
        algo_.c_str(), static_cast<long long>(connections_), static_cast<long long>(jobs_),
        static_cast<long long>(shares_), static_cast<long long>(accepted_),
        static_cast<long long>(rejected_), static_cast<long long>(known_),
        static_cast<long long>(mismatches_));
    const std::string text = body + reasons + "}}\n";
    // Written whole and renamed, so a reader never sees half a file.
    const std::string tmp = path_ + ".tmp";
    // A file that cannot be opened leaves the previous status in place, and the next count tries
    // again. The temporary file lies beside the target because rename replaces a file in one step
    // only within a file system.
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        std::rename(tmp.c_str(), path_.c_str());
    }
}

// The body of a client's thread. `conn` takes over the descriptor and closes it on every return;
// `module` and `ctx` are borrowed and must outlive the thread. A connection is counted after its
// TLS handshake, so failed handshakes do not show in the status.
static void serve(const ProtocolModule* module, Context* ctx, int fd, int id) {
    Connection conn(fd, id);
    if (ctx->tls) {
        // A client that refuses our certificate ends here, before any line.
        timeval tv{10, 0};
        // SSL_accept blocks on the socket, so a client that connects and then sends nothing would
        // hold this thread forever. The receive timeout of 10 seconds ends that wait.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* tls = SSL_new(ctx->tls);
        SSL_set_fd(tls, fd);
        conn.use_tls(tls);
        if (SSL_accept(tls) != 1) {
            // Remains "closed" when OpenSSL queued no error, as when the client just hangs up.
            char why[256] = "closed";
            if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, why, sizeof why);
            ERR_clear_error();
            std::lock_guard<std::mutex> out(g_out);
            std::printf("connection %d: TLS handshake failed: %s\n", id, why);
            std::fflush(stdout);
            return;
        }
        // Zero removes the timeout again: from here on read_line limits its waits with poll.
        tv = {0, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ctx->stats->connection_opened();
    std::unique_ptr<Session> session = module->open(*ctx);
    // The short read timeout is what drives the session's timed work: on_tick runs after each
    // line, and about every 100 ms on a quiet connection. Either callback ends the connection by
    // returning false.
    for (;;) {
        bool closed = false;
        std::optional<std::string> line = conn.read_line(100, closed);
        if (closed) break;
        if (line && !session->on_line(conn, *line)) break;
        if (!session->on_tick(conn)) break;
    }
    if (!ctx->opts.quiet) {
        std::lock_guard<std::mutex> out(g_out);
        std::printf("connection %d closed\n", id);
        std::fflush(stdout);
    }
}

namespace {

// A count given on the command line: 0 to 1000000.
bool count_value(const char* s, int& out) {
    // strtol stops at the first character it cannot use, so "12x" fails on *end and an empty
    // argument on *s. A number too large for long comes back as LONG_MAX or LONG_MIN and fails the
    // range check. `out` changes only on success.
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < 0 || v > 1000000) return false;
    out = static_cast<int>(v);
    return true;
}

// One command-line option: its name and the field it sets, as given (`text`, `list`), to
// true (`flag`) or to a count (`count`); `valid` then checks the options. --help sets
// nothing: it prints the usage.
struct OptionRule {
    const char* name;
    // A rule sets at most one of the four member pointers below; apply uses the first it finds.
    std::string Options::*text = nullptr;
    std::vector<std::string> Options::*list = nullptr;
    bool Options::*flag = nullptr;
    int Options::*count = nullptr;
    bool (*valid)(const Options& o) = nullptr;

    bool takes_value() const { return text || list || count; }
    // Help is recognised by having no field to set, so a new rule left without a field would print
    // the usage too.
    bool is_help() const { return !takes_value() && !flag; }
    // False when the value is bad.
    bool apply(Options& o, const char* value) const {
        if (text)
            o.*text = value;
        else if (list)
            (o.*list).push_back(value);
        else if (flag)
            o.*flag = true;
        else if (count && !count_value(value, o.*count))
            return false;
        // Runs after the value is stored, because the check reads it from the options. A refused
        // value therefore stays in `o`, which does no harm as parse_options then ends the program.
        return !valid || valid(o);
    }
};

// A rule's place in the table is its getopt code less one. The count rules check just what
// count_value leaves open: it already refuses negative numbers, so the port needs only its upper
// limit.
constexpr OptionRule kOptionRules[] = {
    {.name = "port",
     .count = &Options::port,
     .valid = [](const Options& o) { return o.port <= 65535; }},
    {.name = "bind", .text = &Options::bind},
    {.name = "algo", .text = &Options::algo},
    {.name = "vectors", .list = &Options::vector_files},
    {.name = "vectors-only", .flag = &Options::vectors_only},
    {.name = "vectors-dir", .text = &Options::vectors_dir},
    {.name = "status", .text = &Options::status_file},
    {.name = "job-interval",
     .count = &Options::job_interval,
     .valid = [](const Options& o) { return o.job_interval > 0; }},
    {.name = "target",
     .text = &Options::target_hex,
     .valid =
         [](const Options& o) {
             std::vector<uint8_t> t;
             return from_hex(o.target_hex, t) && t.size() == 32;
         }},
    {.name = "long-job-id", .flag = &Options::long_job_id},
    {.name = "drop-after", .count = &Options::drop_after},
    {.name = "stall-after", .count = &Options::stall_after},
    {.name = "garbage", .flag = &Options::garbage},
    {.name = "reject", .text = &Options::reject_reason},
    {.name = "quiet", .flag = &Options::quiet},
    {.name = "help"},
    {.name = "tls-cert", .text = &Options::tls_cert},
    {.name = "tls-key", .text = &Options::tls_key},
    {.name = "cancel-after", .count = &Options::cancel_after},
    {.name = "known-answers", .flag = &Options::known_answers},
    {.name = "extranonce2",
     .count = &Options::extranonce2,
     .valid = [](const Options& o) { return o.extranonce2 >= 5 && o.extranonce2 <= 15; }},
};
constexpr int kOptionCount = static_cast<int>(std::size(kOptionRules));

// Reads the command line into `opts`. Returns the exit code when the program ends here
// (--help, or a bad option), none when it goes on to serve.
std::optional<int> parse_options(int argc, char** argv, Options& opts) {
    // The extra entry stays all zero, which is how getopt_long finds the end of the list.
    option long_opts[kOptionCount + 1] = {};
    for (int i = 0; i < kOptionCount; ++i)
        long_opts[i] = {kOptionRules[i].name,
                        kOptionRules[i].takes_value() ? required_argument : no_argument, nullptr,
                        i + 1};
    int c;
    while ((c = getopt_long(argc, argv, "", long_opts, nullptr)) != -1) {
        // Codes start at 1: --bind, at index 1, returns 2 and leads back to kOptionRules[1]. For
        // an unknown option or a missing value getopt_long returns '?', which is 63 and above the
        // table's 21 codes, so no rule is found. A table of 63 rules or more would make the two
        // collide.
        const OptionRule* rule = c >= 1 && c <= kOptionCount ? &kOptionRules[c - 1] : nullptr;
        if (rule && rule->is_help()) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!rule || !rule->apply(opts, optarg)) {
            // optarg is null for a flag or an unknown option, and a null must not reach %s.
            std::fprintf(stderr, "basalt-pool: bad option%s%s; see --help\n",
                         optarg ? " value " : "", optarg ? optarg : "");
            return 1;
        }
    }
    return std::nullopt;
}

const ProtocolModule* module_named(const std::string& name) {
    for (const ProtocolModule* m : kModules)
        if (name == m->name) return m;
    return nullptr;
}

// The bind address as "host:port" for messages, with IPv6 addresses in brackets.
std::string endpoint_text(const std::string& host, int port) {
    // A numeric IPv4 address has no colon, so a colon marks IPv6: "::1" and 3333 give
    // "[::1]:3333".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The listening socket on the options' address (IPv4 or IPv6, numeric; an IPv6 address
// may come in brackets) and port, with the port it listens on in `port` (filled in when
// it was 0); -1 with the reason printed.
int listen_on(const Options& opts, std::string& host, int& port) {
    host = opts.bind;
    // getaddrinfo wants the bare address. The caller gets it bare as well, so endpoint_text does
    // not add a second pair of brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    port = opts.port;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only: no name is looked up, and a host name such as "localhost" is refused with
    // EAI_NONAME, reported below as not being an address.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (gai != 0) {
        std::fprintf(stderr, "basalt-pool: cannot listen on %s: %s\n",
                     endpoint_text(host, port).c_str(),
                     gai == EAI_NONAME ? "not an IPv4 or IPv6 address" : gai_strerror(gai));
        return -1;
    }
    const int lfd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets the pool start again on a port whose old connections are still in TIME_WAIT.
    if (lfd >= 0) setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool ok = lfd >= 0 && bind(lfd, found->ai_addr, found->ai_addrlen) == 0 &&
                    listen(lfd, kListenBacklog) == 0;
    // Saved at once, because freeaddrinfo may change errno before the message is printed.
    const int saved_errno = errno;
    freeaddrinfo(found);
    if (!ok) {
        std::fprintf(stderr, "basalt-pool: cannot listen on %s: %s\n",
                     endpoint_text(host, port).c_str(), std::strerror(saved_errno));
        if (lfd >= 0) close(lfd);
        return -1;
    }
    // Large enough for either address family. Asking the socket gives the port the kernel chose
    // when 0 was requested, and the same port as before otherwise.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &len);
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return lfd;
}

// The TLS context when a certificate or key is given; false, with the reason printed,
// when they cannot be used.
bool use_tls(const Options& opts, Context& ctx) {
    // With neither option the pool speaks plain TCP. Giving just one of them goes on to the
    // loading below and fails there.
    if (opts.tls_cert.empty() && opts.tls_key.empty()) return true;
    ctx.tls = SSL_CTX_new(TLS_server_method());
    // The order matters: the certificate and the key are loaded first, then checked to belong
    // together. The context is shared, and serve makes an SSL object from it for each connection.
    if (!ctx.tls || SSL_CTX_use_certificate_chain_file(ctx.tls, opts.tls_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.tls, opts.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.tls) != 1) {
        std::fprintf(stderr, "basalt-pool: cannot use the TLS certificate %s and key %s\n",
                     opts.tls_cert.c_str(), opts.tls_key.c_str());
        return false;
    }
    return true;
}

// Serves every client on a thread of its own; returns only when accepting fails.
int accept_clients(const ProtocolModule* module, Context& ctx, int lfd) {
    for (int id = 0;; ++id) {
        const int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) {
            // An interrupted accept also advances `id`, so ids are unique but may skip a number.
            if (errno == EINTR) continue;
            return 1;
        }
        if (!ctx.opts.quiet) {
            std::lock_guard<std::mutex> out(g_out);
            std::printf("connection %d opened\n", id);
            std::fflush(stdout);
        }
        // Nobody joins these threads. serve owns `fd` from here on, and the "opened" line is
        // already out before the connection can print anything.
        std::thread(serve, module, &ctx, fd, id).detach();
    }
}

// Options, protocol and jobs are checked before the port is opened, so a bad command line never
// accepts a client. `stats` and `ctx` live on this stack frame while client threads hold pointers
// to them, which works because accept_clients normally does not return.
int run(int argc, char** argv) {
    Options opts;
    opts.vectors_dir = BASALT_VECTORS_DIR;
    // Tests whether there is a code, not its value: --help yields 0 and must still end the
    // program.
    if (const std::optional<int> exit_code = parse_options(argc, argv, opts)) return *exit_code;
    const ProtocolModule* module = module_named(opts.algo);
    if (!module) {
        std::fprintf(stderr, "basalt-pool: no protocol module for '%s'\n", opts.algo.c_str());
        return 1;
    }
    std::string error;
    if (!module->load_jobs(opts, error)) {
        std::fprintf(stderr, "basalt-pool: %s\n", error.c_str());
        return 1;
    }
    std::string host;
    int port = 0;
    const int lfd = listen_on(opts, host, port);
    if (lfd < 0) return 1;
    Stats stats(opts.algo, opts.status_file);
    // Writes the file before the first client, so a reader need not wait for a connection to find
    // it.
    stats.write_status();
    Context ctx{opts, &stats};
    if (!use_tls(opts, ctx)) return 1;
    // Always printed: with --port 0 it is how a caller learns the port.
    std::printf("basalt-pool %s listening on %s\n", module->name,
                endpoint_text(host, port).c_str());
    std::fflush(stdout);
    return accept_clients(module, ctx, lfd);
}

}  // namespace

}  // namespace basalt::testpool

// SSL_write has no counterpart to the MSG_NOSIGNAL used for plain sockets, so without ignoring
// SIGPIPE one client that hangs up could end the whole pool. Set before any thread starts, it
// holds for all of them, and a write to a closed peer returns an error instead.
int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    return basalt::testpool::run(argc, argv);
}
