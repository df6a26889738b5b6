// Share results: accepted and rejected counts per pool and in total, and the history of
// the distinct reject reasons the pools gave.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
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
