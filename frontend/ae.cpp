#include "frontend/ae.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "backend/runtime.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/option_values.h"
#include "frontend/ckb.h"
#include "frontend/coin_helpers.h"
#include "frontend/coin_tables.h"
#include "pool/share.h"
#include "pool/stratum.h"

// Replaces the pool's coin object when it is absent or of another type, which discards whatever
// that object held. The callers here hold `job_lock`, and the reference lasts only until the coin
// object is replaced.
AeSession& ae_session(struct pool* pool) {
    if (!pool->coin || !dynamic_cast<AeSession*>(pool->coin.get()))
        pool->coin = std::make_unique<AeSession>();
    return static_cast<AeSession&>(*pool->coin);
}

// Goes into byte 37 of each pushed header so that successive pushes of one job differ. It wraps
// from 255 to 0 and restarts at 0 when a clean job is pushed.
uint8_t ae_push_counter = 0;

namespace {

constexpr char kSubscribeFirst[] =
    "{\"id\": 1, \"method\": \"mining.subscribe\", \"params\": [\"Z7Adida/1.0.0\"]}";
constexpr char kSubscribeFallback[] =
    "{\"id\": 1, \"method\": \"mining.subscribe\", \"params\": []}";
constexpr int kJobIdField = 32;

// Widens each byte before shifting, so a top byte of 0x80 or more does not shift into the sign bit
// of an int. Bytes 01 02 03 04 give 0x01020304.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

enum class Attempt { ok, refused, ended };

// One subscribe request and its reply. `ended`: nothing came back (send failure, time-out,
// closed connection), so there is no point in the fallback request.
Attempt subscribe_once(struct pool* pool, const char* request, bool last) {
    std::optional<std::string> reply = subscribe_exchange(pool, request);
    if (!reply) return Attempt::ended;
    JsonRef val(json_decode_line(reply->c_str(), LOG_ERR));
    json_t* result = json_is_object(val.v) ? json_object_get(val.v, "result") : nullptr;
    json_t* error = json_is_object(val.v) ? json_object_get(val.v, "error") : nullptr;
    // Success needs both a non-null result and no error; a reply that carries both counts as
    // refused.
    if (result && !json_is_null(result) && json_null_or_absent(error)) {
        {
            // This scope must close before the extranonce is parsed, because
            // stratum_parse_extranonce_ae takes `job_lock` itself. Difficulty 1 applies until the
            // pool sends its own.
            basalt::LockGuard job_guard(pool->job_lock);
            pool->pool_diff = 1.0;
            diff_to_target_ae(1.0, pool->work.job<AeJob>().target);
            pool->next_req_id = kAeFirstSubmitId;
        }
        if (stratum_parse_extranonce_ae(pool, result, 1)) return Attempt::ok;
        return Attempt::refused;
    }
    // Only the last attempt reports the pool's reason, since a refusal of the first request still
    // leaves the fallback to try.
    if (last && val.v) {
        char* why = !json_null_or_absent(error) ? json_dumps(error, JSON_INDENT(3)) : nullptr;
        applog(LOG_ERR, "JSON-RPC call failed: %s", why ? why : "(unknown reason)");
        std::free(why);
    }
    return Attempt::refused;
}

bool handle_set_difficulty(struct pool* pool, json_t* params) {
    json_t* v = json_array_get(params, 0);
    if (!json_is_number(v)) return false;
    const double diff = json_number_value(v);
    // A difficulty of 0 or less names no target; the last good one stays.
    if (!(diff > 0) || !std::isfinite(diff)) return false;
    uint8_t target[32];
    diff_to_target_ae(diff, target);
    // A difficulty so high that its target is zero makes every share impossible: a bad
    // pool value, and the last good target stays.
    if (std::all_of(target, target + sizeof target, [](uint8_t b) { return b == 0; })) {
        applog(LOG_ERR,
               "pool %d Stratum set difficulty %g: no hash can meet its target; the last "
               "target stays",
               pool->pool_no, diff);
        return false;
    }
    // One below the easiest target is met by every hash: taken as that target, and said.
    if (std::all_of(target, target + sizeof target, [](uint8_t b) { return b == 0xFF; }))
        applog(LOG_WARNING,
               "pool %d Stratum set difficulty %g: below the easiest target, which is used",
               pool->pool_no, diff);
    {
        basalt::LockGuard job_guard(pool->job_lock);
        pool->pool_diff = diff;
        std::memcpy(pool->work.job<AeJob>().target, target, sizeof target);
    }
    applog(LOG_DEBUG, "set diff %f, generated target is %s", diff,
           hex_text(target, sizeof target).c_str());
    return true;
}

}  // namespace

