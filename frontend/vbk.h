// The VBK front-end: JSON command lines ("MINING_AUTH", "MINING_JOB", ...) with typed
// fields, jobs turned into the 64-byte block header, one timestamp per chain, and
// "MINING_SUBMIT" lines.
#pragma once

#include <cstdint>
#include <string>

#include <jansson.h>

#include "common/thread_annotations.h"
#include "frontend/runtime.h"
#include "pool/pool.h"

struct BackendRuntime;

constexpr int kVbkHeaderLen = 64;
constexpr int kVbkTargetLen = 24;
constexpr int kVbkMerkleOffset = 36;
constexpr int kVbkMerkleLen = 16;
constexpr int kVbkTimestampOffset = 52;
// Request id of the first "MINING_SUBMIT" after a subscription.
constexpr int kVbkFirstSubmitId = 2500000;

// The VBK fields of a job snapshot.
struct VbkJob {
    uint8_t header[kVbkHeaderLen];  // block header, numbers big-endian
    uint8_t target[kVbkTargetLen];  // "mining_target", byte 0 the most significant
    double difficulty;
    uint32_t job_no;  // "job_id"
    uint32_t timestamp;
    uint64_t extra_nonce;  // "extra_nonce_start"
    uint32_t nonce;        // on the answer path
};

// Command numbers of the server's messages.
enum VbkCommand {
    VBK_CAPABILITIES = 0,
    VBK_MINING_AUTH_FAILURE = 1,
    VBK_MINING_AUTH_SUCCESS = 2,
    VBK_MINING_SUBSCRIBE_FAILURE = 3,
    VBK_MINING_SUBSCRIBE_SUCCESS = 4,
    VBK_MINING_SUBMIT_FAILURE = 5,
    VBK_MINING_SUBMIT_SUCCESS = 6,
    VBK_MINING_JOB = 7,
    VBK_MINING_MEMPOOL_UPDATE = 8,
    VBK_UNKNOWN_COMMAND = 9,
    VBK_NO_COMMAND = 10,
};

bool stratum_login_vbk(struct pool* pool);
bool stratum_capabilities_vbk(struct pool* pool);
bool stratum_authorize_vbk(struct pool* pool);
bool stratum_subscribe_vbk(struct pool* pool);
// The command number of a decoded message (a JSON object).
int get_command_type(json_t* message);
bool stratum_handle_method_vbk(struct pool* pool, const char* line);
bool stratum_handle_response_vbk(const char* line, struct pool* pool);

int push_work_vbk(BackendRuntime* rt, PoolWork* work);
void pre_push_work_vbk(PoolWork* work, struct pool* pool, bool clean);
int check_job_vbk(PoolWork* work, struct pool* pool) REQUIRES(pool->job_lock);
int nonce_pop_handler_vbk(struct pool* pool, PoolWork* work, const void* answer, int total_pools)
    REQUIRES(pool->job_lock);
void stratum_prepare_upstream_work_vbk(PoolWork* work, struct pool* pool, std::string& line);
int target_to_diff_vbk(const uint8_t* target);
void diff_to_target_vbk(double diff, uint8_t* target);
