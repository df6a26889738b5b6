// The VBK pool protocol as a pool speaks it: CAPABILITIES first, MINING_AUTH and
// MINING_SUBSCRIBE replies, MINING_JOB and MINING_MEMPOOL_UPDATE messages, and submit
// replies. Jobs come from golden vectors: 64-byte headers whose timestamp lies far in the
// future and whose nonce gives a share. The miner hashes the job's own timestamp on the
// first chain of a new job, so that chain's work is the golden header. Between jobs the
// pool sends a mempool update with another merkle root (no known answer), then the next
// job brings a golden header back.
#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "pow/vbk.h"
#include "tools/pool/session.h"

namespace basalt::testpool {
namespace {

// Offsets into the 64-byte header: the merkle root fills bytes 36 to 51 and the timestamp bytes 52
// to 55. Difficulty at 56 and the nonce at 60 follow, both written as plain numbers below.
constexpr int kMerkleOffset = 36;
constexpr int kMerkleLen = 16;
constexpr int kTimestampOffset = 52;
// Share targets: 32 leading zero bits, the least the chips report, for the known answers;
// 16 for a simulated board's test ticket.
const char kKnownAnswerTarget[] = "00000000ffffffffffffffffffffffffffffffffffffffff";
const char kDefaultTarget[] = "0000ffffffffffffffffffffffffffffffffffffffffffff";

struct VbkJob {
    uint8_t header[VBK_HEADER_LEN];  // the golden header, nonce included
    std::vector<uint8_t> digest;     // its vBlake digest when the vector gives one
    std::string label;
};

// Sessions keep pointers into this vector (Served::job, current_), so it must not grow or be
// cleared while a session is alive.
std::vector<VbkJob> g_jobs;

// One piece of work sent to the client. A mempool update shares its job's VbkJob but has its own
// id and merkle root, so judge() can rebuild the header that was really mined.
struct Served {
    int32_t id;
    const VbkJob* job;
    uint8_t merkle[kMerkleLen];
    int64_t extra_nonce;
};

// Widening each byte before the shift keeps a high first byte out of the sign bit. Bytes 00 00 01
// 02 give 258.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A golden header of the vectors file as a job; false when it has none.
bool add_job(json_t* v) {
    const char* header = json_string_value(json_object_get(v, "header_hex"));
    std::vector<uint8_t> h, d;
    if (!header || !from_hex(header, h) || h.size() != VBK_HEADER_LEN) return false;
    VbkJob job{};
    std::memcpy(job.header, h.data(), VBK_HEADER_LEN);
    // A digest that is missing, not hex or of the wrong length is dropped and the job is still
    // taken; judge() then skips the digest comparison.
    if (const char* digest = json_string_value(json_object_get(v, "digest_hex"));
        digest && from_hex(digest, d) && d.size() == VBK_DIGEST_LEN)
        job.digest = d;
    job.label = std::to_string(g_jobs.size());
    g_jobs.push_back(job);
    return true;
}

bool load_file(const std::string& path, std::string& error) {
    return read_vectors(path, "no VBK vector with header_hex (64 bytes)", add_job, error);
}

bool load_jobs(const Options& opts, std::string& error) {
    return load_vector_jobs(g_jobs, opts, "vbk_golden.json", load_file, error);
}

// The leading comma means a field can only follow an earlier member of the object. `data` goes in
// as raw JSON, so strings must arrive already quoted: ("job_id", "7", "JOB_ID") gives
// ,"job_id":{"data":7,"type":"JOB_ID"}.
std::string field(const char* name, const std::string& data, const char* type) {
    return std::string(",\"") + name + "\":{\"data\":" + data + ",\"type\":\"" + type + "\"}";
}

// The "data" of a typed field as an integer within [lo, hi].
bool int_field(json_t* msg, const char* name, json_int_t lo, json_int_t hi, json_int_t& out) {
    // A missing field yields null here, which fails the integer test and leaves `out` untouched.
    // An integer is stored before the range check, so `out` counts only when the result is true.
    json_t* v = json_object_get(json_object_get(msg, name), "data");
    if (!json_is_integer(v)) return false;
    out = json_integer_value(v);
    return out >= lo && out <= hi;
}

// The request's id field, echoed in its reply.
std::string request_id(json_t* msg) {
    // A request without an integer id is answered with id 0.
    json_int_t id = 0;
    int_field(msg, "request_id", std::numeric_limits<int32_t>::min(),
              std::numeric_limits<int32_t>::max(), id);
    return field("request_id", std::to_string(id), "REQUEST_ID");
}

class VbkSession : public PoolSession<VbkSession, Served> {
    using Base = PoolSession<VbkSession, Served>;
    // The base calls push_job() and reads kHandlers, kNameField and kGarbage, which are private
    // here.
    friend Base;

public:
    // An option target that is not hex or is too short falls through to one of the built-in
    // targets; a longer one is cut to its first VBK_TARGET_LEN bytes.
    explicit VbkSession(Context& ctx) : Base(ctx) {
        std::vector<uint8_t> t;
        if (!ctx.opts.target_hex.empty() && from_hex(ctx.opts.target_hex, t) &&
            t.size() >= VBK_TARGET_LEN)
            std::memcpy(target_, t.data(), VBK_TARGET_LEN);
        else if (from_hex(ctx.opts.known_answers ? kKnownAnswerTarget : kDefaultTarget, t))
            std::memcpy(target_, t.data(), VBK_TARGET_LEN);
    }

