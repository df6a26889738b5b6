// The thread slot table that start-up fills: one slot per stratum thread, then the work
// generator, the nonce submit thread, a spare, the pool watchdog and the API server.
#pragma once

#include <pthread.h>

#include <atomic>

#include "base/helpers.h"

struct ThreadSlot {
    int id = 0;
    pthread_t pth{};
    pthread_attr_t attr{};
    thread_q* q = nullptr;
    // Set to make the thread on this slot return at its next check (tests; no daemon
    // path stops these threads).
    std::atomic<bool> stop{false};
};

extern ThreadSlot* thr_info;  // total_pools + 5 slots
extern int* stratum_thr_id;   // total_pools entries
extern int generator_thr_id;
extern int submit_thr_id;
extern int watchpool_thr_id;
extern int api_thr_id;

// Thread bodies; each takes its slot.
void* stratum_thread(void* slot);
void* watchpool_thread(void* slot);
void* work_generator_thread(void* slot);
void* nonce_submit_thread(void* slot);
