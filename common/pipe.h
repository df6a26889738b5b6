// Pipe: a thread-safe FIFO of fixed-size elements in a ring buffer that grows by
// powers of two and shrinks to half when it is a quarter full.
//
// The ring keeps one element-sized spare slot: `begin` points at it and the oldest
// element starts `elem_size` bytes after it. A pop waits only while producers
// remain, a push waits only while consumers remain; the pipe object itself counts
// as one producer and one consumer. Lock order: `end_lock` before `begin_lock`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/cond_var.h"
#include "common/thread_annotations.h"

struct Pipe {
    uint32_t elem_size = 0;     // bytes per element, never 0
    uint32_t min_capacity = 0;  // 32 * elem_size; never shrunk to this or below
    uint32_t max_capacity = 0;  // bytes of data at which pushes block; 0xFFFFFFFF unbounded

    // The ring. Moved only by a resize, which holds both locks, so either lock
    // is enough to read them.
    uint8_t* buffer_start = nullptr;
    uint8_t* buffer_end = nullptr;
    // Read position (moved by pops under begin_lock) and write position (moved by
    // pushes under end_lock). Each side reads the other's position without its
    // lock, so they are atomics: release after the copy, acquire before using it.
    std::atomic<uint8_t*> begin{nullptr};
    std::atomic<uint8_t*> end{nullptr};

    basalt::Mutex begin_lock;
    basalt::Mutex end_lock ACQUIRED_BEFORE(begin_lock);
    uint32_t producer_count GUARDED_BY(begin_lock) = 0;
    uint32_t consumer_count GUARDED_BY(end_lock) = 0;
    basalt::CondVar pushed_cond;  // consumers wait here for data (with begin_lock)
    basalt::CondVar popped_cond;  // producers wait here for room (with end_lock)
};

// The same object seen through a narrower interface.
struct PipeProducer;
struct PipeConsumer;

constexpr uint32_t kPipeUnbounded = 0xFFFFFFFFu;

// limit in elements, 0 for unbounded. Null when elem_size is 0, when 32 elements
// do not fit in 32 bits, or when memory runs out.
Pipe* pipe_new(size_t elem_size, size_t limit);
PipeProducer* pipe_producer_new(Pipe* p);
PipeConsumer* pipe_consumer_new(Pipe* p);

// Pushes count elements, blocking while the pipe is full; returns at once (storing
// nothing more) once no consumer is left. Returns 0.
int pipe_push(PipeProducer* p, const void* src, size_t count);
// The same with a byte count; a trailing partial element is not stored.
int __pipe_push(PipeProducer* p, const void* src, size_t bytes);
// Blocks until count elements were taken, or the pipe is empty and no producer is
// left; returns the elements taken.
size_t pipe_pop(PipeConsumer* p, void* dst, size_t count);
// Waits only until some data is there (or no producer is left) and takes up to count.
size_t pipe_pop_eager(PipeConsumer* p, void* dst, size_t count);
// Resizes the buffer for count elements; never drops data.
void pipe_reserve(Pipe* p, size_t count);
size_t pipe_elem_size(const Pipe* p);
// The most elements the pipe can hold at once (bounded pipes block at this fill).
size_t pipe_bound_elems(const Pipe* p);

void pipe_producer_free(PipeProducer* p);
void pipe_consumer_free(PipeConsumer* p);
void pipe_free(Pipe* p);