// `index` is where the extranonce fields start in `array`: 1 in a subscribe result, 0 in the
// parameters of mining.set_extranonce. Every check comes before the lock, so a refused message
// leaves the previous extranonce in force.
bool stratum_parse_extranonce_ae(struct pool* pool, json_t* array, int index) {
    json_t* n1 = nullptr;
    json_int_t n2size = 0;
    if (!read_extranonce_fields(array, index, n1, n2size)) return false;
    if (n2size < 2 || n2size > 8) {
        applog(LOG_INFO, "Failed to get valid n2size in parse_extranonce");
        return false;
    }
    const std::size_t text_len = json_string_length(n1);
    const std::size_t n1size = text_len / 2;
    if (static_cast<std::size_t>(n2size) + n1size != kAeNonceLen) {
        applog(LOG_ERR, "n1size + n2size != %d, in parse_extranonce", kAeNonceLen);
        return false;
    }
    std::vector<uint8_t> nonce1(n1size);
    // Halving the text length rounds down, so 9 digits would also count as 4 bytes; the parity
    // test turns such text away.
    if (text_len % 2 != 0 || !json_hex_exact(n1, nonce1.data(), n1size)) {
        applog(LOG_ERR, "Failed to get extranonce1");
        return false;
    }
    // The chips' check hashes extranonce 1 as the upper nonce word and the chip's nonce as
    // the lower one, which the submission sends as the first 4 extranonce 2 bytes. Any other
    // split would make every share describe a nonce other than the one checked.
    if (n1size != kAeNonce1Len) {
        applog(LOG_ERR, "extranonce1 of %d bytes: only %d-byte extranonce1 is supported",
               static_cast<int>(n1size), kAeNonce1Len);
        return false;
    }
    {
        basalt::LockGuard job_guard(pool->job_lock);
        AeSession& session = ae_session(pool);
        session.nonce1 = nonce1;
        session.n2size = static_cast<int>(n2size);
        pool->work.extra.assign(static_cast<std::size_t>(n2size), 0);
        AeJob& job = pool->work.job<AeJob>();
        // Extranonce 1 sits right behind the 32-byte header hash, with the remaining nonce bytes
        // cleared. A later notify overwrites only the first 32 bytes, so this value carries over
        // from job to job.
        std::memset(job.data + 32, 0, kAeNonceLen);
        std::copy(nonce1.begin(), nonce1.end(), job.data + 32);
    }
    applog(LOG_DEBUG, "Stratum set nonce1 %s, nonce2 size=%d", json_string_value(n1),
           static_cast<int>(n2size));
    return true;
}

bool stratum_subscribe_ae(struct pool* pool) {
    const Attempt first = subscribe_once(pool, kSubscribeFirst, false);
    if (first == Attempt::ok) return true;
    if (first == Attempt::ended) return false;
    return subscribe_once(pool, kSubscribeFallback, true) == Attempt::ok;
}

