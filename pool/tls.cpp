#include "pool/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/option_values.h"
#include "pool/pool.h"
#include "pool/stratum.h"

namespace {

// The library's latest error as text, at most 128 bytes.
std::string tls_error_text() {
    char text[128] = {};
    const unsigned long e = ERR_get_error();
    if (e) ERR_error_string_n(e, text, sizeof text);
    // Drops whatever else is queued for this thread, so that it cannot pass for the cause of a
    // later failure.
    ERR_clear_error();
    return e ? text : "unknown error";
}

// The host part of a pool URL ("stratum+tcp://host:port"), empty when there is none.
std::string url_host(const char* url) {
    static constexpr char kScheme[] = "stratum+tcp://";
    // sizeof counts the terminating zero, hence the - 1; the scheme matches in either case.
    if (!url || strncasecmp(url, kScheme, sizeof kScheme - 1) != 0) return {};
    const char* host = url + sizeof kScheme - 1;
    if (*host == '[') {  // an IPv6 address
        const char* end = std::strchr(host, ']');
        return end ? std::string(host + 1, end) : std::string();
    }
    const char* colon = std::strchr(host, ':');
    return colon ? std::string(host, colon) : std::string(host);
}

// A client context that negotiates the highest version both sides speak and verifies the
// server's chain against BASALT_CA_FILE, or the system's trusted store without it.
SSL_CTX* make_context() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        applog(LOG_ERR, "Create SSL Context error: %s", tls_error_text().c_str());
        return nullptr;
    }
    // With no callback, a chain that does not verify makes SSL_connect fail; handshake then adds
    // the reason to its log line.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const char* ca_file = std::getenv(kCaFileVariable);
    // A variable that is set but empty counts as unset.
    const bool trusted = ca_file && *ca_file
                             ? SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) == 1
                             : SSL_CTX_set_default_verify_paths(ctx) == 1;
    if (!trusted) {
        applog(LOG_ERR, "Create SSL Context error: %s", tls_error_text().c_str());
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Checks the certificate against the host the URL names, as a name or as an address.
bool expect_host(SSL* ssl, const std::string& host) {
    in6_addr ignored;
    const bool literal = inet_pton(AF_INET, host.c_str(), &ignored) == 1 ||
                         inet_pton(AF_INET6, host.c_str(), &ignored) == 1;
    // An address is compared with the certificate's IP entries, and no server name is sent, since
    // that TLS extension carries DNS names only.
    if (literal) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
           SSL_set1_host(ssl, host.c_str()) == 1;
}

// Runs the client handshake on a non-blocking socket within the window; false with the
// reason in *why.
bool handshake(SSL* ssl, int fd, std::chrono::milliseconds window, std::string* why_out) {
    const auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_connect(ssl);
        if (rc == 1) return true;
        const int err = SSL_get_error(ssl, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            const long verify = SSL_get_verify_result(ssl);
            std::string why = tls_error_text();
            if (verify != X509_V_OK)
                why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            applog(LOG_ERR, "SSL connect, %s", why.c_str());
            *why_out = "TLS: " + why;
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd pfd{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        const int ready = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0) {
            applog(LOG_ERR, "SSL connect, no handshake within %lld ms",
                   static_cast<long long>(window.count()));
            *why_out = "TLS: no handshake within " + std::to_string(window.count()) + " ms";
            return false;
        }
        if (ready < 0 && errno != EINTR) {
            *why_out = std::string("TLS: ") + std::strerror(errno);
            return false;
        }
    }
}

// Closes the connection after a failed write: the stream may hold part of a record.
void drop_connection(struct pool* pool) REQUIRES(pool->stratum_lock) {
    if (pool->sock != -1) {
        shutdown(pool->sock, SHUT_RDWR);
        close(pool->sock);
        pool->sock = -1;
    }
    // A partial line from this connection must not be joined to the first bytes of the next one.
    pool->sockbuf.clear();
    SSL_free(pool->tls);
    pool->tls = nullptr;
}

bool tls_pending(struct pool* pool) {
    basalt::LockGuard lock(pool->stratum_lock);
    // A full TLS record holds 16384 bytes, so a read of kRecvChunk (16380) leaves 4 decrypted
    // bytes inside the session, where polling the socket cannot see them.
    return pool->tls && SSL_pending(pool->tls) > 0;
}

ssize_t read_tls(struct pool* pool, int, char* buf, std::size_t n) REQUIRES(pool->stratum_lock) {
    // The session may have been released by another thread between two chunks.
    if (!pool->tls) return -1;
    ERR_clear_error();
    const int got = SSL_read(pool->tls, buf, static_cast<int>(n));
    if (got > 0) return got;
    const int err = SSL_get_error(pool->tls, got);
    // Part of a record yields no data yet, so this is not a failure.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return kReadAgain;
    applog(LOG_ERR, "%s failed, n = %zd", "stratum_recv_line_ssl", static_cast<ssize_t>(got));
    return got == 0 ? 0 : -1;
}

const ChunkSource kTlsChunks = {.pending = tls_pending, .read = read_tls};

}  // namespace

