// Bytes from a daemon, as a chain of chips hears them: the first byte picks the chip type,
// the rest arrive in sends of varying size. Results and replies are drained as they come.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "sim/chain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kAlgos[] = {"beam", "grin29", "vbk", "ckb", "ae"};
    if (size < 2) return 0;
    static basalt::sim::Goldens goldens = [] {
        basalt::sim::Goldens g;
        std::string error;
        for (const char* algo : kAlgos) {
            if (!g.load_dir(BASALT_FUZZ_VECTORS_DIR, algo, error)) {
                std::fprintf(stderr, "fuzz_sim_chain: %s\n", error.c_str());
                std::abort();
            }
        }
        return g;
    }();
    const basalt::sim::ChipType* type = basalt::sim::find_chip_type(kAlgos[data[0] % 5]);
    basalt::sim::Chain chain(*type, 1 + data[1] % 27, 115200, &goldens, 1);
    chain.noise_rate = 1000;
    chain.crc_error_percent = data[1] % 101;
    std::deque<uint8_t> sink;
    uint64_t now = 1;
    size_t pos = 2;
    while (pos < size) {
        // A send is at most 255 bytes; its length comes from the input.
        const size_t n = std::min<size_t>(size - pos, 1 + data[pos] % 255);
        chain.receive({data + pos, n}, 115200, now);
        pos += n;
        now += 30;
        chain.deliver(now, (pos & 1) ? 115200 : 3125000, sink, 1023);
        sink.clear();
    }
    return 0;
}
