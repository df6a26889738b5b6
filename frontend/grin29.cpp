#include "frontend/grin29.h"

#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/runtime.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/option_values.h"
#include "frontend/coin_helpers.h"
#include "frontend/coin_tables.h"
#include "pool/share.h"
#include "pool/stratum.h"

// The cast is valid only while pool->coin holds a Grin29Session, so a pool's session must not have
// been made by another coin. The callers here hold job_lock, which also keeps two threads from
// both creating it.
Grin29Session& grin29_session(struct pool* pool) {
    if (!pool->coin) pool->coin = std::make_unique<Grin29Session>();
    return static_cast<Grin29Session&>(*pool->coin);
}

namespace {

// The process-wide nonce prefix, written by the work generator only.
uint32_t g_nonce_prefix = 0;

constexpr char kAgent[] = "Z7Adida/1.0.0";
constexpr char kGetJobTemplate[] =
    "{\"id\": \"0\", \"jsonrpc\": \"2.0\", \"method\": \"getjobtemplate\", \"params\": null}";
// Limits on the hexadecimal length, two digits per byte: 80 digits are a 40-byte blob.
constexpr std::size_t kMinBlobHex = 80;
constexpr std::size_t kMaxBlobHex = 2 * kGrin29DataBytes;

bool login_fail(const char* why) {
    applog(LOG_ERR, "%s", why);
    applog(LOG_WARNING, "%s: fail", "rpc2_login_decode");
    return false;
}

// A null reason means the caller has already logged its own message; the closing warning is
// written either way.
bool job_fail(const char* why) {
    if (why) applog(LOG_ERR, "%s", why);
    applog(LOG_WARNING, "%s", "rpc2_job_decode");
    return false;
}

// Checks the fields first and changes the session and pool->work only afterwards, so a refused job
// leaves the previous one in force. The id must be present, but one that is not an integer counts
// as job 0.
bool decode_job_locked(json_t* job, struct pool* pool) REQUIRES(pool->job_lock) {
    json_t* id = json_object_get(job, "job_id");
    if (!id) return job_fail("JSON invalid job id");
    const json_int_t job_no = json_is_integer(id) ? json_integer_value(id) : 0;
    char job_text[24];
    std::snprintf(job_text, sizeof job_text, "%llu", static_cast<unsigned long long>(job_no));
    json_t* height_v = json_object_get(job, "height");
    if (!height_v) return job_fail("JSON invalid height");
    const uint64_t height =
        json_is_integer(height_v) ? static_cast<uint64_t>(json_integer_value(height_v)) : 0;
    json_t* pre_pow = json_object_get(job, "pre_pow");
    if (!json_is_string(pre_pow)) return job_fail("JSON invalid blob");
    const char* hex = json_string_value(pre_pow);
    const std::size_t hex_len = json_string_length(pre_pow);
    applog(LOG_DEBUG, "Job id: (%lld-%s) Height %llu hexblob %s", static_cast<long long>(job_no),
           job_text, static_cast<unsigned long long>(height), hex);
    // An empty pre_pow passes this test without bringing a blob; it can succeed only if the
    // session still holds one. Otherwise 80 digits pass, while 79 (odd) and 78 (too short) are
    // refused.
    if (hex_len % 2 || (hex_len != 0 && (hex_len < kMinBlobHex || hex_len > kMaxBlobHex)))
        return job_fail("JSON invalid blob length");
    Grin29Session& session = grin29_session(pool);
    if (hex_len) {
        std::vector<uint8_t> blob(hex_len / 2);
        // The strlen comparison catches a zero byte inside the JSON string, where the C text would
        // end before the counted length.
        if (std::strlen(hex) != hex_len || !hex2bin(blob.data(), hex, blob.size()))
            return job_fail("JSON invalid blob");
        // A difficulty below 1 has no share target (T would not fit 64 bits).
        json_t* diff = json_object_get(job, "difficulty");
        if (!diff || !json_is_integer(diff) || json_integer_value(diff) < 1)
            return job_fail("JSON invalid difficulty");
        // From here on the job is accepted. Blob, difficulty and job id are stored together, so
        // that the work built below never pairs one job's id with another's data.
        session.blob = std::move(blob);
        pool->pool_diff = static_cast<double>(json_integer_value(diff));
        session.blob_job = job_text;
    }
    if (session.blob.empty()) {
        applog(LOG_WARNING, "Work requested before it was received");
        return job_fail(nullptr);
    }
    Grin29Job& j = pool->work.job<Grin29Job>();
    std::memcpy(j.data, session.blob.data(), std::min(session.blob.size(), sizeof j.data));
    const double difficulty = pool->pool_diff;
    diff_to_target_grin29(difficulty, j.target);
    j.difficulty = difficulty;
    j.height = height;
    j.edge_bits = kGrin29EdgeBits;
    pool->work.job_id = session.blob_job;
    pool->work.pool_no = pool->pool_no;
    session.blob.clear();  // a later job brings its own
    return true;
}

}  // namespace