bool stratum_authorize_ae(struct pool* pool) {
    const std::string request = "{\"id\": 2, \"method\": \"mining.authorize\", \"params\": [" +
                                json_quote(pool->rpc_user) + ", " + json_quote(pool->rpc_pass) +
                                "]}";
    if (!stratum_send_line(pool, request.c_str())) {
        applog(LOG_ERR, "stratum_authorize send failed");
        return false;
    }
    // Jobs and a difficulty may come first; the first line that is not a job or a
    // difficulty is the reply.
    std::optional<std::string> line = login_reply(pool, stratum_handle_method_ae, LateEnd::silent);
    if (!line) return false;
    JsonRef val(json_decode_line(line->c_str(), LOG_ERR));
    if (!val.v) return false;
    json_t* id = json_object_get(val.v, "id");
    json_t* result = json_object_get(val.v, "result");
    json_t* error = json_object_get(val.v, "error");
    // Login fails here only on a reply with id 2 whose result is missing or false, or whose error
    // is set.
    if (json_is_integer(id) && json_integer_value(id) == 2 &&
        (!result || json_is_false(result) || !json_null_or_absent(error))) {
        applog(LOG_ERR, "Stratum authentication failed");
        return false;
    }
    return true;
}

bool stratum_login_ae(struct pool* pool) {
    return stratum_subscribe_ae(pool) && stratum_authorize_ae(pool);
}

// Reads the parameters by position: job id, 32-byte header hash, height, 4-byte target, clean
// flag. The id, header and target are checked before the lock is taken, so a malformed job leaves
// the current one untouched. A height that is not an integer becomes 0.
bool stratum_notify_ae(struct pool* pool, json_t* params) {
    json_t* job_id = json_array_get(params, 0);
    uint8_t header[32], target[4];
    if (!json_is_string(job_id) ||
        !json_hex_exact(json_array_get(params, 1), header, sizeof header) ||
        !json_hex_exact(json_array_get(params, 3), target, sizeof target)) {
        applog(LOG_ERR, "Stratum notify: invalid parameters");
        return false;
    }
    const std::string id(json_string_value(job_id), json_string_length(job_id));
    json_t* height_v = json_array_get(params, 2);
    const uint32_t height =
        json_is_integer(height_v) ? static_cast<uint32_t>(json_integer_value(height_v)) : 0;
    basalt::LockGuard job_guard(pool->job_lock);
    AeSession& session = ae_session(pool);
    std::memcpy(session.job_target, target, sizeof target);
    session.clean_jobs = json_is_true(json_array_get(params, 4)) ? 1 : 0;
    // A repeated id is only logged; the header and the other fields are still replaced.
    if (pool->work.job_id && *pool->work.job_id == id)
        applog(LOG_DEBUG, "Stratum notify: new job's job_id doesnot change, %s, %s",
               pool->work.job_id->c_str(), id.c_str());
    if (id.size() >= kJobIdField)
        applog(LOG_ERR, "Stratum notify: job_id len = %s, len %d >= 32", id.c_str(),
               static_cast<int>(id.size()));
    AeJob& job = pool->work.job<AeJob>();
    pool->work.job_id = id;
    std::memcpy(job.data, header, sizeof header);
    job.height = height;
    pool->work.pool_no = pool->pool_no;
    return true;
}

bool stratum_handle_method_ae(struct pool* pool, const char* line) {
    JsonRef val(json_decode_line(line, LOG_ERR));
    json_t* method = json_is_object(val.v) ? json_object_get(val.v, "method") : nullptr;
    if (!json_is_string(method)) return false;
    const char* name = json_string_value(method);
    json_t* params = json_object_get(val.v, "params");
    if (strcasecmp(name, "mining.notify") == 0) {
        const bool taken = stratum_notify_ae(pool, params);
        // Runs after stratum_notify_ae has returned and so released `job_lock`. It is called for a
        // rejected job too, with `taken` telling the two apart.
        wake_generator(pool, taken);
        return taken;
    }
    if (strcasecmp(name, "mining.set_difficulty") == 0) return handle_set_difficulty(pool, params);
    if (strcasecmp(name, "mining.set_extranonce") == 0)
        return stratum_parse_extranonce_ae(pool, params, 0);
    applog(LOG_WARNING, "unknown stratum method %s!", line);
    return false;
}

