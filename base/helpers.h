// Small helpers shared by several subsystems: the thread queue that hands a pool to its
// stratum thread, hexadecimal conversion for the pool protocols, hash-rate text.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

struct tq_ent {
    void* data;
    tq_ent* prev;
    tq_ent* next;
};

// A circular doubly linked list whose head is the queue itself.
struct thread_q {
    tq_ent q;  // list head: empty when it points at itself
    bool frozen;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

thread_q* tq_new();
void tq_free(thread_q* tq);
bool tq_push(thread_q* tq, void* data);
// Waits once (until the absolute CLOCK_REALTIME deadline when one is given).
void* tq_pop(thread_q* tq, const struct timespec* abstime);
void tq_freeze(thread_q* tq);
void tq_thaw(thread_q* tq);

bool hex2bin(unsigned char* out, const char* hexstr, size_t len);
unsigned char extract_byte_from_hex(const char* hex, size_t index);
void format_hashrate(char* buf, const char* unit, double rate);

// Seconds on the monotonic clock: what every interval is measured on. The wall clock is
// stepped (by NTP at boot on a board without a real-time clock) and only shows a time of day.
int64_t monotonic_seconds();