// Writing the test as a negated >= also sends NaN to 0. Difficulty 1 gives 0xFFFF000000000000 and
// difficulty 2 gives 0x7FFF800000000000; a value below 1 could exceed 64 bits, and converting that
// to an integer would be undefined.
uint64_t grin29_share_target(double difficulty) {
    if (!(difficulty >= 1.0)) return 0;
    return static_cast<uint64_t>(static_cast<double>(0xFFFF000000000000ull) / difficulty);
}

// Takes job_lock itself, so the caller must not hold it. A null job is allowed: the look-up of its
// id finds nothing and the job is refused.
int rpc2_job_decode(json_t* job, struct pool* pool) {
    basalt::LockGuard lock(pool->job_lock);
    return decode_job_locked(job, pool) ? 1 : 0;
}

// Accepts a result of true or "ok" and requires a string id, which the "0" of the login request
// satisfies when the pool echoes it. That id, cut to kGrin29LoginIdBytes, is kept because each
// submit line carries it as its own id.
int rpc2_login_decode(json_t* reply, struct pool* pool) {
    json_t* result = json_object_get(reply, "result");
    if (!result) return login_fail("JSON invalid result");
    if (json_is_string(result)) {
        if (std::strcmp(json_string_value(result), "ok") != 0) {
            char why[kLogBufferSize];
            std::snprintf(why, sizeof why, "JSON returned status \"%s\"",
                          json_string_value(result));
            return login_fail(why);
        }
    } else if (!json_is_true(result)) {
        return login_fail("JSON returned status false");
    }
    json_t* id = json_object_get(reply, "id");
    if (!id) return login_fail("JSON inval id");
    if (!json_is_string(id)) return login_fail("JSON id is not a string");
    const std::string login_id(json_string_value(id),
                               std::min<std::size_t>(json_string_length(id), kGrin29LoginIdBytes));
    {
        basalt::LockGuard lock(pool->job_lock);
        grin29_session(pool).login_id = login_id;
    }
    applog_debug("Auth id: %s", login_id.c_str());
    return 1;
}

// Both requests go out before anything is read, so a job may overtake the login reply. login_reply
// passes such lines to the method handler, which stores the job at once instead of losing it.
bool stratum_authorize_grin29(struct pool* pool) {
    const std::string request =
        "{\"id\": \"0\", \"jsonrpc\": \"2.0\", \"method\": \"login\", \"params\": {\"login\": " +
        json_quote(pool->rpc_user) + ", \"pass\": " + json_quote(pool->rpc_pass) +
        ", \"agent\": \"" + kAgent + "\"}}";
    if (!stratum_send_line(pool, request.c_str()) || !stratum_send_line(pool, kGetJobTemplate))
        return false;
    // Jobs may come first, but the login reply comes within the line timeout.
    std::optional<std::string> line =
        login_reply(pool, stratum_handle_method_grin29, LateEnd::silent);
    if (!line) return false;
    JsonRef val(json_decode_line(line->c_str(), LOG_ERR));
    if (!val.v) return false;
    if (!json_is_object(val.v)) return login_fail("JSON invalid result");
    json_t* id = json_object_get(val.v, "id");
    json_t* result = json_object_get(val.v, "result");
    json_t* error = json_object_get(val.v, "error");
    if (json_is_integer(id) && json_integer_value(id) == 2 &&
        (!result || json_is_false(result) || (error && !json_is_null(error)))) {
        applog(LOG_ERR, "Stratum authentication failed");
        return false;
    }
    if (!rpc2_login_decode(val.v, pool)) return false;
    json_t* job = json_is_object(result) ? json_object_get(result, "job") : nullptr;
    if (job) rpc2_job_decode(job, pool);
    return true;
}

