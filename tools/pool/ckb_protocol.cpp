// The CKB stratum as a pool speaks it: subscribe reply with extranonce1 and the
// extranonce2 size, authorize, set_target, set_extranonce, notify with clean jobs, and
// submit replies. Jobs come from known-answer vectors (real blocks). The chips search the
// last 5 nonce bytes; the miner fills the extranonce2 bytes before them with a counter
// that is 0 on the first chain right after a clean job. So each job's extranonce2 covers
// the chips' 5 bytes plus the zero bytes just before them in the block's nonce (at most
// the 4 counter bytes): the first chain's work then holds the block's nonce and the other
// chains' works differ, so no two chains find the same answer. A block whose nonce has
// no such zero bytes gets an extranonce2 of 5 and every chain the same work.
#include <jansson.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

#include "pow/eaglesong.h"
#include "tools/pool/server.h"

namespace basalt::testpool {
namespace {

constexpr int kNonceLen = 16;
constexpr int kChipBytes = 5;
constexpr int kMaxCounterBytes = 4;
constexpr std::size_t kJobsRemembered = 32;
// Share target: 32 leading zero bits, the least the chips report.
const char kDefaultTarget[] = "00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

struct CkbJob {
    uint8_t pow_hash[32];
    uint8_t nonce[kNonceLen];     // the known answer
    int n2size;                   // extranonce2 size; extranonce1 is the rest of the nonce
    std::vector<uint8_t> digest;  // expected Eaglesong digest when the vector gives one
    std::string label;
};

std::vector<CkbJob> g_jobs;

struct Served {
    std::string id;
    const CkbJob* job;
};

// Adds the file's blocks to the jobs. False, with a one-line reason naming the file, when
// it cannot be read, is not JSON, has no "vectors" list or no block to serve.
bool load_file(const std::string& path, std::string& error) {
    // Opened here rather than by the JSON reader so that a missing file reads as one.
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        error = "cannot read vectors file " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string malformed = "vectors file " + path + ": malformed: ";
    json_error_t err;
    json_t* root = json_loadf(f, 0, &err);
    std::fclose(f);
    if (!root) {
        error = malformed + "line " + std::to_string(err.line) + ": " + err.text;
        return false;
    }
    json_t* list = json_object_get(root, "vectors");
    if (!json_is_array(list)) {
        json_decref(root);
        error = malformed + "no \"vectors\" list";
        return false;
    }
    std::size_t i;
    json_t* v;
    std::size_t added = 0;
    json_array_foreach(list, i, v) {
        const char* hash = json_string_value(json_object_get(v, "pow_hash_hex"));
        const char* nonce = json_string_value(json_object_get(v, "nonce_field_hex"));
        std::vector<uint8_t> h, n, d;
        if (!hash || !nonce || !from_hex(hash, h) || !from_hex(nonce, n) || h.size() != 32 ||
            n.size() != kNonceLen)
            continue;
        CkbJob job{};
        std::memcpy(job.pow_hash, h.data(), 32);
        std::memcpy(job.nonce, n.data(), kNonceLen);
        job.n2size = kChipBytes;
        while (job.n2size < kChipBytes + kMaxCounterBytes &&
               job.nonce[kNonceLen - job.n2size - 1] == 0)
            ++job.n2size;
        if (const char* digest = json_string_value(json_object_get(v, "digest_hex"));
            digest && from_hex(digest, d) && d.size() == 32)
            job.digest = d;
        json_t* block = json_object_get(v, "block_number");
        job.label = json_is_integer(block) ? std::to_string(json_integer_value(block))
                                           : std::to_string(g_jobs.size());
        g_jobs.push_back(job);
        ++added;
    }
    json_decref(root);
    if (!added) {
        error =
            malformed + "no CKB vector with pow_hash_hex (32 bytes) and nonce_field_hex (16 bytes)";
        return false;
    }
    return true;
}

bool load_jobs(const Options& opts, std::string& error) {
    g_jobs.clear();
    if (!opts.vectors_only && !load_file(opts.vectors_dir + "/ckb_pow.json", error)) return false;
    for (const std::string& f : opts.vector_files)
        if (!load_file(f, error)) return false;
    if (g_jobs.empty()) {
        error = "no jobs: give --vectors FILE";
        return false;
    }
    return true;
}

int leading_zero_bits(const uint8_t* d, int n) {
    int bits = 0;
    for (int i = 0; i < n; ++i) {
        if (!d[i]) {
            bits += 8;
            continue;
        }
        for (int b = 7; b >= 0 && !(d[i] >> b & 1); --b) ++bits;
        break;
    }
    return bits;
}

std::string quoted(const std::string& s) {
    json_t* j = json_string(s.c_str());
    char* out = j ? json_dumps(j, JSON_ENCODE_ANY) : nullptr;
    std::string r = out ? out : "\"\"";
    std::free(out);
    json_decref(j);
    return r;
}

class CkbSession : public Session {
public:
    explicit CkbSession(Context& ctx) : ctx_(ctx) {
        std::vector<uint8_t> t;
        if (!from_hex(ctx.opts.target_hex.empty() ? kDefaultTarget : ctx.opts.target_hex, t) ||
            t.size() != 32)
            from_hex(kDefaultTarget, t);
        std::memcpy(target_, t.data(), 32);
    }

