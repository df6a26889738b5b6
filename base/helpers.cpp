#include "base/helpers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

thread_q* tq_new() {
    auto* tq = static_cast<thread_q*>(std::calloc(1, sizeof(thread_q)));
    if (!tq) return nullptr;
    tq->q.next = tq->q.prev = &tq->q;
    pthread_mutex_init(&tq->mutex, nullptr);
    pthread_cond_init(&tq->cond, nullptr);
    return tq;
}

void tq_free(thread_q* tq) {
    if (!tq) return;
    for (tq_ent* ent = tq->q.next; ent != &tq->q;) {
        tq_ent* next = ent->next;
        std::free(ent);
        ent = next;
    }
    pthread_cond_destroy(&tq->cond);
    pthread_mutex_destroy(&tq->mutex);
    std::memset(tq, 0, sizeof *tq);
    std::free(tq);
}

static void tq_freezethaw(thread_q* tq, bool frozen) {
    pthread_mutex_lock(&tq->mutex);
    tq->frozen = frozen;
    pthread_cond_signal(&tq->cond);
    pthread_mutex_unlock(&tq->mutex);
}

void tq_freeze(thread_q* tq) { tq_freezethaw(tq, true); }
void tq_thaw(thread_q* tq) { tq_freezethaw(tq, false); }

bool tq_push(thread_q* tq, void* data) {
    auto* ent = static_cast<tq_ent*>(std::calloc(1, sizeof(tq_ent)));
    if (!ent) return false;
    ent->data = data;
    bool ok = true;
    pthread_mutex_lock(&tq->mutex);
    if (!tq->frozen) {
        ent->prev = tq->q.prev;
        ent->next = &tq->q;
        tq->q.prev->next = ent;
        tq->q.prev = ent;
    } else {
        std::free(ent);
        ok = false;
    }
    pthread_cond_signal(&tq->cond);
    pthread_mutex_unlock(&tq->mutex);
    return ok;
}

void* tq_pop(thread_q* tq, const struct timespec* abstime) {
    void* data = nullptr;
    pthread_mutex_lock(&tq->mutex);
    if (tq->q.next == &tq->q) {
        const int rc = abstime ? pthread_cond_timedwait(&tq->cond, &tq->mutex, abstime)
                               : pthread_cond_wait(&tq->cond, &tq->mutex);
        if (rc != 0 || tq->q.next == &tq->q) {
            pthread_mutex_unlock(&tq->mutex);
            return nullptr;
        }
    }
    tq_ent* ent = tq->q.next;
    ent->prev->next = ent->next;
    ent->next->prev = ent->prev;
    data = ent->data;
    std::free(ent);
    pthread_mutex_unlock(&tq->mutex);
    return data;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hex2bin(unsigned char* out, const char* hexstr, size_t len) {
    if (!hexstr || !*hexstr) return len == 0;
    while (len > 0) {
        if (!hexstr[0]) return false;  // the text ends before len bytes
        if (!hexstr[1]) {
            applog(LOG_ERR, "hex2bin str truncated");
            return false;
        }
        const int hi = hex_digit(hexstr[0]);
        const int lo = hex_digit(hexstr[1]);
        if (hi < 0 || lo < 0) {
            char pair[3] = {hexstr[0], hexstr[1], 0};
            applog(LOG_ERR, "hex2bin failed on '%s'", pair);
            return false;
        }
        *out++ = static_cast<unsigned char>(hi << 4 | lo);
        hexstr += 2;
        --len;
    }
    return true;
}

static int checked_digit(char c) {
    const int d = hex_digit(c);
    if (d >= 0) return d;
    applog(LOG_ERR, "Hex character %d is not valid!", c);
    applog(LOG_ERR,
           "The provided character %c is invalid and was not rejected in preliminary hex checks!",
           c);
    return -1;
}

unsigned char extract_byte_from_hex(const char* hex, size_t index) {
    if (std::strlen(hex) % 2)
        applog(LOG_ERR, "Provided hex %.*s is not valid!", kLogBufferSize / 2, hex);
    const int hi = checked_digit(hex[index]);
    const int lo = checked_digit(hex[index + 1]);
    const int sum = hi * 16 + lo;
    if (sum < 0 || sum > 255)
        applog(LOG_ERR, "The provided hex %s at index %d is not a valid byte!", hex,
               static_cast<int>(index));
    return static_cast<unsigned char>(sum & 0xff);
}

void format_hashrate(char* buf, const char* unit, double rate) {
    applog(LOG_DEBUG, "format hashrate %f %s", rate, unit);
    if (rate < 10000) {
        std::sprintf(buf, "%.2f %s/s%c", rate, unit, 0);
        return;
    }
    char prefix;
    double scaled;
    if (rate < 10000000) {
        scaled = rate / 1e3;
        prefix = 'K';
    } else if (rate < 1e10) {
        scaled = rate / 1e6;
        prefix = 'M';
    } else if (rate < 1e13) {
        scaled = rate / 1e9;
        prefix = 'G';
    } else {
        scaled = rate / 1e12;
        prefix = 'T';
    }
    std::sprintf(buf, "%.2f %c%s/s", scaled, prefix, unit);
}

int64_t monotonic_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
