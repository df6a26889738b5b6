// The GRIN29 pool protocol as a pool speaks it: JSON-RPC 2.0 lines, "login",
// "getjobtemplate" answered with a job, "job" pushes and "submit" requests. Jobs are the
// headers of the known-answer cycles; every share is judged here: the cycle is searched
// among the 42 submitted edges with the header and nonce, then its hash must meet the
// target of the job's difficulty.
#include <jansson.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

#include "pow/grin29.h"
#include "tools/pool/server.h"

namespace basalt::testpool {
namespace {

constexpr std::size_t kJobsRemembered = 32;
constexpr int kPrePowBytes = 238;
constexpr int kDifficulty = 1;

struct Grin29Job {
    std::vector<uint8_t> pre_pow;  // 238 bytes
    uint64_t nonce = 0;            // the known answer
    std::vector<uint32_t> edges;   // its cycle, ascending
    std::string label;
};

std::vector<Grin29Job> g_jobs;

uint64_t number(json_t* v) {
    if (json_is_integer(v)) return static_cast<uint64_t>(json_integer_value(v));
    const char* s = json_string_value(v);
    return s ? std::strtoull(s, nullptr, 0) : 0;
}

bool load_file(const std::string& path, std::string& error) {
    json_error_t err;
    json_t* root = json_load_file(path.c_str(), 0, &err);
    if (!root) {
        error = "vectors file " + path + ": " + (errno == ENOENT ? "cannot be read" : err.text);
        return false;
    }
    std::size_t i;
    json_t* v;
    json_array_foreach(json_object_get(root, "vectors"), i, v) {
        const char* header = json_string_value(json_object_get(v, "header_hex"));
        json_t* edges = json_object_get(v, "edges");
        std::vector<uint8_t> h;
        if (!header || !from_hex(header, h) || h.size() < static_cast<std::size_t>(kPrePowBytes) ||
            !json_is_true(json_object_get(v, "is_42_cycle")) || json_array_size(edges) != PROOFSIZE)
            continue;
        Grin29Job job;
        job.pre_pow.assign(h.begin(), h.begin() + kPrePowBytes);
        job.nonce = number(json_object_get(v, "nonce_u64"));
        std::size_t k;
        json_t* e;
        json_array_foreach(edges, k, e) job.edges.push_back(static_cast<uint32_t>(number(e)));
        std::sort(job.edges.begin(), job.edges.end());
        const char* name = json_string_value(json_object_get(v, "name"));
        job.label = name ? name : std::to_string(g_jobs.size());
        g_jobs.push_back(std::move(job));
    }
    json_decref(root);
    if (g_jobs.empty()) {
        error = "vectors file " + path + ": no header-level 42-cycle";
        return false;
    }
    return true;
}

bool load_jobs(const Options& opts, std::string& error) {
    g_jobs.clear();
    if (!opts.vectors_only && !load_file(opts.vectors_dir + "/cuckarood29.json", error))
        return false;
    for (const std::string& f : opts.vector_files)
        if (!load_file(f, error)) return false;
    if (g_jobs.empty()) {
        error = "no jobs: give --vectors FILE";
        return false;
    }
    return true;
}

std::string dump(json_t* v) {
    char* s = v ? json_dumps(v, JSON_ENCODE_ANY | JSON_COMPACT) : nullptr;
    std::string r = s ? s : "null";
    std::free(s);
    return r;
}

struct Served {
    uint64_t job_id;
    const Grin29Job* job;
};

class Grin29Session : public Session {
public:
    explicit Grin29Session(Context& ctx) : ctx_(ctx) {}

    bool on_line(Connection& c, const std::string& line) override {
        if (stalled()) return true;
        json_t* msg = json_loads(line.c_str(), 0, nullptr);
        if (!json_is_object(msg)) {
            json_decref(msg);
            return true;
        }
        const std::string id = dump(json_object_get(msg, "id"));
        const char* method = json_string_value(json_object_get(msg, "method"));
        bool keep = true;
        if (method && std::strcmp(method, "login") == 0) {
            keep = c.send_line("{\"id\":" + id +
                               ",\"jsonrpc\":\"2.0\",\"result\":\"ok\",\"error\":null}");
            logged_in_ = true;
        } else if (method && std::strcmp(method, "getjobtemplate") == 0) {
            keep =
                send_job(c, "{\"id\":" + id +
                                ",\"jsonrpc\":\"2.0\",\"method\":\"getjobtemplate\",\"result\":");
        } else if (method && std::strcmp(method, "submit") == 0) {
            keep = submit(c, id, json_object_get(msg, "params"));
        }
        json_decref(msg);
        return keep;
    }

    bool on_tick(Connection& c) override {
        if (!logged_in_ || stalled() || served_.empty()) return true;
        if (std::chrono::steady_clock::now() - last_job_ <
            std::chrono::seconds(ctx_.opts.job_interval))
            return true;
        return send_job(c, "{\"jsonrpc\":\"2.0\",\"method\":\"job\",\"params\":");
    }

    int shares() const override { return shares_; }

private:
    bool stalled() const { return ctx_.opts.stall_after >= 0 && shares_ >= ctx_.opts.stall_after; }