    bool on_tick(Connection& c) override {
        // This comes before the base's checks for login and stalling, so the message goes out on
        // the first tick even though no job may be sent yet.
        if (!capabilities_sent_) {
            capabilities_sent_ = true;
            return c.send_line(
                "{\"command\":\"CAPABILITIES\",\"capabilities\":{\"data\":\"111111\",\"type\":"
                "\"BITFLAG\"}}");
        }
        return Base::on_tick(c);
    }

private:
    static constexpr const char* kNameField = "command";

    bool auth(Connection& c, json_t* msg) {
        // No credentials are read, so every login succeeds. Jobs start only with the subscribe
        // message.
        return c.send_line("{\"command\":\"MINING_AUTH_SUCCESS\"" + request_id(msg) + "}");
    }

    bool subscribe(Connection& c, json_t* msg) {
        // Lets on_tick() send work from now on. The first job follows the reply at once instead of
        // waiting for an interval.
        started_ = true;
        return c.send_line("{\"command\":\"MINING_SUBSCRIBE_SUCCESS\"" + request_id(msg) + "}") &&
               send_job(c);
    }

    // On the interval a golden job is followed by a mempool update, and that by the next
    // golden job.
    bool push_job(Connection& c) { return job_is_golden_ ? send_mempool_update(c) : send_job(c); }

    void remember_work(const VbkJob& job, const uint8_t* merkle) {
        // Jobs and updates draw ids from the same counter, so an id names exactly one merkle root
        // on this connection. extra_nonce_ must already be set for the work being recorded.
        Served s{next_id_++, &job, {}, extra_nonce_};
        std::memcpy(s.merkle, merkle, kMerkleLen);
        remember(s);
    }

