// The GRIN29 pool protocol as a pool speaks it: JSON-RPC 2.0 lines, "login",
// "getjobtemplate" answered with a job, "job" pushes and "submit" requests. Jobs are the
// headers of the known-answer cycles; every share is judged here: the cycle is searched
// among the 42 submitted edges with the header and nonce, then its hash must meet the
// target of the job's difficulty.
#include <jansson.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pow/grin29.h"
#include "tools/pool/session.h"

namespace basalt::testpool {
namespace {

// Jobs come from vector files into g_jobs, which must be complete before the first session opens,
// because sessions read it without a lock and keep pointers into it. A session walks that list in
// order: send_job builds the next job, records it as a Served entry and writes it out, whether as
// a reply or as a push. A submitted share travels the other way: judge finds the entry by job id,
// checks the share's form and whether it is new, and lets recompute fill the Verdict. submit then
// turns that verdict into the JSON-RPC reply.
constexpr int kPrePowBytes = 238;
constexpr int kDifficulty = 1;

struct Grin29Job {
    std::vector<uint8_t> pre_pow;  // 238 bytes
    uint64_t nonce = 0;            // the known answer
    std::vector<uint32_t> edges;   // its cycle, ascending
    std::string label;
};

std::vector<Grin29Job> g_jobs;

// Ties an id sent to the miner to its job. The pointer goes into g_jobs, so that vector must not
// grow while a session holds one.
struct Served {
    uint64_t job_id;
    const Grin29Job* job;
};

// Takes a JSON integer or a string; anything else counts as 0. Base 0 lets the prefix choose, so
// "0x10" gives 16 and "16" gives 16 too. Strings are needed for nonces above 2^63 - 1, which
// jansson's signed integer cannot hold.
uint64_t number(json_t* v) {
    if (json_is_integer(v)) return static_cast<uint64_t>(json_integer_value(v));
    const char* s = json_string_value(v);
    return s ? std::strtoull(s, nullptr, 0) : 0;
}

// Appends to g_jobs and skips vectors that are not full 42-cycles. The closing test looks at the
// whole list, jobs from earlier calls included.
bool load_file(const std::string& path, std::string& error) {
    json_error_t err;
    json_t* root = json_load_file(path.c_str(), 0, &err);
    if (!root) {
        error = "vectors file " + path + ": " + (errno == ENOENT ? "cannot be read" : err.text);
        return false;
    }
    std::size_t i;
    json_t* v;
    // A missing "vectors" key has array size 0, so the loop does not run. The values fetched
    // inside are borrowed from root, which is why all that a job keeps is copied before
    // json_decref.
    json_array_foreach(json_object_get(root, "vectors"), i, v) {
        const char* header = json_string_value(json_object_get(v, "header_hex"));
        json_t* edges = json_object_get(v, "edges");
        std::vector<uint8_t> h;
        if (!header || !from_hex(header, h) || h.size() < static_cast<std::size_t>(kPrePowBytes) ||
            !json_is_true(json_object_get(v, "is_42_cycle")) || json_array_size(edges) != PROOFSIZE)
            continue;
        Grin29Job job;
        // A longer header is cut after 238 bytes, since recompute appends the nonce itself.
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
    return load_vector_jobs(g_jobs, opts, "cuckarood29.json", load_file, error);
}

// The submitted edges, up to the first that is no number below 2^29.
std::vector<uint32_t> pow_edges(json_t* pow) {
    std::vector<uint32_t> edges;
    std::size_t i;
    json_t* e;
    // Stopping early shortens the result: if the eleventh entry is negative, 10 edges come back
    // and judge sees a wrong count. The largest edge let through is 536870911.
    json_array_foreach(pow, i, e) {
        if (!json_is_integer(e) || json_integer_value(e) < 0 || json_integer_value(e) >= (1 << 29))
            break;
        edges.push_back(static_cast<uint32_t>(json_integer_value(e)));
    }
    return edges;
}

// A rejection's reason as JSON; null when it is no string (not UTF-8).
std::string reason_text(const std::string& reason) {
    // json_string returns a new reference, or null for invalid UTF-8. json_decref accepts null, so
    // both cases take the same path.
    json_t* j = json_string(reason.c_str());
    std::string r = dump(j);
    json_decref(j);
    return r;
}

// The handlers and hooks below are private, so the base template needs the friend declaration to
// reach them.
class Grin29Session : public PoolSession<Grin29Session, Served> {
    using Base = PoolSession<Grin29Session, Served>;
    friend Base;

public:
    using Base::Base;

private:
    // A job whose only flaw is length: 600 hex digits make 300 bytes instead of 238.
    static std::string garbage_tail() {
        return "{\"jsonrpc\":\"2.0\",\"method\":\"job\",\"params\":{\"job_id\":1,\"height\":1,"
               "\"pre_pow\":\"" +
               std::string(600, 'a') + "\",\"difficulty\":1}}";
    }
    // Jobs on the interval once the miner has asked for its first.
    bool serving() const { return !served_.empty(); }

    bool login(Connection& c, json_t* msg) {
        started_ = true;
        return c.send_line("{\"id\":" + dump(json_object_get(msg, "id")) +
                           ",\"jsonrpc\":\"2.0\",\"result\":\"ok\",\"error\":null}");
    }

    // The head stops right after "result":, because send_job appends the job object and closes the
    // message.
    bool getjobtemplate(Connection& c, json_t* msg) {
        return send_job(c, "{\"id\":" + dump(json_object_get(msg, "id")) +
                               ",\"jsonrpc\":\"2.0\",\"method\":\"getjobtemplate\",\"result\":");
    }

    bool push_job(Connection& c) {
        return send_job(c, "{\"jsonrpc\":\"2.0\",\"method\":\"job\",\"params\":");
    }

    // `head` must end where the job object begins; the final "}}" closes the job and then the
    // message around it.
    bool send_job(Connection& c, const std::string& head) {
        if (!send_garbage(c)) return false;
        // The index uses next_job_ before it is incremented, the id and height after. On
        // connection 2 with next_job_ at 0, this serves g_jobs[0] with id 3001 and height 100001.
        // The modulo starts the list again when it runs out.
        const Grin29Job& job = g_jobs[next_job_ % g_jobs.size()];
        const uint64_t id = 1000 * static_cast<uint64_t>(c.id() + 1) + ++next_job_;
        remember({id, &job});
        return c.send_line(head + "{\"difficulty\":" + std::to_string(kDifficulty) +
                           ",\"height\":" + std::to_string(100000 + next_job_) +
                           ",\"job_id\":" + std::to_string(id) + ",\"pre_pow\":\"" +
                           to_hex(job.pre_pow.data(), job.pre_pow.size()) + "\"}}");
    }

    // Recomputed: the keys from the header and the nonce, the cycle searched among the
    // edges, and its hash against the difficulty's target.
    static void recompute(const Grin29Job& job, uint64_t nonce, const std::vector<uint32_t>& edges,
                          Verdict& v) {
        // Must hold the 238 bytes and the 8 nonce bytes, 246 in all.
        uint8_t header[GRIN29_HEADER_LEN];
        std::memcpy(header, job.pre_pow.data(), kPrePowBytes);
        // The nonce goes in big-endian: b = 0 shifts by 56 and stores the top byte, so nonce
        // 0x0102 ends in 01 02.
        for (int b = 0; b < 8; ++b)
            header[kPrePowBytes + b] = static_cast<uint8_t>(nonce >> (56 - 8 * b));
        uint64_t keys[4];
        grin29_keys(keys, header, nonce);
        std::vector<uint32_t> sorted = edges;
        std::sort(sorted.begin(), sorted.end());
        std::vector<uint32_t> cycle = edges;
        const bool found = grin29_find_cycle(keys, cycle, 0);
        // Set before the cycle is judged, so that it survives a failed recomputation and the
        // mismatch test below can notice it. Sorting makes the order of submission irrelevant.
        v.known_answer = nonce == job.nonce && sorted == job.edges;
        if (!found || cycle != sorted) {
            v.reason = "Cycle not found";
        } else {
            // Reached only with a cycle made of exactly the submitted edges; otherwise zero_bits
            // stays -1.
            const uint64_t h = grin29_cycle_hash(cycle.data());
            v.zero_bits = leading_zero_bits64(h);
            // At difficulty 1 the target is 0xFFFF000000000000, which a double holds exactly. A
            // hash of 0xFFFF000000000001 is already too high.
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

    // Both texts are filled before any check, so a rejected share can still be reported with what
    // the miner sent.
    Verdict judge(json_t* params, std::string& job_text, std::string& nonce_text) {
        Verdict v;
        json_t* job_v = json_object_get(params, "job_id");
        json_t* nonce_v = json_object_get(params, "nonce");
        json_t* pow = json_object_get(params, "pow");
        job_text = dump(job_v);
        nonce_text = dump(nonce_v);
        const Served* served = find_served([&](const Served& s) {
            return json_is_integer(job_v) &&
                   static_cast<uint64_t>(json_integer_value(job_v)) == s.job_id;
        });
        const std::vector<uint32_t> edges = pow_edges(pow);
        if (!served) {
            v.reason = "Job not found";
        } else if (!json_is_integer(nonce_v) || edges.size() != PROOFSIZE ||
                   json_array_size(pow) != PROOFSIZE ||
                   json_integer_value(json_object_get(params, "edge_bits")) != 29) {
            // Both sizes are tested because pow_edges stops silently: 42 good entries followed by
            // a string give 42 edges, but a pow of 43.
            v.reason = "Malformed share";
        } else if (!first_time(job_text + "/" + nonce_text)) {
            // The key leaves out the edges, so a second cycle for the same job and nonce counts as
            // a duplicate.
            v.reason = "Duplicate share";
        } else {
            recompute(*served->job, static_cast<uint64_t>(json_integer_value(nonce_v)), edges, v);
        }
        return v;
    }

    bool submit(Connection& c, json_t* msg) {
        const std::string id = dump(json_object_get(msg, "id"));
        std::string job_text, nonce_text;
        const Verdict v = judge(json_object_get(msg, "params"), job_text, nonce_text);
        // The lambda builds the reply from the verdict that answer hands it, not from the outer
        // `v`, which its parameter hides.
        return answer(c, job_text, nonce_text, v, [&](const Verdict& v) {
            return v.accepted
                       ? "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":\"ok\",\"error\":null}"
                       : "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":null,\"error\":" +
                             reason_text(v.reason) + "}";
        });
    }

    static constexpr Handler kHandlers[] = {
        {.name = "login", .handle = &Grin29Session::login},
        {.name = "getjobtemplate", .handle = &Grin29Session::getjobtemplate},
        {.name = "submit", .handle = &Grin29Session::submit},
    };
    // Each line fails at another level: no JSON at all, a job without an id, three hex digits, a
    // number for a string, a different method, and an array where an object belongs.
    static constexpr const char* kGarbage[] = {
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
};

std::unique_ptr<Session> open(Context& ctx) { return std::make_unique<Grin29Session>(ctx); }

}  // namespace

// The extern declaration in the header gives this const external linkage; without it the name
// would be local here and the module table could not refer to it.
const ProtocolModule grin29_module = {"grin29", load_jobs, open};

}  // namespace basalt::testpool
