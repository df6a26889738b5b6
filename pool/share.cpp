#include "pool/share.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/helpers.h"
#include "base/log.h"
#include "pool/pool.h"
#include "pool/session.h"

basalt::Mutex stats_lock;
std::atomic<int64_t> total_accepted{0};
std::atomic<int64_t> total_rejected{0};
std::atomic<double> total_diff_accepted{0};
std::atomic<double> total_diff_rejected{0};

basalt::Mutex reject_reason_lock;
ReasonMap reject_reason_map;
int reject_reason_counter = 0;

// Multiplies by 33 and XORs in each byte: "a" gives 5381 * 33 ^ 97 = 177604. Bytes are read
// unsigned so that those above 127 hash alike whether or not char is signed. The hash decides the
// bucket, so changing it changes the order of the API's reply.
uint32_t ReasonMap::hash(const char* key) {
    uint32_t h = 5381;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p)
        h = (h * 33) ^ *p;
    return h;
}

// Returns the link that points at the node, not the node, so that remove can unhook it without
// looking for its predecessor. The mask works as a modulo only while the bucket count is a power
// of two.
ReasonMap::Node** ReasonMap::find(const char* key) {
    if (buckets_.empty()) return nullptr;
    const uint32_t h = hash(key);
    for (Node** link = &buckets_[h & (buckets_.size() - 1)]; *link; link = &(*link)->next)
        if ((*link)->hash == h && (*link)->key == key) return link;
    return nullptr;
}

// The pointer leads into the node itself. It outlives a resize, which relinks nodes without moving
// them, but not a remove or clear.
int* ReasonMap::get(const char* key) {
    Node** link = find(key);
    return link ? &(*link)->value : nullptr;
}

void ReasonMap::resize(std::size_t nbuckets) {
    // Gather every node onto one list (which reverses each chain), then push each onto
    // the head of its new bucket.
    Node* list = nullptr;
    for (Node* head : buckets_)
        for (Node* n = head; n;) {
            Node* next = n->next;
            n->next = list;
            list = n;
            n = next;
        }
    buckets_.assign(nbuckets, nullptr);
    while (list) {
        Node* next = list->next;
        // The stored hash saves hashing the key again. Hash 6 sits in bucket 2 of 4 and moves to
        // bucket 6 of 8.
        Node*& head = buckets_[list->hash & (nbuckets - 1)];
        list->next = head;
        head = list;
        list = next;
    }
}

void ReasonMap::set(const char* key, int value) {
    if (Node** link = find(key)) {
        (*link)->value = value;
        return;
    }
    // Grows before the bucket is picked, since the mask depends on the size. The table goes 0, 1,
    // 2, 4 and so on, so the 17th key takes it from 16 to 32 buckets.
    if (nnodes_ >= buckets_.size()) resize(buckets_.empty() ? 1 : buckets_.size() * 2);
    auto* n = new Node{hash(key), nullptr, key, value};
    Node*& head = buckets_[n->hash & (buckets_.size() - 1)];
    n->next = head;
    head = n;
    ++nnodes_;
}

void ReasonMap::remove(const char* key) {
    if (Node** link = find(key)) {
        Node* n = *link;
        *link = n->next;
        delete n;
        --nnodes_;
    }
}

void ReasonMap::clear() {
    for (Node*& head : buckets_)
        while (head) {
            Node* next = head->next;
            delete head;
            head = next;
        }
    // Dropping the buckets too makes find return early on an empty map and lets growth start again
    // from one bucket.
    buckets_.clear();
    nnodes_ = 0;
}

namespace {

// The minute of a monotonic second, rounded down (also for a second before the clock's zero).
int64_t minute_of(int64_t seconds) { return seconds / 60 - (seconds % 60 < 0 ? 1 : 0); }

size_t slot_of(int64_t minute) {
    const int64_t n = kShareHistoryMinutes;
    return static_cast<size_t>((minute % n + n) % n);
}

}  // namespace

void ShareHistory::count(bool accepted, int64_t now) {
    const int64_t minute = minute_of(now);
    basalt::LockGuard lock(lock_);
    // A clock that went back leaves minutes "ahead" of now: their age is unknown.
    for (Minute& m : minutes_)
        if (m.minute > minute) m = Minute{};
    Minute& m = minutes_[slot_of(minute)];
    if (m.minute != minute) m = Minute{.minute = minute};
    ++(accepted ? m.accepted : m.rejected);
}

JudgedShares ShareHistory::within(int minutes, int64_t now) const {
    const int64_t minute = minute_of(now);
    JudgedShares out;
    basalt::LockGuard lock(lock_);
    for (const Minute& m : minutes_)
        if (m.minute <= minute && m.minute >= minute - minutes) {
            out.accepted += m.accepted;
            out.rejected += m.rejected;
        }
    return out;
}

