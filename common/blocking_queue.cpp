#include "common/blocking_queue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/log.h"

namespace {

using basalt::LockGuard;

// Pops exactly `count` elements that element_count promised. A short pop means the
// count and the pipe disagree: the queue is corrupt and nothing sane can follow.
void take_locked(BlockingQueue* q, void* dst, size_t count, const char* who) REQUIRES(q->mutex) {
    size_t got = pipe_pop(q->consumer, dst, count);
    if (got < count) {
        applog(LOG_ERR, "%s, unkown error", who);
        std::exit(-1);
    }
    int32_t left = q->element_count.load(std::memory_order_relaxed) - static_cast<int32_t>(count);
    q->element_count.store(left, std::memory_order_relaxed);
    // An enqueue wakes one waiter; pass the turn on while elements remain.
    if (left > 0) q->condition.signal();
}

bool enough_locked(const BlockingQueue* q, size_t count) REQUIRES(q->mutex) {
    int32_t held = q->element_count.load(std::memory_order_relaxed);
    return held >= 0 && static_cast<uint64_t>(held) >= count;
}

void add_locked(BlockingQueue* q, size_t count) REQUIRES(q->mutex) {
    q->element_count.store(
        q->element_count.load(std::memory_order_relaxed) + static_cast<int32_t>(count),
        std::memory_order_relaxed);
    q->condition.signal();
}

// A bounded pipe can fill up. Its producers push outside the queue mutex so that a
// consumer can still take the mutex and make room, and they push no more than fits
// at once, so every element in the pipe is already counted and can be dequeued.
void enqueue_bounded(BlockingQueue* q, const uint8_t* src, size_t count) EXCLUDES(q->mutex) {
    LockGuard producers(q->enqueue_lock);
    const size_t bound = pipe_bound_elems(q->pipe);
    const size_t e = pipe_elem_size(q->pipe);
    while (count > 0) {
        size_t room;
        {
            LockGuard g(q->mutex);
            int32_t held = q->element_count.load(std::memory_order_relaxed);
            room = held >= 0 && static_cast<size_t>(held) < bound
                       ? bound - static_cast<size_t>(held)
                       : 0;
        }
        // A full pipe: push one element, which waits until a consumer makes room.
        size_t piece = room ? std::min(count, room) : 1;
        pipe_push(q->producer, src, piece);
        {
            LockGuard g(q->mutex);
            add_locked(q, piece);
        }
        src += piece * e;
        count -= piece;
    }
}

}  // namespace

int __init_pipe_of_queue(QueuePipe* qp, size_t elem_size, size_t limit) {
    if (!qp) return -1;
    qp->pipe = pipe_new(elem_size, limit);
    if (!qp->pipe) return -1;
    qp->consumer = pipe_consumer_new(qp->pipe);
    qp->producer = pipe_producer_new(qp->pipe);
    return 0;
}

void __deinit_pipe_of_queue(QueuePipe* qp) {
    if (!qp || !qp->pipe) return;
    pipe_free(qp->pipe);
    pipe_consumer_free(qp->consumer);
    pipe_producer_free(qp->producer);
    qp->pipe = nullptr;
    qp->consumer = nullptr;
    qp->producer = nullptr;
}

BlockingQueue* queue_new(size_t elem_size, size_t limit) {
    auto* q = new (std::nothrow) BlockingQueue;
    if (!q) return nullptr;
    if (__init_pipe_of_queue(q, elem_size, limit) != 0) {
        delete q;
        return nullptr;
    }
    return q;
}

void queue_enqueue(BlockingQueue* q, const void* src, size_t count) {
    if (!q || !src || count == 0) return;
    if (count > static_cast<size_t>(INT32_MAX - queue_element_num(q))) {
        applog(LOG_ERR, "%s, too many elements (%zu)", "queue_enqueue", count);
        return;
    }
    if (q->pipe->max_capacity != kPipeUnbounded) {
        enqueue_bounded(q, static_cast<const uint8_t*>(src), count);
        return;
    }
    LockGuard g(q->mutex);
    pipe_push(q->producer, src, count);
    add_locked(q, count);
}

int queue_dequeue(BlockingQueue* q, void* dst, size_t count) {
    if (!q || !dst) return 0;
    // The guard also releases the mutex when the thread is cancelled in the wait.
    LockGuard g(q->mutex);
    if (!enough_locked(q, count)) {
        if (q->wakeup_flag) {
            q->wakeup_flag = 0;
            return 0;
        }
        for (;;) {
            q->condition.wait(q->mutex);
            if (enough_locked(q, count)) break;
            if (q->wakeup_flag) {
                q->wakeup_flag = 0;
                return 0;
            }
        }
    }
    take_locked(q, dst, count, "queue_dequeue");
    return 1;
}

int queue_dequeue_for(BlockingQueue* q, void* dst, size_t count, long long sec, long long nsec) {
    if (!q || !dst) return ETIMEDOUT;
    LockGuard g(q->mutex);
    const timespec deadline = basalt::monotonic_deadline(sec, nsec);
    while (!enough_locked(q, count)) {
        if (q->condition.wait_until(q->mutex, deadline) == ETIMEDOUT) return ETIMEDOUT;
    }
    take_locked(q, dst, count, "queue_dequeue_for");
    return 0;
}

int queue_try_dequeue(BlockingQueue* q, void* dst, size_t count) {
    if (!q || !dst) return 0;
    LockGuard g(q->mutex);
    if (!enough_locked(q, count)) return 0;
    take_locked(q, dst, count, "queue_try_dequeue");
    return 1;
}

void queue_clear(BlockingQueue* q) {
    if (!q) return;
    LockGuard g(q->mutex);
    int32_t held = q->element_count.load(std::memory_order_relaxed);
    if (held <= 0) return;
    // Drop in chunks of whole elements rather than one at a time.
    const size_t e = pipe_elem_size(q->pipe);
    const size_t per = e >= 4096 ? 1 : 4096 / e;
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[per * e]);
    if (!scratch) {
        applog(LOG_ERR, "%s, unkown error", "queue_clear");
        std::exit(-1);
    }
    while (held > 0) {
        size_t n = std::min(per, static_cast<size_t>(held));
        if (pipe_pop(q->consumer, scratch.get(), n) < n) {
            applog(LOG_ERR, "%s, unkown error", "queue_clear");
            std::exit(-1);
        }
        held -= static_cast<int32_t>(n);
        q->element_count.store(held, std::memory_order_relaxed);
    }
}

void queue_force_wakeup(BlockingQueue* q) {
    if (!q) return;
    LockGuard g(q->mutex);
    q->wakeup_flag = 1;
    q->condition.signal();
}

int32_t queue_element_num(const BlockingQueue* q) {
    return q ? q->element_count.load(std::memory_order_relaxed) : 0;
}

void queue_free(BlockingQueue* q) {
    if (!q) return;
    __deinit_pipe_of_queue(q);
    delete q;
}
