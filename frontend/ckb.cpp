#include "frontend/ckb.h"

#include <strings.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "backend/ckb.h"
#include "backend/runtime.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/option_values.h"
#include "frontend/coin_helpers.h"
#include "frontend/coin_tables.h"
#include "pool/share.h"
#include "pool/stratum.h"

// Creates the session on first use. The cast is valid only while pool->coin holds a CkbSession,
// and the callers here hold the job lock, which also keeps the creation from running twice.
CkbSession& ckb_session(struct pool* pool) {
    if (!pool->coin) pool->coin = std::make_unique<CkbSession>();
    return static_cast<CkbSession&>(*pool->coin);
}

namespace {

// Shared by all pools of the process. The counters move forward only in pre_push_work_ckb.
CkbCounters g_counters;

constexpr char kSubscribeFirst[] =
    "{\"id\": 1, \"method\": \"mining.subscribe\", \"params\": [\"Z7Adida/1.0.0\", null]}";
constexpr char kSubscribeFallback[] =
    "{\"id\": 1, \"method\": \"mining.subscribe\", \"params\": [\"vuzodove-v1.0.0\", null]}";

// Sends one subscribe line and judges the reply; `got_reply` tells whether a line came.
bool subscribe_once(struct pool* pool, const char* request, bool& got_reply, bool last) {
    std::optional<std::string> reply = subscribe_exchange(pool, request);
    got_reply = reply.has_value();
    if (!reply) return false;
    JsonRef val(json_decode_line(reply->c_str(), LOG_ERR));
    json_t* id = val.v ? json_object_get(val.v, "id") : nullptr;
    json_t* result = val.v ? json_object_get(val.v, "result") : nullptr;
    json_t* error = val.v ? json_object_get(val.v, "error") : nullptr;
    // The extranonce parser stands last because it stores what it reads, so it runs only once the
    // id, result and error have passed.
    if (json_is_integer(id) && json_integer_value(id) == 1 && result && !json_is_null(result) &&
        json_null_or_absent(error) && parse_extranonce_ckb(pool, result, 1)) {
        // Ids 1 and 2 belong to subscribe and authorize, so submits start at 3. The response
        // handler relies on this to tell share replies from login replies.
        pool->next_req_id = 3;
        return true;
    }
    if (last) {
        // Without JSON_ENCODE_ANY jansson dumps only arrays and objects, so an error that is a
        // bare string or number is logged as "(unknown reason)".
        char* why = error && !json_is_null(error) ? json_dumps(error, JSON_INDENT(3)) : nullptr;
        applog(LOG_ERR, "JSON-RPC call failed: %s, req_id=%d", why ? why : "(unknown reason)",
               json_id_or_zero(id));
        std::free(why);
    }
    return false;
}

// Replaces the current job from a notify push. Parsing and decoding finish before the lock is
// taken, so a bad job id or header leaves the old job intact. A repeated or overlong job id is
// only logged, and the job is still taken.
bool handle_notify(struct pool* pool, json_t* params) {
    json_t* job_id = json_array_get(params, 0);
    uint8_t header[32];
    if (!json_is_string(job_id) ||
        !json_hex_exact(json_array_get(params, 1), header, sizeof header)) {
        applog(LOG_ERR, "Stratum notify: invalid parameters");
        wake_generator(pool, false);
        return false;
    }
    const std::string id(json_string_value(job_id), json_string_length(job_id));
    json_t* height_v = json_array_get(params, 2);
    const uint32_t height =
        json_is_integer(height_v) ? static_cast<uint32_t>(json_integer_value(height_v)) : 0;
    json_t* third = json_array_get(params, 3);
    // The fourth parameter decides the layout: a string there is the parent hash and the clean
    // flag follows it, otherwise that parameter is the clean flag itself.
    json_t* clean_v = json_is_string(third) ? json_array_get(params, 4) : third;
    uint8_t parent[32] = {};
    if (json_is_string(third)) {
        // A short parent hash fills the start and leaves zeros after it, and a long one is cut to
        // 32 bytes. If decoding fails the whole field is cleared, so no half-decoded bytes remain.
        const std::size_t n = std::min<std::size_t>(json_string_length(third) / 2, sizeof parent);
        if (!hex2bin(parent, json_string_value(third), n)) std::memset(parent, 0, sizeof parent);
    }
    {
        basalt::LockGuard job_guard(pool->job_lock);
        if (pool->work.job_id && *pool->work.job_id == id)
            applog(LOG_WARNING, "Stratum notify: new job's job_id doesnot change, %s, %s",
                   pool->work.job_id->c_str(), id.c_str());
        if (id.size() >= kCkbJobIdField)
            applog(LOG_WARNING, "Stratum notify: job_id len = %s, len %d >= 32", id.c_str(),
                   static_cast<int>(id.size()));
        CkbSession& session = ckb_session(pool);
        CkbJob& job = pool->work.job<CkbJob>();
        pool->work.job_id = id;
        job.height = height;
        session.height = height;
        std::memcpy(job.header_hash, header, sizeof header);
        std::memcpy(session.prev_hash, parent, sizeof parent);
        session.clean_jobs = json_is_true(clean_v) ? 1 : 0;
        pool->work.pool_no = pool->pool_no;
    }
    wake_generator(pool, true);
    return true;
}

bool handle_set_target(struct pool* pool, json_t* params) {
    uint8_t target[32];
    if (!json_hex_exact(json_array_get(params, 0), target, sizeof target)) {
        applog(LOG_ERR, "Stratum set target: invalid parameters");
        return false;
    }
    // A target of zero is one that no hash meets: taken, it would stop every submit in
    // silence. It is a bad pool value, and the last good target stays.
    if (std::all_of(target, target + sizeof target, [](uint8_t b) { return b == 0; })) {
        applog(LOG_ERR,
               "pool %d Stratum set target: a target of zero, which no hash can meet; "
               "the last target stays",
               pool->pool_no);
        return false;
    }
    basalt::LockGuard job_guard(pool->job_lock);
    CkbJob& job = pool->work.job<CkbJob>();
    std::memcpy(job.target, target, sizeof target);
    const double z = target_to_diff_ckb(target);
    job.difficulty = z;
    pool->pool_diff = z;
    return true;
}

// 32-bit FNV-1a, which relies on unsigned multiplication wrapping. The loop variable is unsigned
// so that bytes above 0x7F are not sign-extended before the XOR.
uint32_t fnv1a(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

// Writes the low bytes of the value, lowest first: 0x01020304 with two bytes gives 04 03. Zero
// bytes writes nothing, and more than four would shift past the width of the value.
void write_counter(uint8_t* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

CkbCounters ckb_counters() { return g_counters; }

// Makes a job id fit the chip record. A long id becomes its first 22 characters, a "~" and 8 hex
// digits of its hash, 31 characters in all, so ids that differ only near the end still get
// different tails, barring a hash collision. Push and answer handling both use this form, while
// the submit line carries the full id.
std::string ckb_record_job_id(const std::string& job_id) {
    if (job_id.size() < kCkbJobIdField) return job_id;
    char tail[12];
    std::snprintf(tail, sizeof tail, "~%08x", fnv1a(job_id));
    return job_id.substr(0, 22) + tail;
}

// Reads extranonce 1 and the extranonce 2 size starting at the given index, which is 1 in a
// subscribe result and 0 in a set_extranonce push. Nothing is stored until the sizes and the hex
// have passed, so a refused message keeps the previous values.
bool parse_extranonce_ckb(struct pool* pool, json_t* array, int index) {
    json_t* n1 = nullptr;
    json_int_t n2size = 0;
    if (!read_extranonce_fields(array, index, n1, n2size)) return false;
    if (n2size < 4 || n2size > 15) {
        applog(LOG_NOTICE, "Failed to get valid n2size in parse_extranonce, xn2_size=%d",
               static_cast<int>(n2size));
        return false;
    }
    const std::size_t n1size = json_string_length(n1) / 2;
    // The two parts must fill the nonce exactly, because extranonce 1 is placed at its start and
    // extranonce 2 at its end.
    if (static_cast<std::size_t>(n2size) + n1size != kCkbNonceLen) {
        applog(LOG_ERR, "n1size + n2size != %d, in parse_extranonce", kCkbNonceLen);
        return false;
    }
    std::vector<uint8_t> nonce1(n1size);
    if (!hex2bin(nonce1.data(), json_string_value(n1), n1size)) {
        applog(LOG_ERR, "Failed to get extranonce1");
        return false;
    }
    {
        basalt::LockGuard job_guard(pool->job_lock);
        CkbSession& session = ckb_session(pool);
        session.nonce1 = nonce1;
        std::copy(nonce1.begin(), nonce1.end(), pool->work.job<CkbJob>().nonce);
        // The length of this buffer is what later steps read as the extranonce 2 size, so it must
        // be resized along with extranonce 1.
        pool->work.extra.assign(static_cast<std::size_t>(n2size), 0);
        session.n2size = static_cast<int>(n2size);
    }
    applog(LOG_DEBUG, "Stratum set nonce1 %s, nonce2 size=%d", json_string_value(n1),
           static_cast<int>(n2size));
    return true;
}

bool stratum_subscribe_ckb(struct pool* pool) {
    bool got_reply = false;
    if (subscribe_once(pool, kSubscribeFirst, got_reply, false)) return true;
    // The second request is sent only if a line came back and was not acceptable. With no reply at
    // all, a retry on the same connection is skipped.
    if (!got_reply) return false;
    return subscribe_once(pool, kSubscribeFallback, got_reply, true);
}

bool stratum_authorize_ckb(struct pool* pool) {
    const std::string request = "{\"id\":2,\"method\":\"mining.authorize\",\"params\":[" +
                                json_quote(pool->rpc_user) + "," + json_quote(pool->rpc_pass) +
                                "]}";
    if (!stratum_send_line(pool, request.c_str())) {
        applog(LOG_ERR, "stratum_authorize send failed");
        return false;
    }
    std::optional<std::string> line = login_reply(pool, stratum_handle_method_ckb, LateEnd::logged);
    if (!line) return false;
    JsonRef val(json_decode_line(line->c_str(), LOG_ERR));
    json_t* id = val.v ? json_object_get(val.v, "id") : nullptr;
    json_t* result = val.v ? json_object_get(val.v, "result") : nullptr;
    json_t* error = val.v ? json_object_get(val.v, "error") : nullptr;
    // Any result other than false passes, provided that the error is null or absent.
    if (json_is_integer(id) && json_integer_value(id) == 2 && result && !json_is_false(result) &&
        json_null_or_absent(error))
        return true;
    applog(LOG_ERR, "Stratum authentication failed, req_id=%d", json_id_or_zero(id));
    return false;
}

bool stratum_login_ckb(struct pool* pool) {
    // Subscribe has to come first, since it stores the extranonce and sets the request counter; if
    // it fails, authorize is not sent.
    return stratum_subscribe_ckb(pool) && stratum_authorize_ckb(pool);
}

// Dispatches one pushed line and returns whether it was applied. The handlers take the job lock
// themselves, so the caller must not already hold it. Only a notify wakes the generator, with
// false when its parameters are bad.
bool stratum_handle_method_ckb(struct pool* pool, const char* line) {
    JsonRef val(json_decode_line(line, LOG_ERR));
    json_t* method = val.v ? json_object_get(val.v, "method") : nullptr;
    if (!json_is_string(method)) return false;
    const char* name = json_string_value(method);
    json_t* params = json_object_get(val.v, "params");
    if (strcasecmp(name, "mining.notify") == 0) {
        if (!json_is_array(params)) {
            applog(LOG_ERR, "Stratum notify: invalid parameters");
            wake_generator(pool, false);
            return false;
        }
        return handle_notify(pool, params);
    }
    if (strcasecmp(name, "mining.set_target") == 0) return handle_set_target(pool, params);
    if (strcasecmp(name, "mining.set_extranonce") == 0)
        return parse_extranonce_ckb(pool, params, 0);
    applog(LOG_WARNING, "unknown stratum method %s!", name);
    return false;
}

bool stratum_handle_response_ckb(const char* line, struct pool* pool) {
    JsonRef val(json_decode_line(line, LOG_INFO));
    if (!json_is_object(val.v)) return false;
    json_t* result = json_object_get(val.v, "result");
    json_t* error = json_object_get(val.v, "error");
    json_t* id = json_object_get(val.v, "id");
    const bool accepted = reply_true_or_ok(result, error);
    if (!id || json_is_null(id)) {
        applog(LOG_DEBUG, "%s json id is null!", "stratum_handle_response_ckb");
        return false;
    }
    // Ids below 3 are login replies and must not be counted as shares. The result member has to
    // exist, though it may be null.
    if (!result || !json_is_integer(id) || json_integer_value(id) < 3) return false;
    count_share_reply(pool, val.v, accepted, error_array_reason(error));
    return true;
}

int check_job_ckb(PoolWork* work, struct pool* pool) { return check_job_by_id(work, pool); }

// Gives a work copy its own extranonce 2 just before it is pushed. The front part takes counter
// bytes, and the last kCkbChipNonceBytes stay zero. The lock covers the session, the pool's target
// and the counter updates.
void pre_push_work_ckb(PoolWork* work, struct pool* pool, bool clean) {
    const int n2size = static_cast<int>(std::min<std::size_t>(work->extra.size(), kCkbNonceLen));
    const int a = n2size > kCkbChipNonceBytes ? n2size - kCkbChipNonceBytes : 0;
    // The counter bytes are split into at most four for the first counter and four for the second.
    // With 6 bytes the split is 4 and 2, with 3 it is 3 and 0, and with 10 it is 4 and 4, the
    // other two staying zero.
    const int part_a = std::min(a, 4);
    const int part_b = std::min(a - part_a, 4);
    basalt::LockGuard job_guard(pool->job_lock);
    // The counters restart only when the caller asks for it and the last notify was marked clean.
    // The second counter starts from a random value seeded by the time in microseconds.
    if (clean && ckb_session(pool).clean_jobs) {
        timeval tv;
        gettimeofday(&tv, nullptr);
        unsigned seed =
            static_cast<unsigned>(uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec));
        g_counters.a = 0;
        g_counters.b = static_cast<uint32_t>(rand_r(&seed));
    }
    std::fill(work->extra.begin(), work->extra.end(), 0);
    write_counter(work->extra.data(), g_counters.a, part_a);
    // A counter advances only if some of its bytes were written. When fewer than four are written
    // the visible value repeats sooner, after 65536 pushes for two bytes.
    if (part_a) ++g_counters.a;
    write_counter(work->extra.data() + part_a, g_counters.b, part_b);
    if (part_b) ++g_counters.b;
    CkbJob& job = work->job<CkbJob>();
    std::copy(work->extra.begin(), work->extra.begin() + n2size,
              job.nonce + (kCkbNonceLen - n2size));
    // The target is read from the pool again because a set_target push may have arrived after this
    // copy was made.
    std::memcpy(job.target, pool->work.job<CkbJob>().target, sizeof job.target);
    work->pool_no = pool->pool_no;
}

int push_work_ckb(BackendRuntime* rt, PoolWork* work) {
    CkbWork rec{};
    rec.pool_no = work->pool_no;
    const std::string id = ckb_record_job_id(work->job_id.value_or(""));
    // The id is shorter than the record field, and the record starts zeroed, so a terminating zero
    // is left after the copied characters.
    std::memcpy(rec.job_id, id.data(), id.size());
    const CkbJob& job = work->job<CkbJob>();
    std::memcpy(rec.header, job.header_hash, 32);
    // The nonce follows the 32-byte header hash directly, with extranonce 1 first and extranonce 2
    // at its end.
    std::memcpy(rec.header + 32, job.nonce, kCkbNonceLen);
    rec.expected_diff = static_cast<uint32_t>(target_to_diff_ckb(job.target));
    std::memcpy(rec.target, job.target, sizeof rec.target);
    return rt->push_work(rt, &rec);
}

int nonce_pop_handler_ckb(struct pool* pool, PoolWork* work, const void* answer, int) {
    CkbAnswer ans;
    std::memcpy(&ans, answer, sizeof ans);
    // The length is bounded by the field, so an id that fills it without a terminating zero is
    // still read correctly.
    const std::string answer_id(ans.job_id, strnlen(ans.job_id, sizeof ans.job_id));
    if (pool->work.job_id && ckb_record_job_id(*pool->work.job_id) != answer_id)
        return kAnswerStale;
    const std::size_t n2size = std::min<std::size_t>(work->extra.size(), kCkbNonceLen);
    // Takes the last n2size bytes of the returned nonce, which include the part left zero at push
    // time. The submit line then sends exactly this buffer.
    std::copy(ans.nonce + (kCkbNonceLen - n2size), ans.nonce + kCkbNonceLen, work->extra.begin());
    return kAnswerFresh;
}

void stratum_prepare_upstream_work_ckb(PoolWork* work, struct pool* pool, std::string& line) {
    // The id is taken and advanced in one atomic step, so two submits cannot share a request id.
    line = "{\"id\":" + std::to_string(pool->next_req_id.fetch_add(1)) +
           ",\"method\":\"mining.submit\",\"params\":[" + json_quote(pool->rpc_user) + "," +
           json_quote(work->job_id.value_or("").c_str()) + ",\"" +
           hex_text(work->extra.data(), work->extra.size()) + "\"]}";
}

// Counts the leading zero bits of the big-endian target, so 00 00 0F gives 8 + 8 + 4 = 20. An
// all-zero target counts 256, which the final mask turns into 0.
int target_to_diff_ckb(const uint8_t* target) {
    int bits = 0;
    for (int i = 0; i < 32; ++i) {
        if (target[i] == 0) {
            bits += 8;
            continue;
        }
        for (int b = 7; b >= 0 && !(target[i] >> b & 1); --b) ++bits;
        break;
    }
    return bits & 0xFF;
}

// Left empty because the pool sends the target itself in mining.set_target, and the difficulty is
// derived from that.
void diff_to_target_ckb(double, uint8_t*) {}

FrontendRuntime* frontend_runtime_ckb() {
    // Slots not assigned below, such as the connection and line transport, keep what
    // new_frontend_table put there.
    FrontendRuntime* table = new_frontend_table(ALGO_CKB);
    table->login = stratum_login_ckb;
    table->handle_method = stratum_handle_method_ckb;
    table->handle_response = stratum_handle_response_ckb;
    table->push_work = push_work_ckb;
    table->prepare_upstream_work = stratum_prepare_upstream_work_ckb;
    table->nonce_pop_handler = nonce_pop_handler_ckb;
    table->check_job = check_job_ckb;
    table->pre_push_work = pre_push_work_ckb;
    table->target_to_diff = target_to_diff_ckb;
    table->diff_to_target = diff_to_target_ckb;
    return table;
}