bool stratum_login_grin29(struct pool* pool) { return stratum_authorize_grin29(pool); }

// Returns true only when a job was taken. The job is looked for in "params" first and in "result"
// when that member is absent, which covers both a pushed job and an answer to getjobtemplate.
bool stratum_handle_method_grin29(struct pool* pool, const char* line) {
    JsonRef val(json_decode_line(line, LOG_ERR));
    json_t* method = json_is_object(val.v) ? json_object_get(val.v, "method") : nullptr;
    if (!json_is_string(method)) return false;
    const char* name = json_string_value(method);
    if (strcasecmp(name, "getjobtemplate") != 0 && strcasecmp(name, "job") != 0) return false;
    json_t* job = json_object_get(val.v, "params");
    if (!job) job = json_object_get(val.v, "result");
    // rpc2_job_decode has released job_lock by the time the generator is woken, so the generator
    // finds the job complete and the two locks are not nested here.
    const bool taken = rpc2_job_decode(job, pool) == 1;
    wake_generator(pool, taken);
    return taken;
}

// The return value says whether the line was a reply, not whether the share was accepted: a
// rejected share also gives true. Lines with a null or absent id, or with neither result nor
// error, are left unclaimed. Only an error given as plain text is passed on as the reason.
bool stratum_handle_response_grin29(const char* line, struct pool* pool) {
    JsonRef val(json_decode_line(line, LOG_INFO));
    if (!json_is_object(val.v)) return false;
    json_t* result = json_object_get(val.v, "result");
    json_t* error = json_object_get(val.v, "error");
    json_t* id = json_object_get(val.v, "id");
    const bool accepted = reply_true_or_ok(result, error);
    if (!id || json_is_null(id)) {
        applog(LOG_DEBUG, "%s json id is null!", "stratum_handle_response_grin29");
        return false;
    }
    if (!result && !error) return false;
    count_share_reply(pool, val.v, accepted,
                      json_is_string(error) ? json_string_value(error) : nullptr);
    return true;
}

int check_job_grin29(PoolWork* work, struct pool* pool) { return check_job_by_id(work, pool); }

// Moves each piece of work to a different nonce range. A clean start draws a new prefix seeded
// from the time in microseconds; otherwise the prefix goes up by one, wrapping from 0xFFFFFFFF to
// 0, so repeated work on one job does not search the same nonces again.
void pre_push_work_grin29(PoolWork* work, struct pool* pool, bool clean) {
    work->pool_no = pool->pool_no;
    if (clean) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        unsigned seed =
            static_cast<unsigned>(uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec));
        g_nonce_prefix = static_cast<uint32_t>(rand_r(&seed));
    } else {
        ++g_nonce_prefix;
    }
}

int push_work_grin29(BackendRuntime* rt, PoolWork* work) {
    const Grin29Job& job = work->job<Grin29Job>();
    dump_target_diff(0, job.difficulty);
    Grin29Work rec{};
    rec.pool_no = work->pool_no;
    // The record carries the job number as an integer, read back from its decimal text.
    // nonce_pop_handler_grin29 parses the text the same way, and the two must stay alike for
    // answers to match.
    rec.job_no = std::strtoll(work->job_id.value_or("").c_str(), nullptr, 10);
    std::memcpy(rec.header, job.data, sizeof rec.header);
    rec.nonce_low = 0;
    rec.nonce_high = g_nonce_prefix;
    uint64_t target = 0;
    // Reads bytes 24 to 31 with the lowest first, the reverse of diff_to_target_grin29. At
    // difficulty 1 only bytes 30 and 31 are 0xFF, giving 0xFFFF000000000000.
    for (int i = 0; i < 8; ++i) target |= uint64_t(job.target[24 + i]) << (8 * i);
    rec.target = target;
    return rt->push_work(rt, &rec);
}

