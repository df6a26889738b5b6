// Share results: accepted and rejected counts per pool and in total, and the history of
// the distinct reject reasons the pools gave.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"

struct pool;

extern basalt::Mutex stats_lock;
// Updated under stats_lock; the API and the monitor read them as they are.
extern std::atomic<int64_t> total_accepted;
extern std::atomic<int64_t> total_rejected;
extern std::atomic<double> total_diff_accepted;
extern std::atomic<double> total_diff_rejected;

constexpr int kMaxRejectReasons = 20;
// Longer reasons are kept cut to this many bytes.
constexpr std::size_t kMaxRejectReasonBytes = 256;

// A string-keyed map of counts whose iteration order is the reply order of the API's
// "reject" command: buckets in index order, each chain from its head.
class ReasonMap {
public:
    ReasonMap() = default;
    ReasonMap(const ReasonMap&) = delete;
    ReasonMap& operator=(const ReasonMap&) = delete;
    ~ReasonMap() { clear(); }

    static uint32_t hash(const char* key);
    int* get(const char* key);
    void set(const char* key, int value);
    void remove(const char* key);
    void clear();
    std::size_t size() const { return nnodes_; }
    template <typename F>
    void for_each(F&& f) const {
        for (Node* head : buckets_)
            for (Node* n = head; n; n = n->next) f(n->key, n->value);
    }

private:
    struct Node {
        uint32_t hash;
        Node* next;
        std::string key;
        int value;
    };
    void resize(std::size_t nbuckets);
    Node** find(const char* key);
    std::vector<Node*> buckets_;
    std::size_t nnodes_ = 0;
};

// Guards the reject-reason history; stratum threads insert while the API reads.
extern basalt::Mutex reject_reason_lock;
extern ReasonMap reject_reason_map GUARDED_BY(reject_reason_lock);
extern int reject_reason_counter GUARDED_BY(reject_reason_lock);

int share_result(int accepted, int ignored, const char* reason, struct pool* pool);
void reject_reason_history_update(const char* reason);
void reject_reason_history_dump();
// The reasons with their counts, in iteration order (the API's "reject" reply).
std::vector<std::pair<std::string, int>> reject_reason_history();

// The record of a pool's outstanding submissions (pool->submits). A reply counts as a share
// result only when it answers a submission still outstanding, and only once; a reply nobody
// asked for is ignored. Submissions are matched by the id the reply carries (its JSON text);
// a reply without an id takes the oldest outstanding submission, so no more such replies
// count than submissions went out.
using SubmitClock = std::chrono::steady_clock;
// At most this many submissions are kept outstanding; a further one gives up on the oldest.
constexpr std::size_t kMaxOutstandingSubmits = 1024;
// A submission with no answer after this long is counted unanswered.
constexpr std::chrono::seconds kSubmitAnswerDeadline{60};
// A pool that had submissions outstanding and answered none of them for this long is dead.
constexpr std::chrono::seconds kSubmitSilenceLimit{120};

// Records a submission about to be sent, with the chain whose chips found it (-1: none);
// the number names it for submit_withdraw.
uint64_t submit_record(struct pool* pool, std::string key, SubmitClock::time_point now,
                       int chain = -1);
// Takes back a submission whose line did not go out.
void submit_withdraw(struct pool* pool, uint64_t seq);
// Takes the outstanding submission a reply with this id answers (the oldest with the key,
// or the oldest of all for an empty key); false when there is none: the reply is ignored.
// The submission's chain goes to *chain when given.
bool submit_answered(struct pool* pool, std::string_view key, int* chain = nullptr);
// Counts the submissions outstanding for longer than kSubmitAnswerDeadline as unanswered:
// a warning naming the pool for each, the pool's unanswered and remote-failure counts and
// the total of failed submissions. Returns how many.
int submit_expire(struct pool* pool, SubmitClock::time_point now);
// True when the pool has had submissions outstanding and answered none for
// kSubmitSilenceLimit.
bool submits_unanswered_too_long(struct pool* pool, SubmitClock::time_point now);
// The connection ended: whatever is still outstanding is counted unanswered (its answer
// can no longer come) and the record starts afresh.
void submit_ledger_reset(struct pool* pool);
// How many submissions are outstanding.
std::size_t submits_outstanding(struct pool* pool);
// At most this many shares of one job are remembered; beyond, the oldest is forgotten.
constexpr std::size_t kMaxSentShares = 1024;
// What share_first_sent answers.
enum class SentShare {
    first,         // not sent for this job before: send it
    repeat,        // sent already: drop it
    first_repeat,  // sent already, and the job's first repeat: drop it and say so once
};
// Remembers a share about to be sent for the job (its submission without the request id,
// see share_identity) and tells whether it was sent before. A new job forgets the old one's.
SentShare share_first_sent(struct pool* pool, std::string_view job, std::string share);

// A share reply of a pool: counted by share_result when it answers an outstanding
// submission; otherwise logged at debug level and ignored. True when counted. An accepted
// share also counts for the chain of its submission.
bool share_reply(struct pool* pool, std::string_view key, bool accepted, const char* reason);
