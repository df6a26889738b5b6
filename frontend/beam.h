// The BEAM front-end: JSON-RPC 2.0 lines over TLS, a login with the user name as API
// key, "job" and "cancel" pushes, the 32-byte job input for the chains and "solution"
// requests with the nonce and the 104-byte Equihash solution.
#pragma once

#include <cstdint>
#include <string>

#include "common/thread_annotations.h"
#include "frontend/runtime.h"
#include "pool/pool.h"

struct BackendRuntime;

constexpr std::size_t kBeamDataBytes = 256;
constexpr std::size_t kBeamInputBytes = 32;
constexpr std::size_t kBeamSolutionBytes = 104;

// The BEAM fields of a job snapshot; the solution of an answer goes to the extra data.
struct BeamJob {
    uint8_t data[kBeamDataBytes];  // the decoded "input" at the start
    uint8_t target[32];            // packed difficulty (little-endian) in bytes 0-3, 0xFF after
    double difficulty;
    uint8_t nonce[8];  // of an answer, in the order the chip sent them
};

bool stratum_login_beam(struct pool* pool);
bool stratum_handle_method_beam(struct pool* pool, const char* line);
bool stratum_handle_response_beam(const char* line, struct pool* pool);

int push_work_beam(BackendRuntime* rt, PoolWork* work);
void pre_push_work_beam(PoolWork* work, struct pool* pool, bool clean);
int check_job_beam(PoolWork* work, struct pool* pool) REQUIRES(pool->job_lock);
int nonce_pop_handler_beam(struct pool* pool, PoolWork* work, const void* answer, int total_pools)
    REQUIRES(pool->job_lock);
void stratum_prepare_upstream_work_beam(PoolWork* work, struct pool* pool, std::string& line);
int target_to_diff_beam(const uint8_t* target);
void diff_to_target_beam(double diff, uint8_t* target);
