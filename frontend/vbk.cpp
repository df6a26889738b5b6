#include "frontend/vbk.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "backend/runtime.h"
#include "backend/vbk.h"
#include "base/helpers.h"
#include "base/log.h"
#include "frontend/coin_helpers.h"
#include "frontend/coin_tables.h"
#include "pool/share.h"
#include "pool/stratum.h"

namespace {

// The last timestamp handed to a chain; used only by the work generator.
uint32_t g_last_timestamp = 0;

constexpr char kCapabilitiesFn[] = "stratum_capabilities_vbk";
constexpr char kAuthorizeFn[] = "stratum_authorize_vbk";
constexpr char kSubscribeFn[] = "stratum_subscribe_vbk";
constexpr char kMethodFn[] = "stratum_handle_method_vbk";
constexpr char kResponseFn[] = "stratum_handle_response_vbk";
constexpr int kUpdateFrequencyMs = 100;
constexpr int kCapabilityFlags = 6;
// Hex digits of the job texts that the header and target are built from.
constexpr std::size_t kHashDigits = 48;
// Two hex digits for each byte.
constexpr std::size_t kMerkleDigits = 2 * kVbkMerkleLen;
constexpr std::size_t kTargetDigits = 2 * kVbkTargetLen;

// The "data" member of a typed field.
json_t* data_of(json_t* msg, const char* field) {
    // jansson returns null when the member is missing or the value is no object, so the chained
    // lookup needs no checks of its own. The result is borrowed and lives only as long as the
    // message.
    return json_object_get(json_object_get(msg, field), "data");
}

const char* data_text(json_t* msg, const char* field) {
    return json_string_value(data_of(msg, field));
}

// A text of at least `digits` characters whose first `digits` are hexadecimal.
const char* hex_text(json_t* v, std::size_t digits) {
    // Longer texts pass and their tail is not examined: with 48 digits asked for, a text of 64 is
    // accepted and one of 47 is refused. The pointer returned belongs to the JSON value.
    if (!json_is_string(v) || json_string_length(v) < digits) return nullptr;
    const char* s = json_string_value(v);
    for (std::size_t i = 0; i < digits; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return nullptr;
    return s;
}

// An integer field within [lo, hi].
bool int_in(json_t* v, json_int_t lo, json_int_t hi, json_int_t& out) {
    // Null and reals such as 1.0 are refused. An integer out of range is still written to `out`,
    // so a caller must go by the return value.
    if (!json_is_integer(v)) return false;
    out = json_integer_value(v);
    return out >= lo && out <= hi;
}

// Most significant byte first: 0x01020304 is stored as 01 02 03 04.
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The next line of the login, or none after logging which step failed.
std::optional<std::string> recv_login_line(struct pool* pool, const char* fn) {
    std::optional<std::string> line = stratum_recv_line(pool);
    if (!line) applog(LOG_ERR, "%s stratum_recv_line failed!", fn);
    return line;
}

// Sends one login request and reads its reply: true on the success command. `what` names
// the step in the failure messages ("authenticate", "subscribe").
bool login_step(struct pool* pool, const std::string& request, const char* fn, int success,
                const char* what, const char* invalid) {
    // The very next line is taken as the reply, so a message of any other type at this point fails
    // the login.
    if (!stratum_send_line(pool, request.c_str())) {
        applog(LOG_ERR, "%s stratum_send_line error!", fn);
        return false;
    }
    std::optional<std::string> line = recv_login_line(pool, fn);
    if (!line) return false;
    JsonRef reply(json_decode_line(line->c_str(), LOG_ERR));
    if (!reply.v) return false;
    if (get_command_type(reply.v) == success) return true;
    // The reason as a plain text or as a typed field.
    json_t* reason = json_object_get(reply.v, "reason");
    // Points into the reply, so it has to be logged while the reply is still alive.
    const char* text = json_is_string(reason) ? json_string_value(reason)
                                              : json_string_value(json_object_get(reason, "data"));
    if (text)
        applog(LOG_ERR, "Unable to %s to the server: %s", what, text);
    else
        applog(LOG_ERR, "%s", invalid);
    return false;
}

// Checks every field and builds the header in local buffers before it takes the job lock, so a bad
// message leaves the former job untouched and the lock is held only for the copying.
bool take_job(struct pool* pool, json_t* msg) {
    json_t* job_id = data_of(msg, "job_id");
    json_t* version = data_of(msg, "block_version");
    json_t* index = data_of(msg, "block_index");
    json_t* timestamp = data_of(msg, "timestamp");
    json_t* difficulty = data_of(msg, "difficulty");
    json_t* extra_nonce = data_of(msg, "extra_nonce_start");
    const char* prev = hex_text(data_of(msg, "previous_block_hash"), kHashDigits);
    const char* second = hex_text(data_of(msg, "second_previous_block_hash"), kHashDigits);
    const char* third = hex_text(data_of(msg, "third_previous_block_hash"), kHashDigits);
    const char* merkle = hex_text(data_of(msg, "merkle_root"), kMerkleDigits);
    const char* target_hex = hex_text(data_of(msg, "mining_target"), kTargetDigits);
    // The numbers go into 32-bit header fields and come back in "%d" submissions: a value
    // that does not fit would mine or submit a job other than the pool's.
    constexpr json_int_t kU32 = std::numeric_limits<uint32_t>::max();
    json_int_t id = 0, ver = 0, idx = 0, ts = 0, diff = 0;
    // The version may be any integer because only its low 16 bits reach the header. The extra
    // nonce has no range check either: it is stored as 64 bits and printed back as a signed number
    // in the submission.
    if (!int_in(job_id, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                id) ||
        !int_in(version, std::numeric_limits<json_int_t>::min(),
                std::numeric_limits<json_int_t>::max(), ver) ||
        !int_in(index, 0, kU32, idx) || !int_in(timestamp, 0, kU32, ts) ||
        !int_in(difficulty, 0, kU32, diff) || !json_is_integer(extra_nonce) || !prev || !second ||
        !third || !merkle || !target_hex) {
        applog(LOG_ERR, "%s: invalid parameters", kMethodFn);
        return false;
    }
    // Zeroed first, so bytes that no field covers have a fixed value.
    uint8_t header[kVbkHeaderLen] = {};
    uint8_t target[kVbkTargetLen];
    put_be32(header, static_cast<uint32_t>(idx));
    header[4] = static_cast<uint8_t>(ver >> 8);
    header[5] = static_cast<uint8_t>(ver);
    // Only the tail of each 48-digit hash goes in. From digit 24 there are 24 digits left, which
    // make 12 bytes at header offsets 6 to 17; from digit 30 there are 18, which make 9 bytes each
    // at offsets 18 to 26 and 27 to 35.
    hex2bin(header + 6, prev + 24, 12);
    hex2bin(header + 18, second + 30, 9);
    hex2bin(header + 27, third + 30, 9);
    hex2bin(header + kVbkMerkleOffset, merkle, kVbkMerkleLen);
    put_be32(header + kVbkTimestampOffset, static_cast<uint32_t>(ts));
    put_be32(header + 56, static_cast<uint32_t>(diff));
    hex2bin(target, target_hex, kVbkTargetLen);
    {
        basalt::LockGuard job_guard(pool->job_lock);
        PoolWork& w = pool->work;
        VbkJob& job = w.job<VbkJob>();
        // Drops all that the former job left behind, such as the nonce of an answer, before the
        // new fields are set.
        job = VbkJob{};
        job.job_no = static_cast<uint32_t>(id);
        // The text keeps the sign while job_no holds the same bits unsigned: an id of -1 becomes
        // "-1" and 0xFFFFFFFF, and the submission casts the number back to -1.
        w.job_id = std::to_string(static_cast<int32_t>(id));
        job.timestamp = static_cast<uint32_t>(ts);
        job.extra_nonce = static_cast<uint64_t>(json_integer_value(extra_nonce));
        std::memcpy(job.header, header, sizeof header);
        std::memcpy(job.target, target, sizeof target);
        job.difficulty = static_cast<double>(diff);
        // Also the amount that submit_answer adds to the stale figures for a late answer.
        pool->pool_diff = job.difficulty;
        w.pool_no = pool->pool_no;
    }
    return true;
}

// Replaces the merkle root and the job number and keeps the rest of the header, the target and the
// difficulty of the job already held. The changed root is what makes check_job_vbk report a new
// job.
bool take_mempool_update(struct pool* pool, json_t* msg) {
    const char* merkle = hex_text(data_of(msg, "new_merkle_root"), kMerkleDigits);
    json_int_t id = 0;
    // An id that is missing or out of range becomes 0; the reset is needed because int_in may have
    // written the bad value.
    if (!int_in(data_of(msg, "job_id"), std::numeric_limits<int32_t>::min(),
                std::numeric_limits<int32_t>::max(), id))
        id = 0;
    // Taken before the test, since the test reads the pool's job id.
    basalt::LockGuard job_guard(pool->job_lock);
    // Without a merkle root there is nothing to mine on; nor without a job to update.
    if (!merkle || !pool->work.job_id) {
        applog(LOG_ERR, "%s: invalid parameters", kMethodFn);
        return false;
    }
    VbkJob& job = pool->work.job<VbkJob>();
    hex2bin(job.header + kVbkMerkleOffset, merkle, kVbkMerkleLen);
    job.job_no = static_cast<uint32_t>(id);
    pool->work.job_id = std::to_string(static_cast<int32_t>(id));
    pool->work.pool_no = pool->pool_no;
    return true;
}

}  // namespace

// The position in the table is the return value, so the entries must stay in the order of the VBK_
// command constants. The comparison is case-sensitive.
int get_command_type(json_t* message) {
    static const char* const kCommands[] = {
        "CAPABILITIES",
        "MINING_AUTH_FAILURE",
        "MINING_AUTH_SUCCESS",
        "MINING_SUBSCRIBE_FAILURE",
        "MINING_SUBSCRIBE_SUCCESS",
        "MINING_SUBMIT_FAILURE",
        "MINING_SUBMIT_SUCCESS",
        "MINING_JOB",
        "MINING_MEMPOOL_UPDATE",
    };
    const char* command = json_string_value(json_object_get(message, "command"));
    if (!command) {
        applog(LOG_ERR, "JSON does not have 'command' object");
        return VBK_NO_COMMAND;
    }
    for (int i = 0; i < static_cast<int>(std::size(kCommands)); ++i)
        if (std::strcmp(command, kCommands[i]) == 0) return i;
    return VBK_UNKNOWN_COMMAND;
}

// Reads a line without sending anything first, because the server opens the conversation. All six
// commands must be supported for the login to go on.
bool stratum_capabilities_vbk(struct pool* pool) {
    static const char* const kFlagCommands[kCapabilityFlags] = {
        "MINING_AUTH",        "MINING_SUBSCRIBE", "MINING_SUBMIT",
        "MINING_UNSUBSCRIBE", "MINING_RESET_ACK", "MINING_MEMPOOL_UPDATE_ACK",
    };
    std::optional<std::string> line = recv_login_line(pool, kCapabilitiesFn);
    if (!line) return false;
    JsonRef msg(json_decode_line(line->c_str(), LOG_ERR));
    if (!msg.v) return false;
    if (get_command_type(msg.v) != VBK_CAPABILITIES) {
        applog(LOG_ERR,
               "Server did not send its capabilities at the beginning of the setup process! "
               "Instead, it sent the "
               "command: %s",
               line->c_str());
        return false;
    }
    json_t* caps = data_of(msg.v, "capabilities");
    // At least six characters are required so that the loop below, which steps back from the last
    // one, stays inside the text.
    if (!json_is_string(caps) || json_string_length(caps) < kCapabilityFlags) {
        applog(LOG_ERR, "The server did not send a valid capabilities command!");
        return false;
    }
    const char* text = json_string_value(caps);
    const char* last = text + json_string_length(caps) - 1;
    bool all = true;
    for (int i = 0; i < kCapabilityFlags; ++i) {
        // The flags are read from the right. In "111101" the second character from the right is 0,
        // so MINING_SUBSCRIBE is reported as missing. The loop goes on after a miss, so every
        // missing command is logged; further characters on the left are ignored.
        if (last[-i] == '1') continue;
        all = false;
        applog(LOG_ERR, "The specified server does not support %s according to its bitflag (%s)",
               kFlagCommands[i], text);
    }
    if (all)
        applog(LOG_DEBUG, "The specified server supports all necessary commands (bitflag: %s)",
               text);
    return all;
}

// The user name and password go through json_quote, which also supplies the quotation marks around
// them. The login uses request id 1 here and 2 for the subscription.
bool stratum_authorize_vbk(struct pool* pool) {
    const std::string request =
        "{\"command\":\"MINING_AUTH\",\"password\":{\"data\":" + json_quote(pool->rpc_pass) +
        ",\"type\":\"PASSWORD\"},\"request_id\":{\"data\":1,\"type\":\"REQUEST_ID\"},"
        "\"username\":{\"data\":" +
        json_quote(pool->rpc_user) + ",\"type\":\"USERNAME\"}}";
    if (!login_step(pool, request, kAuthorizeFn, VBK_MINING_AUTH_SUCCESS, "authenticate",
                    "The server did not send a valid mining authentication response command!"))
        return false;
    applog(LOG_DEBUG, "Successfully authenticated to server!");
    return true;
}

bool stratum_subscribe_vbk(struct pool* pool) {
    const std::string request =
        "{\"command\":\"MINING_SUBSCRIBE\",\"request_id\":{\"data\":2,\"type\":\"REQUEST_ID\"},"
        "\"update_frequency_ms\":{\"data\":" +
        std::to_string(kUpdateFrequencyMs) + ",\"type\":\"FREQUENCY_MS\"}}";
    const bool ok =
        login_step(pool, request, kSubscribeFn, VBK_MINING_SUBSCRIBE_SUCCESS, "subscribe",
                   "The server did not send a valid mining subscription response command!");
    if (ok) applog(LOG_DEBUG, "Successfully subscribed to server!");
    // Each login restarts the numbering of submissions, which stratum_prepare_upstream_work_vbk
    // then counts up from.
    pool->next_req_id = kVbkFirstSubmitId;
    return ok;
}

// The order matters: if the capabilities line were not read first, login_step would take it for
// the reply to the authentication. The first step that fails ends the login.
bool stratum_login_vbk(struct pool* pool) {
    return stratum_capabilities_vbk(pool) && stratum_authorize_vbk(pool) &&
           stratum_subscribe_vbk(pool);
}

bool stratum_handle_method_vbk(struct pool* pool, const char* line) {
    JsonRef msg(json_decode_line(line, LOG_ERR));
    if (!msg.v) return false;
    const int type = get_command_type(msg.v);
    bool taken;
    if (type == VBK_MINING_JOB)
        taken = take_job(pool, msg.v);
    else if (type == VBK_MINING_MEMPOOL_UPDATE)
        taken = take_mempool_update(pool, msg.v);
    else
        return false;
    // Called once the job lock has been released, and for a refused job or update too, with false.
    // Other commands return above without a wake.
    wake_generator(pool, taken);
    return taken;
}

// Returns false only when the line cannot be decoded; messages that are no share result still
// count as handled.
bool stratum_handle_response_vbk(const char* line, struct pool* pool) {
    JsonRef msg(json_decode_line(line, LOG_ERR));
    if (!msg.v) return false;
    const int type = get_command_type(msg.v);
    // Only submit replies are share results: a job that failed its checks or any other
    // message is no share and is left out of the counts.
    if (type != VBK_MINING_SUBMIT_SUCCESS && type != VBK_MINING_SUBMIT_FAILURE) {
        applog(LOG_DEBUG, "%s, not a share result: %s", kResponseFn, line);
        return true;
    }
    const bool accepted = type == VBK_MINING_SUBMIT_SUCCESS;
    const char* reason = accepted ? nullptr : data_text(msg.v, "reason");
    if (!accepted) {
        applog(LOG_DEBUG, "%s, Submitting a share failed for the following reason: %s", kResponseFn,
               reason ? reason : "(none)");
        // This one refusal also drops the connection. The share is still counted below, from the
        // message that is held here.
        if (reason && std::strcmp(reason, "time-too-new") == 0) {
            stratum_disconnect(pool);
            wake_generator(pool, false);
            applog(LOG_DEBUG, "Stratum connection interrupted");
        }
    }
    count_share_reply(pool, msg.v, accepted, reason);
    return true;
}

// Compares the merkle root alone, so a job that differs only in its id or target counts as the
// same; pre_push_work_vbk brings those into the snapshot. The caller must hold the pool's job
// lock. If either side has no job id the result is kJobNew.
int check_job_vbk(PoolWork* work, struct pool* pool) {
    if (!work->job_id || !pool->work.job_id) return kJobNew;
    return std::memcmp(work->job<VbkJob>().header + kVbkMerkleOffset,
                       pool->work.job<VbkJob>().header + kVbkMerkleOffset, kVbkMerkleLen) == 0
               ? kJobSame
               : kJobNew;
}

// Picks the timestamp for one chain: the present time, or one past the base if the base has
// already reached it. With a job timestamp of 1000 and a clock at 990, the clean call gives 1000
// and the next chain gets 1001. At 1005 they get 1005 and 1006. The chains thus search different
// headers until the 32-bit limit caps the value.
void pre_push_work_vbk(PoolWork* work, struct pool* pool, bool clean) {
    const int64_t now = std::time(nullptr);
    VbkJob& job = work->job<VbkJob>();
    basalt::LockGuard job_guard(pool->job_lock);
    const VbkJob& current = pool->work.job<VbkJob>();
    // Widened to 64 bits first, so a job timestamp of 0 gives -1 and does not wrap around.
    const int64_t base = clean ? int64_t{current.timestamp} - 1 : int64_t{g_last_timestamp};
    const int64_t ts =
        std::min<int64_t>(base >= now ? base + 1 : now, std::numeric_limits<uint32_t>::max());
    // The id and the number must change together, since the text identifies the job here and the
    // number goes to the chains.
    if (work->job_id != pool->work.job_id) {
        work->job_id = pool->work.job_id;
        job.job_no = current.job_no;
    }
    job.timestamp = static_cast<uint32_t>(ts);
    put_be32(job.header + kVbkTimestampOffset, job.timestamp);
    g_last_timestamp = job.timestamp;
    // Copied on every push, because check_job_vbk does not notice a changed target.
    std::memcpy(job.target, current.target, sizeof job.target);
    work->pool_no = pool->pool_no;
}

int push_work_vbk(BackendRuntime* rt, PoolWork* work) {
    const VbkJob& job = work->job<VbkJob>();
    VbkWork rec{};
    rec.pool_no = work->pool_no;
    rec.job_no = job.job_no;
    std::memcpy(rec.header, job.header, sizeof rec.header);
    rec.timestamp = job.timestamp;
    // The chain is given the count of leading zero bits in the target, not the pool's difficulty
    // figure.
    rec.expected_diff = static_cast<uint32_t>(target_to_diff_vbk(job.target));
    std::memcpy(rec.target, job.target, sizeof rec.target);
    return rt->push_work(rt, &rec);
}

// Runs under the pool's job lock with `work` already a copy of the pool's job, so only the nonce
// and the timestamp need filling in. The answer buffer must hold at least a whole VbkAnswer; it is
// copied out because a byte buffer promises no alignment for that type.
int nonce_pop_handler_vbk(struct pool* pool, PoolWork* work, const void* answer, int) {
    VbkAnswer ans;
    std::memcpy(&ans, answer, sizeof ans);
    if (std::memcmp(ans.merkle_root, pool->work.job<VbkJob>().header + kVbkMerkleOffset,
                    kVbkMerkleLen) != 0) {
        applog(LOG_WARNING, "vbk answer's job has been retired\n");
        return kAnswerStale;
    }
    VbkJob& job = work->job<VbkJob>();
    job.nonce = ans.nonce;
    // The timestamp must come from the answer: each chain mined with its own, and the pool's copy
    // still has the one from the job message.
    job.timestamp = ans.timestamp;
    return kAnswerFresh;
}

void stratum_prepare_upstream_work_vbk(PoolWork* work, struct pool* pool, std::string& line) {
    const VbkJob& job = work->job<VbkJob>();
    // The atomic increment gives each submission its own request id.
    const int request_id = pool->next_req_id.fetch_add(1);
    char text[1024];
    std::snprintf(
        text, sizeof text,
        "{\"command\":\"MINING_SUBMIT\",\"request_id\":{\"data\":%d,\"type\":\"REQUEST_ID\"},"
        "\"job_id\":{\"data\":%d,\"type\":\"JOB_ID\"},\"nTime\":{\"data\":%" PRIu32
        ",\"type\":"
        "\"TIMESTAMP\"},"
        "\"nonce\":{\"data\":%u,\"type\":\"NONCE\"},\"extra_nonce\":{\"data\":%lld,\"type\":"
        "\"EXTRA_NONCE\"}}",
        request_id, static_cast<int32_t>(job.job_no), job.timestamp, job.nonce,
        static_cast<long long>(job.extra_nonce));
    line = text;
}

// Counts the leading zero bits of the first eight bytes and stops at the first set bit: 00 00 1F
// gives 8 + 8 + 3 = 19. Eight zero bytes give the maximum, 64.
int target_to_diff_vbk(const uint8_t* target) {
    int bits = 0;
    for (int i = 0; i < 8; ++i) {
        if (target[i] == 0) {
            bits += 8;
            continue;
        }
        for (int b = 7; b >= 0 && !(target[i] >> b & 1); --b) ++bits;
        break;
    }
    return bits;
}

// Leaves the buffer as it is: the target of a VBK job is sent by the pool in "mining_target" and
// is not derived from a difficulty.
void diff_to_target_vbk(double, uint8_t*) {}

// The login entry covers all three steps of the handshake. The table is returned as a raw pointer,
// so the caller has to take it over.
FrontendRuntime* frontend_runtime_vbk() {
    FrontendRuntime* table = new_frontend_table(ALGO_VBK);
    table->login = stratum_login_vbk;
    table->handle_method = stratum_handle_method_vbk;
    table->handle_response = stratum_handle_response_vbk;
    table->push_work = push_work_vbk;
    table->prepare_upstream_work = stratum_prepare_upstream_work_vbk;
    table->nonce_pop_handler = nonce_pop_handler_vbk;
    table->check_job = check_job_vbk;
    table->pre_push_work = pre_push_work_vbk;
    table->target_to_diff = target_to_diff_vbk;
    table->diff_to_target = diff_to_target_vbk;
    return table;
}
