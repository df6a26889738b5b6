// basalt-pool: a test pool. The server side shared by every protocol module: options,
// connections, share verdicts and the running counts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace basalt::testpool {

struct Options {
    std::string bind = "127.0.0.1";
    int port = 3333;
    std::string algo = "ckb";
    std::string vectors_dir;  // the known-answer vectors
    std::vector<std::string> vector_files;
    bool vectors_only = false;
    std::string status_file;
    int job_interval = 30;      // seconds between jobs
    std::string target_hex;     // share target; empty: the module's default
    bool long_job_id = false;   // job ids of 64 characters or more
    int drop_after = -1;        // close the connection after this many shares
    int stall_after = -1;       // go silent after this many shares
    bool garbage = false;       // malformed lines before every job
    std::string reject_reason;  // reject every share with this reason
    bool quiet = false;
    std::string tls_cert;   // serve over TLS with this certificate chain (PEM)
    std::string tls_key;    // and this key
    int cancel_after = -1;  // beam: cancel the current job after this many shares
    // Jobs sized so that the miner's first chain finds the block's own nonce, and a share
    // target of 32 bits (the golden tests); otherwise a public pool's sizes and a target
    // a few bits above a simulated board's test ticket.
    bool known_answers = false;
    int extranonce2 = 0;  // ckb extranonce2 bytes (0: 12, or the known answers' sizing)
};

// One client connection: newline-terminated lines in and out.
class Connection {
public:
    Connection(int fd, int id) : fd_(fd), id_(id) {}
    // Lines go inside this TLS connection, which the connection then owns.
    void use_tls(ssl_st* tls) { tls_ = tls; }
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int id() const { return id_; }
    bool send_line(const std::string& line);
    // A line, none within the time (`closed` false), or the peer gone (`closed` true).
    std::optional<std::string> read_line(int timeout_ms, bool& closed);
    void close_now();

private:
    int fd_;
    int id_;
    std::string buf_;
    ssl_st* tls_ = nullptr;
};

struct Verdict {
    bool accepted = false;
    std::string reason;         // for a rejection
    bool known_answer = false;  // the submitted nonce is the job's known answer
    int zero_bits = -1;         // of the recomputed hash; -1 when not computed
    bool mismatch = false;      // the known answer and the recomputed hash disagree
    std::string note;
};

// Running counts, printed per share and kept in the status file.
class Stats {
public:
    explicit Stats(std::string algo, std::string path)
        : algo_(std::move(algo)), path_(std::move(path)) {}
    void connection_opened();
    void job_sent();
    // Prints the share's verdict line and counts it.
    void share(int conn, const std::string& job_id, const std::string& nonce, const Verdict& v);
    void write_status();

private:
    void write_locked();
    std::mutex mu_;
    std::string algo_;
    std::string path_;
    int64_t connections_ = 0, jobs_ = 0, shares_ = 0, accepted_ = 0, rejected_ = 0, known_ = 0,
            mismatches_ = 0;
    std::map<std::string, int64_t> reasons_;
};

struct Context {
    Options opts;
    Stats* stats;
    ssl_ctx_st* tls = nullptr;  // set when serving over TLS
};

// A protocol's conversation with one client.
class Session {
public:
    virtual ~Session() = default;
    // false closes the connection.
    virtual bool on_line(Connection& c, const std::string& line) = 0;
    // Called about every 100 ms: time to send the next job.
    virtual bool on_tick(Connection& c) = 0;
    // Shares judged so far on this connection.
    virtual int shares() const = 0;
};

// One module per coin protocol.
struct ProtocolModule {
    const char* name;
    // Loads the module's jobs; false with a reason when there are none.
    bool (*load_jobs)(const Options& opts, std::string& error);
    std::unique_ptr<Session> (*open)(Context& ctx);
};

extern const ProtocolModule ckb_module;
extern const ProtocolModule vbk_module;
extern const ProtocolModule ae_module;
extern const ProtocolModule beam_module;
extern const ProtocolModule grin29_module;

std::string to_hex(const uint8_t* data, std::size_t n);
bool from_hex(const std::string& hex, std::vector<uint8_t>& out);

}  // namespace basalt::testpool
