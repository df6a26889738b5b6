#include "common/pipe.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

using basalt::LockGuard;

Pipe* as_pipe(PipeProducer* p) { return reinterpret_cast<Pipe*>(p); }
Pipe* as_pipe(PipeConsumer* p) { return reinterpret_cast<Pipe*>(p); }

size_t ring_size(const Pipe* p) { return static_cast<size_t>(p->buffer_end - p->buffer_start); }

size_t data_capacity(const Pipe* p) {
    size_t ring = ring_size(p);
    return ring ? ring - p->elem_size : 0;
}

// The most data bytes the pipe may hold: max_capacity in whole elements.
uint64_t max_data(const Pipe* p) { return p->max_capacity - p->max_capacity % p->elem_size; }

// Bytes from b to e going forward round the ring; b == e means the ring is full.
size_t distance(const Pipe* p, const uint8_t* b, const uint8_t* e) {
    if (b < e) return static_cast<size_t>(e - b);
    return ring_size(p) - static_cast<size_t>(b - e);
}

uint8_t* advance(const Pipe* p, uint8_t* pos, size_t k) {
    size_t off = static_cast<size_t>(pos - p->buffer_start) + k;
    size_t ring = ring_size(p);
    if (off >= ring) off -= ring;
    return p->buffer_start + off;
}

// Data held, seen from the pushing side (which owns `end`).
size_t held_by_pusher(const Pipe* p) {
    return distance(p, p->begin.load(std::memory_order_acquire),
                    p->end.load(std::memory_order_relaxed)) -
           p->elem_size;
}

// Data held, seen from the popping side (which owns `begin`).
size_t held_by_popper(const Pipe* p) {
    return distance(p, p->begin.load(std::memory_order_relaxed),
                    p->end.load(std::memory_order_acquire)) -
           p->elem_size;
}

void copy_in(const Pipe* p, uint8_t* at, const uint8_t* src, size_t k) {
    size_t first = std::min(k, static_cast<size_t>(p->buffer_end - at));
    std::memcpy(at, src, first);
    if (k > first) std::memcpy(p->buffer_start, src + first, k - first);
}

void copy_out(const Pipe* p, const uint8_t* from, uint8_t* dst, size_t k) {
    size_t first = std::min(k, static_cast<size_t>(p->buffer_end - from));
    std::memcpy(dst, from, first);
    if (k > first) std::memcpy(dst + first, p->buffer_start, k - first);
}

// Moves the ring into a fresh buffer of `bytes` data bytes (plus the spare slot).
// Clamped to the maximum; nothing changes when the size is not above the minimum,
// when it would not hold the data, or when memory runs out.
void resize_locked(Pipe* p, uint64_t bytes) REQUIRES(p->end_lock, p->begin_lock) {
    const uint64_t e = p->elem_size;
    bytes = std::min(bytes, max_data(p));
    bytes -= bytes % e;
    if (bytes <= p->min_capacity) return;
    uint8_t* b = p->begin.load(std::memory_order_relaxed);
    uint8_t* en = p->end.load(std::memory_order_relaxed);
    size_t dist = distance(p, b, en);  // data plus the spare slot
    if (bytes + e < dist || bytes + e > std::numeric_limits<size_t>::max()) return;
    auto* fresh = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes + e)));
    if (!fresh) return;
    copy_out(p, b, fresh, dist);
    std::free(p->buffer_start);
    p->buffer_start = fresh;
    p->buffer_end = fresh + bytes + e;
    p->begin.store(fresh, std::memory_order_release);
    p->end.store(fresh + dist, std::memory_order_release);
}

void grow(Pipe* p, size_t incoming) REQUIRES(p->end_lock) EXCLUDES(p->begin_lock) {
    LockGuard bl(p->begin_lock);
    uint64_t held = held_by_pusher(p);
    if (held + incoming <= data_capacity(p)) return;
    uint64_t needed = (held + incoming) / p->elem_size;
    // Powers of two keep resizing rare; near 2^31 elements just take what is needed.
    uint64_t elems = needed + 1 >= (uint64_t{1} << 31) ? needed + 1 : std::bit_ceil(needed + 1);
    uint64_t bytes = elems > std::numeric_limits<uint64_t>::max() / p->elem_size
                         ? std::numeric_limits<uint64_t>::max()
                         : elems * p->elem_size;
    resize_locked(p, bytes);
}

