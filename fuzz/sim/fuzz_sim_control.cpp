// Control-socket lines of any content, and register requests of any index and value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sim/board.h"

// Sends each input to one simulated board twice, first as newline-separated control lines, then as
// register requests. The static board keeps its state from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static basalt::sim::Board board = [] {
        basalt::sim::SimOptions o;
        o.chains = 4;
        return basalt::sim::Board(o, {}, "");
    }();
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        (void)board.control(text.substr(start, nl - start));
    (void)board.control(text.substr(start));
    // Eight bytes make one request, and a shorter tail is dropped. An odd value selects a write;
    // the modulo keeps the index in 0..1199.
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint32_t index, value;
        std::memcpy(&index, data + i, 4);
        std::memcpy(&value, data + i + 4, 4);
        if (value & 1)
            board.write(index % 1200, value);
        else
            (void)board.read(index % 1200);
    }
    return 0;
}
