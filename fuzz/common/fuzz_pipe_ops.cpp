// Drives one pipe with a sequence of pushes, pops and reserves taken from the input,
// on one thread (never asking for more than can be had without blocking), and
// checks every byte that comes out against a std::deque.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "common/pipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t elem = 1 + data[0] % 24;
    const size_t limit = data[1] % 4 == 0 ? 0 : data[1];
    Pipe* p = pipe_new(elem, limit);
    if (!p) std::abort();
    auto* prod = reinterpret_cast<PipeProducer*>(p);
    auto* cons = reinterpret_cast<PipeConsumer*>(p);
    const size_t bound = pipe_bound_elems(p);

    std::deque<uint8_t> model;
    std::vector<uint8_t> buf;
    uint8_t next = 0;
    for (size_t i = 2; i + 1 < size; i += 2) {
        const size_t n = data[i + 1] + (static_cast<size_t>(data[i] & 0x30) << 4);  // up to 1023
        const size_t held = model.size() / elem;
        switch (data[i] % 4) {
            case 0: {  // push, no more than fits
                size_t k = limit ? std::min(n, bound - held) : n;
                buf.resize(k * elem);
                for (uint8_t& b : buf) b = next++;
                pipe_push(prod, buf.data(), k);
                model.insert(model.end(), buf.begin(), buf.end());
                break;
            }
            case 1:
            case 2: {  // pop or eager pop, no more than is held
                size_t k = std::min(n, held);
                buf.resize(k * elem);
                size_t got = data[i] % 4 == 1 ? pipe_pop(cons, buf.data(), k)
                                              : pipe_pop_eager(cons, buf.data(), k);
                if (got != k) std::abort();
                for (size_t j = 0; j < k * elem; j++) {
                    if (buf[j] != model.front()) std::abort();
                    model.pop_front();
                }
                break;
            }
            default:
                pipe_reserve(p, n * 4);
                break;
        }
        const size_t cap = static_cast<size_t>(p->buffer_end - p->buffer_start) - elem;
        if (model.size() > cap || (limit && model.size() > p->max_capacity)) std::abort();
    }
    pipe_free(p);
    return 0;
}
