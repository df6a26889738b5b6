// The BEAM pool protocol as a pool speaks it: JSON-RPC 2.0 lines (over TLS when the pool
// has a certificate), a login by API key, "job" pushes with a 32-byte input and a packed
// difficulty, "cancel", and "solution" requests. Nobody here recomputes Equihash: a
// solution is accepted when it names a job of this connection, carries a 16-digit nonce
// and a 208-digit (104-byte) output, and was not sent before.
#include <jansson.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

#include "tools/pool/server.h"

namespace basalt::testpool {
namespace {

constexpr std::size_t kJobsRemembered = 32;
constexpr std::size_t kNonceBytes = 8;
constexpr std::size_t kSolutionBytes = 104;
// Order 24, mantissa 0: the real difficulty 2^24.
constexpr uint32_t kPackedDifficulty = 0x18000000;

bool load_jobs(const Options&, std::string&) { return true; }

std::string quoted(const std::string& s) {
    json_t* j = json_string(s.c_str());
    char* out = j ? json_dumps(j, JSON_ENCODE_ANY) : nullptr;
    std::string r = out ? out : "\"\"";
    std::free(out);
    json_decref(j);
    return r;
}

class BeamSession : public Session {
public:
    explicit BeamSession(Context& ctx) : ctx_(ctx) {}

    bool on_line(Connection& c, const std::string& line) override {
        if (stalled()) return true;
        json_error_t err;
        json_t* msg = json_loads(line.c_str(), 0, &err);
        if (!json_is_object(msg)) {
            json_decref(msg);
            return true;
        }
        const char* method = json_string_value(json_object_get(msg, "method"));
        bool keep = true;
        if (method && std::strcmp(method, "login") == 0) {
            const char* key = json_string_value(json_object_get(msg, "api_key"));
            if (!key || !*key) {
                keep = c.send_line(
                    "{\"id\":\"login\",\"result\":false,\"error\":\"no api "
                    "key\",\"jsonrpc\":\"2.0\"}");
            } else {
                keep =
                    c.send_line(
                        "{\"id\":\"login\",\"result\":true,\"error\":null,\"jsonrpc\":\"2.0\"}") &&
                    send_job(c);
                logged_in_ = true;
            }
        } else if (method && std::strcmp(method, "solution") == 0) {
            keep = solution(c, msg);
        }
        json_decref(msg);
        return keep;
    }

    bool on_tick(Connection& c) override {
        if (!logged_in_ || stalled() || cancelled_) return true;
        if (std::chrono::steady_clock::now() - last_job_ <
            std::chrono::seconds(ctx_.opts.job_interval))
            return true;
        return send_job(c);
    }

    int shares() const override { return shares_; }

private:
    bool stalled() const { return ctx_.opts.stall_after >= 0 && shares_ >= ctx_.opts.stall_after; }

    bool send_garbage(Connection& c) {
        static const char* const lines[] = {
            "this is not json",
            "{\"method\":\"job\",\"input\":\"00\",\"difficulty\":1}",
            "{\"method\":\"job\",\"id\":\"900\",\"input\":\"abc\",\"difficulty\":1}",
            "{\"method\":\"job\",\"id\":\"901\",\"input\":\"zz\",\"difficulty\":1}",
            "{\"method\":\"job\",\"id\":\"902\",\"input\":\"00\"}",
            "{\"method\":\"cancel\",\"id\":\"no-such-job\"}",
            "{\"method\":\"hello\"}",
            "[1,2,3]",
        };
        for (const char* l : lines)
            if (!c.send_line(l)) return false;
        // An input longer than any job holds.
        return c.send_line("{\"method\":\"job\",\"id\":\"903\",\"input\":\"" +
                           std::string(2000, 'a') + "\",\"difficulty\":1}");
    }

    bool send_job(Connection& c) {
        if (ctx_.opts.garbage && !send_garbage(c)) return false;
        // Ids are decimal: the miner's work records carry them as numbers.
        const std::string id = std::to_string(++next_job_);
        uint8_t input[32];
        for (std::size_t i = 0; i < sizeof input; ++i)
            input[i] =
                static_cast<uint8_t>(next_job_ * 131 + i * 7 + static_cast<std::size_t>(c.id()));
        served_.push_back(id);
        if (served_.size() > kJobsRemembered) served_.pop_front();
        last_job_ = std::chrono::steady_clock::now();
        ctx_.stats->job_sent();
        return c.send_line("{\"method\":\"job\",\"id\":" + quoted(id) + ",\"input\":\"" +
                           to_hex(input, sizeof input) + "\",\"difficulty\":" +
                           std::to_string(kPackedDifficulty) + ",\"jsonrpc\":\"2.0\"}");
    }

    Verdict judge(const std::string& job_id, const std::string& nonce, const std::string& output) {
        Verdict v;
        std::vector<uint8_t> n, o;
        bool known = false;
        for (const std::string& s : served_) known = known || s == job_id;
        if (!known) {
            v.reason = "Job not found";
        } else if (!from_hex(nonce, n) || n.size() != kNonceBytes || !from_hex(output, o) ||
                   o.size() != kSolutionBytes) {
            v.reason = "Malformed solution";
        } else if (!seen_.insert(job_id + "/" + nonce + "/" + output).second) {
            v.reason = "Duplicate share";
        } else {
            v.accepted = true;
        }
        if (v.accepted && !ctx_.opts.reject_reason.empty()) {
            v.accepted = false;
            v.reason = ctx_.opts.reject_reason;
        }
        return v;
    }

    bool solution(Connection& c, json_t* msg) {
        const char* id = json_string_value(json_object_get(msg, "id"));
        const char* nonce = json_string_value(json_object_get(msg, "nonce"));
        const char* output = json_string_value(json_object_get(msg, "output"));
        const Verdict v = judge(id ? id : "", nonce ? nonce : "", output ? output : "");
        ++shares_;
        ctx_.stats->share(c.id(), id ? id : "?", nonce ? nonce : "?", v);
        const std::string reply_id = id ? quoted(id) : "null";
        const std::string reply =
            v.accepted
                ? "{\"id\":" + reply_id + ",\"result\":true,\"error\":null,\"jsonrpc\":\"2.0\"}"
                : "{\"id\":" + reply_id + ",\"result\":false,\"error\":" + quoted(v.reason) +
                      ",\"jsonrpc\":\"2.0\"}";
        if (!c.send_line(reply)) return false;
        if (ctx_.opts.cancel_after >= 0 && shares_ >= ctx_.opts.cancel_after && !cancelled_) {
            cancelled_ = true;
            if (!c.send_line("{\"method\":\"cancel\",\"id\":" + quoted(served_.back()) +
                             ",\"jsonrpc\":\"2.0\"}"))
                return false;
        }
        return !(ctx_.opts.drop_after >= 0 && shares_ >= ctx_.opts.drop_after);
    }

    Context& ctx_;
    std::size_t next_job_ = 0;
    std::deque<std::string> served_;
    std::set<std::string> seen_;
    std::chrono::steady_clock::time_point last_job_{};
    int shares_ = 0;
    bool logged_in_ = false;
    bool cancelled_ = false;
};

std::unique_ptr<Session> open(Context& ctx) { return std::make_unique<BeamSession>(ctx); }

}  // namespace

const ProtocolModule beam_module = {"beam", load_jobs, open};

}  // namespace basalt::testpool
