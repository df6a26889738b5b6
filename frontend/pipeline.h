// The work generator (new and refreshed jobs of the current pool to every chain) and the
// nonce submit thread (verified answers to share submissions). The threads are loops
// over the steps below, which tests drive one at a time.
#pragma once

#include <cstdint>

#include "backend/runtime.h"
#include "frontend/runtime.h"

struct pool;

// The smallest work_interval of the registered runtimes, in microseconds.
uint32_t generator_cycle_interval();
// Takes the pool's job into `local` when it differs (check job kJobNew); false when the pool
// withdrew its job. Sets `new_job` when a different job was taken.
bool generator_take_job(const FrontendRuntime* fe, struct pool* pool, PoolWork& local,
                        bool& new_job);
// Pre-pushes and pushes `local` to every registered runtime in registry order.
void generator_push_all(const FrontendRuntime* fe, struct pool* pool, PoolWork& local,
                        bool new_job);
// Keeps the ten longest intervals between push cycles.
void record_push_interval(int64_t interval_us);
// Routes one answer to its pool: stale answers are counted, the others submitted once. A
// share already sent for the pool's job (the same job, extranonce2 and nonce, from any
// chain) is dropped before it reaches the pool, counted as a repeat of the chip that found
// it (origin, when known) and logged once per job.
void submit_answer(const FrontendRuntime* fe, const void* answer, PoolWork& local,
                   AnswerOrigin origin = {});
// Submits one answer's job snapshot to its pool: drops it when the pool is idle (0), else
// adds the nonces the chains counted for the pool since its last share to its diff1 figures,
// prepares the share line and sends it. Non-zero when a send went out.
int workio_submit_work(const FrontendRuntime* fe, PoolWork* work, struct pool* pool);
// Holds back in every chain the answers for a pool that went down (`dead`), or lets them
// through again; the pool client reports its pools' ups and downs here.
void mark_pool_dead(int pool_no, bool dead);