    bool send_job(Connection& c) {
        if (!send_garbage(c)) return false;
        // Cycles through the vectors: three jobs are served 0, 1, 2, 0. The modulo needs a
        // non-empty g_jobs, which load_jobs() guarantees when it succeeds.
        const VbkJob& job = g_jobs[next_job_++ % g_jobs.size()];
        current_ = &job;
        job_is_golden_ = true;
        const uint8_t* h = job.header;
        // Must run before remember_work(), which stores this value and advances next_id_.
        // Connection 3 sending id 5 gets 3000005.
        extra_nonce_ = int64_t{c.id()} * 1000000 + next_id_;
        // The header holds only the last 12 or 9 bytes of each previous hash; the zeros pad each
        // to 24 bytes.
        const std::string zeros12(24, '0'), zeros15(30, '0');
        // Recorded before the line is built, because the message takes its job id from
        // served_.back().
        remember_work(job, h + kMerkleOffset);
        // Every part of the golden header is sent except its nonce in bytes 60 to 63, which the
        // miner has to find.
        const std::string line =
            "{\"command\":\"MINING_JOB\"" +
            field("job_id", std::to_string(served_.back().id), "JOB_ID") +
            field("block_index", std::to_string(be32(h)), "BLOCK_INDEX") +
            field("block_version", std::to_string(h[4] << 8 | h[5]), "BLOCK_VERSION") +
            field("previous_block_hash", "\"" + zeros12 + to_hex(h + 6, 12) + "\"", "BLOCK_HASH") +
            field("second_previous_block_hash", "\"" + zeros15 + to_hex(h + 18, 9) + "\"",
                  "BLOCK_HASH") +
            field("third_previous_block_hash", "\"" + zeros15 + to_hex(h + 27, 9) + "\"",
                  "BLOCK_HASH") +
            field("merkle_root", "\"" + to_hex(h + kMerkleOffset, kMerkleLen) + "\"",
                  "MERKLE_ROOT") +
            field("timestamp", std::to_string(be32(h + kTimestampOffset)), "TIMESTAMP") +
            field("difficulty", std::to_string(be32(h + 56)), "DIFFICULTY") +
            field("mining_target", "\"" + to_hex(target_, VBK_TARGET_LEN) + "\"", "TARGET") +
            field("extra_nonce_start", std::to_string(extra_nonce_), "EXTRA_NONCE") + "}";
        return c.send_line(line);
    }

    // Another merkle root for the current job: new work without a known answer.
    bool send_mempool_update(Connection& c) {
        if (!current_) return true;
        // Makes the next interval choose send_job() again.
        job_is_golden_ = false;
        uint8_t merkle[kMerkleLen];
        std::memcpy(merkle, current_->header + kMerkleOffset, kMerkleLen);
        // Flipping the top bit (0x12 becomes 0x92) guarantees a root unlike the golden one,
        // whatever the next line does to the last byte.
        merkle[0] ^= 0x80;
        // Mixing in the id about to be assigned makes successive updates of the same job differ.
        merkle[kMerkleLen - 1] ^= static_cast<uint8_t>(next_id_);
        // extra_nonce_ is left alone, so shares for the update must carry the value from the last
        // MINING_JOB: id 6 after job 5 on connection 3 still expects 3000005.
        remember_work(*current_, merkle);
        return c.send_line(
            "{\"command\":\"MINING_MEMPOOL_UPDATE\"" +
            field("job_id", std::to_string(served_.back().id), "JOB_ID") +
            field("new_merkle_root", "\"" + to_hex(merkle, kMerkleLen) + "\"", "MERKLE_ROOT") +
            "}");
    }

    Verdict judge(json_t* msg, std::string& job_text, std::string& nonce_text) {
        Verdict v;
        json_int_t job_id = 0, ntime = 0, nonce = 0, extra = 0;
        const bool job_ok = int_field(msg, "job_id", std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max(), job_id);
        // Parsing stops at the first bad field and later ones stay 0, which is what the printed
        // nonce text then shows.
        const bool ok = job_ok &&
                        int_field(msg, "nTime", 0, std::numeric_limits<uint32_t>::max(), ntime) &&
                        int_field(msg, "nonce", 0, std::numeric_limits<uint32_t>::max(), nonce) &&
                        int_field(msg, "extra_nonce", std::numeric_limits<json_int_t>::min(),
                                  std::numeric_limits<json_int_t>::max(), extra);
        job_text = job_ok ? std::to_string(job_id) : "?";
        const Served* served =
            find_served([&](const Served& s) { return job_ok && s.id == job_id; });
        // In-range values need at most 20 bytes: 8 hex digits, the @, 10 decimal digits and the
        // terminator. Anything longer from a malformed share is cut by snprintf.
        char text[32];
        std::snprintf(text, sizeof text, "%08llx@%lld", static_cast<unsigned long long>(nonce),
                      static_cast<long long>(ntime));
        nonce_text = text;
        // The order matters: first_time() records its key, so it runs last and only for shares
        // that passed the other checks. The key includes the timestamp, so 7/0000002a@100 and
        // 7/0000002a@101 are different shares.
        if (!ok) {
            v.reason = "Malformed share";
        } else if (!served) {
            v.reason = "Job not found";
        } else if (extra != served->extra_nonce) {
            v.reason = "Wrong extra nonce";
        } else if (!first_time(job_text + "/" + nonce_text)) {
            v.reason = "Duplicate share";
        } else {
            const VbkJob& job = *served->job;
            uint8_t header[VBK_HEADER_LEN], digest[VBK_DIGEST_LEN];
            // Starts from the golden header and overwrites what may differ: the served merkle
            // root, then the miner's timestamp and nonce. The extra nonce is checked above but is
            // not part of the hashed bytes.
            std::memcpy(header, job.header, sizeof header);
            std::memcpy(header + kMerkleOffset, served->merkle, kMerkleLen);
            put_be32(header + kTimestampOffset, static_cast<uint32_t>(ntime));
            put_be32(header + 60, static_cast<uint32_t>(nonce));
            vblake_hash(digest, header);
            v.zero_bits = leading_zero_bits(digest, 8);
            // Holds only if merkle root, timestamp and nonce all match the vector, so a share for
            // a mempool update can never qualify. It must be set before hash_verdict(), which
            // depends on it.
            v.known_answer = std::memcmp(header, job.header, sizeof header) == 0;
            // memcmp orders the bytes as big-endian numbers, and a digest equal to the target
            // passes. The vector's digest will normally differ for any share that is not the known
            // answer.
            hash_verdict(
                v, std::memcmp(digest, target_, VBK_TARGET_LEN) <= 0,
                !job.digest.empty() && std::memcmp(digest, job.digest.data(), VBK_DIGEST_LEN) != 0);
        }
        return v;
    }