    bool send_garbage(Connection& c) {
        static const char* const lines[] = {
            "this is not json",
            "{\"jsonrpc\":\"2.0\",\"method\":\"job\",\"params\":{\"height\":1,\"pre_pow\":\"00\","
            "\"difficulty\":1}}",
            "{\"jsonrpc\":\"2.0\",\"method\":\"job\",\"params\":{\"job_id\":1,\"height\":1,\"pre_"
            "pow\":\"abc\",\"difficulty\":1}}",
            "{\"jsonrpc\":\"2.0\",\"method\":\"job\",\"params\":{\"job_id\":1,\"height\":1,\"pre_"
            "pow\":12,\"difficulty\":1}}",
            "{\"jsonrpc\":\"2.0\",\"method\":\"keepalived\",\"params\":null}",
            "[1,2,3]",
        };
        for (const char* l : lines)
            if (!c.send_line(l)) return false;
        return c.send_line(
            "{\"jsonrpc\":\"2.0\",\"method\":\"job\",\"params\":{\"job_id\":1,\"height\":1,\"pre_"
            "pow\":\"" +
            std::string(600, 'a') + "\",\"difficulty\":1}}");
    }

    bool send_job(Connection& c, const std::string& head) {
        if (ctx_.opts.garbage && !send_garbage(c)) return false;
        const Grin29Job& job = g_jobs[next_job_ % g_jobs.size()];
        const uint64_t id = 1000 * static_cast<uint64_t>(c.id() + 1) + ++next_job_;
        served_.push_back({id, &job});
        if (served_.size() > kJobsRemembered) served_.pop_front();
        last_job_ = std::chrono::steady_clock::now();
        ctx_.stats->job_sent();
        return c.send_line(head + "{\"difficulty\":" + std::to_string(kDifficulty) +
                           ",\"height\":" + std::to_string(100000 + next_job_) +
                           ",\"job_id\":" + std::to_string(id) + ",\"pre_pow\":\"" +
                           to_hex(job.pre_pow.data(), job.pre_pow.size()) + "\"}}");
    }

    Verdict judge(json_t* params, std::string& job_text, std::string& nonce_text) {
        Verdict v;
        json_t* job_v = json_object_get(params, "job_id");
        json_t* nonce_v = json_object_get(params, "nonce");
        json_t* pow = json_object_get(params, "pow");
        job_text = dump(job_v);
        nonce_text = dump(nonce_v);
        const Served* served = nullptr;
        for (const Served& s : served_)
            if (json_is_integer(job_v) &&
                static_cast<uint64_t>(json_integer_value(job_v)) == s.job_id)
                served = &s;
        std::vector<uint32_t> edges;
        std::size_t i;
        json_t* e;
        json_array_foreach(pow, i, e) {
            if (!json_is_integer(e) || json_integer_value(e) < 0 ||
                json_integer_value(e) >= (1 << 29))
                break;
            edges.push_back(static_cast<uint32_t>(json_integer_value(e)));
        }
        if (!served) {
            v.reason = "Job not found";
        } else if (!json_is_integer(nonce_v) || edges.size() != PROOFSIZE ||
                   json_array_size(pow) != PROOFSIZE ||
                   json_integer_value(json_object_get(params, "edge_bits")) != 29) {
            v.reason = "Malformed share";
        } else if (!seen_.insert(job_text + "/" + nonce_text).second) {
            v.reason = "Duplicate share";
        } else {
            const uint64_t nonce = static_cast<uint64_t>(json_integer_value(nonce_v));
            uint8_t header[GRIN29_HEADER_LEN];
            std::memcpy(header, served->job->pre_pow.data(), kPrePowBytes);
            for (int b = 0; b < 8; ++b)
                header[kPrePowBytes + b] = static_cast<uint8_t>(nonce >> (56 - 8 * b));
            uint64_t keys[4];
            grin29_keys(keys, header, nonce);
            std::vector<uint32_t> sorted = edges;
            std::sort(sorted.begin(), sorted.end());
            std::vector<uint32_t> cycle = edges;
            const bool found = grin29_find_cycle(keys, cycle, 0);
            v.known_answer = nonce == served->job->nonce && sorted == served->job->edges;
            if (!found || cycle != sorted) {
                v.reason = "Cycle not found";
            } else {
                const uint64_t h = grin29_cycle_hash(cycle.data());
                v.zero_bits = h ? __builtin_clzll(h) : 64;
                const uint64_t target =
                    static_cast<uint64_t>(static_cast<double>(0xFFFF000000000000ull) / kDifficulty);
                v.accepted = h <= target;
                if (!v.accepted) v.reason = "Low difficulty share";
            }
            if (v.known_answer && !v.accepted) {
                v.note = "recomputed proof differs from the known answer's";
                v.mismatch = true;
            }
        }
        if (v.accepted && !ctx_.opts.reject_reason.empty()) {
            v.accepted = false;
            v.reason = ctx_.opts.reject_reason;
        }
        return v;
    }

    bool submit(Connection& c, const std::string& id, json_t* params) {
        std::string job_text, nonce_text;
        const Verdict v = judge(params, job_text, nonce_text);
        ++shares_;
        ctx_.stats->share(c.id(), job_text, nonce_text, v);
        json_t* reason = json_string(v.reason.c_str());
        const std::string reply =
            v.accepted ? "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":\"ok\",\"error\":null}"
                       : "{\"id\":" + id +
                             ",\"jsonrpc\":\"2.0\",\"result\":null,\"error\":" + dump(reason) + "}";
        json_decref(reason);
        if (!c.send_line(reply)) return false;
        return !(ctx_.opts.drop_after >= 0 && shares_ >= ctx_.opts.drop_after);
    }

    Context& ctx_;
    std::size_t next_job_ = 0;
    std::deque<Served> served_;
    std::set<std::string> seen_;
    std::chrono::steady_clock::time_point last_job_{};
    int shares_ = 0;
    bool logged_in_ = false;
};

std::unique_ptr<Session> open(Context& ctx) { return std::make_unique<Grin29Session>(ctx); }

}  // namespace

const ProtocolModule grin29_module = {"grin29", load_jobs, open};

}  // namespace basalt::testpool