bool stratum_handle_response_ae(const char* line, struct pool* pool) {
    JsonRef val(json_decode_line(line, LOG_INFO));
    if (!json_is_object(val.v)) return false;
    json_t* id = json_object_get(val.v, "id");
    json_t* result = json_object_get(val.v, "result");
    // Ids 1 and 2 belong to the login requests, so ids below 4 are not counted as share replies.
    // An explicit JSON null result is still a non-null pointer and passes this test; only a
    // missing key fails it.
    if (!json_is_integer(id) || json_integer_value(id) < 4 || !result) return false;
    json_t* error = json_object_get(val.v, "error");
    count_share_reply(pool, val.v, json_is_true(result), error_array_reason(error));
    return true;
}

// Work without a job id on either side counts as new. Only the 32 header bytes are compared, so a
// change of the nonce bytes behind them does not make a new job.
int check_job_ae(PoolWork* work, struct pool* pool) {
    if (!work->job_id || !pool->work.job_id) return kJobNew;
    // A new header is a new job; so is a new job id on the same header, whose answers the
    // pool would otherwise count as another job's.
    if (std::memcmp(work->job<AeJob>().data, pool->work.job<AeJob>().data, 32) != 0) return kJobNew;
    return *work->job_id == *pool->work.job_id ? kJobSame : kJobNew;
}

// Takes the target from the pool at push time, so a difficulty change that arrived after the work
// was made still applies. The words are big-endian: a target starting 00 00 FF FF gives
// `target_words[0]` = 0x0000FFFF.
void pre_push_work_ae(PoolWork* work, struct pool* pool, bool clean) {
    basalt::LockGuard job_guard(pool->job_lock);
    AeJob& job = work->job<AeJob>();
    const uint8_t* target = pool->work.job<AeJob>().target;
    std::memcpy(job.target, target, sizeof job.target);
    for (int i = 0; i < 8; ++i) job.target_words[i] = be32(target + 4 * i);
    if (clean && ae_session(pool).clean_jobs) ae_push_counter = 0;
}

int push_work_ae(BackendRuntime* rt, PoolWork* work) {
    rt->cmd_mode.store(1, std::memory_order_relaxed);
    const AeJob& job = work->job<AeJob>();
    // The device number fills the high half of a byte that goes into both the header and the top
    // of the start nonce. Device 3 gives 0x30 and starts at nonce 0x30000000, so devices 0 to 15
    // search from different points.
    const uint8_t device = static_cast<uint8_t>(rt->device_id << 4);
    AeWork rec{};
    rec.pool_no = work->pool_no;
    const std::string id = ckb_record_job_id(work->job_id.value_or(""));
    // The record was zeroed above, so a shorter id is zero-padded. The copy relies on
    // ckb_record_job_id returning no more text than the field holds.
    std::memcpy(rec.job_id, id.data(), id.size());
    std::memcpy(rec.header, job.data, sizeof rec.header);
    rec.header[36] = device;
    rec.header[37] = ae_push_counter;
    rec.nonce_start = uint32_t(device) << 24;
    rec.zero = 0;
    // The device gets only the top 64 bits of the target, with word 0 as the more significant
    // half.
    rec.target_low = job.target_words[1];
    rec.target_high = job.target_words[0];
    ++ae_push_counter;
    return rt->push_work(rt, &rec);
}

int nonce_pop_handler_ae(struct pool* pool, PoolWork* work, const void* answer, int) {
    AeAnswer ans;
    std::memcpy(&ans, answer, sizeof ans);
    // strnlen bounds the read, since an id that fills the whole field has no terminator.
    const std::string answer_id(ans.job_id, strnlen(ans.job_id, sizeof ans.job_id));
    // The pool's current id goes through the same conversion as in push_work_ae, so the two
    // compare in the same form. With no current job id the answer is not treated as stale.
    if (pool->work.job_id && ckb_record_job_id(*pool->work.job_id) != answer_id)
        return kAnswerStale;
    const uint8_t nonce[4] = {uint8_t(ans.nonce >> 24), uint8_t(ans.nonce >> 16),
                              uint8_t(ans.nonce >> 8), uint8_t(ans.nonce)};
    // The nonce becomes the leading extranonce 2 bytes, high byte first: 0x30000001 is stored as
    // 30 00 00 01. Bytes beyond the fourth keep their value, and the minimum keeps the copy inside
    // a shorter `extra`.
    std::copy(nonce, nonce + std::min<std::size_t>(4, work->extra.size()), work->extra.begin());
    AeJob& job = work->job<AeJob>();
    std::memcpy(job.sols, ans.edges, sizeof job.sols);
    job.has_sols = 1;
    return kAnswerFresh;
}