    bool submit(Connection& c, json_t* msg) {
        const std::string rid = request_id(msg);
        std::string job_text, nonce_text;
        // Must finish before answer(), since it fills the two texts used for the printed share.
        const Verdict v = judge(msg, job_text, nonce_text);
        // The inner `v` is the verdict after answer() has applied any forced rejection, so the
        // reply must use it and not the outer one.
        return answer(c, job_text, nonce_text, v, [&](const Verdict& v) {
            return v.accepted ? "{\"command\":\"MINING_SUBMIT_SUCCESS\"" + rid + "}"
                              : "{\"command\":\"MINING_SUBMIT_FAILURE\"" + rid +
                                    field("reason", quoted(v.reason), "REASON") + "}";
        });
    }

    // Names are matched exactly; a message not listed here is ignored and the connection stays
    // open.
    static constexpr Handler kHandlers[] = {
        {.name = "MINING_AUTH", .handle = &VbkSession::auth},
        {.name = "MINING_SUBSCRIBE", .handle = &VbkSession::subscribe},
        {.name = "MINING_SUBMIT", .handle = &VbkSession::submit},
    };
    // Covers non-JSON text, wrong types, missing fields, bad hex, an unknown command, a
    // non-object, and a difficulty one above the largest signed 64-bit integer.
    static constexpr const char* kGarbage[] = {
        "this is not json",
        "{\"command\":\"MINING_JOB\",\"job_id\":{\"data\":\"x\"}}",
        "{\"command\":\"MINING_JOB\",\"job_id\":{\"data\":1},\"merkle_root\":{\"data\":\"zz\"}}",
        "{\"command\":\"MINING_MEMPOOL_UPDATE\",\"job_id\":{\"data\":5}}",
        "{\"command\":\"MINING_JOB\",\"difficulty\":{\"data\":9223372036854775808}}",
        "{\"command\":\"SOMETHING_ELSE\"}",
        "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"j\",\"00\",0,true]}",  // another
                                                                                        // protocol
        "[1,2,3]",
    };

    uint8_t target_[VBK_TARGET_LEN] = {};
    int32_t next_id_ = 1;
    int64_t extra_nonce_ = 0;
    const VbkJob* current_ = nullptr;
    bool job_is_golden_ = false;
    bool capabilities_sent_ = false;
};

// The session keeps a reference to `ctx`, which must outlive it.
std::unique_ptr<Session> open(Context& ctx) { return std::make_unique<VbkSession>(ctx); }

}  // namespace

const ProtocolModule vbk_module = {"vbk", load_jobs, open};

}  // namespace basalt::testpool
