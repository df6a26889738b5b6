// The CKB stratum as a pool speaks it: subscribe reply with extranonce1 and the
// extranonce2 size, authorize, set_target, set_extranonce, notify with clean jobs, and
// submit replies. Jobs come from known-answer vectors (real blocks). By default the pool
// sizes them as a public pool does: extranonce1 of 4 bytes, extranonce2 of 12, a share
// target of 16 leading zero bits. In known-answer mode (the golden tests): the chips search
// the last 5 nonce bytes; the miner fills the extranonce2 bytes before them with a counter
// that is 0 on the first chain right after a clean job. So each job's extranonce2 covers
// the chips' 5 bytes plus the zero bytes just before them in the block's nonce (at most
// the 4 counter bytes): the first chain's work then holds the block's nonce and the other
// chains' works differ, so no two chains find the same answer. A block whose nonce has
// no such zero bytes gets an extranonce2 of 5 and every chain the same work.
#include <jansson.h>

#include <cstring>

#include "pow/eaglesong.h"
#include "tools/pool/session.h"

namespace basalt::testpool {
namespace {

constexpr int kNonceLen = 16;
constexpr int kChipBytes = 5;
constexpr int kMaxCounterBytes = 4;
constexpr int kPublicExtranonce2 = 12;
// Share targets: 32 leading zero bits, the least the chips report, for the known answers;
// 16 for a simulated board's test ticket (8 or 10 bits): a share per 64 to 256 nonces.
const char kKnownAnswerTarget[] =
    "00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
const char kDefaultTarget[] = "0000ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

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

// A block of the vectors file as a job; false when it has no hash and nonce to serve.
bool add_job(json_t* v, const Options& opts) {
    const char* hash = json_string_value(json_object_get(v, "pow_hash_hex"));
    const char* nonce = json_string_value(json_object_get(v, "nonce_field_hex"));
    std::vector<uint8_t> h, n, d;
    if (!hash || !nonce || !from_hex(hash, h) || !from_hex(nonce, n) || h.size() != 32 ||
        n.size() != kNonceLen)
        return false;
    CkbJob job{};
    std::memcpy(job.pow_hash, h.data(), 32);
    std::memcpy(job.nonce, n.data(), kNonceLen);
    job.n2size = kChipBytes;
    while (job.n2size < kChipBytes + kMaxCounterBytes && job.nonce[kNonceLen - job.n2size - 1] == 0)
        ++job.n2size;
    if (!opts.known_answers) job.n2size = opts.extranonce2 ? opts.extranonce2 : kPublicExtranonce2;
    if (const char* digest = json_string_value(json_object_get(v, "digest_hex"));
        digest && from_hex(digest, d) && d.size() == 32)
        job.digest = d;
    json_t* block = json_object_get(v, "block_number");
    job.label = json_is_integer(block) ? std::to_string(json_integer_value(block))
                                       : std::to_string(g_jobs.size());
    g_jobs.push_back(job);
    return true;
}

bool load_jobs(const Options& opts, std::string& error) {
    auto load_file = [&opts](const std::string& path, std::string& err) {
        return read_vectors(
            path, "no CKB vector with pow_hash_hex (32 bytes) and nonce_field_hex (16 bytes)",
            [&opts](json_t* v) { return add_job(v, opts); }, err);
    };
    return load_vector_jobs(g_jobs, opts, "ckb_pow.json", load_file, error);
}

class CkbSession : public PoolSession<CkbSession, Served> {
    using Base = PoolSession<CkbSession, Served>;
    friend Base;

public:
    explicit CkbSession(Context& ctx) : Base(ctx) {
        std::vector<uint8_t> t;
        const char* fallback = ctx.opts.known_answers ? kKnownAnswerTarget : kDefaultTarget;
        if (!from_hex(ctx.opts.target_hex.empty() ? fallback : ctx.opts.target_hex, t) ||
            t.size() != 32)
            from_hex(fallback, t);
        std::memcpy(target_, t.data(), 32);
    }

private:
    bool subscribe(Connection& c, json_t* msg) {
        const CkbJob& first = g_jobs[next_job_ % g_jobs.size()];
        n2size_ = first.n2size;
        std::memcpy(extranonce1_, first.nonce, kNonceLen - n2size_);
        return c.send_line(stratum::subscribed(dump(json_object_get(msg, "id")), c.id(),
                                               to_hex(extranonce1_, kNonceLen - n2size_), n2size_));
    }