// Sends the full job id rather than the form used in device records. Each proof value becomes a
// quoted, zero-padded word, so 0x1A2B is sent as "00001a2b"; with its comma that is 11 characters,
// which fits `edge`. The atomic increment gives each submission its own request id.
void stratum_prepare_upstream_work_ae(PoolWork* work, struct pool* pool, std::string& line) {
    const AeJob& job = work->job<AeJob>();
    std::string edges;
    char edge[16];
    for (std::size_t i = 0; i < kProofSize; ++i) {
        std::snprintf(edge, sizeof edge, "%s\"%08x\"", i ? "," : "", job.sols[i]);
        edges += edge;
    }
    line =
        "{\"method\":\"mining.submit\",\"id\":" + std::to_string(pool->next_req_id.fetch_add(1)) +
        ",\"params\":[" + json_quote(pool->rpc_user) + "," +
        json_quote(work->job_id.value_or("").c_str()) + ",\"" +
        hex_text(work->extra.data(), work->extra.size()) + "\",[" + edges + "]]}\r\n";
}

int target_to_diff_ae(const uint8_t* target) { return target_to_diff_ckb(target); }

// Writes 65535 * 2^240 / diff as 32 big-endian bytes. Difficulty 1 gives FF FF followed by zeros,
// and difficulty 2 gives 7F FF 80 followed by zeros.
void diff_to_target_ae(double diff, uint8_t* target) {
    // Written as a negation so that NaN lands here as well as zero and negatives; all of them get
    // the difficulty 1 target.
    if (!(diff > 0)) {
        applog(LOG_DEBUG, "Diff zero passed to set_target");
        std::memset(target, 0, 32);
        target[0] = target[1] = 0xFF;
        return;
    }
    const double two64 = 18446744073709551616.0;
    double rest = std::ldexp(65535.0, 240) / diff;
    // A quotient of 2^256 or more does not fit, so the target saturates at all FF. Difficulty 0.5
    // gives 131070 * 2^240 and ends here.
    if (!(rest < std::ldexp(1.0, 256))) {
        std::memset(target, 0xFF, 32);
        return;
    }
    // Peels off 64 bits at a time from the top. The scale is a power of two, so dividing and
    // subtracting lose no bits of the double.
    for (int k = 3; k >= 0; --k) {
        const double scale = std::ldexp(1.0, 64 * k);
        double q = std::trunc(rest / scale);
        if (q < 0) q = 0;
        // Converting a double of 2^64 or more to uint64_t is undefined behaviour, hence the cap
        // before the cast.
        const uint64_t limb = q >= two64 ? UINT64_MAX : static_cast<uint64_t>(q);
        rest -= q * scale;
        for (int b = 0; b < 8; ++b)
            target[(3 - k) * 8 + b] = static_cast<uint8_t>(limb >> (56 - 8 * b));
    }
}

// Slots not assigned here keep whatever new_frontend_table put in them.
FrontendRuntime* frontend_runtime_ae() {
    FrontendRuntime* table = new_frontend_table(ALGO_AE);
    table->login = stratum_login_ae;
    table->handle_method = stratum_handle_method_ae;
    table->handle_response = stratum_handle_response_ae;
    table->push_work = push_work_ae;
    table->prepare_upstream_work = stratum_prepare_upstream_work_ae;
    table->nonce_pop_handler = nonce_pop_handler_ae;
    table->check_job = check_job_ae;
    table->pre_push_work = pre_push_work_ae;
    table->target_to_diff = target_to_diff_ae;
    table->diff_to_target = diff_to_target_ae;
    return table;
}
