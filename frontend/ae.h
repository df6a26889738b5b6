// The AE front-end: stratum over plain TCP, jobs of a header hash with extranonce 1,
// difficulty targets, per-chain work records and "mining.submit" lines that carry the
// extranonce 2 text and the 42 cycle edges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <jansson.h>

#include "backend/ae.h"
#include "common/thread_annotations.h"
#include "frontend/runtime.h"
#include "pool/pool.h"

struct BackendRuntime;

constexpr int kAeNonceLen = 8;   // extranonce 1, then extranonce 2
constexpr int kAeNonce1Len = 4;  // the upper nonce word the chips' check hashes
constexpr int kAeFirstSubmitId = 5;

// The AE fields of a job snapshot.
struct AeJob {
    uint8_t data[80];          // header hash (0-31), nonce (32-39: extranonce 1 first), zeros
    uint8_t target[32];        // share target, big-endian (the pool's, from its difficulty)
    uint32_t target_words[8];  // a work copy's target as words read big-endian (pre-push)
    uint32_t height;
    uint8_t has_sols;           // an answer's cycle is in `sols`
    uint32_t sols[kProofSize];  // the 42 cycle edges, ascending
};

// What an AE session keeps per pool, under the pool's job lock.
struct AeSession : CoinSession {
    std::vector<uint8_t> nonce1;  // extranonce 1
    int n2size = 0;               // extranonce 2 size
    uint8_t job_target[4] = {};   // the target a job names; shares go by the difficulty
    uint8_t clean_jobs = 0;       // of the last job
};
AeSession& ae_session(struct pool* pool) REQUIRES(pool->job_lock);

// Process-wide push counter, used by the work generator only; wraps.
extern uint8_t ae_push_counter;

bool stratum_login_ae(struct pool* pool);
bool stratum_subscribe_ae(struct pool* pool);
bool stratum_authorize_ae(struct pool* pool);
bool stratum_notify_ae(struct pool* pool, json_t* params);
bool stratum_parse_extranonce_ae(struct pool* pool, json_t* array, int index);
bool stratum_handle_method_ae(struct pool* pool, const char* line);
bool stratum_handle_response_ae(const char* line, struct pool* pool);

int push_work_ae(BackendRuntime* rt, PoolWork* work);
void pre_push_work_ae(PoolWork* work, struct pool* pool, bool clean);
int check_job_ae(PoolWork* work, struct pool* pool) REQUIRES(pool->job_lock);
int nonce_pop_handler_ae(struct pool* pool, PoolWork* work, const void* answer, int total_pools)
    REQUIRES(pool->job_lock);
void stratum_prepare_upstream_work_ae(PoolWork* work, struct pool* pool, std::string& line);
int target_to_diff_ae(const uint8_t* target);
// floor(0xFFFF * 2^240 / diff) as 32 big-endian bytes; difficulties of 0 or less give
// the difficulty-1 target, difficulties so small that the quotient does not fit 256 bits
// give the all-ones target.
void diff_to_target_ae(double diff, uint8_t* target);