    bool authorize(Connection& c, json_t* msg) {
        started_ = true;
        return c.send_line(stratum::ok(dump(json_object_get(msg, "id")))) &&
               c.send_line("{\"id\":null,\"method\":\"mining.set_target\",\"params\":[\"" +
                           to_hex(target_, 32) + "\"]}") &&
               push_job(c);
    }

    bool push_job(Connection& c) {
        if (!send_garbage(c)) return false;
        const CkbJob& job = g_jobs[next_job_++ % g_jobs.size()];
        if (n2size_ != job.n2size ||
            std::memcmp(extranonce1_, job.nonce, kNonceLen - job.n2size) != 0) {
            n2size_ = job.n2size;
            std::memcpy(extranonce1_, job.nonce, kNonceLen - n2size_);
            if (!c.send_line(
                    stratum::set_extranonce(to_hex(extranonce1_, kNonceLen - n2size_), n2size_)))
                return false;
        }
        const std::string id = stratum::job_id(ctx_.opts, "ckb", c.id(), next_job_, job.label);
        remember({id, &job});
        return c.send_line(stratum::notify(id, to_hex(job.pow_hash, 32), std::string(64, '0')));
    }

    Verdict judge(const std::string& job_id, const std::string& nonce2) {
        Verdict v;
        const Served* served = find_served([&](const Served& s) { return s.id == job_id; });
        std::vector<uint8_t> en2;
        if (!served) {
            v.reason = "Job not found";
        } else if (!from_hex(nonce2, en2) ||
                   en2.size() != static_cast<std::size_t>(served->job->n2size)) {
            v.reason = "Malformed nonce";
        } else if (!first_time(job_id + "/" + nonce2)) {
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
            hash_verdict(v, std::memcmp(digest, target_, 32) <= 0,
                         !job.digest.empty() && std::memcmp(digest, job.digest.data(), 32) != 0);
        }
        return v;
    }

    bool submit(Connection& c, json_t* msg) {
        return stratum_submit(
            c, msg, [this](const std::string& job_id, const std::string& nonce2, json_t*) {
                return judge(job_id, nonce2);
            });
    }

    static constexpr Handler kHandlers[] = {
        {.name = "mining.subscribe", .handle = &CkbSession::subscribe},
        {.name = "mining.authorize", .handle = &CkbSession::authorize},
        {.name = "mining.submit", .handle = &CkbSession::submit},
    };
    static constexpr const char* kGarbage[] = {
        "this is not json",
        "{\"id\":null,\"method\":\"mining.notify\",\"params\":[12,34]}",
        "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"bad\",\"zz\"]}",
        "{\"id\":null,\"method\":\"mining.set_target\",\"params\":[\"00ff\"]}",
        "{\"id\":null,\"method\":\"mining.set_extranonce\",\"params\":[\"00\",99]}",
        "{\"id\":\"x\",\"result\":true,\"error\":null}",
        "{\"id\":null,\"method\":\"client.show_message\",\"params\":[\"hello\"]}",
        "[1,2,3]",
    };

    uint8_t target_[32];
    uint8_t extranonce1_[kNonceLen] = {};
    int n2size_ = kChipBytes;
};

std::unique_ptr<Session> open(Context& ctx) { return std::make_unique<CkbSession>(ctx); }

}  // namespace

const ProtocolModule ckb_module = {"ckb", load_jobs, open};

}  // namespace basalt::testpool
