// The TLS transport against a small TLS server with an authority made for each test run:
// lines both ways, and a handshake refused for every certificate that does not verify.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/option_values.h"
#include "frontend/runtime.h"
#include "pool/session.h"
#include "pool/threads.h"
#include "pool/tls.h"
#include "tests/pool/peer.h"
#include "tests/pool/pool_fixture.h"

namespace {

using namespace std::chrono_literals;

// A key and a certificate; the certificate is an authority's own or signed by one.
struct Identity {
    // Both pointers stay null until make_identity fills them, and the free functions in the
    // destructor accept null. The struct owns both objects.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Identity() = default;
    // A copy would hold the same two pointers and free them a second time, so identities are
    // passed by reference only.
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Builds one extension from its text form and appends it (-1 is the end of the list). The context
// names issuer and subject for values that refer to them. X509_add_ext stores a duplicate, so ext
// is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// subject_alt: e.g. "DNS:localhost"; none for an authority. The certificate is valid from
// not_before to not_after seconds from now.
void make_identity(Identity& id, const char* name, const Identity* issuer, const char* subject_alt,
                   long not_before = -3600, long not_after = 3600) {
    // A null issuer makes the certificate sign itself, with its own name as issuer. An issuer that
    // is given must already have its key and certificate.
    id.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    id.cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(id.cert, 2);
    static long serial = 1;
    // The static counter gives each certificate of the run its own serial number, since an issuer
    // must not use one twice.
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(id.cert), not_before);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), not_after);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(id.cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509* issuer_cert = issuer ? issuer->cert : id.cert;
    X509_set_issuer_name(id.cert, X509_get_subject_name(issuer_cert));
    // The choice depends on subject_alt and not on issuer: self_signed_ has neither an issuer nor
    // the CA extensions.
    if (subject_alt) {
        add_extension(id.cert, issuer_cert, NID_subject_alt_name, subject_alt);
    } else {
        add_extension(id.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(id.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(id.cert, issuer ? issuer->key : id.key, EVP_sha256());
}

// Returns the path of a new temporary file, which the caller has to remove. mkstemp writes the
// final name into path, hence a writable array, and fclose also closes fd.
std::string write_pem(const X509* cert) {
    char path[] = "/tmp/basalt-tls-ca-XXXXXX";
    const int fd = mkstemp(path);
    FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    return path;
}

// Accepts one client, runs the handshake and then the script: sends `greeting`, reads one
// line into `received`.
class TlsServer {
public:
    // The context takes its own references to the certificate and key. The thread starts last,
    // because serve() uses ctx_ as soon as a client arrives.
    TlsServer(const Identity& id, std::string greeting) : greeting_(std::move(greeting)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, id.cert);
        SSL_CTX_use_PrivateKey(ctx_, id.key);
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ ends both loops of serve(). The join must come before the context is freed,
    // and it can last as long as the wait for a client that never came.
    ~TlsServer() {
        stop_ = true;
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    int port() const { return peer_.port(); }
    // Empty until done_ is set. serve() writes received_ only before it stores done_, so once the
    // flag reads true the string no longer changes and can be read from the test's thread.
    std::string received() const { return done_ ? received_ : ""; }
    bool handshake_done() const { return handshake_ok_; }
    std::atomic<bool> done_{false};

private:
    void serve() {
        // Without a client done_ stays false, so received() keeps returning an empty string.
        if (!peer_.accept_client(5000)) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, peer_.client());
        if (SSL_accept(ssl) == 1) {
            handshake_ok_ = true;
            SSL_write(ssl, greeting_.data(), static_cast<int>(greeting_.size()));
            char buf[256];
            while (!stop_ && received_.find('\n') == std::string::npos) {
                pollfd pfd{peer_.client(), POLLIN, 0};
                // Bytes that OpenSSL has already decrypted no longer show on the socket, so
                // SSL_pending is asked before poll. The 50 ms limit lets the loop notice stop_.
                if (SSL_pending(ssl) == 0 && poll(&pfd, 1, 50) <= 0) continue;
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                received_.append(buf, static_cast<std::size_t>(n));
            }
        }
        // Also reached after a failed handshake or a read error, when received_ may be empty or
        // lack its newline. The connection then stays open until the destructor sets stop_.
        done_ = true;
        while (!stop_) std::this_thread::sleep_for(10ms);
        // SSL_set_fd does not hand over the socket, so this frees only the TLS state and peer_
        // keeps the descriptor.
        SSL_free(ssl);
    }
    Peer peer_;
    SSL_CTX* ctx_;
    std::string greeting_;
    std::string received_;
    std::atomic<bool> handshake_ok_{false}, stop_{false};
    std::thread thread_;
};

// Accepts clients one after another and runs the server handshake with each, counting the
// attempts and the handshakes that completed.
class HandshakeCounter {
public:
    explicit HandshakeCounter(const Identity& id) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, id.cert);
        SSL_CTX_use_PrivateKey(ctx_, id.key);
        thread_ = std::thread([this] { serve(); });
    }
    ~HandshakeCounter() {
        stop_ = true;
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    int port() const { return peer_.port(); }
    std::atomic<int> attempts{0}, completed{0};

private:
    // The short accept wait lets the loop see stop_ between clients. An attempt is counted before
    // the handshake, so a refused one raises attempts but not completed; a client that rejects the
    // certificate makes SSL_accept return something other than 1.
    void serve() {
        while (!stop_) {
            if (!peer_.accept_client(50)) continue;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, peer_.client());
            ++attempts;
            if (SSL_accept(ssl) == 1) ++completed;
            SSL_free(ssl);
            peer_.drop();
        }
    }
    Peer peer_;
    SSL_CTX* ctx_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Tls : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Writing to a socket the other side has closed raises SIGPIPE, which would otherwise end
        // the whole test process.
        signal(SIGPIPE, SIG_IGN);
        // The authorities come first, as the certificates below are signed with their keys.
        make_identity(ca_, "basalt test authority", nullptr, nullptr);
        make_identity(other_ca_, "another authority", nullptr, nullptr);
        make_identity(localhost_, "localhost", &ca_, "DNS:localhost");
        make_identity(elsewhere_, "pool.example", &ca_, "DNS:pool.example");
        make_identity(untrusted_, "localhost", &other_ca_, "DNS:localhost");
        make_identity(self_signed_, "localhost", nullptr, "DNS:localhost");
        // Valid from 172800 to 86400 seconds before now, so it ran out a day ago; its name and
        // issuer are as good as those of localhost_.
        make_identity(expired_, "localhost", &ca_, "DNS:localhost", -2 * 86400, -86400);
        // The file holds ca_ alone, so chains that end at other_ca_ or at self_signed_ find no
        // trusted authority in it.
        ca_file_ = write_pem(ca_.cert);
        setenv(kCaFileVariable, ca_file_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv(kCaFileVariable);
        std::remove(ca_file_.c_str());
    }
    void SetUp() override {
        reset_pools();
        pool_ = make_pool("stratum+tcp://localhost:1");
        opt_protocol = false;
    }
    void TearDown() override {
        stratum_disconnect_ssl(pool_);
        reset_pools();
    }
    // The URL is a heap string owned by the pool, so the old one is freed and the new one comes
    // from strdup. The host given here is also the name the certificate is checked against.
    void point_at(const std::string& host, int port) {
        free(pool_->stratum_url);
        pool_->stratum_url = strdup(("stratum+tcp://" + host + ":" + std::to_string(port)).c_str());
    }
    bool has_tls() {
        basalt::LockGuard lock(pool_->stratum_lock);
        return pool_->tls != nullptr;
    }
    static Identity ca_, other_ca_, localhost_, elsewhere_, untrusted_, self_signed_, expired_;
    static std::string ca_file_;
    struct pool* pool_ = nullptr;
};
Identity Tls::ca_, Tls::other_ca_, Tls::localhost_, Tls::elsewhere_, Tls::untrusted_,
    Tls::self_signed_, Tls::expired_;
std::string Tls::ca_file_;

TEST_F(Tls, LinesGoBothWaysAndTwoLinesOfOneRecordComeOneByOne) {
    // Both lines go out in a single SSL_write, so one read can return both. The second must then
    // be kept for the next call and not lost.
    TlsServer server(localhost_, "{\"id\":1}\n{\"id\":2}\n");
    point_at("localhost", server.port());
    ASSERT_TRUE(stratum_connect_ssl(pool_));
    EXPECT_TRUE(has_tls());
    EXPECT_EQ(stratum_recv_line_ssl_within(pool_, 2000ms).value_or("none"), "{\"id\":1}");
    EXPECT_EQ(stratum_recv_line_ssl_within(pool_, 2000ms).value_or("none"), "{\"id\":2}");
    EXPECT_TRUE(stratum_send_line_ssl(pool_, "{\"method\":\"login\"}"));
    // Waits up to 200 times 10 ms, or 2 seconds, since received() is empty before done_ is set.
    for (int i = 0; i < 200 && !server.done_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.received(), "{\"method\":\"login\"}\n");

    stratum_disconnect_ssl(pool_);
    EXPECT_FALSE(has_tls());
    EXPECT_FALSE(stratum_send_line_ssl(pool_, "late"));
}

TEST_F(Tls, HandshakeFailsForEveryCertificateThatDoesNotVerify) {
    struct Case {
        const char* what;
        const Identity* server;
        const char* host;
    };
    // Each case breaks one condition only. In the last, the certificate is valid and trusted but
    // lists just a DNS name, which does not match an IP address.
    for (const Case& c :
         {Case{"another host's certificate", &elsewhere_, "localhost"},
          Case{"an authority nobody trusts", &untrusted_, "localhost"},
          Case{"a self-signed certificate", &self_signed_, "localhost"},
          Case{"an expired certificate", &expired_, "localhost"},
          Case{"a name where the URL gives an address", &localhost_, "127.0.0.1"}}) {
        SCOPED_TRACE(c.what);
        TlsServer server(*c.server, "{}\n");
        point_at(c.host, server.port());
        EXPECT_FALSE(stratum_connect_ssl(pool_));
        EXPECT_FALSE(has_tls());
        EXPECT_EQ(stratum_sock(pool_), -1);
    }
}

// The session thread of a BEAM pool refuses each certificate with the handshake's reason and
// keeps trying the pool; the pool never comes alive.
TEST_F(Tls, SessionRefusesACertificateThatDoesNotVerifyAndRetries) {
    set_frontend_runtime_type(ALGO_BEAM);
    opt_fail_pause = 0;
    struct Case {
        const char* what;
        const Identity* server;
        const char* reason;
    };
    // The reasons are OpenSSL's own verification texts, expected to reach the log unchanged.
    for (const Case& c : {Case{"self-signed", &self_signed_, "self-signed certificate"},
                          Case{"another host's", &elsewhere_, "hostname mismatch"},
                          Case{"expired", &expired_, "certificate has expired"}}) {
        SCOPED_TRACE(c.what);
        HandshakeCounter server(*c.server);
        free(pool_->rpc_url);
        pool_->rpc_url =
            strdup(("stratum+tcp://localhost:" + std::to_string(server.port())).c_str());
        // Exists before the session thread starts, so the first failure is captured too; the text
        // is read after the join.
        LogCapture log;
        {
            ThreadSlot slot;
            slot.q = tq_new();
            tq_push(slot.q, pool_);
            std::thread session([&] { stratum_thread(&slot); });
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            // A third attempt shows that the session retries after a refusal. The deadline keeps a
            // session that gave up from hanging the test.
            while (server.attempts < 3 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(10ms);
            slot.stop = true;
            // The thread uses slot and its queue until it returns, so the join has to precede
            // tq_free and the end of this scope.
            session.join();
            tq_free(slot.q);
        }
        const std::string text = log.text();
        // At least three, because another attempt can arrive between the loop's last check and the
        // stop.
        EXPECT_GE(server.attempts, 3);
        EXPECT_EQ(server.completed, 0);
        EXPECT_TRUE(pool_->idle);
        EXPECT_NE(text.find("SSL connect, "), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        // The pool's failures are said once, with its URL and the reason.
        const std::string why = std::string(pool_->rpc_url) + ": cannot connect: TLS: ";
        const size_t at = text.find(why);
        ASSERT_NE(at, std::string::npos) << text;
        // The first and last match being at the same position proves that the message occurs once,
        // although several attempts failed.
        EXPECT_EQ(at, text.rfind(why)) << text;
        EXPECT_NE(text.find(c.reason, at), std::string::npos) << text;
    }
}

TEST_F(Tls, AServerThatNeverAnswersTheHandshakeFailsWithinTheWindow) {
    Peer silent;
    point_at("localhost", silent.port());
    // Opens the plain TCP connection only; the handshake is then started separately with its own
    // 300 ms window, while silent accepts but sends nothing.
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(silent.accept_client());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ssl_connect_within(pool_, 300ms));
    // The bound is far above 300 ms, so a slow machine passes while a handshake that blocks
    // without limit does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(has_tls());
}

}  // namespace