    bool on_line(Connection& c, const std::string& line) override {
        if (stalled()) return true;
        json_error_t err;
        json_t* msg = json_loads(line.c_str(), 0, &err);
        if (!json_is_object(msg)) {
            json_decref(msg);
            return true;  // a miner's garbage is ignored
        }
        json_t* id = json_object_get(msg, "id");
        const std::string id_text = id ? dump(id) : "null";
        const char* method = json_string_value(json_object_get(msg, "method"));
        json_t* params = json_object_get(msg, "params");
        bool keep = true;
        if (method && std::strcmp(method, "mining.subscribe") == 0) {
            const CkbJob& first = g_jobs[next_job_ % g_jobs.size()];
            n2size_ = first.n2size;
            std::memcpy(extranonce1_, first.nonce, kNonceLen - n2size_);
            keep = c.send_line("{\"id\":" + id_text + ",\"result\":[[[\"mining.notify\",\"" +
                               std::to_string(c.id()) + "\"]],\"" +
                               to_hex(extranonce1_, kNonceLen - n2size_) + "\"," +
                               std::to_string(n2size_) + "],\"error\":null}");
            subscribed_ = true;
        } else if (method && std::strcmp(method, "mining.authorize") == 0) {
            keep = c.send_line("{\"id\":" + id_text + ",\"result\":true,\"error\":null}") &&
                   c.send_line("{\"id\":null,\"method\":\"mining.set_target\",\"params\":[\"" +
                               to_hex(target_, 32) + "\"]}") &&
                   send_job(c);
            authorized_ = true;
        } else if (method && std::strcmp(method, "mining.submit") == 0) {
            keep = submit(c, id_text, params);
        }
        json_decref(msg);
        return keep;
    }

    bool on_tick(Connection& c) override {
        if (!authorized_ || stalled()) return true;
        if (std::chrono::steady_clock::now() - last_job_ <
            std::chrono::seconds(ctx_.opts.job_interval))
            return true;
        return send_job(c);
    }

    int shares() const override { return shares_; }

private:
    bool stalled() const { return ctx_.opts.stall_after >= 0 && shares_ >= ctx_.opts.stall_after; }

    static std::string dump(json_t* v) {
        char* s = json_dumps(v, JSON_ENCODE_ANY | JSON_COMPACT);
        std::string r = s ? s : "null";
        std::free(s);
        return r;
    }

    bool send_garbage(Connection& c) {
        static const char* const lines[] = {
            "this is not json",
            "{\"id\":null,\"method\":\"mining.notify\",\"params\":[12,34]}",
            "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"bad\",\"zz\"]}",
            "{\"id\":null,\"method\":\"mining.set_target\",\"params\":[\"00ff\"]}",
            "{\"id\":null,\"method\":\"mining.set_extranonce\",\"params\":[\"00\",99]}",
            "{\"id\":\"x\",\"result\":true,\"error\":null}",
            "{\"id\":null,\"method\":\"client.show_message\",\"params\":[\"hello\"]}",
            "[1,2,3]",
        };
        for (const char* l : lines)
            if (!c.send_line(l)) return false;
        return c.send_line(std::string(100000, 'x'));
    }

