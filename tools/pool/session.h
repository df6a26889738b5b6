// basalt-pool: what every protocol's session shares. The session loop dispatches a
// message by its name through the coin's table of handlers, sends a job on the coin's
// interval, keeps the jobs a connection was served, and carries the misbehaviour modes
// (garbage before jobs, stall, reject, drop) once for every coin. A coin writes only its
// messages, its jobs and its judging. Also: reading the known-answer vectors, and the
// stratum lines that two coins share.
#pragma once

#include <jansson.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tools/pool/server.h"

namespace basalt::testpool {

// Jobs a connection remembers; a share for an older one is "Job not found".
inline constexpr std::size_t kJobsRemembered = 32;
// The length of the last garbage line: longer than any line a miner takes.
inline constexpr std::size_t kGarbageLineLen = 100000;

// `s` as a JSON string.
std::string quoted(const std::string& s);
// `v` as compact JSON; "null" for none.
std::string dump(json_t* v);
// Leading zero bits of a big-endian number of `n` bytes, and of a 64-bit one.
int leading_zero_bits(const uint8_t* d, int n);
int leading_zero_bits64(uint64_t h);

// A recomputed share's verdict: accepted when its hash `meets` the target or it is a
// known answer. A known answer stands on its own; one whose recomputed hash `differs`
// from the vector's or misses the target points at the proof-of-work code and is flagged.
void hash_verdict(Verdict& v, bool meets, bool differs);

// Offers every entry of the file's "vectors" list to `add`, which returns whether it
// took it as a job. False, with a one-line reason naming the file, when the file cannot
// be read, is not JSON, has no "vectors" list, or `add` took none (`none` says what a
// vector needs).
bool read_vectors(const std::string& path, const std::string& none,
                  const std::function<bool(json_t*)>& add, std::string& error);

// A coin's jobs: the vectors directory's `default_file` unless --vectors-only, then
// every --vectors file, each read by `load_file`.
template <class Job>
bool load_vector_jobs(std::vector<Job>& jobs, const Options& opts, const char* default_file,
                      const std::function<bool(const std::string&, std::string&)>& load_file,
                      std::string& error) {
    jobs.clear();
    if (!opts.vectors_only && !load_file(opts.vectors_dir + "/" + default_file, error))
        return false;
    for (const std::string& f : opts.vector_files)
        if (!load_file(f, error)) return false;
    if (jobs.empty()) {
        error = "no jobs: give --vectors FILE";
        return false;
    }
    return true;
}

// The stratum lines of the coins that speak it (CKB, AE).
namespace stratum {
std::string ok(const std::string& id);
// A submit's reply: true, or false with the verdict's reason.
std::string share_reply(const std::string& id, const Verdict& v);
std::string subscribed(const std::string& id, int conn, const std::string& nonce1_hex, int n2size);
std::string set_extranonce(const std::string& nonce1_hex, int n2size);
// A clean job: its id, the header hash and the target field.
std::string notify(const std::string& job_id, const std::string& hash_hex,
                   const std::string& target);
// "<prefix><conn>-<serial>-<label>", 64 characters longer under --long-job-id.
std::string job_id(const Options& opts, const char* prefix, int conn, std::size_t serial,
                   const std::string& label);
}  // namespace stratum

// The session of one coin, `Coin`, that remembers the jobs it served as `Served`.
// Coin supplies:
//   kHandlers        {name, handler} for each message it answers
//   kGarbage         the malformed lines sent before every job under --garbage
//   push_job(c)      the job (or other work) sent every job interval
// and may hide:
//   kNameField       the member that names a message ("method")
//   garbage_tail()   the last garbage line (one too long for a miner)
//   serving()        false: no more jobs on the interval
//   after_reply(c)   what follows a share's reply
template <class Coin, class Served>
class PoolSession : public Session {
public:
    struct Handler {
        const char* name;
        bool (Coin::*handle)(Connection& c, json_t* msg);
    };
    static constexpr const char* kNameField = "method";

    explicit PoolSession(Context& ctx) : ctx_(ctx) {}

