// The AE stratum as a pool speaks it: subscribe reply with extranonce 1 and an
// extranonce 2 size of 4, authorize, set_difficulty, notify with clean jobs, and replies
// to submissions of the extranonce 2 text and 42 cycle edges. Jobs come from the full
// 42-cycle vectors: the header hash, and the upper half of the vector's nonce as
// extranonce 1, so the miner's chips hash the vector's nonce when they report its lower
// half. Each share is judged on its own: against the known answers, and by rebuilding the
// keys from the header and the submitted nonce, checking that the 42 edges form a cycle
// and that the cycle's hash meets the difficulty's target.
#include <jansson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pow/ae.h"
#include "tools/pool/session.h"

namespace basalt::testpool {
namespace {

constexpr int kN2Size = 4;
// Difficulty 1: the 256-bit target 0xFFFF x 2^240, whose first 8 bytes are the share target.
constexpr uint64_t kTarget64 = 0xFFFF000000000000ull;

struct AeJob {
    uint8_t header[32];
    uint64_t nonce;  // the known answer's
    uint32_t edges[AE_PROOFSIZE];
    std::string label;
};

std::vector<AeJob> g_jobs;

struct Served {
    std::string id;
    const AeJob* job;
    std::string nonce1;
};

bool number(json_t* v, uint64_t& out) {
    if (json_is_integer(v)) {
        out = static_cast<uint64_t>(json_integer_value(v));
        return true;
    }
    const char* s = json_string_value(v);
    if (!s || !*s) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s, &end, 0);
    return errno == 0 && end && *end == '\0';
}

// A 42-cycle of the vectors file as a job; false for any other vector.
bool add_job(json_t* v) {
    if (!json_is_true(json_object_get(v, "is_42_cycle"))) return false;
    const char* hash = json_string_value(json_object_get(v, "header_hash_hex"));
    json_t* edges = json_object_get(v, "cycle_edges");
    std::vector<uint8_t> h;
    AeJob job{};
    if (!hash || !from_hex(hash, h) || h.size() != 32 ||
        !number(json_object_get(v, "nonce_u64"), job.nonce) || !json_is_array(edges) ||
        json_array_size(edges) != AE_PROOFSIZE)
        return false;
    bool ok = true;
    for (std::size_t e = 0; e < AE_PROOFSIZE && ok; ++e) {
        uint64_t x = 0;
        ok = number(json_array_get(edges, e), x) && x <= 0xFFFFFFFFu;
        job.edges[e] = static_cast<uint32_t>(x);
    }
    if (!ok) return false;
    std::memcpy(job.header, h.data(), 32);
    job.label = std::to_string(g_jobs.size());
    g_jobs.push_back(job);
    return true;
}

bool load_file(const std::string& path, std::string& error) {
    return read_vectors(path,
                        "no AE 42-cycle vector with header_hash_hex, nonce_u64 and cycle_edges",
                        add_job, error);
}

bool load_jobs(const Options& opts, std::string& error) {
    return load_vector_jobs(g_jobs, opts, "ae_cuckoo.json", load_file, error);
}

std::string nonce1_hex(const AeJob& job) {
    const uint8_t upper[4] = {uint8_t(job.nonce >> 56), uint8_t(job.nonce >> 48),
                              uint8_t(job.nonce >> 40), uint8_t(job.nonce >> 32)};
    return to_hex(upper, 4);
}

// Exactly 8 hex digits.
bool edge_value(json_t* v, uint32_t& out) {
    const char* s = json_string_value(v);
    if (!s || std::strlen(s) != 8) return false;
    std::vector<uint8_t> b;
    if (!from_hex(s, b) || b.size() != 4) return false;
    out = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return true;
}

class AeSession : public PoolSession<AeSession, Served> {
    using Base = PoolSession<AeSession, Served>;
    friend Base;

public:
    using Base::Base;

private:
    bool subscribe(Connection& c, json_t* msg) {
        nonce1_ = nonce1_hex(g_jobs[next_job_ % g_jobs.size()]);
        return c.send_line(
            stratum::subscribed(dump(json_object_get(msg, "id")), c.id(), nonce1_, kN2Size));
    }

    bool authorize(Connection& c, json_t* msg) {
        started_ = true;
        return c.send_line(stratum::ok(dump(json_object_get(msg, "id")))) &&
               c.send_line("{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[1]}") &&
               push_job(c);
    }

    bool push_job(Connection& c) {
        if (!send_garbage(c)) return false;
        const AeJob& job = g_jobs[next_job_++ % g_jobs.size()];
        const std::string n1 = nonce1_hex(job);
        if (n1 != nonce1_) {
            nonce1_ = n1;
            if (!c.send_line(stratum::set_extranonce(n1, kN2Size))) return false;
        }
        const std::string id = stratum::job_id(ctx_.opts, "ae", c.id(), next_job_, job.label);
        remember({id, &job, n1});
        return c.send_line(stratum::notify(id, to_hex(job.header, 32), "ffff0000"));
    }