    bool send_job(Connection& c) {
        if (ctx_.opts.garbage && !send_garbage(c)) return false;
        const CkbJob& job = g_jobs[next_job_++ % g_jobs.size()];
        if (n2size_ != job.n2size ||
            std::memcmp(extranonce1_, job.nonce, kNonceLen - job.n2size) != 0) {
            n2size_ = job.n2size;
            std::memcpy(extranonce1_, job.nonce, kNonceLen - n2size_);
            if (!c.send_line("{\"id\":null,\"method\":\"mining.set_extranonce\",\"params\":[\"" +
                             to_hex(extranonce1_, kNonceLen - n2size_) + "\"," +
                             std::to_string(n2size_) + "]}"))
                return false;
        }
        std::string id =
            "ckb" + std::to_string(c.id()) + "-" + std::to_string(next_job_) + "-" + job.label;
        if (ctx_.opts.long_job_id) id += "-" + std::string(64, 'L');
        served_.push_back({id, &job});
        if (served_.size() > kJobsRemembered) served_.pop_front();
        last_job_ = std::chrono::steady_clock::now();
        ctx_.stats->job_sent();
        return c.send_line("{\"id\":null,\"method\":\"mining.notify\",\"params\":[" + quoted(id) +
                           ",\"" + to_hex(job.pow_hash, 32) + "\",0,\"" + std::string(64, '0') +
                           "\",true]}");
    }

    Verdict judge(const std::string& job_id, const std::string& nonce2) {
        Verdict v;
        const Served* served = nullptr;
        for (const Served& s : served_)
            if (s.id == job_id) served = &s;
        std::vector<uint8_t> en2;
        if (!served) {
            v.reason = "Job not found";
        } else if (!from_hex(nonce2, en2) ||
                   en2.size() != static_cast<std::size_t>(served->job->n2size)) {
            v.reason = "Malformed nonce";
        } else if (!seen_.insert(job_id + "/" + nonce2).second) {
            v.reason = "Duplicate share";
        } else {
            const CkbJob& job = *served->job;
            uint8_t input[48], digest[32];
            std::memcpy(input, job.pow_hash, 32);
            const int n1size = kNonceLen - job.n2size;
            std::memcpy(input + 32, job.nonce, n1size);
            std::memcpy(input + 32 + n1size, en2.data(), en2.size());
            EaglesongHash(digest, input, sizeof input);
            v.zero_bits = leading_zero_bits(digest, 32);
            v.known_answer = std::memcmp(en2.data(), job.nonce + n1size, en2.size()) == 0;
            const bool meets = std::memcmp(digest, target_, 32) <= 0;
            // A known answer is a real block and stands on its own; a recomputed hash that
            // disagrees with it points at the proof-of-work code and is flagged.
            if (v.known_answer &&
                ((!job.digest.empty() && std::memcmp(digest, job.digest.data(), 32) != 0) ||
                 !meets)) {
                v.note = "recomputed hash differs from the known answer's";
                v.mismatch = true;
            }
            v.accepted = meets || v.known_answer;
            if (!v.accepted) v.reason = "Low difficulty share";
        }
        if (v.accepted && !ctx_.opts.reject_reason.empty()) {
            v.accepted = false;
            v.reason = ctx_.opts.reject_reason;
        }
        return v;
    }

    bool submit(Connection& c, const std::string& id_text, json_t* params) {
        const char* job_id = json_string_value(json_array_get(params, 1));
        const char* nonce2 = json_string_value(json_array_get(params, 2));
        const Verdict v = judge(job_id ? job_id : "", nonce2 ? nonce2 : "");
        ++shares_;
        ctx_.stats->share(c.id(), job_id ? job_id : "?", nonce2 ? nonce2 : "?", v);
        const std::string reply = v.accepted
                                      ? "{\"id\":" + id_text + ",\"result\":true,\"error\":null}"
                                      : "{\"id\":" + id_text + ",\"result\":false,\"error\":[23," +
                                            quoted(v.reason) + ",null]}";
        if (!c.send_line(reply)) return false;
        return !(ctx_.opts.drop_after >= 0 && shares_ >= ctx_.opts.drop_after);
    }

    Context& ctx_;
    uint8_t target_[32];
    uint8_t extranonce1_[kNonceLen] = {};
    int n2size_ = kChipBytes;
    std::size_t next_job_ = 0;
    std::deque<Served> served_;
    std::set<std::string> seen_;
    std::chrono::steady_clock::time_point last_job_{};
    int shares_ = 0;
    bool subscribed_ = false;
    bool authorized_ = false;
};

std::unique_ptr<Session> open(Context& ctx) { return std::make_unique<CkbSession>(ctx); }

}  // namespace

const ProtocolModule ckb_module = {"ckb", load_jobs, open};

}  // namespace basalt::testpool
