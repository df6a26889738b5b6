#include "frontend/beam.h"

#include <jansson.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/beam.h"
#include "backend/runtime.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/option_values.h"
#include "frontend/coin_helpers.h"
#include "frontend/coin_tables.h"
#include "pool/share.h"
#include "pool/stratum.h"
#include "pool/tls.h"
#include "pow/beam.h"

namespace {

// The table's transport: TLS in the daemon, whatever a test installs otherwise.
bool send_beam(struct pool* pool, const char* line) {
    // The installed table wins if it has a sender, and the TLS sender is the fallback when there
    // is no table or its slot is empty.
    const FrontendRuntime* t = pool_protocol();
    return t && t->send_line ? t->send_line(pool, line) : stratum_send_line_ssl(pool, line);
}

std::optional<std::string> recv_beam(struct pool* pool) {
    const FrontendRuntime* t = pool_protocol();
    return t && t->recv_line ? t->recv_line(pool) : stratum_recv_line_ssl(pool);
}

// A JSON value as a log shows it: the text of a string, the JSON text of anything else.
std::string shown(json_t* v) {
    if (json_is_string(v)) return json_string_value(v);
    // JSON_ENCODE_ANY is needed because jansson otherwise refuses to dump a bare number, true or
    // null. The dump is a malloc'ed buffer that must be freed here, and a null pointer prints as
    // "null".
    char* s = json_dumps(v, JSON_ENCODE_ANY | JSON_COMPACT);
    std::string out = s ? s : "null";
    std::free(s);
    return out;
}

// Stores a pushed job as the pool's current work. Each check comes before the first write, so a
// refused push leaves the running job, its difficulty and its cancel flag as they were. The caller
// wakes the generator afterwards, once the job lock is free.
bool take_job(struct pool* pool, json_t* msg) REQUIRES(pool->job_lock) {
    json_t* id = json_object_get(msg, "id");
    if (!json_is_string(id)) {
        applog(LOG_ERR, "JSON invalid id");
        return false;
    }
    json_t* input = json_object_get(msg, "input");
    if (!input) {
        applog(LOG_ERR, "JSON invalid input");
        return false;
    }
    const char* hex = json_string_value(input);
    // json_string_length counts embedded NUL bytes and strlen stops at the first, so comparing the
    // two below refuses text that C string functions would cut short. A value that is not a string
    // gives a null hex and is refused as well.
    const std::size_t hex_len = hex ? json_string_length(input) : 0;
    // The input fills the start of the snapshot's data bytes and never more.
    if (!hex || hex_len % 2 || hex_len / 2 > kBeamDataBytes || std::strlen(hex) != hex_len) {
        applog(LOG_ERR, "Invalid job input");
        return false;
    }
    uint8_t bytes[kBeamDataBytes];
    if (!hex2bin(bytes, hex, hex_len / 2)) {
        applog(LOG_ERR, "Job input hex2bin error");
        return false;
    }
    json_t* diff = json_object_get(msg, "difficulty");
    if (!diff) {
        applog(LOG_ERR, "JSON invalid difficulty");
        return false;
    }
    // Only an integer is unpacked as a difficulty. Any other JSON type is accepted but counts as
    // difficulty 1.0 with a packed value of 0.
    const bool packed = json_is_integer(diff);
    const uint32_t packed_value = packed ? static_cast<uint32_t>(json_integer_value(diff)) : 0;
    const double d = packed ? beam_unpack_difficulty(packed_value) : 1.0;
    applog(LOG_DEBUG, "New job id: %s, input %s, diff: %f", json_string_value(id), hex, d);

    BeamJob& job = pool->work.job<BeamJob>();
    pool->pool_diff = d;
    job.difficulty = d;
    pool->work.extra.clear();
    std::memcpy(job.data, bytes, hex_len / 2);
    // The packed value goes in low byte first and the other 28 bytes stay 0xFF. For example,
    // 0x01020304 gives 04 03 02 01 and then FF to the end.
    std::memset(job.target, 0xFF, sizeof job.target);
    for (int i = 0; i < 4; ++i) job.target[i] = static_cast<uint8_t>(packed_value >> (8 * i));
    pool->work.job_id = std::string(json_string_value(id), json_string_length(id));
    {
        // The cancel flag has its own lock, taken here while the job lock is held. Keep that
        // order, job_lock before pool_lock, because the reverse elsewhere could deadlock.
        basalt::LockGuard lock(pool->pool_lock);
        pool->work.cancel = 0;
    }
    pool->work.pool_no = pool->pool_no;
    return true;
}

// Flags the current work as cancelled, but only if the id names that very job. A late cancel for a
// job already replaced returns false and changes nothing. The job id and data stay in place, and
// the next accepted job clears the flag.
bool take_cancel(struct pool* pool, json_t* msg) REQUIRES(pool->job_lock) {
    json_t* id = json_object_get(msg, "id");
    if (!id) {
        applog(LOG_ERR, "JSON invalid id");
        return false;
    }
    applog(LOG_DEBUG, "Cancel job, id: %s", shown(id).c_str());
    if (!json_is_string(id) || !pool->work.job_id ||
        *pool->work.job_id != std::string(json_string_value(id), json_string_length(id)))
        return false;
    {
        basalt::LockGuard lock(pool->pool_lock);
        pool->work.cancel = 1;
    }
    pool->work.pool_no = pool->pool_no;
    return true;
}

}  // namespace

