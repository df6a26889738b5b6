#include "frontend/coin_helpers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/helpers.h"
#include "base/log.h"
#include "frontend/coins.h"
#include "pool/share.h"
#include "pool/stratum.h"

namespace {

constexpr int kSubscribeWaitSeconds = 30;

}  // namespace

// The table is allocated with new and handed to the caller. An algorithm without a row gets an
// empty rate unit rather than a null pointer.
FrontendRuntime* new_frontend_table(AlgoType algo) {
    const Coin* coin = coin_for(algo);
    return new FrontendRuntime{
        .runtime_type = 0,
        .connect = stratum_connect,
        .disconnect = stratum_disconnect,
        .login = nullptr,
        .handle_method = nullptr,
        .handle_response = nullptr,
        .recv_line = stratum_recv_line,
        .send_line = stratum_send_line,
        .push_work = nullptr,
        .prepare_upstream_work = nullptr,
        .nonce_pop_handler = nullptr,
        .check_job = nullptr,
        .pre_push_work = nullptr,
        .target_to_diff = nullptr,
        .diff_to_target = nullptr,
        .hashrate_unit = coin ? coin->rate_unit : "",
        .reserved = nullptr,
    };
}

// A null line is parsed as empty text, which is no JSON, so it takes the same logged failure path.
// The value returned is a new reference that the caller must release, usually through JsonRef.
json_t* json_decode_line(const char* line, int level) {
    json_error_t err;
    json_t* v = json_loads(line ? line : "", 0, &err);
    if (!v) applog(level, "JSON decode failed(%d): %s", err.line, err.text);
    return v;
}

bool json_null_or_absent(json_t* v) { return !v || json_is_null(v); }

// The length test comes first, so 32 bytes need exactly 64 characters; the digit loop then refuses
// signs, blanks and embedded zero bytes before out is written.
bool json_hex_exact(json_t* v, uint8_t* out, std::size_t bytes) {
    if (!json_is_string(v) || json_string_length(v) != bytes * 2) return false;
    const char* s = json_string_value(v);
    for (std::size_t i = 0; i < bytes * 2; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    return hex2bin(out, s, bytes);
}

int json_id_or_zero(json_t* id) {
    return json_is_integer(id) ? static_cast<int>(json_integer_value(id)) : 0;
}

// Going through jansson escapes quotes and backslashes, so a password holding a quote cannot end
// the JSON string early. JSON_ENCODE_ANY is needed because json_dumps otherwise takes only arrays
// and objects.
std::string json_quote(const char* text) {
    json_t* s = json_string(text ? text : "");
    if (!s) return "\"\"";  // not UTF-8
    char* dumped = json_dumps(s, JSON_ENCODE_ANY);
    std::string out = dumped ? dumped : "\"\"";
    std::free(dumped);
    json_decref(s);
    return out;
}

std::string hex_text(const uint8_t* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// n1 is borrowed from the array and must not outlive it. An index past the end reads as null and
// fails the type test.
bool read_extranonce_fields(json_t* array, int index, json_t*& n1, json_int_t& n2size) {
    n1 = json_array_get(array, index);
    if (!json_is_string(n1)) {
        applog(LOG_ERR, "Failed to get extranonce1");
        return false;
    }
    json_t* n2 = json_array_get(array, index + 1);
    if (!json_is_integer(n2) || json_integer_value(n2) == 0) {
        applog(LOG_ERR, "Failed to get extranonce2_size");
        return false;
    }
    n2size = json_integer_value(n2);
    return true;
}

std::optional<std::string> subscribe_exchange(struct pool* pool, const char* request) {
    if (!stratum_send_line(pool, request)) {
        applog(LOG_ERR, "stratum_subscribe send failed");
        return std::nullopt;
    }
    // A reply may already sit in the line buffer, read together with an earlier line.
    if (stratum_buffered(pool) == 0 && !socket_full(stratum_sock(pool), kSubscribeWaitSeconds)) {
        applog(LOG_ERR, "stratum_subscribe timed out");
        return std::nullopt;
    }
    return stratum_recv_line(pool);
}

std::optional<std::string> login_reply(struct pool* pool,
                                       bool (*handle_method)(struct pool*, const char*),
                                       LateEnd late) {
    // The pool may send other methods first, but the answer must come within the session's
    // line timeout (-T, 60 s by default) in all: a pool that only talks never logs us in.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(opt_timeout);
    for (;;) {
        // Rounding up turns a remainder of 0.3 ms into a 1 ms wait; rounding down would give 0 and
        // end the login before its deadline.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            applog(LOG_ERR, "stratum_authorize timed out after %d seconds", opt_timeout);
            return std::nullopt;
        }
        std::optional<std::string> line =
            stratum_recv_line_within(pool, std::min(left, kRecvLineWindow));
        if (!line) {
            if (late == LateEnd::logged && std::chrono::steady_clock::now() >= until)
                applog(LOG_ERR, "stratum_authorize timed out after %d seconds", opt_timeout);
            return std::nullopt;
        }
        if (!handle_method(pool, line->c_str())) return line;
    }
}

// The JSON type stays visible in the key: the number 7 gives a bare 7, the string keeps its
// quotes, so the two do not match. "request_id" is consulted only when "id" is absent, not when it
// is null.
std::string message_id_key(json_t* msg) {
    json_t* id = json_object_get(msg, "id");
    if (!id) id = json_object_get(msg, "request_id");
    if (json_is_object(id)) id = json_object_get(id, "data");
    if (json_null_or_absent(id)) return {};
    char* text = json_dumps(id, JSON_ENCODE_ANY | JSON_COMPACT);
    std::string key = text ? text : "";
    std::free(text);
    return key;
}

std::string submission_key(const std::string& line) {
    json_error_t err;
    JsonRef msg(json_loads(line.c_str(), 0, &err));
    return msg.v ? message_id_key(msg.v) : std::string();
}

std::string share_identity(const std::string& line) {
    json_error_t err;
    JsonRef msg(json_loads(line.c_str(), 0, &err));
    if (!json_is_object(msg.v)) return line;
    json_object_del(msg.v, "id");
    json_object_del(msg.v, "request_id");
    char* text = json_dumps(msg.v, JSON_COMPACT | JSON_SORT_KEYS);
    std::string identity = text ? text : line;
    std::free(text);
    return identity;
}

bool count_share_reply(struct pool* pool, json_t* msg, bool accepted, const char* reason) {
    return share_reply(pool, message_id_key(msg), accepted, reason);
}

bool reply_true_or_ok(json_t* result, json_t* error) {
    return (json_is_true(result) ||
            (json_is_string(result) && std::strcmp(json_string_value(result), "ok") == 0)) &&
           error && json_is_null(error);
}

// The text is borrowed from the error value, so it must be used before the decoded line is
// released.
const char* error_array_reason(json_t* error) {
    if (json_is_array(error) && json_array_size(error) >= 2 &&
        json_is_string(json_array_get(error, 1)))
        return json_string_value(json_array_get(error, 1));
    return nullptr;
}

// A missing id on either side counts as a new job.
int check_job_by_id(PoolWork* work, struct pool* pool) {
    return work->job_id && pool->work.job_id && *work->job_id == *pool->work.job_id ? kJobSame
                                                                                    : kJobNew;
}

// Flag and notification share pool_lock, so a generator that tests the flag under that lock cannot
// miss the wake-up between its test and its wait.
void wake_generator(struct pool* pool, bool new_job) {
    basalt::LockGuard lock(pool->pool_lock);
    pool->new_job = new_job;
    if (new_job) pool->cond.notify_all();
}
