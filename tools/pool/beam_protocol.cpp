// The BEAM pool protocol as a pool speaks it: JSON-RPC 2.0 lines (over TLS when the pool
// has a certificate), a login by API key, "job" pushes with a 32-byte input and a packed
// difficulty, "cancel", and "solution" requests. Nobody here recomputes Equihash: a
// solution is accepted when it names a job of this connection, carries a 16-digit nonce
// and a 208-digit (104-byte) output, and was not sent before.
#include <jansson.h>

#include "tools/pool/session.h"

namespace basalt::testpool {
namespace {

constexpr std::size_t kNonceBytes = 8;
constexpr std::size_t kSolutionBytes = 104;
// Order 24, mantissa 0: the real difficulty 2^24.
constexpr uint32_t kPackedDifficulty = 0x18000000;

bool load_jobs(const Options&, std::string&) { return true; }

// A job served: its id.
using Served = std::string;

class BeamSession : public PoolSession<BeamSession, Served> {
    using Base = PoolSession<BeamSession, Served>;
    friend Base;

public:
    using Base::Base;

private:
    // An input longer than any job holds.
    static std::string garbage_tail() {
        return "{\"method\":\"job\",\"id\":\"903\",\"input\":\"" + std::string(2000, 'a') +
               "\",\"difficulty\":1}";
    }
    // No more jobs once the current one is cancelled.
    bool serving() const { return !cancelled_; }

    bool login(Connection& c, json_t* msg) {
        const char* key = json_string_value(json_object_get(msg, "api_key"));
        if (!key || !*key)
            return c.send_line(
                "{\"id\":\"login\",\"result\":false,\"error\":\"no api key\",\"jsonrpc\":\"2.0\"}");
        started_ = true;
        return c.send_line(
                   "{\"id\":\"login\",\"result\":true,\"error\":null,\"jsonrpc\":\"2.0\"}") &&
               push_job(c);
    }

    bool push_job(Connection& c) {
        if (!send_garbage(c)) return false;
        // Ids are decimal: the miner's work records carry them as numbers.
        const std::string id = std::to_string(++next_job_);
        uint8_t input[32];
        for (std::size_t i = 0; i < sizeof input; ++i)
            input[i] =
                static_cast<uint8_t>(next_job_ * 131 + i * 7 + static_cast<std::size_t>(c.id()));
        remember(id);
        return c.send_line("{\"method\":\"job\",\"id\":" + quoted(id) + ",\"input\":\"" +
                           to_hex(input, sizeof input) + "\",\"difficulty\":" +
                           std::to_string(kPackedDifficulty) + ",\"jsonrpc\":\"2.0\"}");
    }

    Verdict judge(const std::string& job_id, const std::string& nonce, const std::string& output) {
        Verdict v;
        std::vector<uint8_t> n, o;
        if (!find_served([&](const Served& s) { return s == job_id; })) {
            v.reason = "Job not found";
        } else if (!from_hex(nonce, n) || n.size() != kNonceBytes || !from_hex(output, o) ||
                   o.size() != kSolutionBytes) {
            v.reason = "Malformed solution";
        } else if (!first_time(job_id + "/" + nonce + "/" + output)) {
            v.reason = "Duplicate share";
        } else {
            v.accepted = true;
        }
        return v;
    }

    bool solution(Connection& c, json_t* msg) {
        const char* id = json_string_value(json_object_get(msg, "id"));
        const char* nonce = json_string_value(json_object_get(msg, "nonce"));
        const char* output = json_string_value(json_object_get(msg, "output"));
        const std::string reply_id = id ? quoted(id) : "null";
        return answer(
            c, id ? id : "?", nonce ? nonce : "?",
            judge(id ? id : "", nonce ? nonce : "", output ? output : ""), [&](const Verdict& v) {
                return v.accepted ? "{\"id\":" + reply_id +
                                        ",\"result\":true,\"error\":null,\"jsonrpc\":"
                                        "\"2.0\"}"
                                  : "{\"id\":" + reply_id +
                                        ",\"result\":false,\"error\":" + quoted(v.reason) +
                                        ",\"jsonrpc\":\"2.0\"}";
            });
    }

    // Under --cancel-after, the current job is cancelled once, after that many shares.
    bool after_reply(Connection& c) {
        if (ctx_.opts.cancel_after < 0 || shares_ < ctx_.opts.cancel_after || cancelled_)
            return true;
        cancelled_ = true;
        return c.send_line("{\"method\":\"cancel\",\"id\":" + quoted(served_.back()) +
                           ",\"jsonrpc\":\"2.0\"}");
    }

    static constexpr Handler kHandlers[] = {
        {.name = "login", .handle = &BeamSession::login},
        {.name = "solution", .handle = &BeamSession::solution},
    };
    static constexpr const char* kGarbage[] = {
        "this is not json",
        "{\"method\":\"job\",\"input\":\"00\",\"difficulty\":1}",
        "{\"method\":\"job\",\"id\":\"900\",\"input\":\"abc\",\"difficulty\":1}",
        "{\"method\":\"job\",\"id\":\"901\",\"input\":\"zz\",\"difficulty\":1}",
        "{\"method\":\"job\",\"id\":\"902\",\"input\":\"00\"}",
        "{\"method\":\"cancel\",\"id\":\"no-such-job\"}",
        "{\"method\":\"hello\"}",
        "[1,2,3]",
    };

    bool cancelled_ = false;
};

std::unique_ptr<Session> open(Context& ctx) { return std::make_unique<BeamSession>(ctx); }

}  // namespace

const ProtocolModule beam_module = {"beam", load_jobs, open};

}  // namespace basalt::testpool