void wake(basalt::CondVar& cond, size_t k, size_t elem_size) {
    if (k == elem_size)
        cond.signal();
    else
        cond.broadcast();
}

// Takes up to `want` bytes; waits for data only while producers remain. With
// `eager` it returns after the first transfer.
size_t pop_bytes(Pipe* p, uint8_t* dst, size_t want, bool eager) {
    const size_t e = p->elem_size;
    size_t taken = 0;
    while (taken < want) {
        size_t k = 0;
        bool shrink = false;
        {
            LockGuard bl(p->begin_lock);
            while (held_by_popper(p) == 0 && p->producer_count != 0)
                p->pushed_cond.wait(p->begin_lock);
            size_t held = held_by_popper(p);
            if (held > 0) {
                k = std::min(held, want - taken);
                uint8_t* b = p->begin.load(std::memory_order_relaxed);
                copy_out(p, advance(p, b, e), dst + taken, k);
                p->begin.store(advance(p, b, k), std::memory_order_release);
                size_t cap = data_capacity(p);
                // Only worth the lock dance when the halved buffer is above the minimum.
                shrink = held - k <= cap / 4 && cap / 2 > p->min_capacity;
            }
        }
        if (k == 0) break;  // empty and no producer left
        {
            LockGuard el(p->end_lock);
            if (shrink) {
                LockGuard bl(p->begin_lock);
                size_t cap = data_capacity(p);
                if (held_by_popper(p) <= cap / 4) resize_locked(p, cap / 2);
            }
            wake(p->popped_cond, k, e);
        }
        taken += k;
        if (eager) break;
    }
    return taken;
}

size_t elems_to_bytes(const Pipe* p, size_t count) {
    size_t most = std::numeric_limits<size_t>::max() / p->elem_size;
    return std::min(count, most) * p->elem_size;
}

void destroy(Pipe* p) {
    std::free(p->buffer_start);
    delete p;
}

}  // namespace

Pipe* pipe_new(size_t elem_size, size_t limit) {
    if (elem_size == 0 || elem_size > 0xFFFFFFFFu / 32) return nullptr;
    const uint64_t e = elem_size;
    const uint64_t min_cap = 32 * e;
    uint64_t max_cap = kPipeUnbounded;
    if (limit > 0) {
        uint64_t want = limit >= (uint64_t{1} << 32) ? uint64_t{1} << 32 : limit * e + e;
        want = std::max(want, min_cap);
        if (want < (uint64_t{1} << 31)) want = std::bit_ceil(want);
        max_cap = std::min<uint64_t>(want, kPipeUnbounded);
    }

    Pipe* p = new (std::nothrow) Pipe;
    if (!p) return nullptr;
    auto* buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(min_cap)));
    if (!buf) {
        delete p;
        return nullptr;
    }
    p->elem_size = static_cast<uint32_t>(e);
    p->min_capacity = static_cast<uint32_t>(min_cap);
    p->max_capacity = static_cast<uint32_t>(max_cap);
    p->buffer_start = buf;
    p->buffer_end = buf + min_cap;
    p->begin.store(buf, std::memory_order_relaxed);
    p->end.store(buf + e, std::memory_order_relaxed);
    LockGuard el(p->end_lock);
    LockGuard bl(p->begin_lock);
    p->producer_count = 1;
    p->consumer_count = 1;
    return p;
}

PipeProducer* pipe_producer_new(Pipe* p) {
    if (!p) return nullptr;
    LockGuard bl(p->begin_lock);
    ++p->producer_count;
    return reinterpret_cast<PipeProducer*>(p);
}

PipeConsumer* pipe_consumer_new(Pipe* p) {
    if (!p) return nullptr;
    LockGuard el(p->end_lock);
    ++p->consumer_count;
    return reinterpret_cast<PipeConsumer*>(p);
}

int pipe_push(PipeProducer* prod, const void* src, size_t count) {
    if (!prod) return 0;
    return __pipe_push(prod, src, elems_to_bytes(as_pipe(prod), count));
}

