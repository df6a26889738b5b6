// The CKB front-end: stratum over plain TCP, jobs of header hash, extranonce and target,
// per-chain extranonce2 values and "mining.submit" lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <jansson.h>

#include "common/thread_annotations.h"
#include "frontend/runtime.h"
#include "pool/pool.h"

struct BackendRuntime;

constexpr int kCkbNonceLen = 16;
constexpr int kCkbChipNonceBytes = 5;  // the last nonce bytes, searched by the chips
constexpr int kCkbJobIdField = 32;     // job-id field of the work and answer records

// The CKB fields of a job snapshot.
struct CkbJob {
    uint8_t header_hash[32];
    uint8_t nonce[16];   // extranonce1, then extranonce2
    uint8_t target[32];  // big-endian
    double difficulty;
    uint32_t height;
};

// What a CKB session keeps per pool, under the pool's job lock.
struct CkbSession : CoinSession {
    std::vector<uint8_t> nonce1;  // extranonce1
    int n2size = 0;               // extranonce2 length
    uint8_t prev_hash[32] = {};
    uint32_t height = 0;
    uint8_t clean_jobs = 0;
};
// The pool's CKB session state, made on first use.
CkbSession& ckb_session(struct pool* pool) REQUIRES(pool->job_lock);

// The extranonce2 counters A and B: process-wide, shared by all pools, touched only by the
// work generator (pre-push).
struct CkbCounters {
    uint32_t a = 0;
    uint32_t b = 0;
};
// Their current values, for the tests.
CkbCounters ckb_counters();

bool stratum_login_ckb(struct pool* pool);
bool stratum_subscribe_ckb(struct pool* pool);
bool stratum_authorize_ckb(struct pool* pool);
bool stratum_handle_method_ckb(struct pool* pool, const char* line);
bool stratum_handle_response_ckb(const char* line, struct pool* pool);
bool parse_extranonce_ckb(struct pool* pool, json_t* array, int index);

int push_work_ckb(BackendRuntime* rt, PoolWork* work);
void pre_push_work_ckb(PoolWork* work, struct pool* pool, bool clean);
int check_job_ckb(PoolWork* work, struct pool* pool) REQUIRES(pool->job_lock);
int nonce_pop_handler_ckb(struct pool* pool, PoolWork* work, const void* answer, int total_pools)
    REQUIRES(pool->job_lock);
void stratum_prepare_upstream_work_ckb(PoolWork* work, struct pool* pool, std::string& line);
int target_to_diff_ckb(const uint8_t* target);
void diff_to_target_ckb(double diff, uint8_t* target);

// The job id as the 32-byte record fields carry it: ids under 32 characters unchanged;
// longer ids as their first 22 characters, '~' and 8 hex digits of a hash of the whole
// id (31 characters), so an answer still names its job unambiguously.
std::string ckb_record_job_id(const std::string& job_id);