    // Known when the header, nonce and edges are a vector's; recomputed: the keys from the
    // header and the nonce, the edges a 42-cycle in ascending order, its hash within the
    // target.
    static void recompute(const Served& served, const std::vector<uint8_t>& en2,
                          const uint32_t* edges, Verdict& v) {
        std::vector<uint8_t> en1;
        from_hex(served.nonce1, en1);
        const uint32_t lower =
            uint32_t(en2[0]) << 24 | uint32_t(en2[1]) << 16 | uint32_t(en2[2]) << 8 | en2[3];
        const uint64_t nonce = uint64_t(en1[0]) << 56 | uint64_t(en1[1]) << 48 |
                               uint64_t(en1[2]) << 40 | uint64_t(en1[3]) << 32 | lower;
        for (const AeJob& j : g_jobs)
            if (std::memcmp(j.header, served.job->header, 32) == 0 && j.nonce == nonce &&
                std::equal(edges, edges + AE_PROOFSIZE, j.edges))
                v.known_answer = true;
        uint8_t pre[AE_PREIMAGE_LEN] = {}, filled[AE_PREIMAGE_LEN];
        base64_encode(reinterpret_cast<char*>(pre), served.job->header, 32);
        std::memcpy(pre + 44, en1.data(), 4);
        ae_fill_preimage(filled, pre, lower);
        uint64_t keys[4];
        ae_keys(keys, filled);
        const bool ascending =
            std::adjacent_find(edges, edges + AE_PROOFSIZE, std::greater_equal<uint32_t>()) ==
            edges + AE_PROOFSIZE;
        uint32_t work[AE_PROOFSIZE];
        std::copy(edges, edges + AE_PROOFSIZE, work);
        const bool cycle = ascending && ae_find_cycle(keys, work, -1) &&
                           std::equal(work, work + AE_PROOFSIZE, edges);
        const uint64_t h = ae_cycle_hash(edges);
        v.zero_bits = leading_zero_bits64(h);
        const bool meets = cycle && h <= kTarget64;
        if (v.known_answer && !meets) {
            v.note = "recomputed cycle or hash differs from the known answer's";
            v.mismatch = true;
        }
        v.accepted = meets || v.known_answer;
        if (!v.accepted) v.reason = cycle ? "Low difficulty share" : "Invalid solution";
    }

    Verdict judge(const std::string& job_id, const std::string& nonce2, json_t* edges_v) {
        Verdict v;
        const Served* served = find_served([&](const Served& s) { return s.id == job_id; });
        std::vector<uint8_t> en2;
        uint32_t edges[AE_PROOFSIZE];
        bool edges_ok = json_is_array(edges_v) && json_array_size(edges_v) == AE_PROOFSIZE;
        for (std::size_t i = 0; edges_ok && i < AE_PROOFSIZE; ++i)
            edges_ok = edge_value(json_array_get(edges_v, i), edges[i]);
        if (!served) {
            v.reason = "Job not found";
        } else if (!from_hex(nonce2, en2) || en2.size() != kN2Size) {
            v.reason = "Malformed nonce";
        } else if (!edges_ok) {
            v.reason = "Malformed solution";
        } else if (!first_time(job_id + "/" + nonce2)) {
            v.reason = "Duplicate share";
        } else {
            recompute(*served, en2, edges, v);
        }
        return v;
    }

    bool submit(Connection& c, json_t* msg) {
        return stratum_submit(
            c, msg, [this](const std::string& job_id, const std::string& nonce2, json_t* params) {
                return judge(job_id, nonce2, json_array_get(params, 3));
            });
    }

    static constexpr Handler kHandlers[] = {
        {.name = "mining.subscribe", .handle = &AeSession::subscribe},
        {.name = "mining.authorize", .handle = &AeSession::authorize},
        {.name = "mining.submit", .handle = &AeSession::submit},
    };
    // Malformed lines and lines of other coins' protocols.
    static constexpr const char* kGarbage[] = {
        "this is not json",
        "{\"id\":null,\"method\":\"mining.notify\",\"params\":[12,34]}",
        "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"bad\",\"zz\",1,\"0000ffff\","
        "true]}",
        "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[0]}",
        "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[-1]}",
        "{\"id\":null,\"method\":\"mining.set_extranonce\",\"params\":[\"00\",99]}",
        "{\"id\":null,\"method\":\"mining.set_target\",\"params\":["
        "\"00000000ffffffffffffffffffffffffffffffffffffffffffffffffffffffff\"]}",
        "{\"jsonrpc\":\"2.0\",\"method\":\"job\",\"params\":{\"height\":1,\"job_id\":2,"
        "\"difficulty\":1,\"pre_pow\":\"00\"}}",
        "{\"command\":\"MINING_JOB\",\"job_id\":1}",
        "{\"id\":\"x\",\"result\":true,\"error\":null}",
        "[1,2,3]",
    };

    std::string nonce1_;
};

std::unique_ptr<Session> open(Context& ctx) { return std::make_unique<AeSession>(ctx); }

}  // namespace

const ProtocolModule ae_module = {"ae", load_jobs, open};

}  // namespace basalt::testpool