int __pipe_push(PipeProducer* prod, const void* src, size_t bytes) {
    Pipe* p = as_pipe(prod);
    if (!p || !src) return 0;
    const size_t e = p->elem_size;
    bytes -= bytes % e;
    const auto* s = static_cast<const uint8_t*>(src);
    while (bytes > 0) {
        size_t k = 0;
        {
            LockGuard el(p->end_lock);
            size_t room = 0;
            for (;;) {
                // With no consumer left nobody would ever read the rest: drop it.
                if (p->consumer_count == 0) return 0;
                if (held_by_pusher(p) + bytes > data_capacity(p)) grow(p, bytes);
                size_t held = held_by_pusher(p);
                size_t bound =
                    static_cast<size_t>(std::min<uint64_t>(max_data(p), data_capacity(p)));
                if (held < bound) {
                    room = bound - held;
                    break;
                }
                p->popped_cond.wait(p->end_lock);
            }
            k = std::min(bytes, room);
            uint8_t* at = p->end.load(std::memory_order_relaxed);
            copy_in(p, at, s, k);
            p->end.store(advance(p, at, k), std::memory_order_release);
        }
        {
            // Taking begin_lock orders this wake-up after any consumer's emptiness test.
            LockGuard bl(p->begin_lock);
            wake(p->pushed_cond, k, e);
        }
        s += k;
        bytes -= k;
    }
    return 0;
}

size_t pipe_pop(PipeConsumer* cons, void* dst, size_t count) {
    Pipe* p = as_pipe(cons);
    if (!p || !dst || count == 0) return 0;
    return pop_bytes(p, static_cast<uint8_t*>(dst), elems_to_bytes(p, count), false) / p->elem_size;
}

size_t pipe_pop_eager(PipeConsumer* cons, void* dst, size_t count) {
    Pipe* p = as_pipe(cons);
    if (!p || !dst || count == 0) return 0;
    return pop_bytes(p, static_cast<uint8_t*>(dst), elems_to_bytes(p, count), true) / p->elem_size;
}

void pipe_reserve(Pipe* p, size_t count) {
    if (!p) return;
    uint64_t bytes = elems_to_bytes(p, count);
    if (bytes == 0) bytes = 32;
    LockGuard el(p->end_lock);
    LockGuard bl(p->begin_lock);
    if (!p->buffer_start) return;
    if (held_by_popper(p) < bytes) resize_locked(p, bytes);
}

size_t pipe_elem_size(const Pipe* p) { return p ? p->elem_size : 0; }

size_t pipe_bound_elems(const Pipe* p) {
    if (!p) return 0;
    // The buffer only grows when the new size is above min_capacity; below that the
    // initial 31 elements are all there is.
    uint64_t bytes = max_data(p) > p->min_capacity ? max_data(p) : p->min_capacity - p->elem_size;
    return static_cast<size_t>(bytes / p->elem_size);
}

// The counts change with both locks held, so exactly one release sees both at 0
// and frees the pipe, however the frees of the two sides interleave.
void pipe_producer_free(PipeProducer* prod) {
    Pipe* p = as_pipe(prod);
    if (!p) return;
    bool last = false;
    {
        LockGuard el(p->end_lock);
        LockGuard bl(p->begin_lock);
        if (p->producer_count > 0) --p->producer_count;
        if (p->producer_count == 0) {
            if (p->consumer_count > 0)
                p->pushed_cond.broadcast();  // waiting consumers learn that no data will come
            else
                last = true;
        }
    }
    if (last) destroy(p);
}

void pipe_consumer_free(PipeConsumer* cons) {
    Pipe* p = as_pipe(cons);
    if (!p) return;
    bool last = false;
    {
        LockGuard el(p->end_lock);
        LockGuard bl(p->begin_lock);
        if (p->consumer_count > 0) --p->consumer_count;
        if (p->consumer_count == 0) {
            if (p->producer_count > 0)
                p->popped_cond.broadcast();  // waiting producers stop pushing
            else
                last = true;
        }
    }
    if (last) destroy(p);
}

void pipe_free(Pipe* p) {
    if (!p) return;
    bool last = false;
    {
        LockGuard el(p->end_lock);
        LockGuard bl(p->begin_lock);
        if (p->producer_count > 0) --p->producer_count;
        if (p->consumer_count > 0) --p->consumer_count;
        if (p->consumer_count == 0) {
            // Nothing can be read any more: give the memory back now.
            std::free(p->buffer_start);
            p->buffer_start = p->buffer_end = nullptr;
            p->begin.store(nullptr, std::memory_order_relaxed);
            p->end.store(nullptr, std::memory_order_relaxed);
            if (p->producer_count == 0)
                last = true;
            else
                p->popped_cond.broadcast();
        } else if (p->producer_count == 0) {
            p->pushed_cond.broadcast();
        }
    }
    if (last) destroy(p);
}