bool ssl_connect(struct pool* pool) { return ssl_connect_within(pool, kHandshakeWindow); }

bool ssl_connect_within(struct pool* pool, std::chrono::milliseconds window) {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1)
        return false;
    SSL* ssl = nullptr;
    int fd = -1;
    {
        basalt::LockGuard lock(pool->stratum_lock);
        fd = pool->sock;
        if (fd == -1) return false;
        if (!pool->tls_ctx) pool->tls_ctx = make_context();
        if (!pool->tls_ctx) return false;
        ssl = SSL_new(pool->tls_ctx);
    }
    const std::string host = url_host(pool->stratum_url);
    const int flags = fcntl(fd, F_GETFL, 0);
    bool ok = ssl && !host.empty() && expect_host(ssl, host) && SSL_set_fd(ssl, fd) == 1 &&
              flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    std::string why = ok ? "" : "TLS: " + tls_error_text();
    if (!ok && ssl) applog(LOG_ERR, "SSL connect, %s", tls_error_text().c_str());
    ok = ok && handshake(ssl, fd, window, &why);

    basalt::LockGuard lock(pool->stratum_lock);
    if (!ok) pool->connect_error = why;
    if (ok && pool->sock != fd) {
        applog(LOG_DEBUG, "pool %d, connection dropped during the TLS handshake", pool->pool_no);
        ok = false;
    }
    if (!ok) {
        SSL_free(ssl);
        return false;
    }
    SSL_free(pool->tls);
    pool->tls = ssl;
    applog(LOG_NOTICE, "Connected with %s encryption", SSL_get_cipher(ssl));
    return true;
}

bool stratum_connect_ssl(struct pool* pool) {
    {
        basalt::LockGuard lock(pool->stratum_lock);
        // Until the new handshake is done, senders and readers find null and fail, rather than
        // using a session tied to the old descriptor.
        SSL_free(pool->tls);
        pool->tls = nullptr;
    }
    if (!stratum_connect(pool)) return false;
    if (ssl_connect(pool)) return true;
    stratum_disconnect(pool);
    return false;
}

void stratum_disconnect_ssl(struct pool* pool) {
    stratum_disconnect(pool);
    basalt::LockGuard lock(pool->stratum_lock);
    SSL_free(pool->tls);
    pool->tls = nullptr;
    SSL_CTX_free(pool->tls_ctx);
    pool->tls_ctx = nullptr;
}

std::optional<std::string> stratum_recv_line_ssl_within(struct pool* pool,
                                                        std::chrono::milliseconds window) {
    return recv_line_from(pool, window, kTlsChunks, nullptr);
}

std::optional<std::string> stratum_recv_line_ssl(struct pool* pool) {
    return stratum_recv_line_ssl_within(pool, receive_window());
}

bool stratum_send_line_ssl(struct pool* pool, const char* text) {
    if (opt_protocol)
        applog(LOG_NOTICE, "pool %d, > %s", pool->pool_no, protocol_log_text(pool, text).c_str());
    // A null text sends just the newline.
    std::string out(text ? text : "");
    out.push_back('\n');
    basalt::LockGuard lock(pool->stratum_lock);
    if (!pool->tls) {
        applog(LOG_DEBUG, "ssl invalid!");
        return false;
    }
    ERR_clear_error();
    // Text and newline go out in one call, so no other sender can get in between.
    const int rc = SSL_write(pool->tls, out.data(), static_cast<int>(out.size()));
    if (rc == static_cast<int>(out.size())) {
        applog(LOG_NOTICE, "send_line_beam success");
        return true;
    }
    // A full socket buffer also ends up here. The write is not retried, because OpenSSL would need
    // the same data again before anything else could be sent.
    applog(LOG_ERR, rc == 0 ? "send_line_beam, ret = 0" : "send_line_beam, ret < 0");
    drop_connection(pool);
    return false;
}
