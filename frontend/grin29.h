// The GRIN29 front-end: JSON-RPC 2.0 lines over plain TCP, a login that also asks for
// the job template, "job" pushes decoded by rpc2_job_decode, a nonce prefix per chain and
// "submit" requests carrying the 42 edges of a cycle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <jansson.h>

#include "backend/grin29.h"
#include "common/thread_annotations.h"
#include "frontend/runtime.h"
#include "pool/pool.h"

struct BackendRuntime;

constexpr std::size_t kGrin29DataBytes = 256;
constexpr std::size_t kGrin29HeaderBytes = 238;
constexpr int kGrin29EdgeBits = 29;
constexpr std::size_t kGrin29LoginIdBytes = 64;

// The GRIN29 fields of a job snapshot. The solution of an answer is kept here, so taking
// an answer never allocates.
struct Grin29Job {
    uint8_t data[kGrin29DataBytes];  // the decoded "pre_pow" at the start
    uint8_t target[32];              // zero but the last 8 bytes: T, little-endian
    double difficulty;
    uint32_t edge_bits;
    uint64_t height;
    uint64_t nonce;             // of an answer
    uint32_t sols[kProofSize];  // of an answer: the cycle's edges, ascending
};

// What a GRIN29 session keeps per pool, under the pool's job lock.
struct Grin29Session : CoinSession {
    std::string login_id;       // the "id" of the login reply, at most 64 bytes
    std::vector<uint8_t> blob;  // the decoded header of the job being taken
    std::string blob_job;       // its job text
};
Grin29Session& grin29_session(struct pool* pool) REQUIRES(pool->job_lock);

bool stratum_login_grin29(struct pool* pool);
bool stratum_authorize_grin29(struct pool* pool);
bool stratum_handle_method_grin29(struct pool* pool, const char* line);
bool stratum_handle_response_grin29(const char* line, struct pool* pool);
int rpc2_job_decode(json_t* job, struct pool* pool);
int rpc2_login_decode(json_t* reply, struct pool* pool);

int push_work_grin29(BackendRuntime* rt, PoolWork* work);
void pre_push_work_grin29(PoolWork* work, struct pool* pool, bool clean);
int check_job_grin29(PoolWork* work, struct pool* pool) REQUIRES(pool->job_lock);
int nonce_pop_handler_grin29(struct pool* pool, PoolWork* work, const void* answer, int total_pools)
    REQUIRES(pool->job_lock);
void stratum_prepare_upstream_work_grin29(PoolWork* work, struct pool* pool, std::string& line);
int target_to_diff_grin29(const uint8_t* target);
void diff_to_target_grin29(double diff, uint8_t* target);
// T = 0xFFFF000000000000 / difficulty, truncated; the share target for difficulty >= 1.
uint64_t grin29_share_target(double difficulty);