    bool on_line(Connection& c, const std::string& raw) override {
        if (stalled()) return true;
        std::string line = raw;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        json_t* msg = json_loads(line.c_str(), 0, nullptr);
        if (!json_is_object(msg)) {
            json_decref(msg);
            return true;  // a miner's garbage is ignored
        }
        const char* name = json_string_value(json_object_get(msg, Coin::kNameField));
        bool keep = true;
        for (const Handler& h : Coin::kHandlers)
            if (name && std::strcmp(name, h.name) == 0) {
                keep = (self().*h.handle)(c, msg);
                break;
            }
        json_decref(msg);
        return keep;
    }

    bool on_tick(Connection& c) override {
        if (!started_ || stalled() || !self().serving()) return true;
        if (std::chrono::steady_clock::now() - last_job_ <
            std::chrono::seconds(ctx_.opts.job_interval))
            return true;
        return self().push_job(c);
    }

    int shares() const override { return shares_; }

protected:
    static std::string garbage_tail() { return std::string(kGarbageLineLen, 'x'); }
    bool serving() const { return true; }
    bool after_reply(Connection&) { return true; }

    bool stalled() const { return ctx_.opts.stall_after >= 0 && shares_ >= ctx_.opts.stall_after; }

    // Under --garbage, the coin's malformed lines; false when the connection is gone.
    bool send_garbage(Connection& c) {
        if (!ctx_.opts.garbage) return true;
        for (const char* l : Coin::kGarbage)
            if (!c.send_line(l)) return false;
        return c.send_line(Coin::garbage_tail());
    }

    // A job sent: remembered (the oldest forgotten), counted, and the interval restarted.
    void remember(Served s) {
        served_.push_back(std::move(s));
        if (served_.size() > kJobsRemembered) served_.pop_front();
        last_job_ = std::chrono::steady_clock::now();
        ctx_.stats->job_sent();
    }

    // The latest served job that `match` takes, or null.
    template <class Match>
    const Served* find_served(Match match) const {
        for (auto it = served_.rbegin(); it != served_.rend(); ++it)
            if (match(*it)) return &*it;
        return nullptr;
    }

    // False when this connection was sent the share `key` before.
    bool first_time(const std::string& key) { return seen_.insert(key).second; }

    // Counts and prints the verdict (turned into a rejection under --reject), sends
    // `reply(verdict)`, and closes the connection after --drop-after shares.
    template <class Reply>
    bool answer(Connection& c, const std::string& job, const std::string& nonce, Verdict v,
                Reply reply) {
        if (v.accepted && !ctx_.opts.reject_reason.empty()) {
            v.accepted = false;
            v.reason = ctx_.opts.reject_reason;
        }
        ++shares_;
        ctx_.stats->share(c.id(), job, nonce, v);
        if (!c.send_line(reply(v)) || !self().after_reply(c)) return false;
        return !(ctx_.opts.drop_after >= 0 && shares_ >= ctx_.opts.drop_after);
    }

    // A stratum "mining.submit" [user, job id, nonce2, ...], judged by
    // `judge(job_id, nonce2, params)`.
    template <class Judge>
    bool stratum_submit(Connection& c, json_t* msg, Judge judge) {
        json_t* params = json_object_get(msg, "params");
        const char* job_id = json_string_value(json_array_get(params, 1));
        const char* nonce2 = json_string_value(json_array_get(params, 2));
        const std::string id = dump(json_object_get(msg, "id"));
        return answer(c, job_id ? job_id : "?", nonce2 ? nonce2 : "?",
                      judge(job_id ? job_id : "", nonce2 ? nonce2 : "", params),
                      [&](const Verdict& v) { return stratum::share_reply(id, v); });
    }

    Context& ctx_;
    std::size_t next_job_ = 0;
    std::deque<Served> served_;
    int shares_ = 0;
    bool started_ = false;  // jobs flow on the interval once the miner has logged in

private:
    Coin& self() { return static_cast<Coin&>(*this); }
    const Coin& self() const { return static_cast<const Coin&>(*this); }

    std::set<std::string> seen_;
    std::chrono::steady_clock::time_point last_job_{};
};

}  // namespace basalt::testpool