// Sends the user name as API key and judges one reply line. A pool may answer with a job or cancel
// push instead of a result, so the line is first offered to the method handler, and a push it
// takes counts as a successful login. Otherwise the result must be true.
bool stratum_login_beam(struct pool* pool) {
    const std::string request = "{\"method\":\"login\",\"api_key\":" + json_quote(pool->rpc_user) +
                                ",\"id\":\"login\",\"jsonrpc\":\"2.0\"}";
    if (!send_beam(pool, request.c_str())) return false;
    std::optional<std::string> reply = recv_beam(pool);
    if (!reply) return false;
    if (stratum_handle_method_beam(pool, reply->c_str())) return true;
    JsonRef val(json_decode_line(reply->c_str(), LOG_ERR));
    if (!val.v) return false;
    json_t* result = json_object_get(val.v, "result");
    if (!result) {
        applog(LOG_ERR, "JSON invalid result");
        return false;
    }
    if (json_is_true(result)) return true;
    json_t* error = json_object_get(val.v, "error");
    applog(LOG_ERR, "%s: fail, error: %s", "rpc2_login_decode_beam",
           error ? shown(error).c_str() : "null");
    return false;
}

// Handles one pushed line and returns true only if a job or cancel was taken. Lines without a
// method string return before the generator is touched, which lets the login try its reply here
// first. Method names match in any letter case.
bool stratum_handle_method_beam(struct pool* pool, const char* line) {
    JsonRef val(json_decode_line(line, LOG_ERR));
    json_t* method = json_is_object(val.v) ? json_object_get(val.v, "method") : nullptr;
    if (!json_is_string(method)) return false;
    const char* name = json_string_value(method);
    bool taken = false;
    if (strcasecmp(name, "job") == 0) {
        basalt::LockGuard lock(pool->job_lock);
        taken = take_job(pool, val.v);
    } else if (strcasecmp(name, "cancel") == 0) {
        basalt::LockGuard lock(pool->job_lock);
        taken = take_cancel(pool, val.v);
    }
    // The guards above end with their branches, so the job lock is already released here.
    wake_generator(pool, taken);
    if (!taken && opt_debug) applog(LOG_WARNING, "unknown stratum method %s!", name);
    return taken;
}