// An answer counts only if its job number equals that of the work copy; a work copy without an id
// makes it stale. A fresh answer leaves its nonce and edges in the work's job, where
// stratum_prepare_upstream_work_grin29 picks them up.
int nonce_pop_handler_grin29(struct pool*, PoolWork* work, const void* answer, int) {
    Grin29Answer ans;
    // Copying avoids assuming that the untyped answer is aligned for the struct.
    std::memcpy(&ans, answer, sizeof ans);
    if (!work->job_id || ans.job_no != std::strtoll(work->job_id->c_str(), nullptr, 10)) {
        applog(LOG_DEBUG, "nonce retired");
        return kAnswerStale;
    }
    Grin29Job& job = work->job<Grin29Job>();
    job.nonce = ans.nonce;
    std::memcpy(job.sols, ans.edges, sizeof job.sols);
    return kAnswerFresh;
}

// The login id is copied under job_lock and the lock released before the text is built. This
// function takes the lock itself, so it must be called without it.
void stratum_prepare_upstream_work_grin29(PoolWork* work, struct pool* pool, std::string& line) {
    std::string login_id;
    {
        basalt::LockGuard lock(pool->job_lock);
        login_id = grin29_session(pool).login_id;
    }
    const Grin29Job& job = work->job<Grin29Job>();
    // Large enough for the worst case: 77 fixed characters, up to 11 for edge_bits and 20 for the
    // height make 108. Text of variable length, such as the login id and the proof, is appended to
    // the string instead.
    char head[160];
    std::snprintf(head, sizeof head,
                  ",\"jsonrpc\":\"2.0\",\"method\":\"submit\",\"params\":{\"edge_bits\":%d,"
                  "\"height\":%llu,\"job_id\":",
                  static_cast<int>(job.edge_bits), static_cast<unsigned long long>(job.height));
    // The job text is the decimal job number, a JSON number as it stands.
    line = "{\"id\":" + json_quote(login_id.c_str()) + head + work->job_id.value_or("0") +
           ",\"nonce\":" + std::to_string(job.nonce) + ",\"pow\":[";
    for (std::size_t i = 0; i < kProofSize; ++i) {
        line += std::to_string(job.sols[i]);
        if (i + 1 < kProofSize) line += ',';
    }
    line += "]}}\r\n";
}

int target_to_diff_grin29(const uint8_t*) { return 0; }

// Puts the 64-bit share target into the last 8 bytes, lowest byte first, and zeros the other 24. A
// difficulty below 1 gives an all-zero target.
void diff_to_target_grin29(double diff, uint8_t* target) {
    std::memset(target, 0, 32);
    const uint64_t t = grin29_share_target(diff);
    for (int i = 0; i < 8; ++i) target[24 + i] = static_cast<uint8_t>(t >> (8 * i));
}

// Replaces the empty slots of the shared table with this coin's functions; connecting,
// disconnecting and line transfer keep the common stratum ones.
FrontendRuntime* frontend_runtime_grin29() {
    FrontendRuntime* table = new_frontend_table(ALGO_GRIN29);
    table->login = stratum_login_grin29;
    table->handle_method = stratum_handle_method_grin29;
    table->handle_response = stratum_handle_response_grin29;
    table->push_work = push_work_grin29;
    table->prepare_upstream_work = stratum_prepare_upstream_work_grin29;
    table->nonce_pop_handler = nonce_pop_handler_grin29;
    table->check_job = check_job_grin29;
    table->pre_push_work = pre_push_work_grin29;
    table->target_to_diff = target_to_diff_grin29;
    table->diff_to_target = diff_to_target_grin29;
    return table;
}