// The load and the store are two separate steps, so callers must hold stats_lock or one of two
// concurrent additions would be lost. Readers need no lock.
static void add(std::atomic<double>& sum, double d) {
    sum.store(sum.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

// Reasons that agree in their first kMaxRejectReasonBytes bytes share one entry.
void reject_reason_history_update(const char* reason) {
    // A pool may send a reason of any length; the history keeps the head of it.
    const std::string key(reason, strnlen(reason, kMaxRejectReasonBytes));
    reason = key.c_str();
    basalt::LockGuard lock(reject_reason_lock);
    // A zero counter means the history starts afresh, so the map is emptied before the first
    // reason goes in.
    if (reject_reason_counter == 0) {
        applog(LOG_NOTICE, "reject reason init %d", 0);
        reject_reason_map.clear();
    }
    // A full history still counts the reasons it holds; it only takes no new ones.
    if (int* count = reject_reason_map.get(reason)) {
        ++*count;
    } else if (reject_reason_counter > kMaxRejectReasons - 1) {
        applog(LOG_DEBUG, "only support %d reject reasons", reject_reason_counter);
    } else {
        reject_reason_map.set(reason, 1);
        // Goes up only for a new key, so it counts distinct reasons, not rejections.
        ++reject_reason_counter;
    }
}

void reject_reason_history_dump() {
    basalt::LockGuard lock(reject_reason_lock);
    std::puts("--------reject_reason_history_dump:-------");
    reject_reason_map.for_each([](const std::string& key, int count) {
        std::printf("%s happened %d times\n", key.c_str(), count);
    });
    std::puts("---------------------end------------------");
}

// Copies the entries so that the caller can format them without holding up threads that record
// rejections.
std::vector<std::pair<std::string, int>> reject_reason_history() {
    std::vector<std::pair<std::string, int>> out;
    basalt::LockGuard lock(reject_reason_lock);
    reject_reason_map.for_each(
        [&out](const std::string& key, int count) { out.emplace_back(key, count); });
    return out;
}

int share_result(int accepted, int, const char* reason, struct pool* pool) {
    {
        basalt::LockGuard lock(stats_lock);
        const double d = pool->pool_diff.load(std::memory_order_relaxed);
        if (accepted) {
            pool->accepted.fetch_add(1, std::memory_order_relaxed);
            pool->recent.count(true, monotonic_seconds());
            total_accepted.fetch_add(1, std::memory_order_relaxed);
            add(pool->diff_accepted, d);
            add(total_diff_accepted, d);
            pool->last_share_diff.store(d, std::memory_order_relaxed);
            const time_t now = std::time(nullptr);
            pool->last_share_time.store(now, std::memory_order_relaxed);
            pool->last_accepted_time.store(now, std::memory_order_relaxed);
            return 1;
        }
        pool->rejected.fetch_add(1, std::memory_order_relaxed);
        pool->recent.count(false, monotonic_seconds());
        total_rejected.fetch_add(1, std::memory_order_relaxed);
        add(pool->diff_rejected, d);
        add(total_diff_rejected, d);
    }
    if (reason) {
        reject_reason_history_update(reason);
        applog(LOG_WARNING, "pool %d reject reason: %s", pool->pool_no, reason);
    } else {
        reject_reason_history_update("NULL");
        applog(LOG_WARNING, "pool %d reject reason:: NULL", pool->pool_no);
    }
    return 1;
}

namespace {

// Counts one submission as unanswered.
void count_unanswered(struct pool* pool, const SubmitLedger::Entry& e, const char* why)
    REQUIRES(pool->submits_lock) {
    // Remembers silence after the entry itself is gone; submit_withdraw reads it before stopping
    // the silence clock.
    pool->submits.expired_since_answer++;
    pool->unanswered_submits.fetch_add(1, std::memory_order_relaxed);
    pool->remotefail_occasions.fetch_add(1, std::memory_order_relaxed);
    total_ro.fetch_add(1, std::memory_order_relaxed);
    applog(LOG_WARNING, "pool %d (%s) did not answer submission %s: %s", pool->pool_no,
           pool->rpc_url ? pool->rpc_url : "", e.key.empty() ? "(no id)" : e.key.c_str(), why);
}

}  // namespace

uint64_t submit_record(struct pool* pool, std::string key, SubmitClock::time_point now, int chain) {
    basalt::LockGuard lock(pool->submits_lock);
    SubmitLedger& l = pool->submits;
    if (l.outstanding.size() >= kMaxOutstandingSubmits) {
        count_unanswered(pool, l.outstanding.front(), "too many outstanding");
        l.outstanding.pop_front();
    }
    const uint64_t seq = l.next_seq++;
    l.outstanding.push_back({.seq = seq, .key = std::move(key), .sent = now, .chain = chain});
    if (!l.unanswered_since || now < *l.unanswered_since) l.unanswered_since = now;
    return seq;
}

// Does nothing when the entry has already been answered or given up.
void submit_withdraw(struct pool* pool, uint64_t seq) {
    basalt::LockGuard lock(pool->submits_lock);
    SubmitLedger& l = pool->submits;
    for (auto it = l.outstanding.begin(); it != l.outstanding.end(); ++it)
        if (it->seq == seq) {
            l.outstanding.erase(it);
            break;
        }
    // If submissions expired since the last answer, the clock must keep running, or withdrawing an
    // unsent line would wipe out the silence already measured.
    if (l.outstanding.empty() && l.expired_since_answer == 0) l.unanswered_since.reset();
}

bool submit_answered(struct pool* pool, std::string_view key, int* chain) {
    basalt::LockGuard lock(pool->submits_lock);
    SubmitLedger& l = pool->submits;
    auto it = l.outstanding.begin();
    if (!key.empty())
        while (it != l.outstanding.end() && it->key != key) ++it;
    if (it == l.outstanding.end()) return false;
    if (chain) *chain = it->chain;
    l.outstanding.erase(it);
    l.expired_since_answer = 0;
    if (l.outstanding.empty())
        l.unanswered_since.reset();
    else
        l.unanswered_since = l.outstanding.front().sent;
    return true;
}

int submit_expire(struct pool* pool, SubmitClock::time_point now) {
    basalt::LockGuard lock(pool->submits_lock);
    SubmitLedger& l = pool->submits;
    int expired = 0;
    // Entries stand in sending order, so the loop can stop at the first one still within its
    // deadline. The silence clock is left alone: a submission sent at 0 s expires at 60 s, and the
    // pool still counts as silent from 0 s when the 120 s limit comes.
    while (!l.outstanding.empty() && now - l.outstanding.front().sent >= kSubmitAnswerDeadline) {
        static const std::string why =
            "no answer within " + std::to_string(kSubmitAnswerDeadline.count()) + " seconds";
        count_unanswered(pool, l.outstanding.front(), why.c_str());
        l.outstanding.pop_front();
        ++expired;
    }
    return expired;
}

bool submits_unanswered_too_long(struct pool* pool, SubmitClock::time_point now) {
    basalt::LockGuard lock(pool->submits_lock);
    const std::optional<SubmitClock::time_point>& since = pool->submits.unanswered_since;
    return since && now - *since >= kSubmitSilenceLimit;
}

void submit_ledger_reset(struct pool* pool) {
    basalt::LockGuard lock(pool->submits_lock);
    SubmitLedger& l = pool->submits;
    for (const SubmitLedger::Entry& e : l.outstanding)
        count_unanswered(pool, e, "the connection ended first");
    l.outstanding.clear();
    l.unanswered_since.reset();
    l.expired_since_answer = 0;
}

std::size_t submits_outstanding(struct pool* pool) {
    basalt::LockGuard lock(pool->submits_lock);
    return pool->submits.outstanding.size();
}

bool share_reply(struct pool* pool, std::string_view key, bool accepted, const char* reason) {
    int chain = -1;
    if (!submit_answered(pool, key, &chain)) {
        applog(LOG_DEBUG, "pool %d, reply %.*s answers no outstanding submission, ignored",
               pool->pool_no, static_cast<int>(key.size()), key.data());
        return false;
    }
    share_result(accepted, 0, reason, pool);
    if (accepted && chain >= 0 && chain < kCountedChains)
        pool->chain_accepted[chain].fetch_add(1, std::memory_order_relaxed);
    return true;
}

SentShare share_first_sent(struct pool* pool, std::string_view job, std::string share) {
    basalt::LockGuard lock(pool->sent_lock);
    SentShares& sent = pool->sent;
    if (sent.job != job) {
        sent.job = job;
        sent.seen.clear();
        sent.order.clear();
        sent.logged = false;
    }
    if (sent.seen.count(share)) {
        if (sent.logged) return SentShare::repeat;
        sent.logged = true;
        return SentShare::first_repeat;
    }
    if (sent.order.size() >= kMaxSentShares) {
        sent.seen.erase(sent.order.front());
        sent.order.pop_front();
    }
    sent.order.push_back(share);
    sent.seen.insert(std::move(share));
    return SentShare::first;
}
