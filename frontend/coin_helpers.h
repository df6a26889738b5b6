// What the coin front-ends share: the table slots common to every coin, the owner of a
// decoded JSON line and its readers, the login exchanges and the job hand-over to the work
// generator. Each coin file keeps only what its own pool protocol says.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <jansson.h>

#include "base/option_values.h"
#include "common/thread_annotations.h"
#include "pool/pool.h"
#include "pool/protocol.h"

// A new front-end table for a coin to fill: plain TCP stratum transport, the rate unit
// (slot 15) from the coin's row, no coin operations yet. The coin's constructor sets its
// own slots by name.
FrontendRuntime* new_frontend_table(AlgoType algo);

// Owns one decoded JSON value (none when the line did not decode).
struct JsonRef {
    json_t* v;
    explicit JsonRef(json_t* value) : v(value) {}
    ~JsonRef() { json_decref(v); }
    JsonRef(const JsonRef&) = delete;
    JsonRef& operator=(const JsonRef&) = delete;
};

// A pool line decoded; a line that is no JSON logs "JSON decode failed(LINE): TEXT" at
// `level` and gives none.
json_t* json_decode_line(const char* line, int level);

bool json_null_or_absent(json_t* v);
// Exactly `bytes` bytes of hexadecimal text into `out`.
bool json_hex_exact(json_t* v, uint8_t* out, std::size_t bytes);
// The integer value of an "id", or 0 for any other value (as the failure logs show it).
int json_id_or_zero(json_t* id);
// JSON text of a string, quotes included.
std::string json_quote(const char* text);
// Lower-case hexadecimal text of `n` bytes.
std::string hex_text(const uint8_t* data, std::size_t n);

// The extranonce fields at `index` of an array (a subscribe result or the parameters of
// "mining.set_extranonce"): the extranonce 1 text and the extranonce 2 size after it, a
// non-zero integer. False after logging "Failed to get extranonce1" or "Failed to get
// extranonce2_size".
bool read_extranonce_fields(json_t* array, int index, json_t*& n1, json_int_t& n2size);

// Sends a subscribe request and reads its reply: none after logging "stratum_subscribe
// send failed" or "stratum_subscribe timed out" (30 seconds without a byte), or when the
// connection ends.
std::optional<std::string> subscribe_exchange(struct pool* pool, const char* request);

// Whether a login that read no line after its deadline says so.
enum class LateEnd { silent, logged };

// Reads the reply to a login request: lines that `handle_method` takes (jobs, targets sent
// before the reply) are passed over, the first other line is the reply. All of it within
// the session's line timeout (-T): past it, "stratum_authorize timed out after %d seconds"
// and none. A read that fails gives none; with LateEnd::logged it says the time-out too
// when the read ended past the deadline.
std::optional<std::string> login_reply(struct pool* pool,
                                       bool (*handle_method)(struct pool*, const char*),
                                       LateEnd late);

// The id a submission or its reply carries, as compact JSON text: "id", or for the coins whose
// messages have none, "request_id" (its "data" when that is an object); empty when there is
// none. A submission and the reply to it give the same text.
std::string message_id_key(json_t* msg);
// The same of a submission line as it is sent.
std::string submission_key(const std::string& line);
// What a pool judges of a submission line: the line without its request id ("id" or
// "request_id"), as compact JSON with sorted keys. Two submissions of the same share give
// the same text whatever their ids; a line that is not JSON is its own identity.
std::string share_identity(const std::string& line);
// Counts a share reply of the pool when it answers one of its outstanding submissions (once);
// any other reply is logged at debug level and left out of the counts (pool/share.h).
bool count_share_reply(struct pool* pool, json_t* msg, bool accepted, const char* reason);

// A share reply's "result" of true or "ok" with an "error" that is present and null.
bool reply_true_or_ok(json_t* result, json_t* error);
// The reason text of an error [code, "text", ...], or none.
const char* error_array_reason(json_t* error);

// check_job of the coins whose job is its id: kJobSame while the work copy and the pool
// name the same job, else kJobNew.
int check_job_by_id(PoolWork* work, struct pool* pool) REQUIRES(pool->job_lock);

// Tells the work generator whether the pool's job changed: sets the pool's new-job flag
// under its mutex and wakes the generator on a new job.
void wake_generator(struct pool* pool, bool new_job);
