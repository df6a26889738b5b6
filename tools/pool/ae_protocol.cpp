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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

#include "pow/ae.h"
#include "tools/pool/server.h"

namespace basalt::testpool {
namespace {

constexpr int kN2Size = 4;
constexpr std::size_t kJobsRemembered = 32;
// Difficulty 1: the 256-bit target 0xFFFF x 2^240, whose first 8 bytes are the share target.
constexpr uint64_t kTarget64 = 0xFFFF000000000000ull;

struct AeJob {
    uint8_t header[32];
    uint64_t nonce;  // the known answer's
    uint32_t edges[AE_PROOFSIZE];
    std::string label;
};

std::vector<AeJob> g_jobs;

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

bool load_file(const std::string& path, std::string& error) {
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
        if (!json_is_true(json_object_get(v, "is_42_cycle"))) continue;
        const char* hash = json_string_value(json_object_get(v, "header_hash_hex"));
        json_t* edges = json_object_get(v, "cycle_edges");
        std::vector<uint8_t> h;
        AeJob job{};
        if (!hash || !from_hex(hash, h) || h.size() != 32 ||
            !number(json_object_get(v, "nonce_u64"), job.nonce) || !json_is_array(edges) ||
            json_array_size(edges) != AE_PROOFSIZE)
            continue;
        bool ok = true;
        for (std::size_t e = 0; e < AE_PROOFSIZE && ok; ++e) {
            uint64_t x = 0;
            ok = number(json_array_get(edges, e), x) && x <= 0xFFFFFFFFu;
            job.edges[e] = static_cast<uint32_t>(x);
        }
        if (!ok) continue;
        std::memcpy(job.header, h.data(), 32);
        job.label = std::to_string(g_jobs.size());
        g_jobs.push_back(job);
        ++added;
    }
    json_decref(root);
    if (!added) {
        error = malformed + "no AE 42-cycle vector with header_hash_hex, nonce_u64 and cycle_edges";
        return false;
    }
    return true;
}

bool load_jobs(const Options& opts, std::string& error) {
    g_jobs.clear();
    if (!opts.vectors_only && !load_file(opts.vectors_dir + "/ae_cuckoo.json", error)) return false;
    for (const std::string& f : opts.vector_files)
        if (!load_file(f, error)) return false;
    if (g_jobs.empty()) {
        error = "no jobs: give --vectors FILE";
        return false;
    }
    return true;
}

std::string quoted(const std::string& s) {
    json_t* j = json_string(s.c_str());
    char* out = j ? json_dumps(j, JSON_ENCODE_ANY) : nullptr;
    std::string r = out ? out : "\"\"";
    std::free(out);
    json_decref(j);
    return r;
}

std::string nonce1_hex(const AeJob& job) {
    const uint8_t upper[4] = {uint8_t(job.nonce >> 56), uint8_t(job.nonce >> 48),
                              uint8_t(job.nonce >> 40), uint8_t(job.nonce >> 32)};
    return to_hex(upper, 4);
}

int leading_zero_bits64(uint64_t h) {
    int n = 0;
    for (int b = 63; b >= 0 && !(h >> b & 1); --b) ++n;
    return n;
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

class AeSession : public Session {
public:
    explicit AeSession(Context& ctx) : ctx_(ctx) {}

    bool on_line(Connection& c, const std::string& raw) override {
        if (stalled()) return true;
        std::string line = raw;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) return true;
        json_error_t err;
        json_t* msg = json_loads(line.c_str(), 0, &err);
        if (!json_is_object(msg)) {
            json_decref(msg);
            return true;
        }
        json_t* id = json_object_get(msg, "id");
        const std::string id_text = id ? dump(id) : "null";
        const char* method = json_string_value(json_object_get(msg, "method"));
        json_t* params = json_object_get(msg, "params");
        bool keep = true;
        if (method && std::strcmp(method, "mining.subscribe") == 0) {
            nonce1_ = nonce1_hex(g_jobs[next_job_ % g_jobs.size()]);
            keep = c.send_line("{\"id\":" + id_text + ",\"result\":[[[\"mining.notify\",\"" +
                               std::to_string(c.id()) + "\"]],\"" + nonce1_ + "\"," +
                               std::to_string(kN2Size) + "],\"error\":null}");
        } else if (method && std::strcmp(method, "mining.authorize") == 0) {
            keep =
                c.send_line("{\"id\":" + id_text + ",\"result\":true,\"error\":null}") &&
                c.send_line("{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[1]}") &&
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

    // Malformed lines and lines of other coins' protocols.
    bool send_garbage(Connection& c) {
        static const char* const lines[] = {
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
        for (const char* l : lines)
            if (!c.send_line(l)) return false;
        return c.send_line(std::string(100000, 'x'));
    }

    bool send_job(Connection& c) {
        if (ctx_.opts.garbage && !send_garbage(c)) return false;
        const AeJob& job = g_jobs[next_job_++ % g_jobs.size()];
        const std::string n1 = nonce1_hex(job);
        if (n1 != nonce1_) {
            nonce1_ = n1;
            if (!c.send_line("{\"id\":null,\"method\":\"mining.set_extranonce\",\"params\":[\"" +
                             n1 + "\"," + std::to_string(kN2Size) + "]}"))
                return false;
        }
        std::string id =
            "ae" + std::to_string(c.id()) + "-" + std::to_string(next_job_) + "-" + job.label;
        if (ctx_.opts.long_job_id) id += "-" + std::string(64, 'L');
        served_.push_back({id, &job, n1});
        if (served_.size() > kJobsRemembered) served_.pop_front();
        last_job_ = std::chrono::steady_clock::now();
        ctx_.stats->job_sent();
        return c.send_line("{\"id\":null,\"method\":\"mining.notify\",\"params\":[" + quoted(id) +
                           ",\"" + to_hex(job.header, 32) + "\",0,\"ffff0000\",true]}");
    }

    Verdict judge(const std::string& job_id, const std::string& nonce2, json_t* edges_v) {
        Verdict v;
        const ServedJob* served = nullptr;
        for (const ServedJob& s : served_)
            if (s.id == job_id) served = &s;
        std::vector<uint8_t> en2, en1;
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
        } else if (!seen_.insert(job_id + "/" + nonce2).second) {
            v.reason = "Duplicate share";
        } else {
            from_hex(served->nonce1, en1);
            const uint32_t lower =
                uint32_t(en2[0]) << 24 | uint32_t(en2[1]) << 16 | uint32_t(en2[2]) << 8 | en2[3];
            const uint64_t nonce = uint64_t(en1[0]) << 56 | uint64_t(en1[1]) << 48 |
                                   uint64_t(en1[2]) << 40 | uint64_t(en1[3]) << 32 | lower;
            for (const AeJob& j : g_jobs)
                if (std::memcmp(j.header, served->job->header, 32) == 0 && j.nonce == nonce &&
                    std::equal(edges, edges + AE_PROOFSIZE, j.edges))
                    v.known_answer = true;
            // Recomputed: keys from the header and the nonce, the edges a 42-cycle in
            // ascending order, its hash within the target.
            uint8_t pre[AE_PREIMAGE_LEN] = {}, filled[AE_PREIMAGE_LEN];
            base64_encode(reinterpret_cast<char*>(pre), served->job->header, 32);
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
        if (v.accepted && !ctx_.opts.reject_reason.empty()) {
            v.accepted = false;
            v.reason = ctx_.opts.reject_reason;
        }
        return v;
    }

    bool submit(Connection& c, const std::string& id_text, json_t* params) {
        const char* job_id = json_string_value(json_array_get(params, 1));
        const char* nonce2 = json_string_value(json_array_get(params, 2));
        const Verdict v =
            judge(job_id ? job_id : "", nonce2 ? nonce2 : "", json_array_get(params, 3));
        ++shares_;
        ctx_.stats->share(c.id(), job_id ? job_id : "?", nonce2 ? nonce2 : "?", v);
        const std::string reply = v.accepted
                                      ? "{\"id\":" + id_text + ",\"result\":true,\"error\":null}"
                                      : "{\"id\":" + id_text + ",\"result\":false,\"error\":[23," +
                                            quoted(v.reason) + ",null]}";
        if (!c.send_line(reply)) return false;
        return !(ctx_.opts.drop_after >= 0 && shares_ >= ctx_.opts.drop_after);
    }

    struct ServedJob {
        std::string id;
        const AeJob* job;
        std::string nonce1;
    };

    Context& ctx_;
    std::string nonce1_;
    std::size_t next_job_ = 0;
    std::deque<ServedJob> served_;
    std::set<std::string> seen_;
    std::chrono::steady_clock::time_point last_job_{};
    int shares_ = 0;
    bool authorized_ = false;
};

std::unique_ptr<Session> open(Context& ctx) { return std::make_unique<AeSession>(ctx); }

}  // namespace

const ProtocolModule ae_module = {"ae", load_jobs, open};

}  // namespace basalt::testpool