bool stratum_handle_response_beam(const char* line, struct pool* pool) {
    std::puts("handle response");
    JsonRef val(json_decode_line(line, LOG_INFO));
    if (!json_is_object(val.v)) return false;
    json_t* result = json_object_get(val.v, "result");
    json_t* error = json_object_get(val.v, "error");
    json_t* id = json_object_get(val.v, "id");
    // Acceptance needs a true result and an error member that is present and null. A reply with no
    // error member is counted as not accepted.
    const bool accepted = json_is_true(result) && error && json_is_null(error);
    if (!id || json_is_null(id)) return false;
    if (!result && !error) return false;
    count_share_reply(pool, val.v, accepted,
                      json_is_string(error) ? json_string_value(error) : nullptr);
    return true;
}

int check_job_beam(PoolWork* work, struct pool* pool) { return check_job_by_id(work, pool); }

void pre_push_work_beam(PoolWork* work, struct pool* pool, bool) { work->pool_no = pool->pool_no; }

int push_work_beam(BackendRuntime* rt, PoolWork* work) {
    BeamWork rec{};
    rec.pool_no = work->pool_no;
    // The record carries the job id as a decimal number, so "123" becomes 123 and text without
    // leading digits becomes 0. The answer handler converts the pool's id the same way, and both
    // must change together.
    rec.job_no = std::strtoll(work->job_id.value_or("").c_str(), nullptr, 10);
    const BeamJob& job = work->job<BeamJob>();
    std::memcpy(rec.input, job.data, sizeof rec.input);
    std::memcpy(rec.tail, job.data + sizeof rec.input, sizeof rec.tail);
    return rt->push_work(rt, &rec);
}

// Compares the answer's job number with the pool's current job and, if they match, saves the
// solution and nonce in the work copy for the submit line. With no current job the answer is
// stale.
int nonce_pop_handler_beam(struct pool* pool, PoolWork* work, const void* answer, int) {
    BeamAnswer ans;
    std::memcpy(&ans, answer, sizeof ans);
    if (!pool->work.job_id || ans.job_no != std::strtoll(pool->work.job_id->c_str(), nullptr, 10))
        return kAnswerStale;
    work->extra.assign(ans.solution, ans.solution + kBeamSolutionBytes);
    std::memcpy(work->job<BeamJob>().nonce, ans.nonce, sizeof ans.nonce);
    return kAnswerFresh;
}

void stratum_prepare_upstream_work_beam(PoolWork* work, struct pool*, std::string& line) {
    // A solution shorter than 104 bytes is padded with zeros and a longer one is cut, so the
    // output field has 208 hex digits in each case.
    uint8_t solution[kBeamSolutionBytes] = {};
    std::memcpy(solution, work->extra.data(), std::min(work->extra.size(), sizeof solution));
    line = "{\"method\":\"solution\",\"id\":" + json_quote(work->job_id.value_or("").c_str()) +
           ",\"nonce\":\"" + hex_text(work->job<BeamJob>().nonce, 8) + "\",\"output\":\"" +
           hex_text(solution, sizeof solution) + "\",\"jsonrpc\":\"2.0\"}";
}

// No conversion is needed in either direction, since take_job fills both the difficulty and the
// target from the packed value.
int target_to_diff_beam(const uint8_t*) { return 0; }

void diff_to_target_beam(double, uint8_t*) {}

FrontendRuntime* frontend_runtime_beam() {
    FrontendRuntime* table = new_frontend_table(ALGO_BEAM);
    table->connect = stratum_connect_ssl;
    table->disconnect = stratum_disconnect_ssl;
    table->login = stratum_login_beam;
    table->handle_method = stratum_handle_method_beam;
    table->handle_response = stratum_handle_response_beam;
    table->recv_line = stratum_recv_line_ssl;
    table->send_line = stratum_send_line_ssl;
    table->push_work = push_work_beam;
    table->prepare_upstream_work = stratum_prepare_upstream_work_beam;
    table->nonce_pop_handler = nonce_pop_handler_beam;
    table->check_job = check_job_beam;
    table->pre_push_work = pre_push_work_beam;
    table->target_to_diff = target_to_diff_beam;
    table->diff_to_target = diff_to_target_beam;
    return table;
}
