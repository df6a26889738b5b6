// BlockingQueue: an element count, a mutex and a monotonic-clock condition on top of
// one Pipe, so that a consumer can wait for exactly N elements, with or without a
// time limit, and can be woken without data at shutdown.
//
// Every operation runs under the queue mutex; the pipe's own locks nest inside it.
// A queue is meant for one consumer (or consumers that all ask for the same count):
// an enqueue wakes one waiter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/cond_var.h"
#include "common/pipe.h"
#include "common/thread_annotations.h"

struct QueuePipe {
    Pipe* pipe = nullptr;
    PipeProducer* producer = nullptr;
    PipeConsumer* consumer = nullptr;
};

struct BlockingQueue : QueuePipe {
    // Changed only under the mutex; queue_element_num reads it without the lock.
    std::atomic<int32_t> element_count{0};
    basalt::Mutex mutex;
    basalt::CondVar condition;  // CLOCK_MONOTONIC
    uint8_t wakeup_flag GUARDED_BY(mutex) = 0;
    // Serialises the producers of a bounded queue, which push outside the mutex.
    basalt::Mutex enqueue_lock ACQUIRED_BEFORE(mutex);
};

// limit in elements, 0 for unbounded. Null when the pipe cannot be made.
BlockingQueue* queue_new(size_t elem_size, size_t limit);
void queue_enqueue(BlockingQueue* q, const void* src, size_t count);
// Blocks until exactly count elements are taken (returns 1), or until
// queue_force_wakeup (returns 0, nothing taken). A cancellation point that
// releases the queue mutex when the thread is cancelled.
int queue_dequeue(BlockingQueue* q, void* dst, size_t count);
// Relative time-out on the monotonic clock: 0 with count elements taken, or
// ETIMEDOUT with nothing taken. The wake-up flag is not consulted.
int queue_dequeue_for(BlockingQueue* q, void* dst, size_t count, long long sec, long long nsec);
// 1 with count elements taken, 0 at once when fewer are held.
int queue_try_dequeue(BlockingQueue* q, void* dst, size_t count);
void queue_clear(BlockingQueue* q);
void queue_force_wakeup(BlockingQueue* q);
int32_t queue_element_num(const BlockingQueue* q);
void queue_free(BlockingQueue* q);

// The pipe triple without the queue's count, mutex and condition. 0 on success,
// -1 when the pipe cannot be made.
int __init_pipe_of_queue(QueuePipe* qp, size_t elem_size, size_t limit);
void __deinit_pipe_of_queue(QueuePipe* qp);
